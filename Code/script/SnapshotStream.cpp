// The full and differential snapshot streams: object records of every sent
// object, and the update, creation and removal records of what changed since
// the last differential snapshot.
#include "binding/ProtectedOperations.h"
#include "core/Serialization.h"
#include "script/NetObject.h"
#include "script/NetObjectDefinition.h"
#include "script/NetState.h"
#include "script/QuotedText.h"
#include "script/StreamWrite.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <utility>

namespace Brimtal
{

namespace
{

enum Operation : uint64_t
{
    CreationRecord = 1,
    UpdateRecord = 2,
    RemovalRecord = 3,
    EndMark = 127,
};

// Counts of one record are 16-bit numbers.
constexpr size_t MaxRecordEntries = 65535;

// The least an entry takes on the wire: an object record's five one-group
// VarInts (the namespace's length among them); a property's one-group index
// and a boolean bit; a call's one-group id and argument count.
constexpr uint64_t MinimumObjectBits = 40;
constexpr uint64_t MinimumPropertyBits = 9;
constexpr uint64_t MinimumCallBits = 16;

template <class Select>
size_t CountProperties(const NetProperties& properties, Select select)
{
    return static_cast<size_t>(std::count_if(properties.Replicated.begin(), properties.Replicated.end(), select));
}

void WriteProperty(BitWriter& writer, NetProperty& property)
{
    WriteVarInt(writer, property.GetIndex());
    property.Serialize(writer);
}

// One object record: ids, type and every not-default property, whose dirty
// flags it clears when `clearDirty` is set. No Lua code runs between the
// count and the properties, so they are counted in place.
void WriteObject(BitWriter& writer, NetObject& object, bool clearDirty)
{
    NetProperties& properties = object.GetProperties();
    const NetObjectDefinition& definition = *object.GetDefinition();
    WriteVarInt(writer, object.GetId());
    WriteVarInt(writer, object.GetParentId());
    WriteText(writer, definition.GetNamespace());
    WriteVarInt(writer, definition.GetTypeId());
    WriteVarInt(writer, CountProperties(properties, [](const NetProperty& p) { return p.IsNotDefault(); }));
    for (NetProperty& property : properties.Replicated)
    {
        if (!property.IsNotDefault())
            continue;
        WriteProperty(writer, property);
        if (clearDirty)
            property.SetDirty(false);
    }
}

// Calls `visit` with each property of an object's update record: those of
// `drained`, the list of the properties dirty before its calls were drained,
// or, when none was drained (null), the dirty ones, which no Lua code changes
// while its records are written.
template <class Visit>
void ForEachUpdated(NetProperties& properties, const Vector<NetProperty*>* drained, Visit visit)
{
    if (drained != nullptr)
    {
        for (NetProperty* property : *drained)
            visit(*property);
        return;
    }
    for (NetProperty& property : properties.Replicated)
    {
        if (property.IsDirty())
            visit(property);
    }
}

// Update records of the object: the properties dirty before its calls were
// drained, then the drained calls, at most 65535 to a record; further records
// carry the rest of the calls. Returns how many it wrote. Running out of
// memory throws before the drain, with nothing of the object changed, or
// from a handler's report in it, with the calls it accepted drained. A
// record that the buffer cannot hold is taken back and ends the writing,
// with its properties dirty and its calls drained for the next snapshot.
size_t WriteObjectDelta(BitWriter& writer, NetObject& object)
{
    NetProperties& properties = object.GetProperties();
    NetRPCs& rpcs = object.GetRPCs();
    Vector<NetProperty*> dirty;
    size_t callsLeft = 0;
    const bool drains = rpcs.GetPendingCount() != 0;
    if (drains)
    {
        // Handlers run in the drain and may dirty more properties; those
        // wait for the next snapshot.
        for (NetProperty& property : properties.Replicated)
        {
            if (property.IsDirty())
                dirty.push_back(&property);
        }
        callsLeft = rpcs.DrainCalls();
    }
    const Vector<NetProperty*>* const drained = drains ? &dirty : nullptr;
    size_t recordProperties =
        drains ? dirty.size() : CountProperties(properties, [](const NetProperty& p) { return p.IsDirty(); });
    size_t records = 0;
    while (recordProperties != 0 || callsLeft != 0)
    {
        const uint64_t start = writer.GetBitPosition();
        const size_t recordCalls = std::min(callsLeft, MaxRecordEntries);
        WriteVarInt(writer, UpdateRecord);
        WriteVarInt(writer, object.GetId());
        WriteVarInt(writer, recordProperties);
        WriteVarInt(writer, recordCalls);
        if (recordProperties != 0)
            ForEachUpdated(properties, drained, [&writer](NetProperty& property) { WriteProperty(writer, property); });
        for (size_t i = 0; i < recordCalls; ++i)
            rpcs.Pending[i].Serialize(writer);
        if (!EndRecord(writer, start))
            break;
        if (recordProperties != 0)
            ForEachUpdated(properties, drained, [](NetProperty& property) { property.SetDirty(false); });
        rpcs.DropDrained(recordCalls);
        callsLeft -= recordCalls;
        recordProperties = 0;
        ++records;
    }
    return records;
}

// The fetches of what an object's record reads, so that a pass over many
// objects finds them in the cache. They are always inlined: the compiler drops
// the calls of a function that only fetches, taking it for one without effect.

// The object's ids, call queue and property list.
[[gnu::always_inline]] inline void FetchObject(const NetObject& object) noexcept
{
    __builtin_prefetch(&object.Id);
    __builtin_prefetch(&object.RPCs.Pending);
    __builtin_prefetch(&object.Properties.Replicated);
}

// The first and last entries of the object's property list: a list of a few
// properties spans two cache lines. The object's own line is read for it.
[[gnu::always_inline]] inline void FetchProperties(const NetObject& object) noexcept
{
    const Vector<NetProperty>& properties = object.Properties.Replicated;
    __builtin_prefetch(properties.data());
    __builtin_prefetch(properties.data() + properties.size() - 1);
}

// While the entry `at` of a pass is written, the object this many entries
// ahead is fetched, and the property list of a nearer one, whose object is in
// the cache by then. Every entry is a living object with replicated
// properties.
[[gnu::always_inline]] inline void FetchAhead(const Vector<NetObject*>& objects, size_t at) noexcept
{
    constexpr size_t ObjectDistance = 8;
    constexpr size_t PropertyDistance = 4;
    if (at + ObjectDistance < objects.size())
        FetchObject(*objects[at + ObjectDistance]);
    if (at + PropertyDistance < objects.size())
        FetchProperties(*objects[at + PropertyDistance]);
}

// Puts the objects in the order of their addresses, so that a pass over them
// walks the heap forward and the processor fetches what comes next by
// itself. A radix sort over the cache-line numbers: a few passes over the
// list, whatever its length.
void SortByAddress(Vector<NetObject*>& objects)
{
    if (objects.size() < 2)
        return;
    const auto [lowest, highest] = std::minmax_element(objects.begin(), objects.end());
    const auto low = reinterpret_cast<uintptr_t>(*lowest);
    const uintptr_t span = reinterpret_cast<uintptr_t>(*highest) - low;
    constexpr unsigned LineBits = 6;
    constexpr unsigned DigitBits = 11;
    constexpr size_t DigitValues = size_t{1} << DigitBits;
    Vector<NetObject*> sorted(objects.size());
    for (unsigned shift = LineBits; (span >> shift) != 0; shift += DigitBits)
    {
        const auto digit = [&](NetObject* object) {
            return ((reinterpret_cast<uintptr_t>(object) - low) >> shift) & (DigitValues - 1);
        };
        size_t starts[DigitValues] = {};
        for (NetObject* object : objects)
            ++starts[digit(object)];
        size_t start = 0;
        for (size_t& entry : starts)
            start += std::exchange(entry, start);
        for (NetObject* object : objects)
            sorted[starts[digit(object)]++] = object;
        objects.swap(sorted);
    }
}

// A shared reference to an object the state lists; the state lists only
// living objects, which withdraw before they are torn down.
std::shared_ptr<NetObject> Keep(NetObject* object)
{
    return object->weak_from_this().lock();
}

// True when the counts of an update record can still be followed by their
// entries in the bits left.
bool CanHoldUpdate(const BitReader& reader, uint64_t properties, uint64_t calls)
{
    if (!reader.CanHold(properties, MinimumPropertyBits) || !reader.CanHold(calls, MinimumCallBits))
        return false;
    return properties * MinimumPropertyBits + calls * MinimumCallBits <= reader.GetBitsLeft();
}

const char* const FullSnapshot = "full snapshot";
const char* const DifferentialSnapshot = "differential snapshot";

// "the update of object 5", say: a record named in a stopped stream's line.
std::string RecordName(const char* record, uint32_t id)
{
    return std::string("the ") + record + " of object " + std::to_string(id);
}

// Reads `count` property entries without storing any: their values onto
// the top of L's stack, their indices into `indices` in the same order.
// `formOf` gives the Lua type whose untagged form the value of a property
// index takes, or nothing for an index the object has no property for.
template <class FormOf>
RecordRead ReadPropertyEntries(lua_State* L, BitReader& reader, uint64_t count, Vector<uint32_t>& indices,
                               FormOf formOf)
{
    indices.clear();
    // The count is a 16-bit one, and no larger than the bits left can hold.
    // Storing the values takes two slots more: the record's values are
    // stored without allocating.
    if (!lua_checkstack(L, static_cast<int>(count) + 2))
        throw std::bad_alloc();
    for (uint64_t i = 0; i < count; ++i)
    {
        const uint64_t index = ReadVarInt(reader);
        if (reader.HasFailed())
            return RecordRead::Cut();
        const std::optional<int> form = index <= UINT32_MAX ? formOf(static_cast<uint32_t>(index)) : std::nullopt;
        if (!form)
            return RecordRead::StoppedAt("its type has no property " + std::to_string(index));
        if (!NetProperty::PushReceived(L, *form, reader))
            return RecordRead::Cut();
        indices.push_back(static_cast<uint32_t>(index));
    }
    return RecordRead::Done();
}

// Stores the values that ReadPropertyEntries left above `base` into the
// object's properties, in the order they were read, and drops them.
void StorePropertyEntries(lua_State* L, int base, const Vector<uint32_t>& indices, NetObject& object)
{
    NetProperties& properties = object.GetProperties();
    for (size_t i = 0; i < indices.size(); ++i)
        properties.GetProperty(indices[i])->StoreReceived(L, base + 1 + static_cast<int>(i));
    lua_settop(L, base);
}

// A stopped read of a record's part, with the record named in front.
RecordRead InRecord(RecordRead read, const char* record, uint32_t id)
{
    if (read.Result == RecordRead::Stopped)
        read.Where = RecordName(record, id) + ": " + read.Where;
    return read;
}

// Sets every replicated property of a proxy sent again back to its type's
// default with clean flags, as a new proxy has them, so that the record's
// values are all it holds afterwards. The defaults are written into the
// properties' own registry slots: nothing allocates, so a record is applied
// whole once it has been read. Takes two slots of L's stack.
void RestoreDefaults(lua_State* L, NetObject& proxy)
{
    const NetObjectDefinition& definition = *proxy.GetDefinition();
    Vector<NetProperty>& properties = proxy.GetProperties().Replicated;
    for (uint32_t index = 0; index < properties.size(); ++index)
    {
        const PropertyDefinition& property = definition.GetReplicatedProperty(index);
        property.Default.push(L);
        properties[index].Restore(L, -1, property.ReceivedType);
        lua_pop(L, 1);
    }
}

} // namespace

// The id map's order carries no meaning: the objects go out in the order in
// which they lie in memory, so the pass walks the heap forward instead of
// jumping across it with the hash order, and it costs the same per object at
// any count and any history.
//
// Its count announces every record, so a snapshot that the buffer cannot hold
// whole is taken back whole.
void NetState::GenerateFullSnapshot(BitWriter& writer)
{
    if (writer.HasFailed())
        return;
    Vector<NetObject*> objects;
    objects.reserve(ObjectIndex.GetCount());
    ObjectIndex.ForEach([&objects](NetObject* object) { objects.push_back(object); });
    SortByAddress(objects);
    const uint64_t start = writer.GetBitPosition();
    WriteVarInt(writer, objects.size());
    for (size_t i = 0; i < objects.size() && !writer.HasFailed(); ++i)
    {
        // Objects that a history left apart in memory are apart in this walk
        // too: SnapshotBench's FullWrite at 100000 objects with a history
        // measured 1.44x the limit with the fetches against 1.58x without
        // (fresh, 1.15x against 1.14x).
        FetchAhead(objects, i);
        WriteObject(writer, *objects[i], false);
    }
    if (writer.HasFailed())
        writer.Rewind(start);
}

// A pass stops at the first record that the buffer cannot hold, and the
// passes after it write nothing: the writer's mark is set then. Every record
// left room for the end mark after it.
bool NetState::GenerateDifferentialSnapshot(BitWriter& writer)
{
    if (writer.HasFailed())
        return false;
    size_t records = WriteUpdates(writer);
    records += WriteNewObjects(writer);
    records += WriteRemovals(writer);
    if (records == 0)
        return false;
    WriteVarInt(writer, EndMark);
    return true;
}

size_t NetState::WriteUpdates(BitWriter& writer)
{
    size_t records = 0;
    // Only the objects marked since the last pass can have dirty properties
    // or calls, so the pass costs by what changed, not by what exists.
    const Vector<NetObject*>& updates = Changed.BeginPass();
    // Handlers run while calls drain, and they may drop the last references
    // to objects. From the first object with calls on, shared references keep
    // the rest of the pass alive until it ends; an object whose last other
    // reference went meanwhile leaves its id for the removal pass then. Up to
    // that object no Lua code runs, and the objects need no reference.
    Vector<std::shared_ptr<NetObject>> kept;
    size_t visited = 0;
    try
    {
        for (; visited < updates.size(); ++visited)
        {
            if (kept.empty() && updates[visited]->GetRPCs().GetPendingCount() != 0)
            {
                kept.reserve(updates.size() - visited);
                for (size_t j = visited; j < updates.size(); ++j)
                    kept.push_back(Keep(updates[j]));
            }
            // None is dropped before Lua code runs, and from then on the pass
            // holds them. The fetches pay: SnapshotBench's
            // DifferentialWrite/TenthChanged at 100000 objects measured 1.31x the
            // limit with them against 1.71x without (fresh), 1.30x against 1.66x
            // with a history.
            FetchAhead(updates, visited);
            records += WriteObjectDelta(writer, *updates[visited]);
            // An object whose record did not fit stays listed.
            if (writer.HasFailed())
                break;
        }
    }
    catch (const std::bad_alloc&)
    {
        // The object being visited has nothing written, and what its drain
        // accepted stays drained.
    }
    // Before the kept references go: an object destroyed then leaves the list.
    Changed.EndPass(visited);
    return records;
}

size_t NetState::WriteNewObjects(BitWriter& writer)
{
    size_t written = 0;
    while (!PendingObjects.empty() && !writer.HasFailed())
    {
        const std::shared_ptr<NetObject> object = Keep(PendingObjects.front());
        // A proxy's own objects take ids that no sent proxy holds. An object
        // whose creation record did not fit keeps the id it was given then.
        if (!object->HasId())
            object->SetId(IsAuthority() ? NextObjectId() : NextLocalId());
        const uint32_t id = object->GetId();
        // Entered before anything of it is written: should memory run out
        // there, or the record not fit, it leaves the id map again and waits
        // as it was. Its creation record carries every property that left its
        // default, whatever dirty flags an attempt before cleared.
        try
        {
            EnterObject(id, object.get());
        }
        catch (const std::bad_alloc&)
        {
            EraseObject(id, object.get());
            break;
        }
        const uint64_t start = writer.GetBitPosition();
        WriteVarInt(writer, CreationRecord);
        WriteObject(writer, *object, true);
        if (!EndRecord(writer, start))
        {
            EraseObject(id, object.get());
            break;
        }
        // Its calls wait for the update pass of the next snapshot.
        if (object->GetRPCs().GetPendingCount() != 0)
            Changed.Add(object.get());
        RemoveSwappingLast(PendingObjects, 0);
        ++written;
    }
    return written;
}

size_t NetState::WriteRemovals(BitWriter& writer)
{
    size_t written = 0;
    for (; written < RemovedIds.size() && !writer.HasFailed(); ++written)
    {
        const uint64_t start = writer.GetBitPosition();
        WriteVarInt(writer, RemovalRecord);
        WriteVarInt(writer, RemovedIds[written]);
        if (!EndRecord(writer, start))
            break;
    }
    RemovedIds.erase(RemovedIds.begin(), RemovedIds.begin() + static_cast<ptrdiff_t>(written));
    return written;
}

NetState::ObjectHeader NetState::ReadObjectHeader(BitReader& reader, const char* record)
{
    const auto id = static_cast<uint32_t>(ReadVarInt(reader));
    const auto parentId = static_cast<uint32_t>(ReadVarInt(reader));
    String ns = ReadString(reader);
    const uint64_t typeId = ReadVarInt(reader);
    ObjectHeader header{RecordRead::Done(), record, id, parentId, nullptr};
    if (reader.HasFailed())
        header.Read = RecordRead::Cut();
    // The authoritative side hands out ids from 1: 0 is no object's.
    else if (id == 0)
        header.Read = RecordRead::StoppedAt(RecordName(record, 0) + ": no object has the id 0");
    if (header.Read.Result != RecordRead::Applied)
        return header;
    ns.resize(UpToFirstNul(ns).size());
    const auto found = Definitions.find(ns);
    if (found == Definitions.end() || typeId >= found->second.size())
    {
        header.Read = RecordRead::StoppedAt(RecordName(record, id) + ": the namespace " +
                                            VisibleText(ToStdString(ns)) + " has no type " + std::to_string(typeId));
        return header;
    }
    // No writer sends objects without replicated properties, and the state
    // must not list them: nothing would take them out of the id map again.
    NetObjectDefinition& definition = *found->second[static_cast<size_t>(typeId)].Definition;
    if (definition.GetReplicatedProperties().empty())
        header.Read = RecordRead::StoppedAt(RecordName(record, id) + ": its type " + std::to_string(typeId) +
                                            " has no replicated property");
    else
        header.Definition = &definition;
    return header;
}

RecordRead NetState::LoadObjectProperties(BitReader& reader, const ObjectHeader& header)
{
    const uint64_t count = ReadVarInt(reader);
    if (reader.HasFailed())
        return RecordRead::Cut();
    if (count > MaxRecordEntries)
        return RecordRead::StoppedAt(RecordName(header.Record, header.Id) + ": it announces " +
                                     std::to_string(count) + " properties");
    if (!reader.CanHold(count, MinimumPropertyBits))
        return RecordRead::Cut();
    // A received or kept proxy starts from its type's defaults, whose Lua
    // types select the values' forms.
    const NetObjectDefinition& definition = *header.Definition;
    lua_State* const L = definition.GetLuaState();
    const int base = lua_gettop(L);
    const RecordRead read =
        ReadPropertyEntries(L, reader, count, ReceivedIndices, [&definition](uint32_t index) -> std::optional<int> {
            if (index >= definition.GetReplicatedProperties().size())
                return std::nullopt;
            return definition.GetReplicatedProperty(index).ReceivedType;
        });
    if (read.Result != RecordRead::Applied)
    {
        lua_settop(L, base);
        return InRecord(read, header.Record, header.Id);
    }
    const std::shared_ptr<NetObject> proxy = ProxyFor(L, *header.Definition, header.Id, header.ParentId);
    StorePropertyEntries(L, base, ReceivedIndices, *proxy);
    return read;
}

RecordRead NetState::LoadObjectCreation(BitReader& reader)
{
    const ObjectHeader header = ReadObjectHeader(reader, "creation");
    if (header.Read.Result != RecordRead::Applied)
        return header.Read;
    RecordRead read = RecordRead::Done();
    sol::detail::RunProtected(header.Definition->GetLuaState(), [&] { read = LoadObjectProperties(reader, header); });
    return read;
}

std::shared_ptr<NetObject> NetState::ProxyFor(lua_State* L, NetObjectDefinition& definition, uint32_t id,
                                              uint32_t parentId)
{
    NetObject* const listed = FindObject(id);
    NetObject* const owned = listed != nullptr && IsOwned(listed) ? listed : nullptr;
    if (owned != nullptr && owned->GetDefinition() == &definition && owned->GetParentId() == parentId)
    {
        RestoreDefaults(L, *owned);
        return *OwnedObjects.Find(owned);
    }
    std::shared_ptr<NetObject> proxy = definition.Create();
    // Made last, so its constructor left it at the end of the pending list.
    const auto pending = std::find(PendingObjects.rbegin(), PendingObjects.rend(), proxy.get());
    if (pending != PendingObjects.rend())
        RemoveSwappingLast(PendingObjects, static_cast<size_t>(PendingObjects.rend() - pending) - 1);
    proxy->SetParentId(parentId);
    proxy->SetId(id);
    // An object of the proxy's own scripts that holds the id moves out of
    // its way, whole.
    if (listed != nullptr && owned == nullptr)
        MoveToLocalId(*listed);
    // Should a step fail, the proxy's destructor takes it out of the id map.
    EnterObject(id, proxy.get());
    if (owned == nullptr)
    {
        AddOwned(proxy);
        return proxy;
    }
    // The earlier proxy goes once the new one holds its place, so that its
    // destructor leaves the id's entry alone.
    const std::shared_ptr<NetObject> replaced = OwnedObjects.Replace(owned, proxy);
    return proxy;
}

RecordRead NetState::LoadObjectUpdate(BitReader& reader, uint64_t start)
{
    const auto id = static_cast<uint32_t>(ReadVarInt(reader));
    const uint64_t propertyCount = ReadVarInt(reader);
    const uint64_t callCount = ReadVarInt(reader);
    if (reader.HasFailed())
        return RecordRead::Cut();
    if (propertyCount > MaxRecordEntries || callCount > MaxRecordEntries)
        return RecordRead::StoppedAt(RecordName("update", id) + ": it announces " + std::to_string(propertyCount) +
                                     " properties and " + std::to_string(callCount) + " calls");
    if (!CanHoldUpdate(reader, propertyCount, callCount))
        return RecordRead::Cut();
    // The objects of the proxy's own scripts are no object of the writer's.
    NetObject* found = FindObject(id);
    // Handlers run below and may drop what else holds the object.
    const std::shared_ptr<NetObject> object = found != nullptr && IsOwned(found) ? Keep(found) : nullptr;
    if (object == nullptr)
        return RecordRead::StoppedAt("the update of the unknown object " + std::to_string(id));
    // Storing the values and passing the calls' arguments allocate in the
    // object's Lua state.
    lua_State* const L = object->GetDefinition()->GetLuaState();
    RecordRead read = RecordRead::Done();
    sol::detail::RunProtected(L, [&] {
        NetProperties& properties = object->GetProperties();
        const int base = lua_gettop(L);
        const auto formOf = [&properties](uint32_t index) -> std::optional<int> {
            const NetProperty* property = properties.GetProperty(index);
            if (property == nullptr)
                return std::nullopt;
            return property->GetReceivedType();
        };
        read = ReadPropertyEntries(L, reader, propertyCount, ReceivedIndices, formOf);
        if (read.Result != RecordRead::Applied)
            return;
        Vector<RpcCall> calls(static_cast<size_t>(callCount));
        for (RpcCall& call : calls)
        {
            // A call whose argument count the bits left cannot hold waits for
            // the rest as well.
            if (!call.Deserialize(reader) || reader.HasFailed())
            {
                read = RecordRead::Cut();
                return;
            }
        }
        // The calls' handlers see the record's values. Once a handler has
        // run, the record is applied as far as that call: should memory run
        // out before the next one runs, the record is read again and goes on
        // from there, its values left as the handlers made them.
        size_t run = 0;
        if (const BitReader::Mark* mark = reader.FindMark(this, CallsRun, start))
        {
            run = static_cast<size_t>(mark->Count);
            lua_settop(L, base);
        }
        else
            StorePropertyEntries(L, base, ReceivedIndices, *object);
        for (; run < calls.size(); ++run)
        {
            reader.SetMark(BitReader::Mark{this, CallsRun, start, run});
            object->GetRPCs().Execute(calls[run]);
        }
        reader.ClearMark();
    });
    return InRecord(read, "update", id);
}

// The records of a run whose types share a Lua state are read in one
// protected call there, which costs as much as reading a record's values.
// A snapshot that arrives in pieces goes on, at each load, from the first of
// its records that the loads before did not apply: each record is applied
// once, and delivering the snapshot in pieces costs about what one whole
// load does.
RecordRead NetState::LoadFullSnapshotRecords(BitReader& reader, uint64_t& start)
{
    const BitReader::Mark* mark = reader.FindMark(this, FullSnapshotLeft, start);
    uint64_t left = mark != nullptr ? mark->Count : 0;
    if (mark == nullptr)
    {
        const uint64_t count = ReadVarInt(reader);
        if (reader.HasFailed())
            return RecordRead::Cut();
        if (count == 0)
            return RecordRead::End();
        // Room for the records the buffer can hold, not for what a damaged
        // count claims.
        ReserveObjects(static_cast<size_t>(std::min(count, reader.GetBitsLeft() / MinimumObjectBits)));
        start = reader.GetBitPosition();
        left = count;
        reader.SetMark(BitReader::Mark{this, FullSnapshotLeft, start, left});
    }
    ObjectHeader next = ReadObjectHeader(reader, "record");
    while (next.Read.Result == RecordRead::Applied)
    {
        lua_State* const L = next.Definition->GetLuaState();
        sol::detail::RunProtected(L, [&] {
            do
            {
                next.Read = LoadObjectProperties(reader, next);
                if (next.Read.Result != RecordRead::Applied)
                    return;
                start = reader.GetBitPosition();
                // Should a load end in the next record, the next load goes on there.
                reader.SetMark(BitReader::Mark{this, FullSnapshotLeft, start, --left});
                if (left == 0)
                {
                    next.Read = RecordRead::End();
                    return;
                }
                next = ReadObjectHeader(reader, "record");
            } while (next.Read.Result == RecordRead::Applied && next.Definition->GetLuaState() == L);
        });
    }
    if (next.Read.Result != RecordRead::Incomplete)
        reader.ClearMark();
    return next.Read;
}

void NetState::LoadFullSnapshot(BitReader& reader)
{
    LoadRecords(*Store, reader, FullSnapshot,
                [this](BitReader& records, uint64_t& start) { return LoadFullSnapshotRecords(records, start); });
}

void NetState::LoadDifferentialSnapshot(BitReader& reader)
{
    LoadRecords(*Store, reader, DifferentialSnapshot,
                [this](BitReader& records, uint64_t& start) { return LoadDifferentialRecord(records, start); });
}

RecordRead NetState::LoadDifferentialRecord(BitReader& reader, uint64_t start)
{
    const uint64_t operation = ReadVarInt(reader);
    if (reader.HasFailed())
        return RecordRead::Cut();
    switch (operation)
    {
    case CreationRecord:
        return LoadObjectCreation(reader);
    case UpdateRecord:
        return LoadObjectUpdate(reader, start);
    case RemovalRecord:
        return LoadObjectRemoval(reader);
    case EndMark:
        return RecordRead::End();
    default:
        return RecordRead::StoppedAt("the unknown operation " + std::to_string(operation));
    }
}

RecordRead NetState::LoadObjectRemoval(BitReader& reader)
{
    const auto id = static_cast<uint32_t>(ReadVarInt(reader));
    if (reader.HasFailed())
        return RecordRead::Cut();
    const auto entry = Objects.find(id);
    if (entry == Objects.end() || !IsOwned(entry->second))
        return RecordRead::Done();
    // Taken out of the list before it is released: the proxy's destructor
    // reaches the state's lists.
    const std::shared_ptr<NetObject> released = TakeOwned(entry->second);
    // A proxy that a script still holds leaves the id map now: the
    // authoritative side has no such object any more, so no update reaches
    // it and no call of the script's goes out for it. One that nobody holds
    // leaves the map in its destructor.
    if (released.use_count() > 1)
    {
        Changed.Remove(released.get());
        EraseObject(entry);
    }
    return RecordRead::Done();
}

} // namespace Brimtal
