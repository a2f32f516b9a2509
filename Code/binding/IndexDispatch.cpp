/*
 * Finishes the member lookup for usertypes without a handler: a read returns whatever the lookup
 * found, and a write that finds no member variable raises an error.
 */
#include "binding/IndexDispatch.h"

namespace sol::detail
{

int IndexMembers(lua_State* L)
{
    bool done = false;
    const int result = LookUpMember(L, false, done);
    // Not a member variable: the function or nil that the lookup left on top is the single result.
    return done ? result : 1;
}

int NewIndexMembers(lua_State* L)
{
    bool done = false;
    const int result = LookUpMember(L, true, done);
    return done ? result : NoMemberToSet(L);
}

int NoMemberToSet(lua_State* L)
{
    luaL_tolstring(L, 2, nullptr);
    lua_pushfstring(L, "sol: cannot set the key '%s': the usertype has no such member", lua_tostring(L, -1));
    return lua_error(L);
}

} // namespace sol::detail
