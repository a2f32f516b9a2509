// The __index and __newindex of a usertype: self checked, the key looked up
// in the member table, then handed to the index or new-index handler if the
// type has one.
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

// Raises the argument error for a self (argument 1) that is not a live value
// of the type of `key`.
[[noreturn]] void SelfError(lua_State* L, const void* key);

// The object of argument 1 (the self of a metamethod of T's metatable) when
// it is a live T; anything else raises the argument error.
template <class T>
void* SelfOf(lua_State* L)
{
    UserdataHeader* header = HeaderOf(L, 1, MetatableKey<T>());
    if (header == nullptr || header->Object == nullptr)
        SelfError(L, MetatableKey<T>());
    return header->Object;
}

// Looks the key (argument 2) up in the member table. A member variable is
// read or written at once and `done` is set; a function is left on the
// stack; anything else leaves nil. What is pushed stays: the results of a
// metamethod are the values on top of its stack.
inline int LookUpMember(lua_State* L, void* self, bool write, bool& done)
{
    lua_pushvalue(L, 2);
    const int found = lua_rawget(L, lua_upvalueindex(MembersUpvalue));
    done = found == LUA_TUSERDATA;
    if (!done)
        return found;
    const auto& accessor = *static_cast<const MemberAccessor*>(lua_touserdata(L, -1));
    return Guarded(L, [&] { return write ? accessor.Set(L, accessor, self) : accessor.Get(L, accessor, self); });
}

// __index and __newindex without a handler.
template <class T>
int IndexMembers(lua_State* L)
{
    bool done = false;
    const int result = LookUpMember(L, SelfOf<T>(L), false, done);
    return done ? result : 1;
}

template <class T>
int NewIndexMembers(lua_State* L)
{
    bool done = false;
    const int result = LookUpMember(L, SelfOf<T>(L), true, done);
    return done ? result : NoMemberToSet(L);
}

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
    void* self = SelfOf<T>(L);
    if constexpr (WithMembers)
    {
        bool done = false;
        const int result = LookUpMember(L, self, Write, done);
        if (done)
            return result;
        if (!Write && result != LUA_TNIL)
            return 1;
    }
    TextArgument key;
    if (!ReadKey<H>(L, key))
    {
        if constexpr (Write)
            return 0;
        lua_pushnil(L);
        return 1;
    }
    H& handler = Unbox<H>(L, lua_upvalueindex(HandlerUpvalue<WithMembers>));
    return Guarded(L, [&] {
        if constexpr (std::is_void_v<typename CallableTraits<H>::Self>)
            return Invoke(L, handler, 1, key);
        else
            return InvokeOn(L, handler, *static_cast<T*>(self), 2, key);
    });
}

} // namespace sol::detail
