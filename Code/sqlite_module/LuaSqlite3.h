// The opener of the Lua module "sqlite3": hand it to luaL_requiref under the
// name "sqlite3". It leaves the module table on the stack and returns 1.
#pragma once

#include <lua.hpp>

int luaopen_sqlite3(lua_State* L);
