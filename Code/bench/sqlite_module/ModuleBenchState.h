// A Lua state for the module's benchmarks: the standard libraries, the module
// "sqlite3" as the global of that name, the hand-written design limit of its
// rows as the global "hand", and a setup chunk run in it.
#pragma once

#include "bench/sqlite_module/HandWrittenRows.h"
#include "sqlite_module/LuaSqlite3.h"

#include <stdexcept>

namespace BrimtalBench
{

// Throws with the chunk's error text when the setup fails.
inline lua_State* NewModuleState(const char* setup)
{
    lua_State* state = luaL_newstate();
    luaL_openlibs(state);
    luaL_requiref(state, "sqlite3", luaopen_sqlite3, 1);
    lua_pop(state, 1);
    OpenHandWrittenRows(state);
    if (luaL_dostring(state, setup) != LUA_OK)
        throw std::runtime_error(lua_tostring(state, -1));
    return state;
}

} // namespace BrimtalBench
