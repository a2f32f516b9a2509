// Turns C++ callables (free functions, member functions, function objects)
// into Lua functions: the callable is stored in a userdata upvalue of a
// native closure that converts the Lua arguments, calls it and pushes the
// result. A C++ exception never crosses back into Lua: it becomes a Lua error
// with the exception's message.
#pragma once

#include "binding/Reference.h"

#include <array>
#include <exception>
#include <iterator>
#include <new>
#include <type_traits>
#include <utility>

namespace sol::detail
{

template <class... A>
struct TypeList
{
};

template <class... A>
constexpr size_t Arity(TypeList<A...>) noexcept
{
    return sizeof...(A);
}

template <class F, class = void>
struct CallableTraits;

template <class R, class... A>
struct FreeTraits
{
    using Result = R;
    using Arguments = TypeList<A...>;
    using Self = void;
};

template <class R, class C, class... A>
struct MemberTraits
{
    using Result = R;
    using Arguments = TypeList<A...>;
    using Self = C;
};

template <class R, class... A>
struct CallableTraits<R (*)(A...)> : FreeTraits<R, A...>
{
};
template <class R, class... A>
struct CallableTraits<R (*)(A...) noexcept> : FreeTraits<R, A...>
{
};
template <class R, class C, class... A>
struct CallableTraits<R (C::*)(A...)> : MemberTraits<R, C, A...>
{
};
template <class R, class C, class... A>
struct CallableTraits<R (C::*)(A...) const> : MemberTraits<R, const C, A...>
{
};
template <class R, class C, class... A>
struct CallableTraits<R (C::*)(A...) noexcept> : MemberTraits<R, C, A...>
{
};
template <class R, class C, class... A>
struct CallableTraits<R (C::*)(A...) const noexcept> : MemberTraits<R, const C, A...>
{
};

// A function object is called itself: its call operator's arguments, no self.
template <class F>
struct CallableTraits<F, std::void_t<decltype(&F::operator())>>
{
    using Operator = CallableTraits<decltype(&F::operator())>;
    using Result = typename Operator::Result;
    using Arguments = typename Operator::Arguments;
    using Self = void;
};

// A member function bound to an object: called through a pointer to it, or
// on a copy of it held here.
template <class F, class O>
struct BoundMember
{
    static_assert(std::is_member_function_pointer_v<F>, "only a member function is bound to an object");

    template <class... A>
    decltype(auto) operator()(A&&... arguments)
    {
        if constexpr (std::is_pointer_v<O>)
            return (Object->*Function)(std::forward<A>(arguments)...);
        else
            return (Object.*Function)(std::forward<A>(arguments)...);
    }

