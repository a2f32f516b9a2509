#include "binding/StateAllocation.h"

#include <algorithm>

namespace sol::detail
{

void* AllocateForState(void* data, void* block, size_t oldSize, size_t size) noexcept
{
    const auto& allocation = *static_cast<const StateAllocation*>(data);
    return allocation.Forward(allocation.ForwardData, block, oldSize, size);
}

void ReserveFirstSlots(lua_State* L, ReferencePool& pool)
{
    // Enough for the references that a state's set-up and its first objects
    // take; what comes later is taken one by one.
    constexpr int count = 64;
    pool.FreeSlots.reserve(2 * size_t(count) + 16);
    for (int taken = 0; taken < count; ++taken)
    {
        lua_pushboolean(L, 0);
        pool.FreeSlots.push_back(luaL_ref(L, LUA_REGISTRYINDEX));
        ++pool.Slots;
    }
    std::reverse(pool.FreeSlots.begin(), pool.FreeSlots.end());
}

} // namespace sol::detail
