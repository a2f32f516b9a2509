// Running chunks and files, and the texts of the default handlers.
#include "binding/Sol.h"

#include <catch2/catch.hpp>

TEST_CASE("A script hands back its results", "[binding]")
{
    sol::state lua;
    CHECK(lua.script("return 54").get<int>() == 54);
    CHECK(lua.script("return 54.4").get<int>() == 54);
    CHECK(lua_gettop(lua) == 0);
}
