// One remote call, queued, sent or received: the procedure id and the argument
// values, with the wire form that the snapshot and client call streams carry.
#pragma once

#include "core/BitStream.h"
#include "core/Containers.h"
#include "script/NetValue.h"

#include <cstdint>

namespace Brimtal
{

struct RpcCall
{
    // The id VarInt, the argument count VarInt in full, then each argument
    // in the tagged form.
    void Serialize(BitWriter& writer) const;
    // Reads the wire form into this call. A count larger than the bits left
    // can hold (each tagged value takes at least 9) marks a damaged call:
    // nothing more is read, `Args` stays empty and the result is false.
    bool Deserialize(BitReader& reader);

    uint32_t Id = 0;
    Vector<NetValue> Args;
};

} // namespace Brimtal
