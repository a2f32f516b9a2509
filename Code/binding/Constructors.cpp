/*
 * Refuses a script's call to a non-constructible usertype's constructor.
 */
#include "binding/Constructors.h"

namespace sol::detail
{

int NotConstructible(lua_State* L)
{
    return luaL_error(L, "sol: cannot call this constructor (tagged as non-constructible)");
}

} // namespace sol::detail
