// The design limit of the module's row and insert paths: hand-written Lua C
// API code that does the same Lua-visible work as the module, with no checks,
// in the same Lua state.
#pragma once

#include <lua.hpp>

namespace BrimtalBench
{

// Sets the global "hand", whose function "database" wraps a connection (a
// light userdata that stays open) in an object with the methods "prepare",
// "urows", "rows" and "nrows". Its statements have "step", "reset",
// "get_values", "get_uvalues", "bind_values" and "finalize"; its iterators
// are closures over their statement.
void OpenHandWrittenRows(lua_State* L);

} // namespace BrimtalBench
