// The client call stream: the remote calls that a proxy's scripts queued,
// carried back to the authoritative state, which queues those of owners.
#include "core/Serialization.h"
#include "script/NetObject.h"
#include "script/NetState.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace Brimtal
{

namespace
{

constexpr uint64_t CallRecord = 2;
constexpr uint64_t EndMark = 127;
// A record's call count is a 16-bit number.
constexpr size_t MaxRecordCalls = 65535;
// The least a call takes on the wire: a one-group id and argument count.
constexpr uint64_t MinimumCallBits = 16;

} // namespace

bool NetState::GenerateCallSnapshot(BitWriter& writer)
{
    if (IsAuthority())
        return false;
    bool written = false;
    Vector<RpcCall> calls;
    // A proxy's drain runs no Lua code, so the id map stays as it is.
    for (const auto& [id, object] : Objects)
    {
        calls.clear();
        object->GetRPCs().DrainCalls([&calls](const RpcCall& call) { calls.push_back(call); });
        // More calls than a record can count go out in further records.
        for (size_t first = 0; first < calls.size(); first += MaxRecordCalls)
        {
            const size_t count = std::min(calls.size() - first, MaxRecordCalls);
            WriteVarInt(writer, CallRecord);
            WriteVarInt(writer, object->GetId());
            WriteVarInt(writer, count);
            for (size_t i = first; i < first + count; ++i)
                calls[i].Serialize(writer);
            written = true;
        }
    }
    if (written)
        WriteVarInt(writer, EndMark);
    return written;
}

void NetState::LoadCallSnapshot(BitReader& reader, uint32_t senderId)
{
    // That id would own every object that nobody owns.
    if (senderId == NetObject::NoOwner)
        return;
    reader.ClearFailure();
    StopAtMemoryFailure([&] {
        for (std::optional<uint64_t> op = ReadWholeVarInt(reader); op == CallRecord; op = ReadWholeVarInt(reader))
        {
            if (!LoadCallRecord(reader, senderId))
                return;
        }
    });
}

bool NetState::LoadCallRecord(BitReader& reader, uint32_t senderId)
{
    const auto id = static_cast<uint32_t>(ReadVarInt(reader));
    const uint64_t count = ReadVarInt(reader);
    if (reader.HasFailed() || !reader.CanHold(count, MinimumCallBits))
        return false;
    // A proxy may call an object whose removal it has not read yet: its
    // calls are read and dropped, and the records after it still count.
    NetObject* object = FindObject(id);
    const bool owned = object != nullptr && object->GetOwnerId() == senderId;
    for (uint64_t i = 0; i < count; ++i)
    {
        RpcCall call;
        if (!call.Deserialize(reader) || reader.HasFailed())
            return false;
        if (owned)
            object->GetRPCs().Queue(std::move(call));
    }
    return true;
}

} // namespace Brimtal
