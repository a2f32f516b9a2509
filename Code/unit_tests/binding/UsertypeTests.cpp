// Usertypes: construction from Lua, members, metamethods, handlers, lifetime.
#include "binding/Sol.h"

#include <catch2/catch.hpp>
#include <glm/vec3.hpp>

#include <cstdio>
#include <string>

namespace
{

void RegisterVec3(sol::state& lua)
{
    auto vec3 = lua.new_usertype<glm::vec3>(
        "Vec3", sol::constructors<glm::vec3(), glm::vec3(float, float, float), glm::vec3(const glm::vec3&)>(),
        sol::meta_function::addition, [](const glm::vec3& a, const glm::vec3& b) { return a + b; },
        sol::meta_function::subtraction, [](const glm::vec3& a, const glm::vec3& b) { return a - b; },
        sol::meta_function::multiplication, [](const glm::vec3& a, const glm::vec3& b) { return a * b; },
        sol::meta_function::to_string,
        [](const glm::vec3& v) {
            char text[128];
            std::snprintf(text, sizeof(text), "x: %f y: %f z: %f", double(v.x), double(v.y), double(v.z));
            return std::string(text);
        },
        "length", &glm::vec3::length);
    vec3["x"] = &glm::vec3::x;
    vec3["y"] = &glm::vec3::y;
    vec3["z"] = &glm::vec3::z;
}

} // namespace

TEST_CASE("Vec3 arithmetic and members", "[binding]")
{
    sol::state lua;
    luaL_openlibs(lua);
    RegisterVec3(lua);
    CHECK(lua.script("local v = Vec3.new(1, 2, 3) + Vec3.new(4, 5, 6) return v.x, v.y, v.z").get<double>(1) == 7.0);
    CHECK(lua.script("return tostring(Vec3.new(1, 2.5, -3))").get<std::string>() == "x: 1.000000 y: 2.500000 z: -3.000000");
    CHECK(lua.script("return Vec3.new(3, 4, 0):length()").get<int>() == 3);
}
