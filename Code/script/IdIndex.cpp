#include "script/IdIndex.h"

#include <new>
#include <utility>

namespace Brimtal
{

namespace
{

constexpr size_t SmallestTable = 16;

// The table holds at most one entry in two slots, so that runs of taken
// slots stay short, and shrinks by half below one in eight.
bool IsFull(size_t count, size_t slots) noexcept
{
    return 2 * count > slots;
}

bool IsSparse(size_t count, size_t slots) noexcept
{
    return slots > SmallestTable && 8 * count < slots;
}

} // namespace

// The ids below half the slot count, all of them while a store has dropped
// nothing, lie in order on every other slot, as in an array: a pass in id
// order reads the table forward, and the free slots between them take the
// entries that land there from further up. Larger ids are placed by runs of
// 16 that share their other bits: a run keeps its ids in order on
// neighbouring slots (four cache lines), and each run starts at a place of
// its own. Ids that follow one another therefore sit side by side, while runs
// that a pure id order would lay over one another (a block of ids in a row on
// top of ids spread far apart, ids a power of two apart) land at unrelated
// places.
size_t IdIndex::Home(uint32_t id) const noexcept
{
    if (id < Slots.size() / 2)
        return 2 * size_t{id};
    constexpr unsigned RunBits = 4;
    constexpr uint32_t InRun = (1u << RunBits) - 1;
    const uint64_t run = id >> RunBits;
    const uint64_t start = ((run * 0x9E3779B97F4A7C15ull) >> 32) << RunBits;
    return static_cast<size_t>(start + (id & InRun)) & (Slots.size() - 1);
}

// The entries of a run of taken slots lie in the order of their home slots
// (Robin Hood order): a lookup stops at the first entry that lies nearer its
// home than the id would, and a removal moves back only the entries after it
// that lie past their homes, none when ids follow one another.
size_t IdIndex::Locate(uint32_t id) const noexcept
{
    const size_t mask = Slots.size() - 1;
    size_t at = Home(id);
    for (uint32_t distance = 0;; ++distance, at = (at + 1) & mask)
    {
        const Slot& slot = Slots[at];
        if (slot.Object == nullptr || slot.Distance < distance)
            return Missing;
        if (slot.Id == id)
            return at;
    }
}

void IdIndex::Place(Slot entry) noexcept
{
    const size_t mask = Slots.size() - 1;
    entry.Distance = 0;
    for (size_t at = Home(entry.Id);; at = (at + 1) & mask, ++entry.Distance)
    {
        Slot& slot = Slots[at];
        if (slot.Object == nullptr)
        {
            slot = entry;
            return;
        }
        // The entry further from its home takes the slot; the other one goes
        // on.
        if (slot.Distance < entry.Distance)
            std::swap(slot, entry);
    }
}

NetObject* IdIndex::Find(uint32_t id) const noexcept
{
    if (Slots.empty())
        return nullptr;
    const size_t at = Locate(id);
    return at != Missing ? Slots[at].Object : nullptr;
}

void IdIndex::Reserve(size_t count)
{
    size_t slots = Slots.empty() ? SmallestTable : Slots.size();
    while (IsFull(count, slots))
        slots *= 2;
    if (slots != Slots.size())
        Rebuild(slots);
}

void IdIndex::Set(uint32_t id, NetObject* object)
{
    const size_t at = Slots.empty() ? Missing : Locate(id);
    if (at != Missing)
    {
        Slots[at].Object = object;
        return;
    }
    Reserve(Count + 1);
    Place(Slot{object, id, 0});
    ++Count;
}

void IdIndex::Erase(uint32_t id) noexcept
{
    if (Slots.empty())
        return;
    size_t hole = Locate(id);
    if (hole == Missing)
        return;
    const size_t mask = Slots.size() - 1;
    for (size_t next = (hole + 1) & mask; Slots[next].Object != nullptr && Slots[next].Distance != 0;
         hole = next, next = (next + 1) & mask)
    {
        Slots[hole] = Slots[next];
        --Slots[hole].Distance;
    }
    Slots[hole] = Slot{};
    --Count;
    if (IsSparse(Count, Slots.size()))
    {
        try
        {
            Rebuild(Slots.size() / 2);
        }
        catch (const std::bad_alloc&)
        {
            // The larger table stays, and it is as good for lookups.
        }
    }
}

void IdIndex::Clear() noexcept
{
    Vector<Slot>().swap(Slots);
    Count = 0;
}

void IdIndex::Rebuild(size_t slotCount)
{
    // Allocated before anything changes, so that a failure leaves the table
    // as it was.
    Vector<Slot> entries(slotCount);
    Slots.swap(entries);
    for (const Slot& slot : entries)
    {
        if (slot.Object != nullptr)
            Place(slot);
    }
}

bool IdIndex::Matches(const Map<uint32_t, NetObject*>& objects) const
{
    if (objects.size() != Count)
        return false;
    for (const auto& [id, object] : objects)
    {
        if (Find(id) != object)
            return false;
    }
    return true;
}

} // namespace Brimtal
