// A buffer of zero bytes with a writer and a reader on it, and a check of the
// bytes a stream left there.
#pragma once

#include "core/BitStream.h"

#include <cstring>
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

} // namespace BrimtalTest
