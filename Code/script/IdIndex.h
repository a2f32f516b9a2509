// The objects of a network state's id map again, in a table built for
// lookups by id: an id's entry lies at its home slot or a few slots after it,
// so a lookup reads one or two cache lines however far the ids have spread,
// and ids that follow one another have neighbouring home slots; the ids of a
// store that dropped nothing lie in id order, as in an array. Beyond its
// smallest size the table keeps between 2 and 8 slots of 16 bytes per entry,
// growing and shrinking with its entries, so what it costs and what a walk
// over it reads follow the living objects, not the ids a history has handed
// out.
#pragma once

#include "core/Containers.h"

#include <cstddef>
#include <cstdint>

namespace Brimtal
{

struct NetObject;

class IdIndex
{
public:
    // Null when the id has no entry.
    NetObject* Find(uint32_t id) const noexcept;
    // Room for `count` entries, so that entering that many cannot fail.
    void Reserve(size_t count);
    // Enters the object under `id`, replacing the id's entry if it has one.
    // A replacement takes no room and never fails; a new entry grows the
    // table when the reserved room is used up.
    void Set(uint32_t id, NetObject* object);
    // Takes the id's entry out, if it has one. The table shrinks when few of
    // its slots stay in use, unless memory for the smaller one runs out.
    void Erase(uint32_t id) noexcept;
    // Takes every entry out and releases the table.
    void Clear() noexcept;

    size_t GetCount() const noexcept { return Count; }
    size_t GetSlotCount() const noexcept { return Slots.size(); }
    // Calls `visit` with each entry's object, in the order of the slots.
    template <class Visit>
    void ForEach(Visit&& visit) const
    {
        for (const Slot& slot : Slots)
        {
            if (slot.Object != nullptr)
                visit(slot.Object);
        }
    }
    // True when the index holds exactly the entries of `objects`.
    bool Matches(const Map<uint32_t, NetObject*>& objects) const;

private:
    struct Slot
    {
        NetObject* Object = nullptr;
        uint32_t Id = 0;
        // How many slots past its home slot the entry lies.
        uint32_t Distance = 0;
    };
    static constexpr size_t Missing = SIZE_MAX;

    size_t Home(uint32_t id) const noexcept;
    // The slot holding the id's entry, or Missing.
    size_t Locate(uint32_t id) const noexcept;
    // Enters an entry whose id has none, in a table with room for it.
    void Place(Slot entry) noexcept;
    // Moves every entry into a table of `slotCount` slots.
    void Rebuild(size_t slotCount);

    Vector<Slot> Slots;
    size_t Count = 0;
};

} // namespace Brimtal
