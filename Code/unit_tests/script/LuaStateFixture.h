// A bare Lua state for value tests: Lua expressions become values, and Lua
// conditions check them.
#pragma once

#include "binding/Sol.h"

#include <lua.hpp>

#include <stdexcept>
#include <string>

namespace BrimtalTest
{

struct LuaStateFixture
{
    LuaStateFixture() : L(luaL_newstate()) { luaL_openlibs(L); }
    ~LuaStateFixture() { lua_close(L); }
    LuaStateFixture(const LuaStateFixture&) = delete;
    LuaStateFixture& operator=(const LuaStateFixture&) = delete;

    // The value of a Lua expression, which may read the globals set before.
    sol::object Eval(const std::string& expression)
    {
        if (luaL_dostring(L, ("return " + expression).c_str()) != LUA_OK)
            throw std::runtime_error(lua_tostring(L, -1));
        sol::object value(L, -1);
        lua_pop(L, 1);
        return value;
    }

    void SetGlobal(const char* name, const sol::object& value)
    {
        value.push(L);
        lua_setglobal(L, name);
    }

    // Whether the Lua condition holds with the global "stored" set to `value`.
    bool Holds(const sol::object& value, const std::string& condition)
    {
        SetGlobal("stored", value);
        return Eval(condition).as<bool>();
    }

    lua_State* L;
};

} // namespace BrimtalTest
