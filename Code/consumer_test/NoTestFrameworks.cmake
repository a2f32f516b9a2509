# Included at the consumer's first project(): a find_package of a test
# framework fails the configuration, since only the library's own build may
# look for one. Every other package is found as usual.
macro(brimtal_refuse_test_frameworks method package)
    if("${package}" MATCHES "^(Catch2|benchmark)$")
        message(FATAL_ERROR "find_package(${package}) called in a project that takes the library in")
    endif()
endmacro()
cmake_language(SET_DEPENDENCY_PROVIDER brimtal_refuse_test_frameworks SUPPORTED_METHODS FIND_PACKAGE)
