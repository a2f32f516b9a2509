/*
 * Runs table reads, table writes and == in a protected call by pushing a small C function below
 * the operands. A Lua error comes back as a thrown sol::error, with the operands and the error
 * value popped.
 */
#include "binding/ProtectedOperations.h"

#include <string>

namespace sol::detail
{
namespace
{

int Get(lua_State* L)
{
    lua_gettable(L, 1);
    return 1;
}

int Set(lua_State* L)
{
    lua_settable(L, 1);
    return 0;
}

int Equal(lua_State* L)
{
    lua_pushboolean(L, lua_compare(L, 1, 2, LUA_OPEQ));
    return 1;
}

} // namespace

void RunProtected(lua_State* L, lua_CFunction operation, int argumentCount, int resultCount)
{
    lua_pushcfunction(L, operation);
    // lua_pcall expects the function under its arguments: with 3 arguments it moves to index -4.
    lua_insert(L, -argumentCount - 1);
    if (lua_pcall(L, argumentCount, resultCount, 0) == LUA_OK)
        return;
    size_t size = 0;
    // Only a string error object is read as text; any other is described by its type name.
    const char* text = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, &size) : nullptr;
    std::string message =
        text != nullptr ? std::string(text, size) : std::string("(error object is a ") + luaL_typename(L, -1) + " value)";
    // lua_pcall already removed the function and operands, so popping the error leaves the stack
    // as before the operands.
    lua_pop(L, 1);
    throw error(message);
}

void ProtectedGet(lua_State* L)
{
    RunProtected(L, &Get, 2, 1);
}

void ProtectedSet(lua_State* L)
{
    RunProtected(L, &Set, 3, 0);
}

bool ProtectedEqual(lua_State* L)
{
    // Only two tables or two full userdata can run "__eq"; every other pair
    // compares as raw equality does, with no protected call on this path.
    const int type = lua_type(L, -2);
    if (type != lua_type(L, -1) || (type != LUA_TTABLE && type != LUA_TUSERDATA))
    {
        const bool equal = lua_rawequal(L, -2, -1) != 0;
        lua_pop(L, 2);
        return equal;
    }
    RunProtected(L, &Equal, 2, 1);
    const bool equal = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
    return equal;
}

} // namespace sol::detail
