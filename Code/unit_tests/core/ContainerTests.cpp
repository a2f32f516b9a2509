/*
 * Tests key hashing, how String helpers treat NUL bytes, and how Map orders its entries and uses
 * its allocator.
 */
#include "TestAllocator.h"
#include "core/Containers.h"

#include <catch2/catch.hpp>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

using namespace Brimtal;

TEST_CASE("Keys hash with 64-bit FNV-1a", "[containers]")
{
    using namespace std::string_literals;
    // The empty string hashes to the FNV-1a 64-bit offset basis, since no bytes are mixed in.
    CHECK(Hash<String>{}(String()) == 0xcbf29ce484222325ull);
    CHECK(Hash<String>{}(String("a")) == 0xaf63dc4c8601ec8cull);
    // Hash<String> stops at the first NUL, so "ab\0c" hashes like "ab". Hash<std::string> mixes
    // all four bytes and differs.
    CHECK(Hash<String>{}(String("ab\0c", 4)) == 0x089c4407b545986aull);
    CHECK(Hash<String>{}(String("ab")) == 0x089c4407b545986aull);
    CHECK(Hash<std::string>{}("a"s) == 0xaf63dc4c8601ec8cull);
    CHECK(Hash<std::string>{}("ab\0c"s) != 0x089c4407b545986aull);
    CHECK(Hash<uint32_t>{}(1u) == 0xad2aca7747985764ull);
    CHECK(std::hash<String>{}(String()) == 0xcbf29ce484222325ull);
    CHECK(std::hash<String>{}(String("a")) == 0xaf63dc4c8601ec8cull);
    CHECK(std::hash<String>{}(String("ab\0c", 4)) == 0x089c4407b545986aull);
}

TEST_CASE("Strings that hash alike stay different keys", "[containers]")
{
    Map<String, int> map;
    map[String("ab")] = 1;
    // The keys share a hash, but equality compares all their bytes, so the map holds two entries.
    map[String("ab\0c", 4)] = 2;
    CHECK(map.size() == 2);
    CHECK(map.at(String("ab")) == 1);
    CHECK(map.at(String("ab\0c", 4)) == 2);
}

TEST_CASE("Text is cut at its first NUL byte, and crosses to the standard string whole", "[containers]")
{
    using namespace std::string_literals;
    CHECK(UpToFirstNul("x\0y\0"s) == "x");
    CHECK(UpToFirstNul("\0x"s).empty());
    CHECK(UpToFirstNul("xy") == "xy");
    const String withNul("a\0b", 3);
    CHECK(ToStdString(withNul) == "a\0b"s);
}

TEST_CASE("A map built the same way iterates in the same order", "[containers]")
{
    auto build = [] {
        Map<String, int> map;
        for (int i = 0; i < 200; ++i)
            map[String(std::to_string(i * 7919).c_str())] = i;
        map.erase(String("0"));
        std::vector<int> order;
        for (const auto& entry : map)
            order.push_back(entry.second);
        return order;
    };
    const auto first = build();
    CHECK(first.size() == 199);
    // A second map built the same way must iterate in the same order.
    CHECK(first == build());
}

TEST_CASE("A new map allocates its first buckets through the allocator it captured", "[containers]")
{
    BrimtalTest::CountingAllocator counting;
    Map<uint32_t, int>* map = nullptr;
    {
        // The map captures the allocator current at construction, so its later allocations go to
        // counting.
        AllocatorScope scope(counting);
        map = new Map<uint32_t, int>();
    }
    // Construction allocates no buckets. The first insertion does.
    CHECK(counting.Allocations == 0);
    CHECK(map->max_load_factor() == Approx(0.9f));
    (*map)[1] = 1;
    CHECK(counting.Allocations > 0);
    delete map;
    CHECK(counting.Frees == counting.Allocations);
}

TEST_CASE("A map iterates its keys in the order of their buckets, hash modulo bucket count", "[containers]")
{
    // Eight ids whose buckets differ, so none is displaced from its own.
    Map<uint32_t, int> map;
    for (uint32_t id = 1; id <= 8; ++id)
        map[id] = 0;
    const size_t buckets = map.bucket_count();
    // The bucket count is a power of two, so masking with count - 1 equals hash modulo count.
    REQUIRE((buckets & (buckets - 1)) == 0);
    std::vector<std::pair<uint64_t, uint32_t>> byBucket;
    for (uint32_t id = 1; id <= 8; ++id)
        byBucket.emplace_back(Hash<uint32_t>{}(id) & (buckets - 1), id);
    std::sort(byBucket.begin(), byBucket.end());
    // No two ids share a bucket, so the expected order is the sorted bucket index alone.
    REQUIRE(std::adjacent_find(byBucket.begin(), byBucket.end(), [](const auto& a, const auto& b) {
                return a.first == b.first;
            }) == byBucket.end());

    std::vector<uint32_t> expected;
    for (const auto& entry : byBucket)
        expected.push_back(entry.second);
    std::vector<uint32_t> order;
    for (const auto& entry : map)
        order.push_back(entry.first);
    CHECK(order == expected);
}
