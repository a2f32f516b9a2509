// The objects of a network state whose properties changed, or that queued
// calls, since its last update pass: each once, in the order they were
// marked. The update pass visits these and no other object. An object finds
// its entry through the slot it keeps (`NetObject::ChangedSlot`), so the
// test, marking and removal take constant time; removal changes the order.
#pragma once

#include "core/Containers.h"
#include "core/SlotList.h"
#include "script/NetObject.h"

#include <cstddef>

namespace Brimtal
{

class ChangedObjects
{
public:
    bool Contains(const NetObject* object) const noexcept { return Listed.Contains(object); }
    // Lists the object at the end unless it is listed. It first makes room,
    // in this list and in the one an update pass takes, for every entry of
    // both, whichever objects they are: that room is what lets EndPass and
    // the next BeginPass go without allocating.
    void Add(NetObject* object);
    // Drops the object's entry if it has one; the last entry takes its place.
    void Remove(NetObject* object) noexcept { Listed.Remove(object); }
    // Room for `count` entries, here and in the list an update pass takes,
    // so that marking the objects of the id map does not allocate.
    void Reserve(size_t count);
    void Clear() noexcept;

    // Hands the entries over to an update pass and starts an empty list:
    // what is marked from then on, by handlers among others, waits for the
    // next pass. The entries stay valid until EndPass; their storage may move
    // when objects are marked meanwhile, so the pass reads them by index.
    const Vector<NetObject*>& BeginPass() noexcept;
    // Ends the pass after it visited its first `visited` entries: the others,
    // which a pass cut short left, are listed again, after the objects marked
    // during the pass.
    void EndPass(size_t visited) noexcept;

private:
    SlotList<NetObject*, &NetObject::ChangedSlot> Listed;
    Vector<NetObject*> Passing;
};

} // namespace Brimtal
