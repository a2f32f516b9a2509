// The operations that C++ code runs on Lua values and that may call
// metamethods: an indexed read, an indexed write, an equality test. Each runs
// in a protected call on the thread it is given, so a Lua error raised there
// (by a metamethod, or by a metamethod that yields) is thrown as sol::error
// with the stack as it was: never left outside a protected call, and never
// raised on a thread that is not the running one, such as the main thread of a
// reference while a coroutine runs.
#pragma once

#include "binding/Types.h"

namespace sol::detail
{

// Replaces the table and the key on top of the stack with table[key].
void ProtectedGet(lua_State* L);

// Pops the table, the key and the value on top of the stack, doing
// table[key] = value.
void ProtectedSet(lua_State* L);

// Pops the two values on top of the stack; true when Lua's == holds.
bool ProtectedEqual(lua_State* L);

} // namespace sol::detail
