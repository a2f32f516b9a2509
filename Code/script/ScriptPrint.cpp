/*
 * Installs the scripts' "print" as a C closure whose second upvalue points at the store. Each call
 * gathers its arguments into one tab-separated line, prefixed with the namespace, and sends it to
 * the store's Print channel.
 */
#include "script/ScriptPrint.h"

#include "script/ScriptStore.h"

#include <lua.hpp>

#include <exception>
#include <string>

namespace Brimtal
{

namespace
{

// The closure's second upvalue holds the store; a C++ failure of the body is
// raised as a Lua error instead of crossing Lua's frames.
int PrintEntry(lua_State* L)
{
    ScriptStore& store = **static_cast<ScriptStore**>(lua_touserdata(L, lua_upvalueindex(2)));
    try
    {
        return ScriptPrint(store, L);
    }
    catch (const std::exception& error)
    {
        lua_pushstring(L, error.what());
    }
    return lua_error(L);
}

} // namespace

int ScriptPrint(ScriptStore& store, lua_State* L)
{
    const int count = lua_gettop(L);
    std::string line = "[script:";
    // Without a string under "PLUGIN_NAME", the prefix is "[script:] ".
    lua_getfield(L, LUA_REGISTRYINDEX, "PLUGIN_NAME");
    size_t length = 0;
    if (const char* ns = lua_tolstring(L, -1, &length))
        line.append(ns, length);
    lua_pop(L, 1);
    line += "] ";
    lua_getglobal(L, "tostring");
    for (int i = 1; i <= count; ++i)
    {
        // Each lua_call pops its function, so "tostring" is copied once per argument and stays
        // below as the source.
        lua_pushvalue(L, -1);
        lua_pushvalue(L, i);
        lua_call(L, 1, 1);
        const char* text = lua_tostring(L, -1);
        if (text == nullptr)
        {
            lua_settop(L, 0);
            return 0;
        }
        if (i > 1)
            line += '\t';
        line += text;
        lua_pop(L, 1);
    }
    store.Print(line);
    lua_settop(L, 0);
    return 0;
}

void RegisterPrint(ScriptStore& store, sol::state& lua)
{
    lua_State* L = lua.lua_state();
    // The first upvalue is only a nil placeholder, and the store pointer goes in second, where
    // PrintEntry reads it.
    lua_pushnil(L);
    *static_cast<ScriptStore**>(lua_newuserdatauv(L, sizeof(ScriptStore*), 0)) = &store;
    lua_pushcclosure(L, &PrintEntry, 2);
    lua_setglobal(L, "print");
}

} // namespace Brimtal
