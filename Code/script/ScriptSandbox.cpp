#include "script/ScriptSandbox.h"

#include <lua.hpp>

namespace Brimtal
{

namespace
{

// The searchers of "require" that stay: the first looks in package.preload;
// those after it load files through package.path and native libraries
// through package.cpath.
constexpr lua_Integer KeptSearchers = 1;

// Sets field `name` of the table on top of the stack to nil.
void RemoveField(lua_State* L, const char* name)
{
    lua_pushnil(L);
    lua_setfield(L, -2, name);
}

// No native code: a library loaded through package.loadlib or a C searcher
// runs with the rights of the process and hands out "os", "io" and "debug".
// No files either, as for "loadfile": package.searchpath tells whether a file
// exists anywhere. Modules already loaded, "sqlite3" among them, stay
// reachable through "require".
void RestrictPackage(lua_State* L)
{
    lua_getglobal(L, "package");
    RemoveField(L, "loadlib");
    RemoveField(L, "searchpath");
    lua_pushliteral(L, "");
    lua_setfield(L, -2, "cpath");
    lua_pushliteral(L, "");
    lua_setfield(L, -2, "path");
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

// "loadfile" and "dofile" read any file the process may read: a context has
// no folder of its own to confine them to (a proxy's scripts come from a
// peer's stream), and a failed load shows the start of the file in its
// message.
void RestrictBase(lua_State* L)
{
    lua_pushglobaltable(L);
    RemoveField(L, "loadfile");
    RemoveField(L, "dofile");
    lua_getfield(L, -1, "load");
    lua_pushcclosure(L, &LoadText, 1);
    lua_setfield(L, -2, "load");
    lua_pop(L, 1);
}

} // namespace

void RestrictLibraries(lua_State* L)
{
    RestrictPackage(L);
    RestrictBase(L);
    // Lua's own warning function writes to the process's standard error,
    // past the store's channels; without one, "warn" checks its arguments
    // and writes nothing, "@on" included.
    lua_setwarnf(L, nullptr, nullptr);
}

} // namespace Brimtal
