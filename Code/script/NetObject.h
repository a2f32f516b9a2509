// One instance of an object type declared by a network-object script, owned
// through shared pointers by the Lua values that scripts hold and by the
// network state's proxy list. Its construction from a type, its fields and its
// Lua access come with the network objects.
#pragma once

#include "script/NetProperties.h"
#include "script/NetRPCs.h"

#include <cstdint>
#include <memory>

namespace Brimtal
{

struct NetObject : std::enable_shared_from_this<NetObject>
{
    // 0 while the object has no id.
    uint32_t GetId() const noexcept { return Id; }
    // Only objects with replicated properties are known to the network state.
    bool HasReplicatedProperties() const noexcept { return Properties.HasAny(); }

    NetProperties Properties;
    uint32_t Id = 0;
};

} // namespace Brimtal
