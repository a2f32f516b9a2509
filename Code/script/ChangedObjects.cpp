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

void ChangedObjects::EndPass() noexcept
{
    Passing.clear();
}

} // namespace Brimtal
