/*
 * Byte-aligned reads and writes, and buffer growth, for the bit cursors. Each move rounds the
 * position up to a byte boundary, tests the range against the buffer's size, copies the bytes,
 * then advances eight bits per byte.
 */
#include "BitStream.h"

namespace Brimtal
{

namespace
{
constexpr size_t MinimumGrowth = 2048;
} // namespace

bool BitReader::ReadBytes(uint8_t* out, size_t count) noexcept
{
    AlignToByte();
    const size_t byte = GetBytePosition();
    if (!Fits(byte, count, Target->GetSize()))
    {
        Failed = true;
        return false;
    }
    if (count != 0)
        std::memcpy(out, Target->GetData() + byte, count);
    Position += 8 * uint64_t{count};
    return true;
}

bool BitWriter::Grow(size_t start, size_t bytes) noexcept
{
    const size_t size = Target->GetSize();
    // Each growth adds at least 2048 bytes, so a run of small writes rarely reallocates: a 10-byte
    // write past the end of a 100-byte buffer makes it 2148 bytes.
    const size_t growth = std::max(bytes, MinimumGrowth);
    // A cursor advanced past the end has no bytes of the block to write to.
    if (start <= size && growth <= SIZE_MAX - size && Target->Resize(size + growth))
        return true;
    Failed = true;
    return false;
}

bool BitWriter::WriteBytes(const uint8_t* data, size_t count) noexcept
{
    AlignToByte();
    const size_t byte = GetBytePosition();
    if (!Fits(byte, count, Target->GetSize()) && !Grow(byte, count))
        return false;
    if (count != 0)
        std::memcpy(Target->GetWriteData() + byte, data, count);
    Position += 8 * uint64_t{count};
    return true;
}

} // namespace Brimtal
