#include "script/NetState.h"

#include "script/NetObject.h"
#include "script/ScriptStore.h"

#include <algorithm>
#include <new>
#include <utility>

namespace Brimtal
{

NetState::NetState(ScriptStore* store) noexcept : Store(store) {}

bool NetState::IsAuthority() const noexcept
{
    return Store->IsAuthority();
}

uint32_t NetState::GetObjectCount() const noexcept
{
    return static_cast<uint32_t>(Objects.size());
}

NetObject* NetState::FindObject(uint32_t id) const noexcept
{
    return ObjectIndex.Find(id);
}

void NetState::AddObject(NetObject* object)
{
    if (!object->HasReplicatedProperties())
        return;
    PendingObjects.push_back(object);
}

void NetState::RemoveObject(NetObject* object)
{
    if (!object->HasReplicatedProperties())
        return;
    Changed.Remove(object);
    const uint32_t id = object->GetId();
    // The id's entry may hold another object, a proxy that replaced this
    // one; and an object without an id is pending, whatever the id map holds
    // under 0.
    if (id != 0 && EraseObject(id, object))
    {
        // Only the authoritative side writes removal records; a proxy's list
        // would grow until its reset.
        if (IsAuthority())
            RemovedIds.push_back(id);
        return;
    }
    const auto pending = std::find(PendingObjects.begin(), PendingObjects.end(), object);
    if (pending != PendingObjects.end())
        RemoveSwappingLast(PendingObjects, static_cast<size_t>(pending - PendingObjects.begin()));
}

void NetState::MarkChanged(NetObject* object)
{
    if (Changed.Contains(object) || !object->HasId() || FindObject(object->GetId()) != object)
        return;
    Changed.Add(object);
}

void NetState::EnterObject(uint32_t id, NetObject* object)
{
    // The index makes its room first: once the map holds the entry, the
    // index takes it without failing.
    ObjectIndex.Reserve(Objects.size() + 1);
    NetObject*& entry = Objects[id];
    if (entry != nullptr && entry != object)
        Changed.Remove(entry);
    entry = object;
    ObjectIndex.Set(id, object);
    Changed.Reserve(Objects.size());
    // An object's destructor lists its id for the removal pass and cannot
    // fail: the list keeps room for the id of every object in the map.
    if (IsAuthority())
        ReserveAtLeast(RemovedIds, RemovedIds.size() + Objects.size());
}

void NetState::ReserveObjects(size_t count)
{
    ObjectIndex.Reserve(Objects.size() + count);
    Objects.reserve(Objects.size() + count);
}

void NetState::EraseObject(Map<uint32_t, NetObject*>::iterator entry) noexcept
{
    ObjectIndex.Erase(entry->first);
    Objects.erase(entry);
    // The map never shrinks by itself: after a peak its walks would visit
    // every bucket of the peak. Below one entry in eight buckets it is
    // rebuilt to fit, which costs about what the erasures since the last
    // rebuild did.
    constexpr size_t SmallestMap = 64;
    if (Objects.bucket_count() > SmallestMap && 8 * Objects.size() < Objects.bucket_count())
    {
        try
        {
            Objects.rehash(0);
        }
        catch (const std::bad_alloc&)
        {
            // The larger map stays; it holds the same entries.
        }
    }
}

bool NetState::EraseObject(uint32_t id, const NetObject* object) noexcept
{
    const auto found = Objects.find(id);
    if (found == Objects.end() || found->second != object)
        return false;
    EraseObject(found);
    return true;
}

void NetState::ClearObjects() noexcept
{
    Objects.clear();
    ObjectIndex.Clear();
}

uint32_t NetState::NextObjectId() noexcept
{
    uint32_t id = NextId++;
    // Until the counter wraps, each id it gives is one that no object had.
    if (id != 0 && !IdsWrapped)
        return id;
    IdsWrapped = true;
    while (!IsFreeId(id))
        id = NextId++;
    return id;
}

bool NetState::IsFreeId(uint32_t id) const noexcept
{
    // A proxy that met the id again before its removal record would take
    // the new object for the old one, and then drop it.
    return id != 0 && FindObject(id) == nullptr &&
           std::find(RemovedIds.begin(), RemovedIds.end(), id) == RemovedIds.end();
}

uint32_t NetState::NextLocalId() noexcept
{
    uint32_t id = 0;
    while (id == 0 || id == NetObject::NoParent || FindObject(id) != nullptr)
        id = UINT32_MAX - NextId++;
    return id;
}

void NetState::MoveToLocalId(NetObject& object)
{
    const uint32_t fresh = NextLocalId();
    try
    {
        EnterObject(fresh, &object);
    }
    catch (const std::bad_alloc&)
    {
        EraseObject(fresh, &object);
        throw;
    }
    EraseObject(object.GetId(), &object);
    object.Id = fresh;
}

void NetState::ReleaseOwnedObjects() noexcept
{
    // A proxy destroyed here runs RemoveObject; the list is taken out first so
    // that nothing it reaches is half cleared.
    Vector<std::shared_ptr<NetObject>> released;
    OwnedObjects.TakeAll(released);
}

void NetState::ReleaseDefinitions(const String& ns) noexcept
{
    auto found = Definitions.find(ns);
    if (found == Definitions.end())
        return;
    Vector<DefinitionEntry> released = std::move(found.value());
    Definitions.erase(found);
}

void NetState::Reset() noexcept
{
    NextId = 1;
    IdsWrapped = false;
    ReleaseOwnedObjects();
    // The types go before the lists are emptied: the objects that outlive
    // them, held by scripts or in C++, are detached and leave the lists then.
    Definitions.clear();
    RemovedIds.clear();
    PendingObjects.clear();
    ClearObjects();
    Changed.Clear();
}

} // namespace Brimtal
