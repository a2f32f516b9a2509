// The VarInt writer and reader against the group-by-group algorithm that they
// speed up: the same bits, positions and buffer growth, and the same values
// where the stream ends inside a VarInt, at every bit offset.
#include "core/Serialization.h"

#include <catch2/catch.hpp>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

using namespace Brimtal;

namespace
{
// Two bit fields per group; the group is passed whole and the continuation
// bit clears what it left above itself. The results are not looked at.
void ReferenceWriteVarInt(BitWriter& writer, uint64_t value)
{
    do
    {
        writer.WriteBits(value, 7);
        value >>= 7;
        writer.WriteBits(value != 0 ? 1 : 0, 1);
    } while (value != 0);
}

// A failed read gives 0, so the end of the buffer ends the value.
uint64_t ReferenceReadVarInt(BitReader& reader)
{
    uint64_t value = 0;
    uint64_t shift = 0;
    uint64_t continuation = 0;
    do
    {
        uint64_t group = 0;
        reader.ReadBits(group, 7);
        if (shift < 64)
            value |= group << shift;
        shift += 7;
        reader.ReadBits(continuation, 1);
    } while (continuation == 1);
    return value;
}

// The smallest and largest values of every group count from 1 to 10, and one between.
std::vector<uint64_t> ValuesOfEveryLength()
{
    std::vector<uint64_t> values = {0, UINT64_MAX};
    for (unsigned groups = 1; groups < 10; ++groups)
    {
        const uint64_t limit = uint64_t{1} << (7 * groups);
        values.insert(values.end(), {limit - 1, limit, limit | 0x55});
    }
    return values;
}

struct Written
{
    std::vector<uint8_t> bytes;
    uint64_t position;
    size_t size;

    bool operator==(const Written& other) const
    {
        return bytes == other.bytes && position == other.position && size == other.size;
    }
};

// Writes `value` at bit `start` of a buffer of `size` bytes that hold 0xA5,
// after a field that leaves bits above itself in the VarInt's first byte.
template <class WriteFunction>
Written WriteAt(WriteFunction write, uint64_t value, size_t size, uint64_t start)
{
    Buffer bytes(size);
    if (size != 0)
        std::memset(bytes.GetWriteData(), 0xA5, size);
    BitWriter writer(&bytes);
    writer.Advance(static_cast<size_t>(start / 8));
    writer.WriteBits(0x7F, static_cast<size_t>(start % 8));
    write(writer, value);
    // Bytes past both the old end and the stream are not initialised.
    const size_t compared = std::max(size, writer.GetSize());
    return {std::vector<uint8_t>(bytes.GetData(), bytes.GetData() + compared), writer.GetBitPosition(),
            bytes.GetSize()};
}
} // namespace

TEST_CASE("VarInts are written as the group-by-group algorithm writes them", "[wire]")
{
    for (uint64_t value : ValuesOfEveryLength())
    {
        for (size_t size = 0; size <= 12; ++size)
        {
            for (uint64_t start = 0; start <= 8 * size; ++start)
            {
                INFO("value " << value << " buffer " << size << " start " << start);
                const Written fast = WriteAt(WriteVarInt, value, size, start);
                const Written reference = WriteAt(ReferenceWriteVarInt, value, size, start);
                REQUIRE(fast == reference);
            }
        }
    }
}

TEST_CASE("VarInts are read as the group-by-group algorithm reads them", "[wire]")
{
    constexpr size_t StreamSize = 24;
    std::mt19937_64 random(20240601);
    for (unsigned groups = 1; groups <= 14; ++groups)
    {
        for (size_t offset = 0; offset < 8; ++offset)
        {
            for (int pattern = 0; pattern < 8; ++pattern)
            {
                // Random bytes, then at `offset` a chain of `groups` random groups.
                Buffer stream(StreamSize);
                for (size_t i = 0; i < StreamSize; ++i)
                    stream.GetWriteData()[i] = static_cast<uint8_t>(random());
                BitWriter writer(&stream);
                writer.WriteBits(random(), offset);
                for (unsigned i = 0; i < groups; ++i)
                {
                    writer.WriteBits(random(), 7);
                    writer.WriteBits(i + 1 < groups ? 1 : 0, 1);
                }

                // The same stream ending at every byte, and a reader moved past the end.
                for (size_t end = 0; end <= StreamSize + 1; ++end)
                {
                    Buffer cut(stream.GetData(), std::min(end, StreamSize));
                    BitReader fast(&cut);
                    BitReader reference(&cut);
                    uint64_t skip = 0;
                    if (end > StreamSize)
                    {
                        fast.Advance(end);
                        reference.Advance(end);
                    }
                    else if (!fast.ReadBits(skip, offset) || !reference.ReadBits(skip, offset))
                        continue;
                    INFO("groups " << groups << " offset " << offset << " end " << end);
                    REQUIRE(ReadVarInt(fast) == ReferenceReadVarInt(reference));
                    REQUIRE(fast.GetBitPosition() == reference.GetBitPosition());
                }
            }
        }
    }
}
