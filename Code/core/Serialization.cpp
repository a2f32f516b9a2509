#include "Serialization.h"

#include <cstring>

namespace Brimtal
{

namespace
{
constexpr uint64_t StringLengthMask = 0xFFFF;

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
// Writes the value whole or not at all: when the buffer cannot grow, the
// position stays where it was, so no stream ever holds part of a VarInt.
bool WriteGroups(BitWriter& writer, uint64_t value) noexcept
{
    uint8_t groups[10];
    size_t count = 0;
    do
    {
        const auto group = static_cast<uint8_t>(value & 0x7F);
        value >>= 7;
        groups[count++] = static_cast<uint8_t>(group | (value != 0 ? 0x80 : 0));
    } while (value != 0);

    const size_t low = count < 8 ? count : 8;
    uint64_t field = 0;
    std::memcpy(&field, groups, low);
    if (!writer.WriteBits(field, 8 * low))
        return false;
    if (count == low)
        return true;
    field = 0;
    std::memcpy(&field, groups + low, count - low);
    if (writer.WriteBits(field, 8 * (count - low)))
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
    if (reader.ReadBits(fields, 64))
    {
        const uint64_t lastGroups = ~fields & 0x8080808080808080ull;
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

bool WriteString(BitWriter& writer, const String& text) noexcept
{
    const uint64_t length = text.size() & StringLengthMask;
    if (!WriteGroups(writer, length))
        return false;
    return writer.WriteBytes(reinterpret_cast<const uint8_t*>(text.data()), static_cast<size_t>(length));
}

String ReadString(BitReader& reader)
{
    const auto length = static_cast<size_t>(ReadVarInt(reader) & StringLengthMask);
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
