#include "script/RpcCall.h"

#include "core/Serialization.h"

namespace Brimtal
{

namespace
{

// The smallest tagged value: a one-group VarInt tag and a boolean bit.
constexpr uint64_t MinTaggedValueBits = 9;

} // namespace

void RpcCall::Serialize(BitWriter& writer) const
{
    WriteVarInt(writer, Id);
    WriteVarInt(writer, Args.size());
    for (const NetValue& value : Args)
        SerializeTaggedValue(value, writer);
}

bool RpcCall::Deserialize(BitReader& reader)
{
    Id = static_cast<uint32_t>(ReadVarInt(reader));
    const uint64_t count = ReadVarInt(reader);
    Args.clear();
    // The count comes from a peer: it sizes nothing before the bits that are
    // left could hold it.
    if (!reader.CanHold(count, MinTaggedValueBits))
        return false;
    Args.resize(static_cast<size_t>(count));
    for (NetValue& value : Args)
        DeserializeTaggedValue(value, reader);
    return true;
}

} // namespace Brimtal
