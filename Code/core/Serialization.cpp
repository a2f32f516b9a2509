#include "Serialization.h"

#include <cstring>

namespace Brimtal
{

namespace
{
constexpr uint64_t StringLengthMask = MaxStringSize;

template <class T>
bool WriteRaw(BitWriter& writer, T value) noexcept
{
    uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    return writer.WriteBytes(bytes, sizeof(T));
}

template <class T>
T ReadRaw(BitReader& reader) noexcept
{
    uint8_t bytes[sizeof(T)];
    if (!reader.ReadBytes(bytes, sizeof(T)))
        return T(0);
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return value;
}
} // namespace

// A group and its continuation bit make one 8-bit field, the LEB128 byte of
// that group, so a VarInt is its LEB128 bytes written as bit fields: at most
// two writes and one read instead of two per group.

namespace
{
constexpr uint64_t ContinuationBits = 0x8080808080808080ull;

// The low eight groups of `value`, each in the low 7 bits of its own byte.
uint64_t SpreadGroups(uint64_t value) noexcept
{
    uint64_t fields = 0;
    for (unsigned i = 0; i < 8; ++i)
        fields |= ((value >> (7 * i)) & 0x7F) << (8 * i);
    return fields;
}

// Writes the value whole or not at all: when the buffer cannot grow, the
// position stays where it was, so no stream ever holds part of a VarInt.
bool WriteGroups(BitWriter& writer, uint64_t value) noexcept
{
    // Lengths, indices, codes and most ids take one or two groups.
    if (value < 0x80)
        return writer.WriteBits(value, 8);
    if (value < 0x4000)
        return writer.WriteBits((value & 0x7F) | 0x80 | ((value >> 7) << 8), 16);
    const auto count = static_cast<size_t>((64 - __builtin_clzll(value | 1) + 6) / 7);
    if (count <= 8)
    {
        const uint64_t more = ContinuationBits & ((uint64_t{1} << (8 * (count - 1))) - 1);
        return writer.WriteBits(SpreadGroups(value) | more, 8 * count);
    }
    if (!writer.WriteBits(SpreadGroups(value) | ContinuationBits, 64))
        return false;
    // The ninth group, and for values of 64 bits the tenth with its lowest bit.
    const uint64_t tail = SpreadGroups(value >> 56) | (count == 10 ? 0x80 : 0);
    if (writer.WriteBits(tail, 8 * (count - 8)))
        return true;
    // Give the first eight groups back; the empty field clears their bits
    // above the position, as the stream had them.
    writer.Reverse(8);
    writer.WriteBits(0, 0);
    return false;
}
} // namespace

void WriteVarInt(BitWriter& writer, uint64_t value) noexcept
{
    WriteGroups(writer, value);
}

uint64_t ReadVarInt(BitReader& reader) noexcept
{
    uint64_t value = 0;
    unsigned shift = 0;
    uint64_t fields = 0;
    // The eight-group field is only tried where it fits, so that a short
    // VarInt at the end of the stream does not mark the reader as failed.
    if (reader.GetBitsLeft() >= 64 && reader.ReadBits(fields, 64))
    {
        const uint64_t lastGroups = ~fields & ContinuationBits;
        const unsigned count = lastGroups != 0 ? static_cast<unsigned>(__builtin_ctzll(lastGroups)) / 8 + 1 : 8;
        // Give back the fields that follow the value.
        reader.Reverse(8 - count);
        for (unsigned i = 0; i < count; ++i)
            value |= ((fields >> (8 * i)) & 0x7F) << (7 * i);
        if (lastGroups != 0)
            return value;
        shift = 56;
    }

    // Group by group, where the stream may end inside the value: a failed
    // read gives 0, and the first continuation bit that is not 1 ends it.
    uint64_t more = 0;
    do
    {
        uint64_t group = 0;
        reader.ReadBits(group, 7);
        // The tenth group adds its lowest bit only; later groups add nothing.
        if (shift < 64)
        {
            value |= group << shift;
            shift += 7;
        }
        reader.ReadBits(more, 1);
    } while (more == 1);
    return value;
}

namespace
{
bool WriteBytesWithLength(BitWriter& writer, const char* data, size_t size) noexcept
{
    const uint64_t length = size & StringLengthMask;
    if (!WriteGroups(writer, length))
        return false;
    return writer.WriteBytes(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(length));
}
} // namespace

bool WriteString(BitWriter& writer, const String& text) noexcept
{
    return WriteBytesWithLength(writer, text.data(), text.size());
}

bool WriteText(BitWriter& writer, std::string_view text) noexcept
{
    const std::string_view cut = UpToFirstNul(text);
    return WriteBytesWithLength(writer, cut.data(), cut.size());
}

String ReadString(BitReader& reader)
{
    const size_t length = ReadVarInt(reader) & StringLengthMask;
    String text(length, '\0');
    // A failed read leaves the zero bytes in place.
    reader.ReadBytes(reinterpret_cast<uint8_t*>(&text[0]), length);
    return text;
}

bool WriteBool(BitWriter& writer, bool value) noexcept
{
    return writer.WriteBits(value ? 1 : 0, 1);
}

bool ReadBool(BitReader& reader) noexcept
{
    uint64_t bit = 0;
    reader.ReadBits(bit, 1);
    return bit == 1;
}

bool WriteDouble(BitWriter& writer, double value) noexcept
{
    return WriteRaw(writer, value);
}

double ReadDouble(BitReader& reader) noexcept
{
    return ReadRaw<double>(reader);
}

bool WriteFloat(BitWriter& writer, float value) noexcept
{
    return WriteRaw(writer, value);
}

float ReadFloat(BitReader& reader) noexcept
{
    return ReadRaw<float>(reader);
}

} // namespace Brimtal
