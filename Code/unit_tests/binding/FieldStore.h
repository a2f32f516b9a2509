// A key-value store whose Lua access goes through index and new-index
// handlers, as the system's usertypes do, plus one member function.
#pragma once

#include "binding/Sol.h"

#include <string>
#include <unordered_map>

namespace BrimtalTest
{

struct FieldStore
{
    sol::object Get(std::string key, sol::this_state state)
    {
        auto found = Values.find(key);
        return found != Values.end() ? found->second : sol::make_object(state, sol::lua_nil);
    }
    void Set(std::string key, sol::stack_object value, sol::this_state) { Values[key] = value; }
    int Twice(int value) const { return 2 * value; }

    std::unordered_map<std::string, sol::object> Values;
};

} // namespace BrimtalTest
