// Argument readers shared by the methods of the module "sqlite3".
#pragma once

#include <lua.hpp>

#include <cstdint>

namespace Brimtal
{

// An integer argument (Lua's integer check) taken as its low 32 bits, as the
// engine's int parameters of counts, timeouts and results take it.
inline int low_int32_arg(lua_State* L, int index)
{
    return static_cast<int>(static_cast<uint32_t>(luaL_checkinteger(L, index)));
}

} // namespace Brimtal
