/*
 * Exposes glm's vec3 to Lua as the usertype Vec3. The helpers below give it +, - and * and a text
 * form, and the components are bound as fields after the type is made.
 */
#include "script/Vec3Type.h"

#include <glm/vec3.hpp>

#include <string>

namespace Brimtal
{

namespace
{

glm::vec3 Add(const glm::vec3& a, const glm::vec3& b)
{
    return a + b;
}

glm::vec3 Subtract(const glm::vec3& a, const glm::vec3& b)
{
    return a - b;
}

glm::vec3 Multiply(const glm::vec3& a, const glm::vec3& b)
{
    // Component-wise, not a dot or cross product: (1,2,3) * (2,2,2) gives (2,4,6).
    return a * b;
}

// Each component as "%f" formats it, widened to a double.
std::string Text(const glm::vec3& v)
{
    // For example, (1.5, 0, -2) gives "x: 1.500000 y: 0.000000 z: -2.000000".
    return "x: " + std::to_string(double(v.x)) + " y: " + std::to_string(double(v.y)) +
           " z: " + std::to_string(double(v.z));
}

} // namespace

void RegisterVec3(sol::state& lua)
{
    sol::usertype<glm::vec3> type = lua.new_usertype<glm::vec3>(
        "Vec3", sol::constructors<glm::vec3(), glm::vec3(float, float, float), glm::vec3(const glm::vec3&)>(),
        sol::meta_function::addition, &Add, sol::meta_function::subtraction, &Subtract,
        sol::meta_function::multiplication, &Multiply, sol::meta_function::to_string, &Text, "length",
        &glm::vec3::length);
    type["x"] = &glm::vec3::x;
    type["y"] = &glm::vec3::y;
    type["z"] = &glm::vec3::z;
}

} // namespace Brimtal
