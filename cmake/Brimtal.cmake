# Build helpers shared by every folder of the project.

set(BRIMTAL_CODE_DIR ${PROJECT_SOURCE_DIR}/Code)

function(brimtal_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
endfunction()

# A static library of every source file in the calling folder (an interface
# library while the folder holds headers only).
function(brimtal_library name)
    cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    if(NOT sources)
        add_library(${name} INTERFACE)
        target_include_directories(${name} INTERFACE ${BRIMTAL_CODE_DIR})
        target_link_libraries(${name} INTERFACE ${ARG_DEPS})
        return()
    endif()
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${BRIMTAL_CODE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    brimtal_warnings(${name})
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
    catch_discover_tests(${target} TEST_PREFIX "${name}: " WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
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
