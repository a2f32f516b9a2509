// Protected calls: `sol::protected_function` is a reference to a callable Lua
// value and to the message handler its calls run under (by default the one
// its state installed); `sol::protected_function_result` is the outcome of a
// call: its status and its values on the stack, popped when it is destroyed.
#pragma once

#include "binding/FunctionBinding.h"

#include <string>
#include <type_traits>
#include <utility>

namespace sol
{

class protected_function_result
{
public:
    protected_function_result() noexcept = default;
    // Takes over the `count` values from `index` on.
    protected_function_result(lua_State* L, int index, int count, call_status status) noexcept
        : State(L), Index(index), Count(count), Status(status)
    {
    }
    protected_function_result(protected_function_result&& other) noexcept
        : State(other.State), Index(other.Index), Count(std::exchange(other.Count, 0)), Status(other.Status)
    {
    }
    protected_function_result& operator=(protected_function_result&& other) noexcept;
    ~protected_function_result();

    // True for the statuses ok and yielded.
    bool valid() const noexcept { return Status == call_status::ok || Status == call_status::yielded; }
    call_status status() const noexcept { return Status; }

    // The value `offset` places after the first as T; `sol::error` gives the
    // error text as an error.
    template <class T>
    decltype(auto) get(int offset = 0) const
    {
        if constexpr (std::is_same_v<T, error>)
            return error(stack::get<std::string>(State, Index + offset));
        else
            return stack::get<T>(State, Index + offset);
    }
    template <class T>
    operator T() const
    {
        return get<T>();
    }

    // The Lua type of the value `offset` places after the first; none past the last.
    type get_type(int offset = 0) const noexcept
    {
        return offset >= 0 && offset < Count ? static_cast<type>(lua_type(State, Index + offset)) : type::none;
    }

    lua_State* lua_state() const noexcept { return State; }
    int stack_index() const noexcept { return Index; }
    int return_count() const noexcept { return Count; }

private:
    void Pop() noexcept;

    lua_State* State = nullptr;
    int Index = 0;
    int Count = 0;
    call_status Status = call_status::ok;
};

namespace detail
{

// Calls the function below the `argumentCount` arguments on top of the stack
// in protected mode, all results kept. With `hasHandler`, the message handler
// sits just below the function; it is removed once the call returns.
protected_function_result CallProtected(lua_State* L, int argumentCount, bool hasHandler);

// The message handler that the state installed, or nil.
reference DefaultHandler(lua_State* L);

} // namespace detail

class protected_function : public reference
{
public:
    protected_function() noexcept = default;
    protected_function(lua_State* L, int index) : reference(L, index), error_handler(detail::DefaultHandler(L)) {}
    protected_function(const reference& function)
        : reference(function),
          error_handler(function.lua_state() != nullptr ? detail::DefaultHandler(function.lua_state()) : reference())
    {
    }
    protected_function(const reference& function, reference handler)
        : reference(function), error_handler(std::move(handler))
    {
    }

    template <class... Args>
    protected_function_result operator()(Args&&... args) const
    {
        const bool hasHandler = error_handler.valid();
        detail::ReserveStack(State, 2 + (size_t(0) + ... + detail::SlotsOf(args)));
        if (hasHandler)
            error_handler.push(State);
        push();
        const int argumentCount = (0 + ... + detail::PushValue(State, std::forward<Args>(args)));
        return detail::CallProtected(State, argumentCount, hasHandler);
    }

    // The message handler of this function's calls; none when not valid.
    reference error_handler;
};

namespace detail
{

template <>
struct Converter<protected_function> : ReferenceConverter<protected_function>
{
    static bool Check(lua_State* L, int index) noexcept { return lua_isfunction(L, index); }
    static const char* Name(lua_State*) noexcept { return "function"; }
};

} // namespace detail
} // namespace sol
