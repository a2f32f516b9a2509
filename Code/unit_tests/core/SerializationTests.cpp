/*
 * Tests the wire encoders over BitWriter and BitReader: VarInts in 7-bit groups packed at any bit
 * offset, one-bit bools, strings as a VarInt length then a byte-aligned run, and little-endian
 * floats and doubles. Each case writes, compares bytes and bit position, then reads back through
 * StreamFixture. Other cases check what readers return past the end and that writes the buffer
 * cannot grow to hold leave it unchanged.
 */
#include "StreamFixture.h"
#include "TestAllocator.h"
#include "core/Serialization.h"

#include <catch2/catch.hpp>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

using namespace Brimtal;
using BrimtalTest::StreamFixture;

TEST_CASE("Wire primitives match the wire layout", "[wire]")
{
    struct Case
    {
        const char* name;
        std::function<void(BitWriter&)> write;
        std::function<void(BitReader&)> readBack;
        std::vector<uint8_t> bytes;
        uint64_t bits;
    };
    // Builds a case with an empty name and no bytes. with() fills those in.
    auto varInt = [](uint64_t value) {
        return Case{"", [=](BitWriter& w) { WriteVarInt(w, value); },
                    [=](BitReader& r) { CHECK(ReadVarInt(r) == value); }, {}, 0};
    };
    auto with = [](Case c, const char* name, std::vector<uint8_t> bytes, uint64_t bits) {
        c.name = name;
        c.bytes = std::move(bytes);
        c.bits = bits;
        return c;
    };
    // VarInt 300 is 0x2C with the continue bit set, then 2, giving AC 02. After a bool the groups
    // are shifted one bit: 0x159 and 0x04 give 59 05 00 over 17 bits. For "hi", the length 2 sits
    // in bits 1..8 as 05 00 and the text starts at byte 2. A float after a bool also starts at
    // byte 1.
    const Case cases[] = {
        with(varInt(0), "VarInt 0", {0x00}, 8),
        with(varInt(127), "VarInt 127", {0x7F}, 8),
        with(varInt(128), "VarInt 128", {0x80, 0x01}, 16),
        with(varInt(300), "VarInt 300", {0xAC, 0x02}, 16),
        with(varInt(16384), "VarInt 16384", {0x80, 0x80, 0x01}, 24),
        with(varInt(UINT64_MAX), "VarInt 2^64-1", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, 80),
        {"bool true, VarInt 300",
         [](BitWriter& w) { WriteBool(w, true); WriteVarInt(w, 300); },
         [](BitReader& r) { CHECK(ReadBool(r)); CHECK(ReadVarInt(r) == 300); },
         {0x59, 0x05, 0x00}, 17},
        {"bools true, false, true, VarInt 200",
         [](BitWriter& w) { WriteBool(w, true); WriteBool(w, false); WriteBool(w, true); WriteVarInt(w, 200); },
         [](BitReader& r) { CHECK(ReadBool(r)); CHECK_FALSE(ReadBool(r)); CHECK(ReadBool(r)); CHECK(ReadVarInt(r) == 200); },
         {0x45, 0x0E, 0x00}, 19},
        {"bools false, true, true",
         [](BitWriter& w) { WriteBool(w, false); WriteBool(w, true); WriteBool(w, true); },
         [](BitReader& r) { CHECK_FALSE(ReadBool(r)); CHECK(ReadBool(r)); CHECK(ReadBool(r)); },
         {0x06}, 3},
        {"the empty string",
         [](BitWriter& w) { WriteString(w, String()); },
         [](BitReader& r) { CHECK(ReadString(r).empty()); },
         {0x00}, 8},
        {"bool true, the empty string",
         [](BitWriter& w) { WriteBool(w, true); WriteString(w, String()); },
         [](BitReader& r) { CHECK(ReadBool(r)); CHECK(ReadString(r).empty()); },
         {0x01, 0x00}, 16},
        {"bool true, the string hi",
         [](BitWriter& w) { WriteBool(w, true); WriteString(w, String("hi")); },
         [](BitReader& r) { CHECK(ReadBool(r)); CHECK(ReadString(r) == String("hi")); },
         {0x05, 0x00, 0x68, 0x69}, 32},
        {"VarInt 5, double 1.0",
         [](BitWriter& w) { WriteVarInt(w, 5); WriteDouble(w, 1.0); },
         [](BitReader& r) { CHECK(ReadVarInt(r) == 5); CHECK(ReadDouble(r) == 1.0); },
         {0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F}, 72},
        {"bool true, float 1.5",
         [](BitWriter& w) { WriteBool(w, true); WriteFloat(w, 1.5f); },
         [](BitReader& r) { CHECK(ReadBool(r)); CHECK(ReadFloat(r) == 1.5f); },
         {0x01, 0x00, 0x00, 0xC0, 0x3F}, 40},
    };
    for (const auto& c : cases)
    {
        INFO(c.name);
        StreamFixture stream;
        c.write(stream.Writer);
        CHECK(stream.Writer.GetBitPosition() == c.bits);
        CHECK(stream.Written() == c.bytes);
        c.readBack(stream.Reader);
        CHECK(stream.Reader.GetBitPosition() == c.bits);
    }
}

