// Conversions between C++ values and the Lua stack: `sol::stack::push`,
// `sol::stack::get` and `sol::stack::check`. Each convertible C++ type has a
// `detail::Converter`; class types without one of their own are usertypes.
#pragma once

#include "binding/Types.h"
#include "binding/Userdata.h"

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace sol::detail
{

// Raises Lua's argument error for the argument at `index`.
[[noreturn]] inline void ArgumentError(lua_State* L, int index, const char* expected)
{
    luaL_typeerror(L, index, expected);
    __builtin_unreachable();
}

// The Lua name of a usertype ("__name" of its metatable), for error texts.
inline const char* UsertypeName(lua_State* L, const void* key) noexcept
{
    const int top = lua_gettop(L);
    const char* name = "userdata";
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, key) == LUA_TTABLE && lua_getfield(L, -1, "__name") == LUA_TSTRING)
        name = lua_tostring(L, -1); // the metatable keeps the string alive
    lua_settop(L, top);
    return name;
}

[[noreturn]] inline void DestroyedError(lua_State* L, int index)
{
    luaL_argerror(L, index, "the object has been destroyed");
    __builtin_unreachable();
}

// Makes room for `count` more values on the stack of `L`. Lua does not check
// pushes against the stack's size, so every push whose count is known only at
// run time asks first; a count beyond what a Lua stack holds throws.
inline void ReserveStack(lua_State* L, size_t count)
{
    if (count > LUAI_MAXSTACK || !lua_checkstack(L, static_cast<int>(count)))
        throw error("stack overflow (too many values)");
}

template <class T>
using Plain = std::remove_cv_t<std::remove_reference_t<T>>;

// The T that `header` holds, the header of the value at `index` or null when
// that is no T; raises the argument error when there is none.
template <class T>
T& HeldObject(lua_State* L, int index, const UserdataHeader* header)
{
    if (header != nullptr && header->Object != nullptr)
        return *static_cast<T*>(header->Object);
    if (header != nullptr)
        DestroyedError(L, index);
    ArgumentError(L, index, UsertypeName(L, MetatableKey<T>()));
}

// Usertypes: class types held in userdata. Get returns a reference to the
// held object and raises the argument error when the value is not a live T.
// The conversions of usertypes name the type they read as `Usertype`, and
// their checks take the address of T's metatable where the caller knows it,
// which leaves that metatable on the stack (FindHeader).
template <class T, class = void>
struct Converter
{
    static_assert(std::is_class_v<T>, "the binding has no conversion for this type");
    using UsertypeTag = void;
    using Usertype = T;

    template <class V>
    static int Push(lua_State* L, V&& value)
    {
        PushNewUserdata<T, T>(L, std::forward<V>(value));
        return 1;
    }
    static bool Check(lua_State* L, int index, const void* metatable = nullptr) noexcept
    {
        return UsertypeHeader<T>(L, index, metatable) != nullptr;
    }
    static T& Get(lua_State* L, int index, const void* metatable = nullptr)
    {
        return HeldObject<T>(L, index, FindHeader(L, index, MetatableKey<T>(), metatable));
    }
    static const char* Name(lua_State* L) noexcept { return UsertypeName(L, MetatableKey<T>()); }
};

// A pointer to a usertype: nil or a live T; null when the value is neither.
template <class T>
struct Converter<T*, std::enable_if_t<std::is_class_v<T>>>
{
    using Usertype = std::remove_cv_t<T>;

    static bool Check(lua_State* L, int index, const void* metatable = nullptr) noexcept
    {
        return lua_isnil(L, index) || UsertypeHeader<T>(L, index, metatable) != nullptr;
    }
    static T* Get(lua_State* L, int index, const void* metatable = nullptr) noexcept
    {
        UserdataHeader* header = UsertypeHeader<T>(L, index, metatable);
        return header != nullptr ? static_cast<T*>(header->Object) : nullptr;
    }
    static const char* Name(lua_State* L) noexcept { return Converter<T>::Name(L); }
};

// A usertype held through a shared owner; an empty pointer pushes nil, and a
// T held by value reads back as an empty pointer.
template <class T>
struct Converter<std::shared_ptr<T>>
{
    using Usertype = std::remove_cv_t<T>;

    static int Push(lua_State* L, std::shared_ptr<T> value)
    {
        if (value == nullptr)
        {
            lua_pushnil(L);
            return 1;
        }
        if constexpr (std::is_trivially_destructible_v<T>)
            RequireFinalizer<T>(L);
        PushNewUserdata<T, std::shared_ptr<T>>(L, std::move(value));
        return 1;
    }
    static bool Check(lua_State* L, int index, const void* metatable = nullptr) noexcept
    {
        UserdataHeader* header = UsertypeHeader<T>(L, index, metatable);
        return header != nullptr && header->Shared;
    }
    static std::shared_ptr<T> Get(lua_State* L, int index, const void* metatable = nullptr)
    {
        UserdataHeader* header = UsertypeHeader<T>(L, index, metatable);
        if (header == nullptr || !header->Shared)
            return {};
        return *HeldIn<std::shared_ptr<T>>(header);
    }
    static const char* Name(lua_State* L) noexcept { return Converter<T>::Name(L); }
};

