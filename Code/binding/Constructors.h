// The "new" of a usertype: the constructor list that scripts call, resolved
// by arity and Lua types, or the refusal of a type that scripts cannot
// construct.
#pragma once

#include "binding/FunctionBinding.h"

#include <type_traits>
#include <utility>

namespace sol
{

// The constructor list of a usertype, as signatures: constructors<T(), T(float, float, float)>.
template <class... Signatures>
struct constructors
{
};

namespace detail
{

template <class T>
struct IsConstructors : std::false_type
{
};
template <class... S>
struct IsConstructors<constructors<S...>> : std::true_type
{
};

// "new" of a usertype that scripts cannot construct: an error with the
// caller's position.
int NotConstructible(lua_State* L);

// Builds a T with the first signature whose arity and Lua types fit.
template <class T, class R, class... A, size_t... I>
bool TryConstruct(lua_State* L, int first, int count, std::index_sequence<I...>)
{
    if (count != static_cast<int>(sizeof...(A)) || !(stack::check<A>(L, first + static_cast<int>(I)) && ...))
        return false;
    PushNewUserdata<T, T>(L, stack::get<A>(L, first + static_cast<int>(I))...);
    return true;
}

template <class T, class R, class... A>
bool TryConstruct(lua_State* L, int first, int count, R (*)(A...))
{
    return TryConstruct<T, R, A...>(L, first, count, std::index_sequence_for<A...>{});
}

// "new" of a constructor list; upvalue 1 is the type table, which a call
// with a colon passes first and which is then skipped. No fitting signature
// raises an error with the caller's position.
template <class T, class... Signatures>
int Construct(lua_State* L)
{
    const int first = lua_gettop(L) >= 1 && lua_rawequal(L, 1, lua_upvalueindex(1)) ? 2 : 1;
    const int count = lua_gettop(L) - first + 1;
    return Guarded(L, [&] {
        if ((TryConstruct<T>(L, first, count, static_cast<Signatures*>(nullptr)) || ...))
            return 1;
        return luaL_error(L, "sol: no matching function call takes this number of arguments and the specified types");
    });
}

} // namespace detail
} // namespace sol
