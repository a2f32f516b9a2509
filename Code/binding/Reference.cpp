#include "binding/Reference.h"

#include "binding/ProtectedOperations.h"
#include "binding/StateAllocation.h"

#include <algorithm>

namespace sol
{
namespace detail
{
namespace
{

lua_State* MainThread(lua_State* L) noexcept
{
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
    lua_State* main = lua_tothread(L, -1);
    lua_pop(L, 1);
    return main;
}

// Pops the value on top of the stack of `L`, which is not nil, into a new
// slot from luaL_ref, which is the pool's from then on.
int NewSlot(lua_State* L, ReferencePool& pool)
{
    if (pool.FreeSlots.capacity() <= size_t(pool.Slots))
        pool.FreeSlots.reserve(2 * size_t(pool.Slots) + 16);
    const int ref = luaL_ref(L, LUA_REGISTRYINDEX);
    if (size_t(ref) >= pool.Holders.size())
    {
        try
        {
            pool.Holders.resize(std::max(size_t(ref) + 1, 2 * pool.Holders.size()));
        }
        catch (...)
        {
            luaL_unref(L, LUA_REGISTRYINDEX, ref);
            throw;
        }
    }
    ++pool.Slots;
    return ref;
}

// Pops the value on top of the stack of `L`, which is not nil, into a
// registry slot of its own. The free slots kept for the shares stay free.
int TakeSlot(lua_State* L, ReferencePool* pool)
{
    if (pool == nullptr)
        return luaL_ref(L, LUA_REGISTRYINDEX);
    int ref = 0;
    if (pool->FreeSlots.size() > pool->Shares)
    {
        ref = pool->FreeSlots.back();
        pool->FreeSlots.pop_back();
        lua_rawseti(L, LUA_REGISTRYINDEX, ref);
    }
    else
        ref = NewSlot(L, *pool);
    pool->Holders[size_t(ref)] = 1;
    return ref;
}

// Pops the value on top of the stack of `L` into a registry slot; nil takes none.
int Take(lua_State* L, ReferencePool* pool)
{
    if (lua_isnil(L, -1))
    {
        lua_pop(L, 1);
        return LUA_REFNIL;
    }
    return TakeSlot(L, pool);
}

// Counts one more holder of `ref`, after making sure that a free slot waits
// for it.
void Share(lua_State* L, ReferencePool& pool, int ref)
{
    if (pool.FreeSlots.size() <= pool.Shares)
    {
        lua_pushboolean(L, 0);
        pool.FreeSlots.push_back(NewSlot(L, pool));
    }
    ++pool.Shares;
    ++pool.Holders[size_t(ref)];
}

void Release(lua_State* L, ReferencePool* pool, int ref) noexcept
{
    if (ref == LUA_NOREF || ref == LUA_REFNIL)
        return;
    if (pool == nullptr)
    {
        luaL_unref(L, LUA_REGISTRYINDEX, ref);
        return;
    }
    unsigned& holders = pool->Holders[size_t(ref)];
    if (holders > 1)
    {
        --holders;
        --pool->Shares;
        return;
    }
    holders = 0;
    lua_pushboolean(L, 0);
    lua_rawseti(L, LUA_REGISTRYINDEX, ref);
    pool->FreeSlots.push_back(ref);
}

// Moves one holder of the shared `ref` to a slot of its own, the free slot
// that waited for its share, and returns that slot.
int Unshare(lua_State* L, ReferencePool& pool, int ref) noexcept
{
    const int own = pool.FreeSlots.back();
    pool.FreeSlots.pop_back();
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    lua_rawseti(L, LUA_REGISTRYINDEX, own);
    --pool.Holders[size_t(ref)];
    --pool.Shares;
    pool.Holders[size_t(own)] = 1;
    return own;
}

} // namespace

void ReserveFirstSlots(lua_State* L, ReferencePool& pool)
{
    // Enough for the references that a state's set-up and its first objects
    // take; what comes later is taken one by one.
    constexpr int count = 64;
    int slots[count];
    for (int& slot : slots)
    {
        lua_pushboolean(L, 0);
        slot = TakeSlot(L, &pool);
    }
    // Released from the highest, so that the lowest is taken first.
    for (int taken = count - 1; taken >= 0; --taken)
        Release(L, &pool, slots[taken]);
}

} // namespace detail

reference::reference(lua_State* L, int index) : Pool(detail::FindReferencePool(L))
{
    lua_pushvalue(L, index);
    Ref = detail::Take(L, Pool);
    State = Pool != nullptr ? Pool->MainThread : detail::MainThread(L);
}

reference::reference(const reference& other) : State(other.State), Pool(other.Pool), Ref(other.Ref)
{
    if (State == nullptr || !valid())
        return;
    if (Pool != nullptr && !other.SlotHandedOut)
        detail::Share(State, *Pool, Ref);
    else
    {
        lua_rawgeti(State, LUA_REGISTRYINDEX, Ref);
        Ref = detail::TakeSlot(State, Pool); // a valid reference holds no nil
    }
}

void reference::Unshare() const noexcept
{
    Ref = detail::Unshare(State, *Pool, Ref);
}

reference& reference::operator=(const reference& other)
{
    if (this != &other)
        *this = reference(other);
    return *this;
}

reference& reference::operator=(reference&& other) noexcept
{
    if (this != &other)
    {
        if (State != nullptr)
            detail::Release(State, Pool, Ref);
        State = std::exchange(other.State, nullptr);
        Pool = std::exchange(other.Pool, nullptr);
        Ref = std::exchange(other.Ref, LUA_NOREF);
        SlotHandedOut = std::exchange(other.SlotHandedOut, false);
    }
    return *this;
}

reference::~reference()
{
    if (State != nullptr)
        detail::Release(State, Pool, Ref);
}

type reference::get_type() const noexcept
{
    if (!valid())
        return type::lua_nil;
    push();
    const int luaType = lua_type(State, -1);
    lua_pop(State, 1);
    return static_cast<type>(luaType);
}

bool operator==(const reference& left, const reference& right)
{
    lua_State* L = left.lua_state() != nullptr ? left.lua_state() : right.lua_state();
    if (L == nullptr)
        return true;
    detail::ReserveStack(L, 3);
    left.push(L);
    right.push(L);
    return detail::ProtectedEqual(L);
}

} // namespace sol
