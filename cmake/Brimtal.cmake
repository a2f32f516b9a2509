# Build helpers shared by every folder of the project.

set(BRIMTAL_CODE_DIR ${PROJECT_SOURCE_DIR}/Code)

function(brimtal_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
    if(BRIMTAL_WARNINGS_AS_ERRORS)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()

# A static library of every source file in the calling folder (an interface
# library while the folder holds headers only), also named Brimtal::<name
# without its prefix brimtal_>. Its headers are included by their path below
# Code/ (script/ScriptStore.h), and they need C++17.
function(brimtal_library name)
    cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    if(NOT sources)
        add_library(${name} INTERFACE)
        set(scope INTERFACE)
    else()
        add_library(${name} STATIC ${sources})
        set(scope PUBLIC)
        brimtal_warnings(${name})
    endif()
    target_include_directories(${name} ${scope} ${BRIMTAL_CODE_DIR})
    target_link_libraries(${name} ${scope} ${ARG_DEPS})
    target_compile_features(${name} ${scope} cxx_std_17)
    string(REGEX REPLACE "^brimtal_" "" short ${name})
    add_library(Brimtal::${short} ALIAS ${name})
endfunction()

# A unit-test executable of every source file in Code/unit_tests/<name>, each
# of its test cases registered with CTest. Tests run in the build folder.
function(brimtal_unit_tests name)
    cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${BRIMTAL_CODE_DIR}/unit_tests/${name}/*.cpp)
    if(NOT sources)
        return()
    endif()
    set(target unit_${name})
    add_executable(${target} ${sources})
    target_link_libraries(${target} PRIVATE brimtal_catch_main ${ARG_DEPS})
    target_include_directories(${target} PRIVATE ${BRIMTAL_CODE_DIR}/unit_tests)
    brimtal_warnings(${target})
    catch_discover_tests(${target} TEST_PREFIX "${name}: " WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
endfunction()

# A benchmark executable of every source file in Code/bench/<name>; built by
# the normal build, never run by the tests.
function(brimtal_benchmark name)
    cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${BRIMTAL_CODE_DIR}/bench/${name}/*.cpp)
    if(NOT sources)
        return()
    endif()
    set(target bench_${name})
    add_executable(${target} ${sources})
    target_link_libraries(${target} PRIVATE benchmark::benchmark_main ${ARG_DEPS})
    brimtal_warnings(${target})
endfunction()
