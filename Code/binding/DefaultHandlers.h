// The handlers a state installs by default: the panic function, the message
// handler of protected calls (the error text and Lua's traceback), and the
// error handler of script runs that reports a failure on standard error.
#pragma once

#include "binding/ProtectedFunction.h"

namespace sol
{

// Returns -1 and does nothing else.
int default_at_panic(lua_State* L);

// The error string (or "An unknown error has triggered the default error
// handler" when the error value is not a string), then Lua's traceback from
// level 1.
int default_traceback_error_handler(lua_State* L);

// Builds "sol: <status> error" (with ": " and the message when the error
// value is a string), writes "[sol3] An error occurred and has been passed to
// an error handler: " and that text to standard error, and hands back a
// result whose one value is that text. Throws sol::error when the text cannot
// be put on the Lua heap.
protected_function_result script_default_on_error(lua_State* L, protected_function_result result);

namespace detail
{

// The registry key (by address) of the state's default message handler.
extern const char DefaultHandlerKey;

} // namespace detail
} // namespace sol
