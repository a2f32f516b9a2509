// The replication state of one script store: the object types that its
// network-object scripts declared, its network objects by id, the objects not
// sent yet, the ids removed since the last differential snapshot and the
// proxies its snapshot readers made.
#pragma once

#include "core/BitStream.h"
#include "core/Containers.h"
#include "core/SlotList.h"
#include "core/UniquePointer.h"
#include "script/ChangedObjects.h"
#include "script/NetObject.h"
#include "script/IdIndex.h"
#include "script/NetObjectDefinition.h"
#include "script/StreamLoad.h"

#include <cstdint>
#include <memory>

namespace Brimtal
{

class ReceivedScriptsFolder;
class ScriptContext;
class ScriptStore;

// One network-object script of a namespace and the object type built from it;
// its position in the namespace's list is the type's id.
struct DefinitionEntry
{
    String Path;
    String Source;
    UniquePointer<NetObjectDefinition> Definition;
};

// The fields are open to the stream readers and writers, which keep the
// invariants: an object is never pending and in the id map at once, only
// objects with replicated properties enter either, no object has the id 0,
// every key of `Objects` is its object's id, and `OwnedObjects` holds each
// proxy of this state once, one per id, each knowing its slot there
// (`NetObject::OwnedSlot`). The readers reach an owned proxy through the id
// map, which holds it under its id from its creation record to its removal.
// The id map is written through EnterObject, ClearObjects and the state's
// own removals, which keep the index beside it in step with it.
class NetState : public std::enable_shared_from_this<NetState>
{
public:
    explicit NetState(ScriptStore* store) noexcept;

    NetState(const NetState&) = delete;
    NetState& operator=(const NetState&) = delete;

    bool IsAuthority() const noexcept;
    // Counts the objects that have an id; pending objects are not counted.
    uint32_t GetObjectCount() const noexcept;
    NetObject* FindObject(uint32_t id) const noexcept;

    // The object's constructor announces it here; only objects with
    // replicated properties are listed, as pending.
    void AddObject(NetObject* object);
    // The object's destructor withdraws it here: a sent object leaves the id
    // map (only when the map holds it under its id) and, on the
    // authoritative side, leaves its id for the removal pass; any other one
    // leaves the pending list.
    void RemoveObject(NetObject* object);

    // The id that the authoritative creation pass gives the next object:
    // NextId, counted up from 1. Once the counter has wrapped, it passes over
    // 0, the ids of the id map and those whose removal records have not gone
    // out yet (RemovedIds), so that no proxy meets one id for two objects.
    uint32_t NextObjectId() noexcept;
    // The id that a proxy's creation pass gives an object of the proxy's own
    // scripts. Sent ids are the authoritative side's, handed out from 1
    // upwards; local ones count down from 4294967294 as NextId counts up,
    // never 0 nor 4294967295 (NoParent, NoOwner), and pass over every id the
    // map holds, so that a local object never takes a sent proxy's entry. A
    // sent proxy that meets a local object's id later takes the id, and the
    // local object moves to a fresh one (ProxyFor).
    uint32_t NextLocalId() noexcept;

    // Enters the object into the id map under `id`; an object it replaces
    // there is no longer listed for updates.
    void EnterObject(uint32_t id, NetObject* object);
    // Gives an object of the proxy's own scripts, whose id a sent proxy
    // takes, the next local id: it stays in the id map and keeps its values,
    // its calls and its place in every other list.
    void MoveToLocalId(NetObject& object);
    // Empties the id map; the objects keep their ids and stay in every other
    // list.
    void ClearObjects() noexcept;

    // The id map's entries as the lookups and the full snapshot's pass read
    // them; always the same entries as the map.
    const IdIndex& GetObjectIndex() const noexcept { return ObjectIndex; }

    // Lists an object of the id map for the next update pass; a pending
    // object goes out whole in its creation record instead.
    void MarkChanged(NetObject* object);

    // Drops this state's references to its proxies. The store calls it before
    // it closes the Lua states that the proxies' values live in.
    void ReleaseOwnedObjects() noexcept;
    // Destroys the object types of one namespace. Their Lua references belong
    // to that namespace's context, which calls this while it closes its Lua
    // state, once every object that Lua held is gone; objects still held in
    // C++ are detached then.
    void ReleaseDefinitions(const String& ns) noexcept;
    // Empties every list and map and restarts the ids at 1. Objects that
    // scripts or C++ code still hold are detached from their types first.
    void Reset() noexcept;

    // The stream writers add nothing to a writer whose failure mark is set,
    // and none leaves a torn record: a record that the buffer cannot grow to
    // hold sets the mark and is taken back. What a stream did not carry stays
    // due for the next one, so that a program whose writer failed sends what
    // it holds, clears the mark (or resets the writer) and writes again.

