// The vocabulary of the Lua binding: Lua's basic value types, the outcomes of
// protected calls, chunk load modes, and the tag values that tables, usertypes
// and bound functions take.
#pragma once

#include <lua.hpp>

#include <stdexcept>
#include <string>

namespace sol
{

// Lua's basic types, with Lua's own codes.
enum class type : int
{
    none = LUA_TNONE,
    lua_nil = LUA_TNIL,
    boolean = LUA_TBOOLEAN,
    lightuserdata = LUA_TLIGHTUSERDATA,
    number = LUA_TNUMBER,
    string = LUA_TSTRING,
    table = LUA_TTABLE,
    function = LUA_TFUNCTION,
    userdata = LUA_TUSERDATA,
    thread = LUA_TTHREAD,
};

// The status of a load or of a protected call, with Lua's own codes.
enum class call_status : int
{
    ok = LUA_OK,
    yielded = LUA_YIELD,
    runtime = LUA_ERRRUN,
    syntax = LUA_ERRSYNTAX,
    memory = LUA_ERRMEM,
    handler = LUA_ERRERR,
    file = LUA_ERRFILE,
};

// The status name used in error texts: "runtime", "syntax", "memory",
// "handler", "file" (and "ok", "yielded").
const std::string& to_string(call_status status);

// Which chunks a load accepts: source text, precompiled binary, or both.
enum class load_mode
{
    any,
    text,
    binary,
};

// Lua's nil, as a value to push, assign or compare against.
struct lua_nil_t
{
};
inline constexpr lua_nil_t lua_nil{};

// Marks a usertype that scripts cannot construct: its "new" raises an error.
struct no_construction
{
};
inline constexpr no_construction no_constructor{};

// The key under which a table's metatable is read or replaced.
struct metatable_key_t
{
};
inline constexpr metatable_key_t metatable_key{};

// The Lua state (thread) that called a bound function; as a parameter it
// takes no argument from the Lua stack.
struct this_state
{
    lua_State* L;

    operator lua_State*() const noexcept { return L; }
    lua_State* lua_state() const noexcept { return L; }
};

// The error the binding throws to C++ callers, for example when an
// unprotected script fails.
class error : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

} // namespace sol
