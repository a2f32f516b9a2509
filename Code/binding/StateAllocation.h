// The allocation function of the states that `sol::state` makes, and its
// datum: the allocator the state was made with, to which every request goes
// on, and the state's reference pool. A state is told to be one of these by
// its allocation function alone: the pool of any of its threads is found in
// one call, with no registry lookup, and never in a datum that another
// allocation function was installed with.
#pragma once

#include <lua.hpp>

#include <cstddef>
#include <vector>

namespace sol::detail
{

// The registry slots that the references of one state reuse. A slot is taken
// from luaL_ref once and then kept: a released slot holds false until the
// next reference takes it, which costs one table write instead of luaL_ref's
// free-list walk. A copy shares its original's slot and only counts itself
// as one more holder: no call into Lua. Its own slot is waiting among the
// free ones (there are never fewer free slots than shares), and it moves
// there without allocating when code asks for its slot to write into it.
// That slot is its reference's alone from then on: copies take slots of
// their own.
// States not made by `sol::state` have no pool and use luaL_ref and
// luaL_unref.
struct ReferencePool
{
    lua_State* MainThread = nullptr;
    std::vector<int> FreeSlots;    // capacity for every slot, so releasing never allocates
    std::vector<unsigned> Holders; // by slot: the references that hold it, 0 when free
    size_t Shares = 0;             // holders beyond the first of each slot
    int Slots = 0;
};

// Takes the pool's first slots while the registry holds nothing but its
// own integer keys, before any other key enters it: Lua then grows its
// array part for each one, so every slot below the count is read and
// written by its index, never through a walk of the registry's hash part.
// The lowest slot is taken first.
void ReserveFirstSlots(lua_State* L, ReferencePool& pool);

struct StateAllocation
{
    lua_Alloc Forward = nullptr;
    void* ForwardData = nullptr;
    ReferencePool Pool;
};

// Passes the request on to `Forward` of the StateAllocation that `data` is.
void* AllocateForState(void* data, void* block, size_t oldSize, size_t size) noexcept;

// The reference pool of the state of `L` when `sol::state` made it, else null.
inline ReferencePool* FindReferencePool(lua_State* L) noexcept
{
    void* data = nullptr;
    if (lua_getallocf(L, &data) != &AllocateForState)
        return nullptr;
    return &static_cast<StateAllocation*>(data)->Pool;
}

} // namespace sol::detail
