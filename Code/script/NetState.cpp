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
    const auto found = id != 0 ? Objects.find(id) : Objects.end();
    if (found != Objects.end() && found->second == object)
    {
        Objects.erase(found);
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
    Changed.Reserve(Objects.size());
}

uint32_t NetState::NextObjectId() noexcept
{
    return NextId++;
}

void NetState::ReleaseOwnedObjects() noexcept
{
    // A proxy destroyed here runs RemoveObject; the list is taken out first so
    // that nothing it reaches is half cleared.
    Vector<std::shared_ptr<NetObject>> released;
    released.swap(OwnedObjects);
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
    Objects.clear();
    Changed.Clear();
}

} // namespace Brimtal
