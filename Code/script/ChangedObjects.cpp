#include "script/ChangedObjects.h"

#include <algorithm>

namespace Brimtal
{

namespace
{

template <class List>
void Grow(List& list, size_t count)
{
    if (count > list.capacity())
        list.reserve(std::max(count, 2 * list.capacity()));
}

} // namespace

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
    Listed.TakeAll(Passing);
    return Passing;
}

// Listing them again takes no memory: every listed object is one of the id
// map's, each once, and both lists have room for all of those (Reserve).
void ChangedObjects::EndPass(size_t visited) noexcept
{
    for (size_t i = visited; i < Passing.size(); ++i)
        Listed.Add(Passing[i]);
    Passing.clear();
}

} // namespace Brimtal
