// The client call stream: the remote calls that a proxy's scripts queued,
// carried back to the authoritative state, which queues those of owners.
#include "core/Serialization.h"
#include "script/NetObject.h"
#include "script/NetState.h"
#include "script/StreamWrite.h"

#include <algorithm>
#include <string>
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

// The calls stay queued until their record is whole, and a proxy's drain
// runs no Lua code, so the id map stays as it is.
bool NetState::GenerateCallSnapshot(BitWriter& writer)
{
    if (IsAuthority() || writer.HasFailed())
        return false;
    bool written = false;
    for (const auto& [id, object] : Objects)
    {
        NetRPCs& rpcs = object->GetRPCs();
        if (rpcs.GetPendingCount() == 0)
            continue;
        // More calls than a record can count go out in further records.
        for (size_t left = rpcs.DrainCalls(); left != 0;)
        {
            const uint64_t start = writer.GetBitPosition();
            const size_t count = std::min(left, MaxRecordCalls);
            WriteVarInt(writer, CallRecord);
            WriteVarInt(writer, object->GetId());
            WriteVarInt(writer, count);
            for (size_t i = 0; i < count; ++i)
                rpcs.Pending[i].Serialize(writer);
            if (!EndRecord(writer, start))
                break;
            rpcs.DropDrained(count);
            left -= count;
            written = true;
        }
        if (writer.HasFailed())
            break;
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
    LoadRecords(*Store, reader, "client call stream", [this, senderId](BitReader& records, uint64_t&) {
        const uint64_t operation = ReadVarInt(records);
        if (records.HasFailed())
            return RecordRead::Cut();
        if (operation == CallRecord)
            return LoadCallRecord(records, senderId);
        if (operation == EndMark)
            return RecordRead::End();
        return RecordRead::StoppedAt("the unknown operation " + std::to_string(operation));
    });
}

RecordRead NetState::LoadCallRecord(BitReader& reader, uint32_t senderId)
{
    const auto id = static_cast<uint32_t>(ReadVarInt(reader));
    const uint64_t count = ReadVarInt(reader);
    if (reader.HasFailed())
        return RecordRead::Cut();
    if (count > MaxRecordCalls)
        return RecordRead::StoppedAt("the calls of object " + std::to_string(id) + ": it announces " +
                                     std::to_string(count) + " calls");
    if (!reader.CanHold(count, MinimumCallBits))
        return RecordRead::Cut();
    // A proxy may call an object whose removal it has not read yet: its
    // calls are read and dropped, and the records after it still count.
    NetObject* object = FindObject(id);
    const bool owned = object != nullptr && object->GetOwnerId() == senderId;
    // Every call is read before any is queued. A call whose argument count
    // the bits left cannot hold waits for the rest as well.
    Vector<RpcCall> calls(owned ? static_cast<size_t>(count) : 0);
    RpcCall dropped;
    for (uint64_t i = 0; i < count; ++i)
    {
        RpcCall& call = owned ? calls[static_cast<size_t>(i)] : dropped;
        if (!call.Deserialize(reader) || reader.HasFailed())
            return RecordRead::Cut();
    }
    // Queued all together or not at all: the room is made first.
    if (!calls.empty())
    {
        NetRPCs& rpcs = object->GetRPCs();
        ReserveAtLeast(rpcs.Pending, rpcs.Pending.size() + calls.size());
        for (RpcCall& call : calls)
            rpcs.Queue(std::move(call));
    }
    return RecordRead::Done();
}

} // namespace Brimtal
