// A list of objects that each know where they stand in it, as the dense array
// of a sparse set does: a test, an append and a removal take constant time.
// Every object keeps one `ListSlot` per list it can be in, which that list
// alone writes.
#pragma once

#include "Containers.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace Brimtal
{

// An object's position in one SlotList. It is only a hint: a slot left from
// an earlier list, or one never set, fails the list's comparison.
class ListSlot
{
public:
    ListSlot() noexcept = default;
    ListSlot(const ListSlot&) = delete;
    ListSlot& operator=(const ListSlot&) = delete;

private:
    template <class Entry, auto Slot>
    friend class SlotList;

    uint32_t Index = 0;
};

// `Entry` points to a listed object (a plain or a shared pointer); `Slot` is
// the object's ListSlot member that this list keeps. An object is listed at
// most once.
template <class Entry, auto Slot>
class SlotList
{
public:
    using Object = typename std::pointer_traits<Entry>::element_type;

    // The object's entry, or null when it is not listed.
    const Entry* Find(const Object* object) const noexcept
    {
        const uint32_t index = (object->*Slot).Index;
        return index < Entries.size() && &*Entries[index] == object ? &Entries[index] : nullptr;
    }
    bool Contains(const Object* object) const noexcept { return Find(object) != nullptr; }

    // Appends the entry unless its object is listed.
    void Add(Entry entry)
    {
        if (Contains(&*entry))
            return;
        Entries.push_back(std::move(entry));
        SlotOf(Entries.back()).Index = static_cast<uint32_t>(Entries.size() - 1);
    }
    // Takes the object's entry out, the last entry moving into its place, and
    // returns it (an empty entry when the object is not listed), so that what
    // its release sets off runs with the list consistent.
    Entry Remove(const Object* object) noexcept
    {
        if (!Contains(object))
            return Entry();
        const uint32_t index = (object->*Slot).Index;
        Entry taken = RemoveSwappingLast(Entries, index);
        if (index < Entries.size())
            SlotOf(Entries[index]).Index = index;
        return taken;
    }
    // Puts `entry`, whose object is not listed, in the place of the listed
    // object's entry, and returns that one.
    Entry Replace(const Object* listed, Entry entry) noexcept
    {
        const uint32_t index = (listed->*Slot).Index;
        SlotOf(entry).Index = index;
        return std::exchange(Entries[index], std::move(entry));
    }
    // Hands every entry over to `into`, whose own entries are dropped, and
    // goes on empty with the storage `into` had.
    void TakeAll(Vector<Entry>& into) noexcept
    {
        into.clear();
        Entries.swap(into);
    }

    void reserve(size_t count) { Entries.reserve(count); }
    size_t capacity() const noexcept { return Entries.capacity(); }
    void clear() noexcept { Entries.clear(); }
    void swap(SlotList& other) noexcept { Entries.swap(other.Entries); }
    size_t size() const noexcept { return Entries.size(); }
    bool empty() const noexcept { return Entries.empty(); }
    const Entry& operator[](size_t index) const noexcept { return Entries[index]; }
    auto begin() const noexcept { return Entries.begin(); }
    auto end() const noexcept { return Entries.end(); }

private:
    static ListSlot& SlotOf(const Entry& entry) noexcept { return (*entry).*Slot; }

    Vector<Entry> Entries;
};

} // namespace Brimtal
