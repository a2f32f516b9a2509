// The metatable of a C++ type in one Lua state, built on first use and kept
// in the registry: the finalizer when the type needs one, `__eq` (the type's
// operator== when it has one, else the address of the held object), `__call`
// for a type with a call operator, and `__metatable`, which scripts get from
// getmetatable in place of the table.
#pragma once

#include "binding/FunctionBinding.h"

#include <type_traits>
#include <utility>

namespace sol::detail
{

template <class T, class = void>
struct HasEqual : std::false_type
{
};
template <class T>
struct HasEqual<T, std::void_t<decltype(bool(std::declval<const T&>() == std::declval<const T&>()))>>
    : std::true_type
{
};

template <class T, class = void>
struct HasCallOperator : std::false_type
{
};
template <class T>
struct HasCallOperator<T, std::void_t<decltype(&T::operator())>> : std::true_type
{
};

// __eq of two T: their operator== when T has one, else whether both hold the
// same object, so that two handles of one object are equal.
template <class T>
int EqualUsertypes(lua_State* L)
{
    return Guarded(L, [L] {
        UserdataHeader* left = UsertypeHeader<T>(L, 1);
        UserdataHeader* right = UsertypeHeader<T>(L, 2);
        bool equal = left != nullptr && right != nullptr;
        if constexpr (HasEqual<T>::value)
            equal = equal && *static_cast<const T*>(left->Object) == *static_cast<const T*>(right->Object);
        else
            equal = equal && left->Object == right->Object;
        lua_pushboolean(L, equal);
        return 1;
    });
}

// Seals the metatable on top of the stack: getmetatable gives `name` in its
// place. A script that held the table could call its `__gc` on a live value,
// or replace that field so that no value of the type is ever destroyed.
inline void SealMetatable(lua_State* L, const char* name)
{
    lua_pushstring(L, name);
    lua_setfield(L, -2, "__metatable");
}

template <class T>
void PushMetatable(lua_State* L)
{
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, MetatableKey<T>()) != LUA_TNIL)
        return;
    lua_pop(L, 1);
    lua_createtable(L, 0, 7);
    SealMetatable(L, "userdata"); // a usertype's registration names it
    // A finalizer makes every collection of the value cost a call; a type
    // whose destructor does nothing goes without one until a shared owner of
    // one is pushed (RequireFinalizer).
    if constexpr (!std::is_trivially_destructible_v<T>)
        SetFinalizer(L);
    lua_pushcfunction(L, &EqualUsertypes<T>);
    lua_setfield(L, -2, "__eq");
    if constexpr (HasCallOperator<T>::value)
    {
        lua_pushvalue(L, -1);
        PushUsertypeFunction<T>(L, &T::operator());
        lua_setfield(L, -2, "__call");
    }
    lua_pushvalue(L, -1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, MetatableKey<T>());
}

} // namespace sol::detail
