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

} // namespace

void RestrictLibraries(lua_State* L)
{
    RestrictPackage(L);
}

} // namespace Brimtal
