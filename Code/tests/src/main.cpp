// The console test runner's entry point, command line and reporters are the
// test framework's own.
#define CATCH_CONFIG_MAIN
#include <catch2/catch.hpp>
