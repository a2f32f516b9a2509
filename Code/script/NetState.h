// The replication state of one script store: the object types that its
// network-object scripts declared, its network objects by id, the objects not
// sent yet, the ids removed since the last differential snapshot and the
// proxies its snapshot readers made.
#pragma once

#include "core/BitStream.h"
#include "core/Containers.h"
#include "core/UniquePointer.h"
#include "script/NetObjectDefinition.h"

#include <cstdint>
#include <memory>

namespace Brimtal
{

class ReceivedScriptsFolder;
class ScriptContext;
class ScriptStore;
struct NetObject;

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
// objects with replicated properties enter either, every key of `Objects` is
// its object's id, and `OwnedObjects` holds each proxy of this state once.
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
    // The object's destructor withdraws it here: a sent object leaves its id
    // for the removal pass, a pending one just leaves the pending list.
    void RemoveObject(NetObject* object);

    uint32_t NextObjectId() noexcept;

    // Drops this state's references to its proxies. The store calls it before
    // it closes the Lua states that the proxies' values live in.
    void ReleaseOwnedObjects() noexcept;
    // Destroys the object types of one namespace. Their Lua references belong
    // to that namespace's context, which calls this while it closes its Lua
    // state, once every object of the state is gone.
    void ReleaseDefinitions(const String& ns) noexcept;
    // Empties every list and map and restarts the ids at 1.
    void Reset() noexcept;

    // The definitions stream: every namespace with the path and source of
    // each of its scripts in type-id order, texts up to their first NUL.
    void SerializeDefinitions(BitWriter& writer) const;
    // Creates the context of each received namespace and loads its scripts
    // there as network-object scripts, from files written below the shared
    // working folder, which is removed at the end. A received path that is
    // empty, holds a NUL, is rooted or climbs out with ".." is refused with
    // one error line. A count that the bits left cannot hold, or a read past
    // the end, ends the reading; what loaded before stays loaded.
    void LoadDefinitions(BitReader& reader);

    Map<String, Vector<DefinitionEntry>> Definitions;
    Map<uint32_t, NetObject*> Objects;
    Vector<NetObject*> PendingObjects;
    Vector<uint32_t> RemovedIds;
    Vector<std::shared_ptr<NetObject>> OwnedObjects;
    uint32_t NextId = 1;
    ScriptStore* Store;

private:
    void LoadReceivedScript(ReceivedScriptsFolder& folder, ScriptContext& context, const String& path,
                            const String& source);
};

} // namespace Brimtal
