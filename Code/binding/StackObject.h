// Non-owning views of values on the Lua stack of a running call: one value
// (`sol::stack_object`) or all the arguments from a position on
// (`sol::variadic_args`). Valid only while that call runs.
#pragma once

#include "binding/Stack.h"

namespace sol
{

struct stack_object
{
    lua_State* L = nullptr;
    int Index = 0;

    stack_object() noexcept = default;
    stack_object(lua_State* state, int index) noexcept : L(state), Index(lua_absindex(state, index)) {}

    type get_type() const noexcept { return static_cast<type>(lua_type(L, Index)); }
    bool valid() const noexcept { return !lua_isnoneornil(L, Index); }
    template <class T>
    bool is() const
    {
        return stack::check<T>(L, Index);
    }
    template <class T>
    decltype(auto) as() const
    {
        return stack::get<T>(L, Index);
    }
    template <class T>
    decltype(auto) get() const
    {
        return stack::get<T>(L, Index);
    }
    // Pushes the value onto the stack of `target` (a thread of the same state).
    void push(lua_State* target) const
    {
        lua_pushvalue(L, Index);
        if (target != L)
            lua_xmove(L, target, 1);
    }
    void push() const { lua_pushvalue(L, Index); }
    lua_State* lua_state() const noexcept { return L; }
    int stack_index() const noexcept { return Index; }
};

// Each element is a stack_object; iteration runs from the first argument on.
struct variadic_args
{
    lua_State* L = nullptr;
    int Start = 1;
    int Count = 0;

    class iterator
    {
    public:
        iterator(lua_State* state, int index) noexcept : L(state), Index(index) {}
        stack_object operator*() const noexcept { return stack_object(L, Index); }
        iterator& operator++() noexcept
        {
            ++Index;
            return *this;
        }
        bool operator==(const iterator& other) const noexcept { return Index == other.Index; }
        bool operator!=(const iterator& other) const noexcept { return Index != other.Index; }

    private:
        lua_State* L;
        int Index;
    };

    variadic_args(lua_State* state, int start) noexcept
        : L(state), Start(start), Count(lua_gettop(state) >= start ? lua_gettop(state) - start + 1 : 0)
    {
    }

    int size() const noexcept { return Count; }
    stack_object operator[](int position) const noexcept { return stack_object(L, Start + position); }
    iterator begin() const noexcept { return iterator(L, Start); }
    iterator end() const noexcept { return iterator(L, Start + Count); }
    lua_State* lua_state() const noexcept { return L; }
    int stack_index() const noexcept { return Start; }
};

namespace detail
{

template <>
struct Converter<stack_object>
{
    static int Push(lua_State* L, const stack_object& value)
    {
        value.push(L);
        return 1;
    }
    static stack_object Get(lua_State* L, int index) noexcept { return stack_object(L, index); }
};

template <>
struct Converter<variadic_args>
{
    static variadic_args Get(lua_State* L, int index) noexcept { return variadic_args(L, index); }
};

template <>
inline constexpr int ArgumentSlots<variadic_args> = -1;

} // namespace detail
} // namespace sol
