#include "script/ScriptSandbox.h"

#include <lua.hpp>

namespace Brimtal
{

namespace
{

// The searchers of "require" that stay: the first looks in package.preload;
// those after it load files, the last two native libraries through
// package.cpath.
constexpr lua_Integer KeptSearchers = 2;

// No native code: a library loaded through package.loadlib or a C searcher
// runs with the rights of the process and hands out "os", "io" and "debug".
// Modules already loaded, "sqlite3" among them, stay reachable.
void RestrictPackage(lua_State* L)
{
    lua_getglobal(L, "package");
    lua_pushnil(L);
    lua_setfield(L, -2, "loadlib");
    lua_pushliteral(L, "");
    lua_setfield(L, -2, "cpath");
    lua_getfield(L, -1, "searchers");
    for (lua_Integer i = lua_Integer(lua_rawlen(L, -1)); i > KeptSearchers; --i)
    {
        lua_pushnil(L);
        lua_rawseti(L, -2, i);
    }
    lua_pop(L, 2);
}

// The base library's "load" with the mode fixed to text. Lua does not verify
// precompiled chunks: a dumped function with one patched instruction reads
// outside its constant array. Its first upvalue is the original "load".
int LoadText(lua_State* L)
{
    // The environment argument counts when it is given, even as nil, so the
    // arguments after the mode stay as they came.
    const int count = lua_gettop(L);
    lua_settop(L, count < 3 ? 3 : count);
    lua_pushliteral(L, "t");
    lua_replace(L, 3);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    return lua_gettop(L);
}

void RestrictLoad(lua_State* L)
{
    lua_getglobal(L, "load");
    lua_pushcclosure(L, &LoadText, 1);
    lua_setglobal(L, "load");
}

} // namespace

void RestrictLibraries(lua_State* L)
{
    RestrictPackage(L);
    RestrictLoad(L);
}

} // namespace Brimtal