TEST_CASE("VarInts round-trip across the 64-bit range at every bit offset", "[wire]")
{
    std::vector<uint64_t> values = {0, 1, UINT64_MAX, UINT64_MAX - 1};
    for (unsigned bit = 0; bit < 64; ++bit)
    {
        const uint64_t power = uint64_t{1} << bit;
        // Values around every power of two cover each group count from 1 to 10.
        values.insert(values.end(), {power - 1, power, power + 1, power | (power >> 1), ~power});
    }
    for (size_t offset = 0; offset < 8; ++offset)
    {
        StreamFixture stream(0);
        // Starts the VarInts at each bit offset within a byte.
        stream.Writer.WriteBits(0, offset);
        for (uint64_t value : values)
            WriteVarInt(stream.Writer, value);
        uint64_t skip = 0;
        REQUIRE(stream.Reader.ReadBits(skip, offset));
        for (uint64_t value : values)
        {
            INFO("offset " << offset << " value " << value);
            REQUIRE(ReadVarInt(stream.Reader) == value);
        }
        CHECK(stream.Reader.GetBitPosition() == stream.Writer.GetBitPosition());
    }
}

TEST_CASE("String lengths travel modulo 65536", "[wire]")
{
    SECTION("65539 bytes are sent as their first 3")
    {
        String text(65539, 'x');
        text[0] = 'a';
        StreamFixture stream;
        WriteString(stream.Writer, text);
        // 65539 modulo 65536 is 3, so only three bytes follow a length of 03.
        CHECK(stream.Written() == std::vector<uint8_t>{0x03, 'a', 'x', 'x'});
        CHECK(ReadString(stream.Reader) == String("axx"));
    }
    SECTION("65536 bytes arrive as the empty string")
    {
        StreamFixture stream;
        WriteString(stream.Writer, String(65536, 'y'));
        CHECK(ReadString(stream.Reader).empty());
        CHECK(stream.Reader.GetBitPosition() == 8);
    }
    SECTION("a length of 70000 takes 4464 bytes")
    {
        StreamFixture stream(8192);
        // F0 A2 04 decodes to 112 + 34·128 + 4·16384 = 70000. The reader takes it modulo 65536,
        // giving 4464.
        const uint8_t length[] = {0xF0, 0xA2, 0x04};
        REQUIRE(stream.Writer.WriteBytes(length, 3));
        CHECK(ReadString(stream.Reader).size() == 4464);
        CHECK(stream.Reader.GetBytePosition() == 3 + 4464);
    }
    SECTION("strings keep NUL bytes")
    {
        StreamFixture stream;
        const String text("a\0b", 3);
        WriteString(stream.Writer, text);
        CHECK(ReadString(stream.Reader) == text);
    }
}

