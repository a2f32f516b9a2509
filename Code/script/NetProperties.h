// The property set of one network object, reached by scripts as the usertype
// "NetProperties": one NetProperty per replicated property of the object's
// type, in property-index order. Its construction from the type and its Lua
// access come with the network objects.
#pragma once

#include "core/Containers.h"
#include "script/NetProperty.h"

namespace Brimtal
{

struct NetProperties
{
    bool HasAny() const noexcept { return !Replicated.empty(); }

    Vector<NetProperty> Replicated;
};

} // namespace Brimtal