    F Function;
    O Object;
};

template <class F, class O>
struct CallableTraits<BoundMember<F, O>>
{
    using Result = typename CallableTraits<F>::Result;
    using Arguments = typename CallableTraits<F>::Arguments;
    using Self = void;
};

template <class F, class = void>
struct IsCallable : std::false_type
{
};
template <class F>
struct IsCallable<F, std::void_t<typename CallableTraits<F>::Result>> : std::true_type
{
};

// True for what a table assignment binds as a function rather than a value.
template <class F>
inline constexpr bool IsFunctionLike = IsCallable<F>::value && !std::is_base_of_v<reference, F>;

// Position of each parameter's first Lua argument, relative to the first.
template <class... A>
constexpr std::array<int, sizeof...(A) + 1> ArgumentOffsets()
{
    constexpr int slots[] = {ArgumentSlots<Plain<A>>..., 0};
    std::array<int, sizeof...(A) + 1> offsets{};
    for (size_t i = 1; i <= sizeof...(A); ++i)
        offsets[i] = offsets[i - 1] + slots[i - 1];
    return offsets;
}

template <class R, class Call>
int PushResult(lua_State* L, Call&& call)
{
    static_assert(!RefersToUsertype<R>,
                  "a bound function cannot return a reference or pointer to a usertype: return a value or a shared_ptr");
    if constexpr (std::is_void_v<R>)
    {
        call();
        return 0;
    }
    else
        return stack::push(L, call());
}

// The argument at `Index` already read as text (the key of an index
// handler); an Index of 0 names no argument.
struct TextArgument
{
    int Index = 0;
    const char* Text = nullptr;
    size_t Size = 0;
};

// The argument at `index` for a parameter of type P: the text read already
// when it is that argument and P takes text, else as GetArgument reads it.
template <class P>
decltype(auto) ReadArgument(lua_State* L, int index, const TextArgument& read)
{
    if constexpr (std::is_same_v<Plain<P>, const char*>)
    {
        if (index == read.Index)
            return read.Text;
    }
    else if constexpr (IsText<Plain<P>>::value)
    {
        if (index == read.Index)
            return Plain<P>(read.Text, read.Size);
    }
    return GetArgument<P>(L, index);
}

// Calls `callable` (on `self` for a member function) with the Lua arguments
// from `first` on and pushes its result.
template <class Traits, class F, class Self, class... A, size_t... I>
int InvokeWith(lua_State* L, F& callable, Self* self, int first, const TextArgument& read, TypeList<A...>,
               std::index_sequence<I...>)
{
    constexpr auto offsets = ArgumentOffsets<A...>();
    (void)offsets;
    (void)read;
    return PushResult<typename Traits::Result>(L, [&]() -> decltype(auto) {
        if constexpr (std::is_void_v<Self>)
            return callable(ReadArgument<A>(L, first + offsets[I], read)...);
        else
            return (self->*callable)(ReadArgument<A>(L, first + offsets[I], read)...);
    });
}

// Calls the member function `callable` on `self`, already checked, with the
// Lua arguments from `first` on.
template <class F>
int InvokeOn(lua_State* L, F& callable, typename CallableTraits<F>::Self& self, int first,
             const TextArgument& read = {})
{
    using Arguments = typename CallableTraits<F>::Arguments;
    return InvokeWith<CallableTraits<F>>(L, callable, &self, first, read, Arguments{},
                                         std::make_index_sequence<Arity(Arguments{})>{});
}

// Calls `callable` with the Lua arguments from `first` on (for a member
// function, `first` is the object) and pushes its result.
template <class F>
int Invoke(lua_State* L, F& callable, int first, const TextArgument& read = {})
{
    using Traits = CallableTraits<F>;
    using Self = typename Traits::Self;
    if constexpr (std::is_void_v<Self>)
    {
        using Arguments = typename Traits::Arguments;
        return InvokeWith<Traits>(L, callable, static_cast<void*>(nullptr), first, read, Arguments{},
                                  std::make_index_sequence<Arity(Arguments{})>{});
    }
    else
        return InvokeOn(L, callable, GetArgument<Self&>(L, first), first + 1, read);
}

// Runs the body of a native function; any C++ exception becomes a Lua error,
// with the message of a standard one. Lua raises its own errors by throwing a
// pointer to its jump record: pointers pass through.
template <class Body>
int Guarded(lua_State* L, Body&& body)
{
    try
    {
        return body();
    }
    catch (const std::exception& exception)
    {
        lua_pushstring(L, exception.what());
    }
    catch (const volatile void*)
    {
        throw;
    }
    catch (...)
    {
        lua_pushliteral(L, "sol: a C++ exception of unknown type");
    }
    return lua_error(L);
}

template <class F>
int FunctionThunk(lua_State* L)
{
    F& callable = Unbox<F>(L, lua_upvalueindex(1));
    return Guarded(L, [&] { return Invoke(L, callable, 1); });
}

// Pushes a Lua function that calls `callable`.
template <class F>
void PushFunction(lua_State* L, F&& callable)
{
    using D = std::decay_t<F>;
    if constexpr (std::is_same_v<D, lua_CFunction>)
        lua_pushcfunction(L, callable);
    else
    {
        PushBox<D>(L, std::forward<F>(callable));
        lua_pushcclosure(L, &FunctionThunk<D>, 1);
    }
}

// Pushes `value` for a table entry: callables as functions, the rest as
// their conversion gives.
template <class V>
int PushValue(lua_State* L, V&& value)
{
    if constexpr (IsFunctionLike<std::decay_t<V>>)
    {
        PushFunction(L, std::forward<V>(value));
        return 1;
    }
    else
        return stack::push(L, std::forward<V>(value));
}

} // namespace sol::detail

namespace sol
{

// A run-time list of values passed to a call as separate arguments.
template <class Container>
struct as_args_t
{
    const Container& Values;
};

template <class Container>
as_args_t<Container> as_args(const Container& values) noexcept
{
    return {values};
}

} // namespace sol

namespace sol::detail
{

// How many stack slots pushing `value` takes.
template <class V>
size_t SlotsOf(const V&) noexcept
{
    return 1;
}
template <class Container>
size_t SlotsOf(const as_args_t<Container>& arguments) noexcept
{
    return std::size(arguments.Values);
}

template <class Container>
struct Converter<as_args_t<Container>>
{
    static int Push(lua_State* L, const as_args_t<Container>& arguments)
    {
        ReserveStack(L, SlotsOf(arguments));
        int count = 0;
        for (const auto& value : arguments.Values)
            count += PushValue(L, value);
        return count;
    }
};

template <class R, class... A>
struct Converter<R (*)(A...)>
{
    static int Push(lua_State* L, R (*function)(A...))
    {
        PushFunction(L, function);
        return 1;
    }
};

} // namespace sol::detail
