// The type check of the objects of the module "sqlite3" by metatable
// identity. Every method of the module's metatables carries its own
// metatable as its first upvalue, so a call compares two table addresses
// instead of looking the metatable up in the registry by name.
#pragma once

#include <lua.hpp>

namespace Brimtal
{

// The upvalue of a method that holds the metatable of its objects.
inline constexpr int object_type_upvalue = lua_upvalueindex(1);

// The block of the full user data at `index` when its metatable is the one at
// `type_index`; any other value raises the argument error that
// luaL_checkudata gives, naming `type_name`. A table never moves, so its
// address names it for as long as it lives.
inline void* check_object_type(lua_State* L, int index, const char* type_name, int type_index = object_type_upvalue)
{
    if (lua_getmetatable(L, index) != 0)
    {
        const bool same = lua_topointer(L, -1) == lua_topointer(L, type_index);
        lua_pop(L, 1);
        if (same && lua_type(L, index) == LUA_TUSERDATA)
            return lua_touserdata(L, index);
    }
    luaL_typeerror(L, index, type_name);
    return nullptr;
}

} // namespace Brimtal
