/*
 * Runs a usertype userdata's destructor when Lua collects it, but only when upvalue 1 is its
 * metatable and its held value is still live.
 */
#include "binding/Userdata.h"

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

} // namespace sol::detail
