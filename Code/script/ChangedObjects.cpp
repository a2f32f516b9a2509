#include "script/ChangedObjects.h"

namespace Brimtal
{

void ChangedObjects::Add(NetObject* object)
{
    if (Listed.Contains(object))
        return;
    // The id map's size bounds neither list: the map may drop objects that
    // stay listed (NetState::ClearObjects).
    const size_t count = Listed.size() + Passing.size() + 1;
    ReserveAtLeast(Listed, count);
    ReserveAtLeast(Passing, count);
    Listed.Add(object);
}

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

// Listing them again takes no memory: both lists have room for the entries
// of both (Add), so this list takes the passing ones, and the one the pass
// leaves takes all of this list's at the next BeginPass.
void ChangedObjects::EndPass(size_t visited) noexcept
{
    for (size_t i = visited; i < Passing.size(); ++i)
        Listed.Add(Passing[i]);
    Passing.clear();
}

} // namespace Brimtal