    // The definitions stream: every namespace with the path and source of
    // each of its scripts in type-id order, texts up to their first NUL.
    // Each goes whole: ScriptContext::LoadNetObject gives no type to a script
    // whose path or source a string cannot carry.
    // When the buffer cannot grow to hold all of it, the writer is left where
    // it was, with its failure mark set.
    void SerializeDefinitions(BitWriter& writer) const;
    // Creates the context of each received namespace and loads its scripts
    // there as network-object scripts, from files written below the shared
    // working folder, which is removed at the end. A received path that is
    // empty, holds a NUL, is rooted or climbs out with ".." is refused with
    // one error line. Nothing loads before the whole stream is in the
    // buffer: a load that runs out of bytes, or meets a count that the bits
    // left cannot hold, leaves the reader at the stream's start.
    void LoadDefinitions(BitReader& reader);

    // The full snapshot: the object count, then the record of every object
    // of the id map with its not-default properties. Changes nothing. When
    // the buffer cannot grow to hold all of it, the writer is left where it
    // was, with its failure mark set.
    void GenerateFullSnapshot(BitWriter& writer);
    // The update records of sent objects (dirty properties and the calls
    // their drains kept, "OnMaster" handlers running on the authoritative
    // side), the creation records of pending objects, which get their ids
    // here, the removal records, then the end mark. Writes nothing and
    // returns false when no record is due.
    // Running out of memory throws nothing: it ends the update or the
    // creation pass before the record it was on, the snapshot goes on with
    // the next pass, and the stream holds whole records only. A record that
    // the buffer cannot grow to hold ends the snapshot there, with the
    // writer's failure mark set: the records before it are followed by the
    // end mark (true), and with none before it nothing is written (false).
    // What a snapshot did not write stays due for the next one: the objects
    // it did not visit or whose record it took back stay marked, with their
    // dirty flags set, their calls queued and the calls that their handlers
    // accepted kept to be sent, no handler run again; the objects it did not
    // create stay pending (one that was given its id keeps it), and the
    // removals it did not write stay listed.
    bool GenerateDifferentialSnapshot(BitWriter& writer);
    // The loads below keep the contract that StreamLoad.h gives for a
    // stream cut short, a load out of memory and a stream that stops.
    //
    // Builds a proxy from every record, or brings the proxy of the record's
    // id up to it (ProxyFor). Each record is read whole before it is
    // applied. A load that runs out of bytes leaves the reader at the start
    // of the first record not applied, with a mark of how many remain, so
    // that a later load through it goes on there. Stops at the first record
    // it cannot resolve, and at an id 0, with one error line.
    void LoadFullSnapshot(BitReader& reader);
    // Applies records up to the end mark, each read whole before any of it
    // is applied, its properties before its calls, whose handlers run then.
    // A load that runs out of bytes leaves the reader at the start of the
    // record it was in, where a later load goes on. Stops at a record it
    // cannot resolve or an unknown code with one error line; what was
    // applied stays applied. A removal record drops the state's proxy of the
    // id, which leaves the id map then even when scripts still hold it; a
    // record that names an object the state does not own names an unknown
    // one.
    void LoadDifferentialSnapshot(BitReader& reader);

    // On a proxy: drains every object of the id map and writes a record for
    // each that had calls, then the end mark; false, with nothing written or
    // drained, when no record is due or the store is authoritative. Nothing
    // in it allocates. A record that the buffer cannot grow to hold ends the
    // stream there, with the writer's failure mark set: the records before
    // it are followed by the end mark (true), and with none before it
    // nothing is written (false). Its calls, and those of the objects after
    // it, stay queued in order.
    bool GenerateCallSnapshot(BitWriter& writer);
    // Queues the calls of each record whose object the sender owns; every
    // call is read either way, also those of an object this state does not
    // know (one it removed before the sender heard of it), which are dropped
    // without a word. A record is read whole before its calls are queued; a
    // load that runs out of bytes leaves the reader at its start. The id that
    // means "no owner" is refused, and the reading stops at a damaged record
    // or an unknown code with one error line.
    void LoadCallSnapshot(BitReader& reader, uint32_t senderId);

    Map<String, Vector<DefinitionEntry>> Definitions;
    Map<uint32_t, NetObject*> Objects;
    Vector<NetObject*> PendingObjects;
    Vector<uint32_t> RemovedIds;
    SlotList<std::shared_ptr<NetObject>, &NetObject::OwnedSlot> OwnedObjects;
    uint32_t NextId = 1;
    ScriptStore* Store;
    ChangedObjects Changed;

private:
    // Set when NextObjectId's counter passes the end of the range: from then
    // on an id may still be in use, and each one is checked (IsFreeId).
    bool IdsWrapped = false;
    // The id map again, where a lookup reads one or two cache lines and ids
    // that follow one another sit side by side; the map reads a hash bucket
    // at a place of its own, a cache miss when there are many objects.
    IdIndex ObjectIndex;

