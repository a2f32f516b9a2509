// The __index and __newindex of a usertype: the key looked up in the member
// table, then handed to the index or new-index handler if the type has one;
// self is checked before anything reads the object.
#pragma once

#include "binding/FunctionBinding.h"
#include "binding/MemberVariable.h"

#include <type_traits>

namespace sol::detail
{

// Raises the error for an assignment that no member or handler takes.
int NoMemberToSet(lua_State* L);

// The upvalues of a usertype's __index and __newindex: the member table,
// then the handler if there is one. A closure with a handler made while the
// member table is empty holds the handler, then the closure with the member
// table that takes its place once the type has a member.
constexpr int MembersUpvalue = 1;
template <bool WithMembers>
constexpr int HandlerUpvalue = WithMembers ? 2 : 1;
constexpr int LinkedUpvalue = 2;

// Looks the key (argument 2) up in the member table. A member variable is
// read or written at once and `done` is set; a function is left on the
// stack; anything else leaves nil. What is pushed stays: the results of a
// metamethod are the values on top of its stack. Only a member variable
// reads the object, and checks it first.
inline int LookUpMember(lua_State* L, bool write, bool& done)
{
    lua_pushvalue(L, 2);
    const int found = lua_rawget(L, lua_upvalueindex(MembersUpvalue));
    done = found == LUA_TUSERDATA;
    if (!done)
        return found;
    const auto& accessor = *static_cast<const MemberAccessor*>(lua_touserdata(L, -1));
    return Guarded(L, [&] { return write ? accessor.Set(L, accessor) : accessor.Get(L, accessor); });
}

// __index and __newindex without a handler.
int IndexMembers(lua_State* L);
int NewIndexMembers(lua_State* L);

// The parameter that takes the Lua argument `Position` places after the
// first (parameters that take no argument skipped); void when none does.
template <int Position, class... A>
struct ParameterAt
{
    using Type = void;
};
template <int Position, class First, class... Rest>
struct ParameterAt<Position, First, Rest...>
{
    using Type = std::conditional_t<ArgumentSlots<Plain<First>> == 0, typename ParameterAt<Position, Rest...>::Type,
                                    std::conditional_t<Position == 0, First,
                                                       typename ParameterAt<Position - 1, Rest...>::Type>>;
};

template <class H, class Arguments = typename CallableTraits<H>::Arguments>
struct KeyParameterOf;
template <class H, class... A>
struct KeyParameterOf<H, TypeList<A...>>
{
    // A member handler takes the key first, any other handler after the object.
    using Type = typename ParameterAt<std::is_void_v<typename CallableTraits<H>::Self> ? 1 : 0, A...>::Type;
};

// Reads the key (argument 2) for the handler's key parameter; false when it
// does not fit. A text key is read once, as `read`; a number becomes its
// text, so that a handler of string keys reads it as one.
template <class H, class Key = Plain<typename KeyParameterOf<H>::Type>>
bool ReadKey(lua_State* L, TextArgument& read)
{
    using C = Converter<std::conditional_t<std::is_void_v<Key>, lua_nil_t, Key>>;
    if constexpr (IsText<Key>::value)
    {
        read.Index = 2;
        read.Text = lua_tolstring(L, 2, &read.Size);
        return read.Text != nullptr;
    }
    else if constexpr (!std::is_void_v<Key> && HasCheck<C>::value)
        return C::Check(L, 2);
    else
        return true;
}

// __index (or __newindex) with a handler behind the members (none while the
// type has none); a function member is read like a variable but never
// assigned. A key that does not fit the handler reads nil and its assignment
// is ignored: objects report no error for the keys they do not have.
template <class T, class H, bool Write, bool WithMembers>
int AccessWithHandler(lua_State* L)
{
    if constexpr (WithMembers)
    {
        bool done = false;
        const int result = LookUpMember(L, Write, done);
        if (done)
            return result;
        if (!Write && result != LUA_TNIL)
            return 1;
    }
    using Checked = typename CheckedHome<H, T>::Type;
    auto& handler = Unbox<UsertypeFunction<H>>(L, lua_upvalueindex(HandlerUpvalue<WithMembers>));
    T& self = Converter<T>::Get(L, 1, handler.Metatable);
    // The check left the metatable above the two or three arguments of the
    // metamethod: a handler whose parameters read the stack sees only the
    // arguments. The others call with it there, which costs nothing.
    if constexpr (std::is_void_v<Checked>)
        lua_settop(L, Write ? 3 : 2);
    TextArgument key;
    if (!ReadKey<H>(L, key))
    {
        if constexpr (Write)
            return 0;
        lua_pushnil(L);
        return 1;
    }
    return Guarded(L, [&] {
        if constexpr (std::is_void_v<typename CallableTraits<H>::Self>)
            return Invoke<Checked>(L, handler.Function, 1, handler.Metatable, key);
        else
            return InvokeOn<Checked>(L, handler.Function, self, 2, handler.Metatable, key);
    });
}

} // namespace sol::detail
