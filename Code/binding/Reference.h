// Owning references to Lua values: `sol::reference` holds a registry
// reference and the main thread of its Lua state (so it outlives any
// coroutine it was made on); copies take a new reference (in a state that
// `sol::state` made, one more holder of the same slot, unless registry_index
// handed that slot out), destruction releases it, moves hand it over.
// `sol::object` adds typed access.
#pragma once

#include "binding/StackObject.h"
#include "binding/StateAllocation.h"

#include <utility>
#include <vector>

namespace sol
{

class reference
{
public:
    reference() noexcept = default;
    reference(lua_nil_t) noexcept {}
    // References the value at `index` of the stack of `L`.
    reference(lua_State* L, int index);
    reference(const stack_object& value) : reference(value.lua_state(), value.stack_index()) {}
    reference(const reference& other);
    reference(reference&& other) noexcept
        : State(std::exchange(other.State, nullptr)), Pool(std::exchange(other.Pool, nullptr)),
          Ref(std::exchange(other.Ref, LUA_NOREF)), SlotHandedOut(std::exchange(other.SlotHandedOut, false))
    {
    }
    reference& operator=(const reference& other);
    reference& operator=(reference&& other) noexcept;
    ~reference();

    // Pushes the value onto the stack of its state's main thread, or of
    // `target`, another thread of the same state.
    void push() const noexcept { push(State); }
    void push(lua_State* target) const noexcept
    {
        if (Ref == LUA_NOREF || Ref == LUA_REFNIL)
            lua_pushnil(target);
        else
            lua_rawgeti(target, LUA_REGISTRYINDEX, Ref);
    }
    type get_type() const noexcept;
    // False for an empty reference and for a reference to nil.
    bool valid() const noexcept { return Ref != LUA_NOREF && Ref != LUA_REFNIL; }
    explicit operator bool() const noexcept { return valid(); }
    lua_State* lua_state() const noexcept { return State; }
    // The registry slot of this reference, which it then shares with no
    // other: a value written into the slot changes this reference alone, and
    // copies made from then on take slots of their own.
    int registry_index() const noexcept
    {
        // A slot handed out before has this reference as its one holder: the
        // pool's count, far from the reference in memory, is not read again.
        if (Pool != nullptr && !SlotHandedOut && valid())
        {
            if (Pool->Holders[size_t(Ref)] > 1)
                Unshare();
            SlotHandedOut = true;
        }
        return Ref;
    }

protected:
    // Moves this reference from the slot it shares to one of its own.
    void Unshare() const noexcept;

    // Pops the value that an accessor pushed, once its result is built.
    struct PopOnExit
    {
        lua_State* L;
        int Count = 1;
        ~PopOnExit() { lua_pop(L, Count); }
    };

    lua_State* State = nullptr;
    detail::ReferencePool* Pool = nullptr;
    // A copy shares its original's slot until registry_index gives it one
    // of its own; which slot holds the value is no part of the value.
    mutable int Ref = LUA_NOREF;
    // registry_index handed `Ref` out, so code may write into it: the slot
    // stays this reference's alone, moves included.
    mutable bool SlotHandedOut = false;
};

class object : public reference
{
public:
    using reference::reference;
    object(const reference& other) : reference(other) {}
    object(reference&& other) noexcept : reference(std::move(other)) {}

    // The value as T; for a usertype, a reference to the object it holds.
    template <class T>
    decltype(auto) as() const
    {
        push();
        PopOnExit pop{State};
        return stack::get<T>(State, -1);
    }
    template <class T>
    bool is() const
    {
        if (State == nullptr)
            return false;
        push();
        PopOnExit pop{State};
        return stack::check<T>(State, -1);
    }
};

// Lua's == on the two values (numbers by value, tables and userdata by
// identity unless __eq decides), run in a protected call: an error raised by
// __eq is thrown as sol::error. Both references belong to one Lua state.
bool operator==(const reference& left, const reference& right);
inline bool operator!=(const reference& left, const reference& right)
{
    return !(left == right);
}

namespace detail
{

// Reference types push their value and read a new reference to one.
template <class R>
struct ReferenceConverter
{
    static int Push(lua_State* L, const R& value) noexcept
    {
        value.push(L);
        return 1;
    }
    static R Get(lua_State* L, int index) { return R(L, index); }
};

template <>
struct Converter<reference> : ReferenceConverter<reference>
{
};

template <>
struct Converter<object> : ReferenceConverter<object>
{
};

} // namespace detail

// A new Lua value in `L` made from `value`, held as an object.
template <class V>
object make_object(lua_State* L, V&& value)
{
    stack::push(L, std::forward<V>(value));
    object result(L, -1);
    lua_pop(L, 1);
    return result;
}

} // namespace sol
