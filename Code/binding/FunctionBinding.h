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

// Pushes what `call` returns; a Home value takes Home's metatable from the
// pseudo-index `Metatable` when it is not 0, which saves the registry lookup.
// This and ReadArgument are inlined into every bound function by force: left
// to the compiler, whether these steps of the hot paths are inlined changes
// with unrelated code, and their cost with it, by several percent.
template <class R, class Home, int Metatable, class Call>
[[gnu::always_inline]] inline int PushResult(lua_State* L, Call&& call)
{
    static_assert(!RefersToUsertype<R>,
                  "a bound function cannot return a reference or pointer to a usertype: return a value or a shared_ptr");
    if constexpr (std::is_void_v<R>)
    {
        call();
        return 0;
    }
    else if constexpr (Metatable != 0 && std::is_same_v<Plain<R>, Home>)
    {
        PushNewUserdataWith<Home, Home>(L, Metatable, call());
        return 1;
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

// A function of the usertype Home, boxed with the address of Home's
// metatable: the checks of its arguments of that type compare against it.
template <class F>
struct UsertypeFunction
{
    const void* Metatable;
    F Function;
};

// True for the parameters that read the stack beyond their own position.
template <class P>
inline constexpr bool ReadsStack = std::is_same_v<Plain<P>, variadic_args> || std::is_same_v<Plain<P>, this_state> ||
                                   std::is_same_v<Plain<P>, lua_State*>;

// The most parameters whose checks may leave a metatable each on the stack
// (HeaderLeavingMetatable). A native function may push LUA_MINSTACK (20)
// values without asking Lua for room. Self and six arguments leave 13 of
// them, which hold what the binding pushes at once after the checks (an
// argument error: the type's name, the message and the position; a result
// that is a new usertype value and its metatable; a reference taken) and the
// bound function's own pushes through references, with room to spare. Every
// function of the system's usertypes has fewer parameters.
constexpr size_t MostAddressChecked = 6;

// Home when the arguments of F, a function of the usertype Home, are checked
// against the address of Home's metatable; void when they are checked
// through the registry, which leaves the stack as it was: when a parameter
// would see the metatables that the other checks leave, or when F has more
// than MostAddressChecked parameters.
template <class F, class Home, class Arguments = typename CallableTraits<F>::Arguments>
struct CheckedHome;
template <class F, class Home, class... A>
struct CheckedHome<F, Home, TypeList<A...>>
{
    using Type = std::conditional_t<(ReadsStack<A> || ...) || (sizeof...(A) > MostAddressChecked), void, Home>;
};

// The argument at `index` for a parameter of type P: the text read already
// when it is that argument and P takes text, else as GetArgument reads it,
// with `home`, the address of Home's metatable, for a P that reads a Home.
template <class P, class Home>
[[gnu::always_inline]] inline decltype(auto) ReadArgument(lua_State* L, int index, const void* home,
                                                          const TextArgument& read)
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
    return GetArgument<P>(L, index, std::is_same_v<typename UsertypeOf<Converter<Plain<P>>>::Type, Home> ? home : nullptr);
}

// Calls `callable` (on `self` for a member function) with the Lua arguments
// from `first` on and pushes its result (a Home with the metatable at the
// pseudo-index ResultMetatable, when it is not 0).
template <class Traits, class Home, int ResultMetatable, class F, class Self, class... A, size_t... I>
int InvokeWith(lua_State* L, F& callable, Self* self, int first, const void* home, const TextArgument& read,
               TypeList<A...>, std::index_sequence<I...>)
{
    constexpr auto offsets = ArgumentOffsets<A...>();
    (void)offsets;
    (void)home;
    (void)read;
    return PushResult<typename Traits::Result, Home, ResultMetatable>(L, [&]() -> decltype(auto) {
        if constexpr (std::is_void_v<Self>)
            return callable(ReadArgument<A, Home>(L, first + offsets[I], home, read)...);
        else
            return (self->*callable)(ReadArgument<A, Home>(L, first + offsets[I], home, read)...);
    });
}

// Calls the member function `callable` on `self`, already checked, with the
// Lua arguments from `first` on; those that read a Home are checked against
// `home`, the address of its metatable.
template <class Home, int ResultMetatable = 0, class F>
int InvokeOn(lua_State* L, F& callable, typename CallableTraits<F>::Self& self, int first, const void* home,
             const TextArgument& read = {})
{
    using Arguments = typename CallableTraits<F>::Arguments;
    return InvokeWith<CallableTraits<F>, Home, ResultMetatable>(L, callable, &self, first, home, read, Arguments{},
                                                                std::make_index_sequence<Arity(Arguments{})>{});
}

// Calls `callable` with the Lua arguments from `first` on (for a member
// function, `first` is the object) and pushes its result; those that read a
// Home are checked against `home`, the address of its metatable.
template <class Home, int ResultMetatable = 0, class F>
int Invoke(lua_State* L, F& callable, int first, const void* home, const TextArgument& read = {})
{
    using Traits = CallableTraits<F>;
    using Self = typename Traits::Self;
    if constexpr (std::is_void_v<Self>)
    {
        using Arguments = typename Traits::Arguments;
        return InvokeWith<Traits, Home, ResultMetatable>(L, callable, static_cast<void*>(nullptr), first, home, read,
                                                         Arguments{}, std::make_index_sequence<Arity(Arguments{})>{});
    }
    else
        return InvokeOn<Home, ResultMetatable>(L, callable, ReadArgument<Self&, Home>(L, first, home, read), first + 1,
                                               home, read);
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
    return Guarded(L, [&] { return Invoke<void>(L, callable, 1, nullptr); });
}

// The body of a function of the usertype Home: upvalue 1 is its box, upvalue
// 2 Home's metatable, which its Home results take. The object of a member
// function of Home is checked against that metatable's address even where the
// other arguments are checked through the registry.
template <class F, class Home>
int UsertypeFunctionThunk(lua_State* L)
{
    using Checked = typename CheckedHome<F, Home>::Type;
    UsertypeFunction<F>& boxed = Unbox<UsertypeFunction<F>>(L, lua_upvalueindex(1));
    return Guarded(L, [&] {
        if constexpr (std::is_void_v<Checked> && std::is_same_v<Plain<typename CallableTraits<F>::Self>, Home>)
        {
            const int top = lua_gettop(L);
            Home& self = Converter<Home>::Get(L, 1, boxed.Metatable);
            // The metatable that the check left goes before any parameter
            // can see the stack.
            lua_settop(L, top);
            return InvokeOn<void, lua_upvalueindex(2)>(L, boxed.Function, self, 2, nullptr);
        }
        else
            return Invoke<Checked, lua_upvalueindex(2)>(L, boxed.Function, 1, boxed.Metatable);
    });
}

// Pushes a Lua function that calls `callable`, a function of the usertype
// Home, in place of Home's metatable on top of the stack.
template <class Home, class F>
void PushUsertypeFunction(lua_State* L, F&& callable)
{
    using D = std::decay_t<F>;
    if constexpr (std::is_same_v<D, lua_CFunction>)
    {
        lua_pop(L, 1);
        lua_pushcfunction(L, callable);
    }
    else
    {
        PushBox<UsertypeFunction<D>>(L, UsertypeFunction<D>{MetatableAddress(L), std::forward<F>(callable)});
        lua_rotate(L, -2, 1);
        lua_pushcclosure(L, &UsertypeFunctionThunk<D, Home>, 2);
    }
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
