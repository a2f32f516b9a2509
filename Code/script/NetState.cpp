#include "script/NetState.h"

#include "script/NetObject.h"
#include "script/ScriptStore.h"

#include <algorithm>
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
    if (id < ObjectIndex.size())
        return ObjectIndex[id];
    auto found = Objects.find(id);
    return found != Objects.end() ? found->second : nullptr;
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
    NetObject*& entry = Objects[id];
    if (entry != nullptr && entry != object)
        Changed.Remove(entry);
    entry = object;
    if (id < ObjectIndex.size())
        ObjectIndex[id] = object;
    else
        WidenIndex(id);
    Changed.Reserve(Objects.size());
}

void NetState::WidenIndex(uint32_t id)
{
    // Ids below twice the map's entries: the index then costs at most 32
    // bytes per object, about what the map's buckets cost. Each widening at
    // least doubles it, so the map is walked a logarithmic number of times,
    // and when ids arrive in order each entry is copied about twice.
    constexpr size_t SmallestIndex = 64;
    if (id >= std::max(SmallestIndex, 2 * Objects.size()))
        return;
    const size_t covered = ObjectIndex.size();
    size_t size = std::max(SmallestIndex, 2 * covered);
    while (size <= id)
        size *= 2;
    ObjectIndex.resize(size, nullptr);
    for (const auto& [key, object] : Objects)
    {
        if (key >= covered && key < size)
            ObjectIndex[key] = object;
    }
}

void NetState::EraseObject(Map<uint32_t, NetObject*>::iterator entry) noexcept
{
    if (entry->first < ObjectIndex.size())
        ObjectIndex[entry->first] = nullptr;
    Objects.erase(entry);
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
    ObjectIndex.clear();
}

uint32_t NetState::NextObjectId() noexcept
{
    return NextId++;
}

uint32_t NetState::NextLocalId() noexcept
{
    uint32_t id = 0;
    while (id == 0 || FindObject(id) != nullptr)
        id = UINT32_MAX - NextObjectId();
    return id;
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
