#include "TestAllocator.h"
#include "script/IdIndex.h"

#include "core/Allocator.h"

#include <catch2/catch.hpp>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

using namespace Brimtal;

namespace
{

// A distinct object pointer for each number; the index never reads through
// the pointers it holds.
NetObject* Token(uint64_t number)
{
    return reinterpret_cast<NetObject*>(static_cast<uintptr_t>((number + 1) * 16));
}

// The index holds exactly the reference's entries: every one is found, and
// the ids beside them that the reference lacks are not.
void CheckSame(const IdIndex& index, const std::map<uint32_t, NetObject*>& reference)
{
    CHECK(index.GetCount() == reference.size());
    size_t visited = 0;
    index.ForEach([&](NetObject*) { ++visited; });
    CHECK(visited == reference.size());
    for (const auto& [id, object] : reference)
    {
        CHECK(index.Find(id) == object);
        for (const uint32_t beside : {id - 1, id + 1})
        {
            if (reference.count(beside) == 0)
                CHECK(index.Find(beside) == nullptr);
        }
    }
}

} // namespace

TEST_CASE("The id index finds its entries, however the ids are spread", "[idindex]")
{
    struct Case
    {
        const char* Layout;
        uint32_t First;
        uint32_t Step;
    };
    // Ids in a row; every tenth, as after objects made and dropped; a power
    // of two apart, which a table's size wraps onto few slots; far up to the
    // largest id, wrapping past it to 0.
    const Case cases[] = {
        {"in a row", 1, 1},           {"every tenth", 10, 10},       {"1024 apart", 1024, 1024},
        {"65536 apart", 0, 65536},    {"a prime apart", 7, 1000003}, {"past the largest", UINT32_MAX - 2000, 1},
    };
    for (const Case& c : cases)
    {
        INFO(c.Layout);
        IdIndex index;
        std::map<uint32_t, NetObject*> reference;
        uint32_t id = c.First;
        for (uint64_t i = 0; i < 4000; ++i, id += c.Step)
        {
            index.Set(id, Token(i));
            reference[id] = Token(i);
        }
        CheckSame(index, reference);

        // Every other one out, in an order of its own, then some replaced.
        size_t n = 0;
        for (auto entry = reference.begin(); entry != reference.end(); ++n)
        {
            if (n % 2 == 0)
            {
                index.Erase(entry->first);
                entry = reference.erase(entry);
            }
            else
                ++entry;
        }
        for (auto& [kept, object] : reference)
        {
            object = Token(kept % 7 + 5000);
            index.Set(kept, object);
        }
        CheckSame(index, reference);
        CHECK(index.Matches(Map<uint32_t, NetObject*>(reference.begin(), reference.end())));
    }
}

TEST_CASE("The id index keeps the ids of a store that dropped nothing in their order", "[idindex]")
{
    // The ids 1 upwards, beside ids spread far above them: a pass over the
    // slots meets the low ones in id order, so that lookups in id order read
    // the table forward.
    IdIndex index;
    for (uint32_t id = 1; id <= 5000; ++id)
        index.Set(id, Token(id));
    for (uint32_t far = 1; far <= 1000; ++far)
        index.Set(7 + far * 1000003u, Token(100000 + far));

    std::vector<NetObject*> inOrder;
    for (uint32_t id = 1; id <= 5000; ++id)
        inOrder.push_back(Token(id));
    std::vector<NetObject*> visited;
    index.ForEach([&](NetObject* object) {
        if (object <= Token(5000))
            visited.push_back(object);
    });
    CHECK(visited == inOrder);
}

TEST_CASE("The id index stays exact through any mix of entries and removals", "[idindex]")
{
    // Few ids in a small window: runs of taken slots wrap past the table's
    // end, and removals move entries back across it.
    for (const uint32_t window : {24u, 200u, 5000u})
    {
        INFO("ids below " << window);
        std::mt19937 random(window);
        IdIndex index;
        std::map<uint32_t, NetObject*> reference;
        for (uint64_t step = 0; step < 20000; ++step)
        {
            const uint32_t id = random() % window;
            if (random() % 3 == 0)
            {
                index.Erase(id);
                reference.erase(id);
            }
            else
            {
                index.Set(id, Token(step));
                reference[id] = Token(step);
            }
            REQUIRE(index.Find(id) == (reference.count(id) != 0 ? reference[id] : nullptr));
        }
        CheckSame(index, reference);
    }
}

TEST_CASE("The id index shrinks with its entries after a peak", "[idindex]")
{
    IdIndex index;
    for (uint32_t id = 1; id <= 100000; ++id)
        index.Set(id, Token(id));
    const size_t peak = index.GetSlotCount();
    for (uint32_t id = 11; id <= 100000; ++id)
        index.Erase(id);

    CHECK(peak >= 200000);
    CHECK(index.GetCount() == 10);
    CHECK(index.GetSlotCount() <= 80);
    for (uint32_t id = 1; id <= 10; ++id)
        CHECK(index.Find(id) == Token(id));

    index.Reserve(1000);
    const size_t reserved = index.GetSlotCount();
    CHECK(reserved >= 2000);
    for (uint32_t id = 11; id <= 1000; ++id)
        index.Set(id, Token(id));
    CHECK(index.GetSlotCount() == reserved);

    index.Clear();
    CHECK(index.GetSlotCount() == 0);
    CHECK(index.Find(1) == nullptr);
}

TEST_CASE("Replacing an entry of the id index takes no room, even in a full table", "[idindex]")
{
    // A table holding as many entries as it has room for: one more would
    // grow it.
    IdIndex index;
    index.Reserve(8);
    const size_t slots = index.GetSlotCount();
    for (uint32_t id = 1; id <= 8; ++id)
        index.Set(id, Token(id));
    REQUIRE(index.GetSlotCount() == slots);

    BrimtalTest::CountingAllocator refusing(true);
    {
        AllocatorScope scope(refusing);
        for (uint32_t id = 1; id <= 8; ++id)
            CHECK_NOTHROW(index.Set(id, Token(id + 100)));
    }
    CHECK(refusing.Calls == 0);
    CHECK(index.GetSlotCount() == slots);
    CHECK(index.GetCount() == 8);
    for (uint32_t id = 1; id <= 8; ++id)
        CHECK(index.Find(id) == Token(id + 100));
}
