#include "BitStream.h"

#include <algorithm>
#include <cstring>

namespace Brimtal
{

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "fields are copied to and from the stream as little-endian integers");

namespace
{
constexpr size_t MinimumGrowth = 2048;

// The bytes that a field of `count` bits starting at bit `shift` of its first
// byte touches.
size_t TouchedBytes(size_t shift, size_t count) noexcept
{
    return (shift + count + 7) / 8;
}

uint64_t AlignToByte(uint64_t position) noexcept
{
    return (position + 7) & ~uint64_t{7};
}

// True when `bytes` bytes from byte `start` lie inside a buffer of `size` bytes.
bool Fits(size_t start, size_t bytes, size_t size) noexcept
{
    return start <= size && bytes <= size - start;
}
} // namespace

void BitCursor::Reverse(size_t bytes) noexcept
{
    if (bytes <= Position / 8)
        Position -= 8 * static_cast<uint64_t>(bytes);
}

bool BitReader::ReadBits(uint64_t& out, size_t count) noexcept
{
    out = 0;
    const size_t shift = static_cast<size_t>(Position % 8);
    size_t touched = TouchedBytes(shift, count);
    size_t byte = GetBytePosition();
    if (!Fits(byte, touched, Target->GetSize()))
        return false;

    const uint8_t* data = Target->GetData();
    size_t lowCount = 0;
    uint64_t low = 0;
    if (shift != 0)
    {
        lowCount = std::min(8 - shift, count);
        low = (data[byte] >> shift) & ((uint64_t{1} << lowCount) - 1);
        ++byte;
        --touched;
    }
    uint64_t rest = 0;
    if (touched != 0)
        std::memcpy(&rest, data + byte, touched);
    uint64_t value = (rest << lowCount) | low;
    if (count < 64)
        value &= (uint64_t{1} << count) - 1;

    out = value;
    Position += count;
    return true;
}

bool BitReader::ReadBytes(uint8_t* out, size_t count) noexcept
{
    Position = AlignToByte(Position);
    const size_t byte = GetBytePosition();
    if (!Fits(byte, count, Target->GetSize()))
        return false;
    if (count != 0)
        std::memcpy(out, Target->GetData() + byte, count);
    Position += 8 * static_cast<uint64_t>(count);
    return true;
}

bool BitWriter::Reserve(size_t start, size_t bytes) noexcept
{
    const size_t size = Target->GetSize();
    // A cursor advanced past the end has no bytes of the block to write to.
    if (start > size)
        return false;
    if (bytes <= size - start)
        return true;
    const size_t growth = std::max(bytes, MinimumGrowth);
    if (growth > SIZE_MAX - size)
        return false;
    return Target->Resize(size + growth);
}

bool BitWriter::WriteBits(uint64_t value, size_t count) noexcept
{
    const size_t shift = static_cast<size_t>(Position % 8);
    size_t touched = TouchedBytes(shift, count);
    size_t byte = GetBytePosition();
    if (!Reserve(byte, touched))
        return false;

    uint8_t* data = Target->GetWriteData();
    if (shift != 0)
    {
        // The low `shift` bits of the byte belong to earlier fields; every bit
        // above the new ones is cleared.
        const size_t headCount = std::min(8 - shift, count);
        const uint64_t head = value & ((uint64_t{1} << headCount) - 1);
        data[byte] = static_cast<uint8_t>((data[byte] & ((1u << shift) - 1)) | (head << shift));
        value >>= headCount;
        ++byte;
        --touched;
    }
    if (touched != 0)
        std::memcpy(data + byte, &value, touched);

    Position += count;
    return true;
}

bool BitWriter::WriteBytes(const uint8_t* data, size_t count) noexcept
{
    Position = AlignToByte(Position);
    const size_t byte = GetBytePosition();
    if (!Reserve(byte, count))
        return false;
    if (count != 0)
        std::memcpy(Target->GetWriteData() + byte, data, count);
    Position += 8 * static_cast<uint64_t>(count);
    return true;
}

} // namespace Brimtal
