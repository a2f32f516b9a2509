// The operations that C++ code runs on Lua values and that may call
// metamethods: an indexed read, an indexed write, an equality test. Each runs
// in a protected call on the thread it is given, so a Lua error raised there
// (by a metamethod, or by a metamethod that yields) is thrown as sol::error
// with the stack as it was: never left outside a protected call, and never
// raised on a thread that is not the running one, such as the main thread of a
// reference while a coroutine runs.
#pragma once

#include "binding/FunctionBinding.h"

namespace sol::detail
{

// Calls `operation` on the `argumentCount` values on top of the stack,
// leaving `resultCount` results; an error is thrown as sol::error.
void RunProtected(lua_State* L, lua_CFunction operation, int argumentCount, int resultCount);

// Runs `body`, C++ code that works on the state of L, in a protected call: a
// Lua error raised there (running out of memory above all) or a C++ exception
// is thrown as sol::error once the stack is as it was. The body's own values
// go with the call; it keeps what it stores in Lua tables or references.
template <class Body>
void RunProtected(lua_State* L, Body&& body)
{
    using Callable = std::remove_reference_t<Body>;
    struct Call
    {
        static int Run(lua_State* state)
        {
            Callable& callable = *static_cast<Callable*>(lua_touserdata(state, 1));
            lua_settop(state, 0);
            return Guarded(state, [&] {
                callable();
                return 0;
            });
        }
    };
    ReserveStack(L, 2);
    lua_pushlightuserdata(L, &body);
    RunProtected(L, &Call::Run, 1, 0);
}

// Replaces the table and the key on top of the stack with table[key].
void ProtectedGet(lua_State* L);

// Pops the table, the key and the value on top of the stack, doing
// table[key] = value.
void ProtectedSet(lua_State* L);

// Pops the two values on top of the stack; true when Lua's == holds.
bool ProtectedEqual(lua_State* L);

} // namespace sol::detail
