// A buffer of zero bytes with a writer and a reader on it, and a check of the
// bytes a stream left there; the same over a buffer that cannot grow.
#pragma once

#include "TestAllocator.h"
#include "core/Allocator.h"
#include "core/BitStream.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace BrimtalTest
{

struct StreamFixture
{
    explicit StreamFixture(size_t size = 64) : Bytes(size)
    {
        if (size != 0)
            std::memset(Bytes.GetWriteData(), 0, size);
    }

    // The bytes from the start of the buffer up to the writer's position.
    std::vector<uint8_t> Written() const
    {
        return std::vector<uint8_t>(Bytes.GetData(), Bytes.GetData() + Writer.GetSize());
    }

    Brimtal::Buffer Bytes;
    Brimtal::BitWriter Writer{&Bytes};
    Brimtal::BitReader Reader{&Bytes};
};

// A stream whose buffer holds `size` bytes and cannot grow: the allocator it
// was made with refuses every block after its first. Nothing else allocates
// through it.
struct FixedStreamFixture
{
    explicit FixedStreamFixture(size_t size) : Refusing(SIZE_MAX)
    {
        Brimtal::AllocatorScope scope(Refusing);
        Stream.emplace(size);
        Refusing.First = Refusing.Calls + 1;
    }

    Brimtal::BitWriter& Writer() { return Stream->Writer; }
    std::vector<uint8_t> Written() const { return Stream->Written(); }

    RefusingFrom Refusing;
    std::optional<StreamFixture> Stream;
};

} // namespace BrimtalTest
