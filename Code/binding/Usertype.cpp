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

void* SelfOf(lua_State* L)
{
    if (lua_type(L, 1) == LUA_TUSERDATA && lua_getmetatable(L, 1))
    {
        const bool ours = lua_rawequal(L, -1, lua_upvalueindex(MetatableUpvalue));
        lua_pop(L, 1);
        if (ours)
        {
            void* object = static_cast<UserdataHeader*>(lua_touserdata(L, 1))->Object;
            if (object == nullptr)
                DestroyedError(L, 1);
            return object;
        }
    }
    lua_getfield(L, lua_upvalueindex(MetatableUpvalue), "__name");
    ArgumentError(L, 1, lua_isstring(L, -1) ? lua_tostring(L, -1) : "userdata");
}

int IndexMembers(lua_State* L)
{
    bool done = false;
    const int result = LookUpMember(L, SelfOf(L), false, done);
    return done ? result : 1;
}

int NewIndexMembers(lua_State* L)
{
    bool done = false;
    const int result = LookUpMember(L, SelfOf(L), true, done);
    return done ? result : NoMemberToSet(L);
}

int NotConstructible(lua_State* L)
{
    return luaL_error(L, "sol: cannot call this constructor (tagged as non-constructible)");
}

int NoMemberToSet(lua_State* L)
{
    luaL_tolstring(L, 2, nullptr);
    lua_pushfstring(L, "sol: cannot set the key '%s': the usertype has no such member", lua_tostring(L, -1));
    return lua_error(L);
}

} // namespace sol::detail
