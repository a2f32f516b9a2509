// Feeds arbitrary bytes to every reader that takes a peer's stream: the bit
// cursor, the wire primitives and both network-value forms. Readers must never
// crash, read outside the buffer or leave the cursor past a byte boundary it
// had no right to reach; a VarInt written anywhere must read back exactly.
#include "core/Serialization.h"
#include "script/NetValue.h"

#include <cstdlib>
#include <cstring>

using namespace Brimtal;

namespace
{

void Require(bool condition)
{
    if (!condition)
        std::abort();
}

// Runs one reader operation chosen by `op` and checks what it left.
void RunOperation(uint8_t op, BitReader& reader, const Buffer& bytes)
{
    const uint64_t end = static_cast<uint64_t>(bytes.GetSize()) * 8;
    const uint64_t before = reader.GetBitPosition();
    switch (op % 12)
    {
    case 0: {
        uint64_t out = 0;
        const size_t count = (op >> 4) * 4 + 1;
        if (!reader.ReadBits(out, count))
            Require(out == 0 && reader.GetBitPosition() == before);
        else if (count < 64)
            Require(out < (uint64_t{1} << count));
        break;
    }
    case 1: {
        uint8_t out[16];
        reader.ReadBytes(out, op >> 4);
        break;
    }
    case 2:
        ReadVarInt(reader);
        break;
    case 3:
        Require(ReadString(reader).size() <= 0xFFFF);
        break;
    case 4:
        ReadBool(reader);
        break;
    case 5:
        ReadDouble(reader);
        break;
    case 6:
        ReadFloat(reader);
        break;
    case 7: {
        NetValue value = false;
        DeserializeValue(value, reader);
        Require(value.index() == 0);
        break;
    }
    case 8: {
        NetValue value = std::string();
        DeserializeValue(value, reader);
        Require(value.index() == 1);
        break;
    }
    case 9: {
        NetValue value = 0.0;
        DeserializeValue(value, reader);
        Require(value.index() == 2);
        break;
    }
    case 10: {
        NetValue value = 0.0;
        DeserializeTaggedValue(value, reader);
        if (value.index() == 1)
            Require(std::get<std::string>(value).find('\0') == std::string::npos);
        break;
    }
    default:
        reader.Reverse(op >> 4);
        break;
    }
    // Reads move at most to the boundary after the end; only Advance goes further.
    if (before <= end)
        Require(reader.GetBitPosition() <= ((end + 7) & ~uint64_t{7}));
}

// Writes a VarInt taken from the input at a bit offset also taken from it,
// after a field that leaves stray bits, and reads it back.
void CheckVarIntRoundTrip(const uint8_t* data, size_t size)
{
    uint64_t value = 0;
    std::memcpy(&value, data, size < 8 ? size : 8);
    const size_t offset = size > 8 ? data[8] % 64 : 0;
    value >>= size > 9 ? data[9] % 64 : 0;

    Buffer bytes;
    BitWriter writer(&bytes);
    writer.WriteBits(~uint64_t{0}, offset);
    WriteVarInt(writer, value);
    writer.WriteBits(1, 1);

    BitReader reader(&bytes);
    uint64_t skip = 0;
    Require(reader.ReadBits(skip, offset));
    Require(ReadVarInt(reader) == value);
    Require(reader.GetBitPosition() == writer.GetBitPosition() - 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CheckVarIntRoundTrip(data, size);
    if (size == 0)
        return 0;
    // The first byte says how many of the following bytes are operations; the
    // rest is the stream.
    const size_t opCount = std::min<size_t>(data[0] % 32, size - 1);
    const uint8_t* ops = data + 1;
    Buffer bytes(data + 1 + opCount, size - 1 - opCount);
    BitReader reader(&bytes);
    for (size_t i = 0; i < opCount; ++i)
        RunOperation(ops[i], reader, bytes);
    return 0;
}
