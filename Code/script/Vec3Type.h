// The scripts' three-component float vector "Vec3" (glm's vec3).
#pragma once

#include "binding/Sol.h"

namespace Brimtal
{

// Registers the usertype "Vec3" in the state's globals: constructors of no
// arguments, three numbers or one Vec3; component-wise +, - and *; the text
// "x: <x> y: <y> z: <z>"; the members x, y, z and "length", which is 3.
void RegisterVec3(sol::state& lua);

} // namespace Brimtal
