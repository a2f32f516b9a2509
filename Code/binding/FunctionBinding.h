// Turns C++ callables (free functions, member functions, function objects)
// into Lua functions: the callable is stored in a userdata upvalue of a
// native closure that converts the Lua arguments, calls it and pushes the
// result. A C++ exception never crosses back into Lua: it becomes a Lua error
// with the exception's message.
#pragma once

#include "binding/Reference.h"

#include <array>
#include <exception>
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
    if constexpr (std::is_void_v<R>)
    {
        call();
        return 0;
    }
    else
        return stack::push(L, call());
}

template <class Traits, class F, class... A, size_t... I>
int InvokeWith(lua_State* L, F& callable, int first, TypeList<A...>, std::index_sequence<I...>)
{
    using Result = typename Traits::Result;
    using Self = typename Traits::Self;
    constexpr auto offsets = ArgumentOffsets<A...>();
    if constexpr (std::is_void_v<Self>)
    {
        (void)offsets;
        return PushResult<Result>(L, [&]() -> decltype(auto) {
            return callable(GetArgument<A>(L, first + offsets[I])...);
        });
    }
    else
    {
        Self& self = GetArgument<Self&>(L, first);
        return PushResult<Result>(L, [&]() -> decltype(auto) {
            return (self.*callable)(GetArgument<A>(L, first + 1 + offsets[I])...);
        });
    }
}

// Calls `callable` with the Lua arguments from `first` on (for a member
// function, `first` is the object) and pushes its result.
template <class F>
int Invoke(lua_State* L, F& callable, int first)
{
    using Traits = CallableTraits<F>;
    using Arguments = typename Traits::Arguments;
    return InvokeWith<Traits>(L, callable, first, Arguments{}, std::make_index_sequence<Arity(Arguments{})>{});
}

// Runs the body of a native function; a standard exception becomes a Lua
// error. Lua's own errors are not standard exceptions and pass through.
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
    return lua_error(L);
}

// The metatable of a boxed callable that needs its destructor run.
template <class F>
inline const char BoxKey = 0;

template <class F>
int DestroyBox(lua_State* L)
{
    static_cast<F*>(lua_touserdata(L, 1))->~F();
    return 0;
}

// Pushes a userdata holding a copy of `value`, collected with it.
template <class F, class V>
void PushBox(lua_State* L, V&& value)
{
    static_assert(alignof(F) <= alignof(LuaMaxAlign), "over-aligned callables cannot live in Lua userdata");
    if constexpr (std::is_trivially_destructible_v<F>)
        new (lua_newuserdatauv(L, sizeof(F), 0)) F(std::forward<V>(value));
    else
    {
        if (lua_rawgetp(L, LUA_REGISTRYINDEX, &BoxKey<F>) == LUA_TNIL)
        {
            lua_pop(L, 1);
            lua_createtable(L, 0, 1);
            lua_pushcfunction(L, &DestroyBox<F>);
            lua_setfield(L, -2, "__gc");
            lua_pushvalue(L, -1);
            lua_rawsetp(L, LUA_REGISTRYINDEX, &BoxKey<F>);
        }
        new (lua_newuserdatauv(L, sizeof(F), 0)) F(std::forward<V>(value));
        lua_rotate(L, -2, 1);
        lua_setmetatable(L, -2);
    }
}

template <class F>
int FunctionThunk(lua_State* L)
{
    F& callable = *static_cast<F*>(lua_touserdata(L, lua_upvalueindex(1)));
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
