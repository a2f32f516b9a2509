#include "binding/Reference.h"

namespace sol
{
namespace
{

lua_State* MainThread(lua_State* L) noexcept
{
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
    lua_State* main = lua_tothread(L, -1);
    lua_pop(L, 1);
    return main;
}

int Duplicate(lua_State* L, int ref)
{
    if (ref == LUA_NOREF || ref == LUA_REFNIL)
        return ref;
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    return luaL_ref(L, LUA_REGISTRYINDEX);
}

} // namespace

reference::reference(lua_State* L, int index)
{
    lua_pushvalue(L, index);
    Ref = luaL_ref(L, LUA_REGISTRYINDEX);
    State = MainThread(L);
}

reference::reference(const reference& other)
    : State(other.State), Ref(other.State != nullptr ? Duplicate(other.State, other.Ref) : other.Ref)
{
}

reference& reference::operator=(const reference& other)
{
    if (this != &other)
        *this = reference(other);
    return *this;
}

reference& reference::operator=(reference&& other) noexcept
{
    if (this != &other)
    {
        if (State != nullptr)
            luaL_unref(State, LUA_REGISTRYINDEX, Ref);
        State = std::exchange(other.State, nullptr);
        Ref = std::exchange(other.Ref, LUA_NOREF);
    }
    return *this;
}

reference::~reference()
{
    if (State != nullptr)
        luaL_unref(State, LUA_REGISTRYINDEX, Ref);
}

type reference::get_type() const noexcept
{
    if (!valid())
        return type::lua_nil;
    push();
    const int luaType = lua_type(State, -1);
    lua_pop(State, 1);
    return static_cast<type>(luaType);
}

} // namespace sol
