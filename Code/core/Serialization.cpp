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

void WriteVarInt(BitWriter& writer, uint64_t value) noexcept
{
    do
    {
        // The group is written with the whole value: the continuation bit
        // that follows clears the surplus bits above the field.
        writer.WriteBits(value, 7);
        value >>= 7;
        writer.WriteBits(value != 0 ? 1 : 0, 1);
    } while (value != 0);
}

uint64_t ReadVarInt(BitReader& reader) noexcept
{
    uint64_t value = 0;
    unsigned shift = 0;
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
    WriteVarInt(writer, length);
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
