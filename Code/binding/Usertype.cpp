/*
 * Defines the usertype finalizer and the Lua errors for a bad self argument, a type scripts cannot
 * construct, and an assignment to an unknown member.
 */
#include "binding/Usertype.h"

namespace sol::detail
{

int CollectUserdata(lua_State* L)
{
    if (lua_type(L, 1) != LUA_TUSERDATA || !lua_getmetatable(L, 1))
        return 0;
    const bool ours = lua_rawequal(L, -1, lua_upvalueindex(1));
    lua_pop(L, 1);
    auto* header = static_cast<UserdataHeader*>(lua_touserdata(L, 1));
    if (ours && header->Object != nullptr)
        header->Destroy(header);
    return 0;
}

void SelfError(lua_State* L, const void* key)
{
    // HeaderOf also matches a userdata of this type whose value is already destroyed, so that case
    // gets its own error ahead of the type-mismatch one.
    if (HeaderOf(L, 1, key) != nullptr)
        DestroyedError(L, 1);
    ArgumentError(L, 1, UsertypeName(L, key));
}

int NotConstructible(lua_State* L)
{
    return luaL_error(L, "sol: cannot call this constructor (tagged as non-constructible)");
}

int NoMemberToSet(lua_State* L)
{
    // luaL_tolstring turns any key, not only a string, into text for the message.
    luaL_tolstring(L, 2, nullptr);
    lua_pushfstring(L, "sol: cannot set the key '%s': the usertype has no such member", lua_tostring(L, -1));
    return lua_error(L);
}

} // namespace sol::detail