template <>
struct Converter<bool>
{
    static int Push(lua_State* L, bool value) noexcept
    {
        lua_pushboolean(L, value);
        return 1;
    }
    static bool Check(lua_State* L, int index) noexcept { return lua_isboolean(L, index); }
    static bool Get(lua_State* L, int index) noexcept { return lua_toboolean(L, index) != 0; }
    static const char* Name(lua_State*) noexcept { return "boolean"; }
};

// Integers; a float reads as the nearest integer.
template <class T>
struct Converter<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>>
{
    static int Push(lua_State* L, T value) noexcept
    {
        lua_pushinteger(L, static_cast<lua_Integer>(value));
        return 1;
    }
    static bool Check(lua_State* L, int index) noexcept { return lua_type(L, index) == LUA_TNUMBER; }
    static T Get(lua_State* L, int index) noexcept
    {
        if (lua_isinteger(L, index))
            return static_cast<T>(lua_tointeger(L, index));
        return static_cast<T>(std::llround(lua_tonumber(L, index)));
    }
    static const char* Name(lua_State*) noexcept { return "number"; }
};

template <class T>
struct Converter<T, std::enable_if_t<std::is_floating_point_v<T>>>
{
    static int Push(lua_State* L, T value) noexcept
    {
        lua_pushnumber(L, static_cast<lua_Number>(value));
        return 1;
    }
    static bool Check(lua_State* L, int index) noexcept { return lua_type(L, index) == LUA_TNUMBER; }
    static T Get(lua_State* L, int index) noexcept { return static_cast<T>(lua_tonumber(L, index)); }
    static const char* Name(lua_State*) noexcept { return "number"; }
};

// Strings of any allocator carry all their bytes, embedded zeros included; a
// string read from Lua takes a default-constructed allocator.
template <class Traits, class Alloc>
struct Converter<std::basic_string<char, Traits, Alloc>>
{
    using String = std::basic_string<char, Traits, Alloc>;

    static int Push(lua_State* L, const String& value)
    {
        lua_pushlstring(L, value.data(), value.size());
        return 1;
    }
    static bool Check(lua_State* L, int index) noexcept { return lua_type(L, index) == LUA_TSTRING; }
    static String Get(lua_State* L, int index)
    {
        size_t size = 0;
        const char* text = lua_tolstring(L, index, &size);
        return text != nullptr ? String(text, size) : String();
    }
    static const char* Name(lua_State*) noexcept { return "string"; }
};

template <>
struct Converter<std::string_view>
{
    static int Push(lua_State* L, std::string_view value)
    {
        lua_pushlstring(L, value.data(), value.size());
        return 1;
    }
    static bool Check(lua_State* L, int index) noexcept { return lua_type(L, index) == LUA_TSTRING; }
    static std::string_view Get(lua_State* L, int index) noexcept
    {
        size_t size = 0;
        const char* text = lua_tolstring(L, index, &size);
        return text != nullptr ? std::string_view(text, size) : std::string_view();
    }
    static const char* Name(lua_State*) noexcept { return "string"; }
};

template <>
struct Converter<const char*>
{
    static int Push(lua_State* L, const char* value)
    {
        lua_pushstring(L, value);
        return 1;
    }
    static bool Check(lua_State* L, int index) noexcept { return lua_type(L, index) == LUA_TSTRING; }
    static const char* Get(lua_State* L, int index) noexcept { return lua_tostring(L, index); }
    static const char* Name(lua_State*) noexcept { return "string"; }
};

template <>
struct Converter<char*> : Converter<const char*>
{
};

// A variant is pushed as the alternative it holds.
template <class... Alternatives>
struct Converter<std::variant<Alternatives...>>
{
    static int Push(lua_State* L, const std::variant<Alternatives...>& value)
    {
        return std::visit([L](const auto& held) { return Converter<Plain<decltype(held)>>::Push(L, held); }, value);
    }
};

// A tuple is pushed as one Lua value per element.
template <class... Elements>
struct Converter<std::tuple<Elements...>>
{
    static int Push(lua_State* L, const std::tuple<Elements...>& values)
    {
        ReserveStack(L, sizeof...(Elements));
        return std::apply([L](const auto&... value) { return (0 + ... + Converter<Plain<decltype(value)>>::Push(L, value)); },
                          values);
    }
};

// An empty optional is pushed as nil, a full one as its value.
template <class T>
struct Converter<std::optional<T>>
{
    static int Push(lua_State* L, const std::optional<T>& value)
    {
        if (!value)
        {
            lua_pushnil(L);
            return 1;
        }
        return Converter<Plain<T>>::Push(L, *value);
    }
};

