// What the libraries of a script context leave out: the ways by which a
// script, or a peer whose scripts a proxy store runs, would reach native code,
// precompiled chunks, files or the process's standard error.
#pragma once

struct lua_State;

namespace Brimtal
{

// Closes those ways in a state whose standard libraries are open. It raises
// Lua errors (memory), so it runs inside a protected call.
void RestrictLibraries(lua_State* L);

} // namespace Brimtal
