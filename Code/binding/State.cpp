#include "binding/State.h"

#include <new>

namespace sol
{
namespace
{

const char* ModeText(load_mode mode) noexcept
{
    switch (mode)
    {
    case load_mode::text: return "t";
    case load_mode::binary: return "b";
    case load_mode::any: break;
    }
    return "bt";
}

// Calls the chunk on top of the stack, under the default message handler
// when the state has one.
protected_function_result CallChunk(lua_State* L)
{
    const bool hasHandler = lua_rawgetp(L, LUA_REGISTRYINDEX, &detail::DefaultHandlerKey) != LUA_TNIL;
    if (hasHandler)
        lua_rotate(L, -2, 1);
    else
        lua_pop(L, 1);
    return detail::CallProtected(L, 0, hasHandler);
}

protected_function_result LoadedChunk(lua_State* L, int status)
{
    if (status != LUA_OK)
        return protected_function_result(L, lua_gettop(L), 1, static_cast<call_status>(status));
    return CallChunk(L);
}

lua_State* NewState(lua_CFunction panic)
{
    lua_State* L = luaL_newstate();
    if (L == nullptr)
        throw std::bad_alloc();
    lua_atpanic(L, panic);
    lua_pushcfunction(L, &default_traceback_error_handler);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &detail::DefaultHandlerKey);
    return L;
}

} // namespace

state_view::state_view(lua_State* state) : L(state), Registry(state, LUA_REGISTRYINDEX)
{
    lua_pushglobaltable(L);
    Globals = table(L, -1);
    lua_pop(L, 1);
}

table state_view::create_table(int arrayCount, int recordCount) const
{
    lua_createtable(L, arrayCount, recordCount);
    table result(L, -1);
    lua_pop(L, 1);
    return result;
}

protected_function_result state_view::script(const std::string& code)
{
    protected_function_result result =
        LoadedChunk(L, luaL_loadbufferx(L, code.data(), code.size(), code.c_str(), "bt"));
    if (!result.valid())
    {
        const protected_function_result handled = script_default_on_error(L, std::move(result));
        throw error(handled.get<std::string>());
    }
    return result;
}

protected_function_result state_view::RunFile(const std::string& path, load_mode mode)
{
    return LoadedChunk(L, luaL_loadfilex(L, path.c_str(), ModeText(mode)));
}

object state_view::require(const std::string& name, lua_CFunction open, bool createGlobal)
{
    luaL_requiref(L, name.c_str(), open, createGlobal ? 1 : 0);
    object module(L, -1);
    lua_pop(L, 1);
    return module;
}

state::state(lua_CFunction panic) : state_view(NewState(panic))
{
}

state::~state()
{
    Registry = table();
    Globals = table();
    lua_close(L);
}

} // namespace sol
