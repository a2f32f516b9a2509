/*
 * Tests how Buffer is built, copied, moved, assigned and resized. CountingAllocator instances
 * installed through AllocatorScope show which allocator each buffer captured and whether its
 * blocks go back to it. A buffer takes the allocator current when it is built or copied into. A
 * move carries the source's allocator along.
 */
#include "TestAllocator.h"
#include "core/Buffer.h"

#include <catch2/catch.hpp>

#include <cstring>
#include <utility>

using namespace Brimtal;
using BrimtalTest::CountingAllocator;

namespace
{
const uint8_t Source[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

// memcmp runs only for a nonzero size, since an empty buffer reports null data.
bool Holds(const Buffer& buffer, const uint8_t* bytes, size_t size)
{
    return buffer.GetSize() == size && (size == 0 || std::memcmp(buffer.GetData(), bytes, size) == 0);
}
} // namespace

TEST_CASE("Buffers are built empty, sized or copied from bytes", "[buffer]")
{
    CountingAllocator counting;
    AllocatorScope scope(counting);

    CHECK(Buffer().GetData() == nullptr);
    Buffer zero(0);
    CHECK(zero.GetData() == nullptr);
    CHECK(zero.GetSize() == 0);
    // Neither the default nor the zero-size buffer drew on the allocator.
    CHECK(counting.Allocations == 0);

    CHECK(Holds(Buffer(Source, 3), Source, 3));
    CHECK(Buffer(Source, 0).GetData() == nullptr);
    CHECK(Buffer(Buffer()).GetData() == nullptr);
}

TEST_CASE("A buffer whose block cannot be had is empty", "[buffer]")
{
    // When the allocator refuses, the copy from bytes leaves a null, zero-size buffer rather than
    // a partial one.
    CountingAllocator refusing(true);
    AllocatorScope scope(refusing);
    Buffer buffer(Source, 10);
    CHECK(buffer.GetData() == nullptr);
    CHECK(buffer.GetSize() == 0);
}

TEST_CASE("Copies take the current allocator, moves keep the source's", "[buffer]")
{
    CountingAllocator first;
    CountingAllocator second;
    Buffer* original = nullptr;
    {
        AllocatorScope scope(first);
        original = new Buffer(Source, 10);
    }
    {
        AllocatorScope scope(second);
        Buffer copy(*original);
        CHECK(copy.GetAllocator() == &second);
        CHECK(Holds(copy, Source, 10));

        // The moved-from buffer loses its block but keeps its allocator, so it can still free
        // through it later.
        Buffer moved(std::move(*original));
        CHECK(moved.GetAllocator() == &first);
        CHECK(original->GetData() == nullptr);
        CHECK(original->GetAllocator() == &first);
    }
    delete original;
    // Every block was freed through the allocator it came from.
    CHECK(first.Frees == first.Allocations);
    CHECK(second.Frees == second.Allocations);
}

TEST_CASE("Assignment copies from the current allocator or exchanges", "[buffer]")
{
    CountingAllocator counting;
    CountingAllocator other;
    Buffer a(Source, 10);
    Buffer* b = nullptr;
    {
        AllocatorScope scope(other);
        b = new Buffer(Source, 4);
    }
    uint8_t* blockOfA = a.GetWriteData();
    uint8_t* blockOfB = b->GetWriteData();

    // Move assignment exchanges block, size and allocator, so b now holds a's old 10 bytes under
    // the default allocator.
    a = std::move(*b);
    CHECK(a.GetWriteData() == blockOfB);
    CHECK(a.GetSize() == 4);
    CHECK(a.GetAllocator() == &other);
    CHECK(b->GetWriteData() == blockOfA);
    CHECK(b->GetSize() == 10);
    CHECK(b->GetAllocator() == Allocator::GetDefault());
    delete b;
    // Deleting b freed a's old block through the default allocator, so other has freed nothing
    // yet.
    CHECK(other.Frees == 0);

    Buffer& self = a;
    a = self;
    CHECK(Holds(a, Source, 4));
    CHECK(a.GetAllocator() == &other);

    const Buffer source(Source, 10);
    {
        AllocatorScope scope(counting);
        // Copy assignment takes the allocator current at the copy and returns a's old block to
        // other, which raises other.Frees to 1.
        a = source;
    }
    CHECK(a.GetAllocator() == &counting);
    CHECK(Holds(a, Source, 10));
    CHECK(other.Frees == 1);
}

TEST_CASE("Resize keeps the leading bytes or fails without change", "[buffer]")
{
    Buffer grown(Source, 10);
    REQUIRE(grown.Resize(2058));
    CHECK(grown.GetSize() == 2058);
    CHECK(std::memcmp(grown.GetData(), Source, 10) == 0);

    Buffer shrunk(Source, 10);
    REQUIRE(shrunk.Resize(4));
    CHECK(Holds(shrunk, Source, 4));

    CountingAllocator refusing;
    Buffer* failing = nullptr;
    {
        AllocatorScope scope(refusing);
        failing = new Buffer(Source, 10);
    }
    refusing.Refuse = true;
    // Resize draws on the allocator captured at construction, which now refuses, so the buffer
    // keeps its 10 bytes.
    CHECK_FALSE(failing->Resize(2058));
    CHECK(Holds(*failing, Source, 10));
    delete failing;
}
