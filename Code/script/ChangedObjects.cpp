#include "script/ChangedObjects.h"

namespace Brimtal
{

void ChangedObjects::Reserve(size_t count)
{
    ReserveAtLeast(Listed, count);
    ReserveAtLeast(Passing, count);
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
