#include "script/ChangedObjects.h"

#include <algorithm>

namespace Brimtal
{

namespace
{

void Grow(Vector<NetObject*>& list, size_t count)
{
    if (count > list.capacity())
        list.reserve(std::max(count, 2 * list.capacity()));
}

} // namespace

void ChangedObjects::Add(NetObject* object)
{
    if (Contains(object))
        return;
    Listed.push_back(object);
    object->ChangedSlot = static_cast<uint32_t>(Listed.size() - 1);
}

void ChangedObjects::Remove(NetObject* object) noexcept
{
    if (!Contains(object))
        return;
    const uint32_t slot = object->ChangedSlot;
    RemoveSwappingLast(Listed, slot);
    if (slot < Listed.size())
        Listed[slot]->ChangedSlot = slot;
}

void ChangedObjects::Reserve(size_t count)
{
    Grow(Listed, count);
    Grow(Passing, count);
}

void ChangedObjects::Clear() noexcept
{
    Listed.clear();
    Passing.clear();
}

const Vector<NetObject*>& ChangedObjects::BeginPass() noexcept
{
    Passing.clear();
    Listed.swap(Passing);
    return Passing;
}

void ChangedObjects::EndPass() noexcept
{
    Passing.clear();
}

} // namespace Brimtal