template <>
struct Converter<lua_nil_t>
{
    static int Push(lua_State* L, lua_nil_t) noexcept
    {
        lua_pushnil(L);
        return 1;
    }
    static bool Check(lua_State* L, int index) noexcept { return lua_isnoneornil(L, index); }
    static lua_nil_t Get(lua_State*, int) noexcept { return lua_nil; }
    static const char* Name(lua_State*) noexcept { return "nil"; }
};

// A native Lua function is pushed as it is.
template <>
struct Converter<lua_CFunction>
{
    static int Push(lua_State* L, lua_CFunction value) noexcept
    {
        lua_pushcfunction(L, value);
        return 1;
    }
    static bool Check(lua_State* L, int index) noexcept { return lua_iscfunction(L, index); }
    static lua_CFunction Get(lua_State* L, int index) noexcept { return lua_tocfunction(L, index); }
    static const char* Name(lua_State*) noexcept { return "function"; }
};

// The calling state; takes no argument from the stack.
template <>
struct Converter<this_state>
{
    static this_state Get(lua_State* L, int) noexcept { return this_state{L}; }
};

template <>
struct Converter<lua_State*>
{
    static lua_State* Get(lua_State* L, int) noexcept { return L; }
};

// How many Lua arguments a parameter of this type takes: 1, 0 for the
// calling state, -1 for all that remain.
// True when T is held in userdata by the generic usertype conversion.
template <class T, class = void>
struct IsUsertype : std::false_type
{
};
template <class T>
struct IsUsertype<T, std::void_t<typename Converter<T>::UsertypeTag>> : std::true_type
{
};

// A reference or pointer to a usertype: what a bound function may not
// return, since a copy would not be the object and Lua cannot know how long
// the object lives.
template <class R, class Target = std::remove_cv_t<std::remove_pointer_t<std::remove_reference_t<R>>>>
inline constexpr bool RefersToUsertype =
    (std::is_reference_v<R> || std::is_pointer_v<R>) &&
    std::conjunction_v<std::is_class<Target>, IsUsertype<Target>>;

template <class T>
inline constexpr int ArgumentSlots = 1;
template <>
inline constexpr int ArgumentSlots<this_state> = 0;
template <>
inline constexpr int ArgumentSlots<lua_State*> = 0;

// Conversions with a Check take one Lua argument that must fit; the others
// (references, stack views, the calling state) take any value.
template <class C, class = void>
struct HasCheck : std::false_type
{
};
template <class C>
struct HasCheck<C, std::void_t<decltype(C::Check)>> : std::true_type
{
};

// The text types, which a Lua string converts to.
template <class T>
struct IsText : std::false_type
{
};
template <class Traits, class Alloc>
struct IsText<std::basic_string<char, Traits, Alloc>> : std::true_type
{
};
template <>
struct IsText<std::string_view> : std::true_type
{
};
template <>
struct IsText<const char*> : std::true_type
{
};

// The usertype that the conversion C reads, void when it reads none.
template <class C, class = void>
struct UsertypeOf
{
    using Type = void;
};
template <class C>
struct UsertypeOf<C, std::void_t<typename C::Usertype>>
{
    using Type = typename C::Usertype;
};

// Reads the argument at `index` for a parameter of type P, raising Lua's
// argument error when the value does not fit; `metatable` is the address of
// the metatable of the usertype that P reads, where the caller knows it.
template <class P>
decltype(auto) GetArgument(lua_State* L, int index, const void* metatable = nullptr)
{
    using C = Converter<Plain<P>>;
    if constexpr (!std::is_void_v<typename UsertypeOf<C>::Type>)
    {
        // A usertype's Get checks while it finds the object.
        if constexpr (!std::is_lvalue_reference_v<decltype(C::Get(L, index))>)
        {
            if (!C::Check(L, index, metatable))
                ArgumentError(L, index, C::Name(L));
        }
        return C::Get(L, index, metatable);
    }
    else
    {
        (void)metatable;
        if constexpr (HasCheck<C>::value)
        {
            if (!C::Check(L, index))
                ArgumentError(L, index, C::Name(L));
        }
        return C::Get(L, index);
    }
}

} // namespace sol::detail

namespace sol::stack
{

// Pushes `value`, returning how many Lua values it took.
template <class V>
int push(lua_State* L, V&& value)
{
    return detail::Converter<std::decay_t<V>>::Push(L, std::forward<V>(value));
}

// Reads the value at `index` as T. For usertypes the result refers to the
// object in its userdata; a value that is not a live T throws sol::error, so
// C++ code never raises a Lua error outside a protected call, nor on a thread
// that is not running.
template <class T>
decltype(auto) get(lua_State* L, int index)
{
    using C = detail::Converter<detail::Plain<T>>;
    if constexpr (std::is_lvalue_reference_v<decltype(C::Get(L, index))>)
    {
        if (!C::Check(L, index))
            throw error(std::string(C::Name(L)) + " expected, got " + luaL_typename(L, index));
    }
    return C::Get(L, index);
}

// True when the value at `index` is a T (for usertypes: exactly a T).
template <class T>
bool check(lua_State* L, int index)
{
    return detail::Converter<detail::Plain<T>>::Check(L, index);
}

} // namespace sol::stack