TEST_CASE("Readers past the end give zero values", "[wire]")
{
    SECTION("a string that announces more than the stream holds is zero bytes")
    {
        StreamFixture stream(2);
        WriteVarInt(stream.Writer, 3);
        stream.Bytes.GetWriteData()[1] = 'z';
        // Length 3 is read, but only one byte follows. The failed run gives three zero bytes, not
        // the 'z'.
        CHECK(ReadString(stream.Reader) == String(3, '\0'));
    }
    SECTION("bool, double and float at the end")
    {
        StreamFixture stream(1);
        uint64_t skip = 0;
        REQUIRE(stream.Reader.ReadBits(skip, 3));
        CHECK(ReadDouble(stream.Reader) == 0.0);
        // The failed double read still aligns the position to the byte boundary at 8.
        CHECK(stream.Reader.GetBitPosition() == 8);
        CHECK_FALSE(ReadBool(stream.Reader));
        CHECK(ReadFloat(stream.Reader) == 0.0f);
        CHECK(ReadVarInt(stream.Reader) == 0);
    }
    SECTION("groups past the tenth add nothing")
    {
        StreamFixture stream;
        for (int i = 0; i < 10; ++i)
        {
            // Each pair forms a 0x80 byte: a zero group with the continue bit set.
            stream.Writer.WriteBits(0, 7);
            stream.Writer.WriteBits(1, 1);
        }
        stream.Writer.WriteBits(0x7F, 7);
        stream.Writer.WriteBits(0, 1);
        CHECK(ReadVarInt(stream.Reader) == 0);
        // The eleventh byte ends the VarInt, but its bits are dropped: the value is 0 after 88
        // bits.
        CHECK(stream.Reader.GetBitPosition() == 88);
    }
}

TEST_CASE("Only a VarInt cut by the end marks the reader as failed", "[wire]")
{
    struct Case { std::vector<uint8_t> bytes; uint64_t value; bool failed; };
    const Case cases[] = {
        {{0x7F}, 127, false},
        {{0xAC, 0x02}, 300, false},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, UINT64_MAX, false},
        {{0xAC}, 44, true},
    };
    for (const auto& c : cases)
    {
        Buffer bytes(c.bytes.data(), c.bytes.size());
        BitReader reader(&bytes);
        CHECK(ReadVarInt(reader) == c.value);
        // 0xAC asks for another group and the buffer ends, so the 44 from its low 7 bits comes
        // back with the failure mark set.
        CHECK(reader.HasFailed() == c.failed);
    }
}

TEST_CASE("A VarInt or string length that the buffer cannot grow to hold is not written", "[wire]")
{
    constexpr size_t Size = 12;
    BrimtalTest::CountingAllocator refusing;
    Buffer* bytes = nullptr;
    {
        AllocatorScope scope(refusing);
        bytes = new Buffer(Size);
    }
    refusing.Refuse = true;
    // One, eight, nine and ten groups: one field, or the split into two.
    const uint64_t values[] = {0, (uint64_t{1} << 56) - 1, uint64_t{1} << 56, UINT64_MAX};
    for (uint64_t value : values)
    {
        for (uint64_t start = 0; start <= 8 * Size; ++start)
        {
            INFO("value " << value << " start " << start);
            std::memset(bytes->GetWriteData(), 0, Size);
            BitWriter writer(bytes);
            writer.Advance(static_cast<size_t>(start / 8));
            // Writes start % 8 one bits so that the VarInt begins mid-byte.
            writer.WriteBits((1u << (start % 8)) - 1, static_cast<size_t>(start % 8));
            const std::vector<uint8_t> before(bytes->GetData(), bytes->GetData() + Size);
            size_t groups = 1;
            while (groups < 10 && (value >> (7 * groups)) != 0)
                ++groups;
            // The VarInt fits when the bytes needed to reach its last bit are no more than the 12
            // held.
            const bool fits = (start + 8 * groups + 7) / 8 <= Size;

            WriteVarInt(writer, value);
            REQUIRE(writer.GetBitPosition() == (fits ? start + 8 * groups : start));
            CHECK(writer.HasFailed() == !fits);
            if (fits)
                continue;
            // The bytes that hold the stream are as they were, the zero bits
            // above its last field included.
            CHECK(std::equal(before.begin(), before.begin() + writer.GetSize(), bytes->GetData()));

            // The empty string's length is a one-group VarInt, so it fails at the same starts and
            // leaves the position.
            if (value == 0)
            {
                CHECK_FALSE(WriteString(writer, String()));
                CHECK(writer.GetBitPosition() == start);
            }
        }
    }
    delete bytes;
}
