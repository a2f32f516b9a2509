/*
 * Defines the default panic, traceback and script error handlers; the script handler logs the
 * failure and replaces its result with one string pushed through a protected call.
 */
#include "binding/DefaultHandlers.h"

#include "binding/ProtectedOperations.h"

#include <iostream>
#include <string>

namespace sol
{

namespace detail
{

const char DefaultHandlerKey = 0;

} // namespace detail

const std::string& to_string(call_status status)
{
    // Indexed by the status's numeric value, so the order must follow call_status; anything past
    // the seven names gives "unknown".
    static const std::string names[] = {"ok", "yielded", "runtime", "syntax", "memory", "handler", "file"};
    const auto index = static_cast<size_t>(status);
    static const std::string unknown = "unknown";
    return index < std::size(names) ? names[index] : unknown;
}

namespace
{

int PushText(lua_State* L)
{
    // Argument 1 is the light userdata that script_default_on_error pushes, the address of its
    // local text.
    const std::string& text = *static_cast<const std::string*>(lua_touserdata(L, 1));
    lua_pushlstring(L, text.data(), text.size());
    return 1;
}

} // namespace

int default_at_panic(lua_State*)
{
    return -1;
}

int default_traceback_error_handler(lua_State* L)
{
    const char* message = "An unknown error has triggered the default error handler";
    if (lua_type(L, 1) == LUA_TSTRING)
        message = lua_tostring(L, 1);
    luaL_traceback(L, L, message, 1);
    return 1;
}

protected_function_result script_default_on_error(lua_State* L, protected_function_result result)
{
    std::string text = "sol: ";
    text += to_string(result.status());
    text += " error";
    if (result.return_count() > 0 && lua_type(L, result.stack_index()) == LUA_TSTRING)
    {
        text += ": ";
        text += result.get<std::string>();
    }
    std::cerr << "[sol3] An error occurred and has been passed to an error handler: " << text << std::endl;
    // The status is read first because the result is emptied on the next line.
    const call_status status = result.status();
    result = protected_function_result();
    // The text goes on the Lua heap in a protected call: when that runs out
    // of memory too, sol::error with Lua's memory message leaves here.
    detail::ReserveStack(L, 2);
    lua_pushlightuserdata(L, &text);
    detail::RunProtected(L, &PushText, 1, 1);
    // The text is the new top slot, so the rebuilt result holds just it, with the old status.
    return protected_function_result(L, lua_gettop(L), 1, status);
}

} // namespace sol