    // No object of the id map has the id, no removal record for it is due,
    // and it is not 0.
    bool IsFreeId(uint32_t id) const noexcept;
    // Room in the id map and its index for `count` more objects, so that
    // entering them grows neither step by step.
    void ReserveObjects(size_t count);
    // Takes an entry out of the id map; the map shrinks when few of its
    // buckets stay in use, so that walking it follows the living objects.
    void EraseObject(Map<uint32_t, NetObject*>::iterator entry) noexcept;
    // Takes `object` out of the id map when the map holds it under `id`;
    // false when it does not.
    bool EraseObject(uint32_t id, const NetObject* object) noexcept;
    // The update pass: the update records of the objects of the id map
    // that were marked changed; returns how many. Out of memory or room, it
    // stops before the object it was on, which stays marked with the rest.
    size_t WriteUpdates(BitWriter& writer);
    // The creation pass: the pending objects get their ids and their
    // creation records; returns how many. Out of memory or room, it stops
    // before the object it was on, which stays pending with the rest.
    size_t WriteNewObjects(BitWriter& writer);
    // The removal pass: a record for each id of RemovedIds, which keeps
    // those that did not fit; returns how many it wrote.
    size_t WriteRemovals(BitWriter& writer);
    // One record of a differential snapshot, from its code on; `start` is
    // where the record begins.
    RecordRead LoadDifferentialRecord(BitReader& reader, uint64_t start);
    // A full snapshot from `start`: its count, or, when a load before left
    // it there, the first of its records not applied yet. Moves `start` on
    // past each record it applies.
    RecordRead LoadFullSnapshotRecords(BitReader& reader, uint64_t& start);
    RecordRead LoadObjectCreation(BitReader& reader);
    // The start of an object record, up to its properties, and what reading
    // it came to; the fields are set when it was read whole and names a type
    // with replicated properties. `Record` names the kind of record.
    struct ObjectHeader
    {
        RecordRead Read;
        const char* Record;
        uint32_t Id;
        uint32_t ParentId;
        NetObjectDefinition* Definition;
    };
    ObjectHeader ReadObjectHeader(BitReader& reader, const char* record);
    // The rest of an object record whose start was read: its properties,
    // read onto the stack of the type's Lua state, then its proxy with those
    // values. Runs in a protected call on that state, where making the proxy
    // and storing its values allocate.
    RecordRead LoadObjectProperties(BitReader& reader, const ObjectHeader& header);
    RecordRead LoadObjectUpdate(BitReader& reader, uint64_t start);
    RecordRead LoadObjectRemoval(BitReader& reader);
    // One client call record, from its code on.
    RecordRead LoadCallRecord(BitReader& reader, uint32_t senderId);
    // The proxy of a creation record, out of the pending list and in the id
    // map and OwnedObjects under `id`. An owned proxy of that id, type and
    // parent is the same object sent again: it is kept, with its properties
    // back at their defaults for the record to fill, so that scripts holding
    // it see the new values. A proxy of that id of another type or parent is
    // replaced in its slot.
    // Runs on the type's Lua state L, taking two slots of its stack.
    std::shared_ptr<NetObject> ProxyFor(lua_State* L, NetObjectDefinition& definition, uint32_t id,
                                        uint32_t parentId);
    // True when the object is one of OwnedObjects.
    bool IsOwned(const NetObject* object) const noexcept { return OwnedObjects.Contains(object); }
    // Appends a proxy to OwnedObjects.
    void AddOwned(const std::shared_ptr<NetObject>& proxy) { OwnedObjects.Add(proxy); }
    // Takes an owned proxy out of OwnedObjects; the last one takes its place.
    std::shared_ptr<NetObject> TakeOwned(const NetObject* proxy) noexcept { return OwnedObjects.Remove(proxy); }
    void LoadReceivedScript(ReceivedScriptsFolder& folder, ScriptContext& context, const String& path,
                            const String& source);
    // What one definitions load adds to the store, taken back unless it is
    // kept.
    class ReceivedDefinitions;

    // The property indices of the record being read, beside its values on
    // the Lua stack until it is whole; kept so that records do not allocate.
    Vector<uint32_t> ReceivedIndices;

    // The marks that loads leave on their readers (BitReader::Mark): a full
    // snapshot that arrived in part, at the start of its first record not
    // applied, with how many of its announced records remain; an update
    // record whose calls a memory failure interrupted, at its start, with
    // how many of its calls have run.
    enum MarkKind
    {
        FullSnapshotLeft = 1,
        CallsRun,
    };
};

} // namespace Brimtal
