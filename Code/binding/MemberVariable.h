// Member variables of a usertype as Lua sees them: an accessor in the
// type's member table reads or writes the member of the object it is given.
#pragma once

#include "binding/Stack.h"

#include <new>

namespace sol::detail
{

// A member variable in the member table: how to read and write it on the
// object of argument 1, the address of the usertype's metatable that the
// object is checked against first, and the member pointer itself right
// after.
struct MemberAccessor
{
    int (*Get)(lua_State* L, const MemberAccessor& accessor);
    int (*Set)(lua_State* L, const MemberAccessor& accessor);
    const void* Metatable;
};

template <class P>
struct MemberAccessorBox
{
    MemberAccessor Accessor;
    P Pointer;
};

// A member `M C::*` of the usertype T (C is T or one of its bases).
template <class T, class C, class M>
struct MemberVariable
{
    using Box = MemberAccessorBox<M C::*>;

    static int Get(lua_State* L, const MemberAccessor& accessor)
    {
        const C& self = Converter<T>::Get(L, 1, accessor.Metatable);
        return stack::push(L, self.*reinterpret_cast<const Box&>(accessor).Pointer);
    }
    static int Set(lua_State* L, const MemberAccessor& accessor)
    {
        C& self = Converter<T>::Get(L, 1, accessor.Metatable);
        self.*reinterpret_cast<const Box&>(accessor).Pointer = GetArgument<M>(L, 3);
        return 0;
    }
    static void Push(lua_State* L, M C::*pointer, const void* metatable)
    {
        new (lua_newuserdatauv(L, sizeof(Box), 0)) Box{{&Get, &Set, metatable}, pointer};
    }
};

} // namespace sol::detail
