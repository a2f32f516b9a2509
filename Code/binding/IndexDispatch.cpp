#include "binding/IndexDispatch.h"

namespace sol::detail
{

void SelfError(lua_State* L, const void* key)
{
    if (HeaderOf(L, 1, key) != nullptr)
        DestroyedError(L, 1);
    ArgumentError(L, 1, UsertypeName(L, key));
}

int NoMemberToSet(lua_State* L)
{
    luaL_tolstring(L, 2, nullptr);
    lua_pushfstring(L, "sol: cannot set the key '%s': the usertype has no such member", lua_tostring(L, -1));
    return lua_error(L);
}

} // namespace sol::detail
