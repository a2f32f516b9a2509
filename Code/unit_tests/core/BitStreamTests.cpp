/*
 * Tests BitWriter and BitReader over a shared Buffer, mostly through StreamFixture, which gives a
 * writer and a reader on the same bytes and a Written() view of the writer's bytes. Fields go in
 * and come out least significant bit first. Byte runs move to the next byte boundary. A failed
 * field leaves the position where it was. Any failure sets a mark that stays until Reset, or
 * ClearFailure on a writer. Several cases build the buffer under an allocator that later refuses,
 * so growth fails and the rules for failing without change can be checked.
 */
#include "StreamFixture.h"
#include "TestAllocator.h"

#include <catch2/catch.hpp>

#include <algorithm>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

using namespace Brimtal;
using BrimtalTest::StreamFixture;

TEST_CASE("Bit fields are packed least significant bit first", "[bits]")
{
    // Each case lists fields written in order, then the bytes and the bit position they must
    // leave.
    struct Field { uint64_t value; size_t bits; };
    struct Case { std::vector<Field> fields; std::vector<uint8_t> bytes; uint64_t position; };
    // First row traced: 5 fills bits 0..2 and 0x3FF fills bits 3..12, so the fields form 0x1FFD,
    // stored as FD 1F, with the position at 13.
    const Case cases[] = {
        {{{5, 3}, {0x3FF, 10}}, {0xFD, 0x1F}, 13},
        {{{0x1ABCDE, 21}}, {0xDE, 0xBC, 0x1A}, 21},
        {{{1, 1}, {0x7F, 7}, {0x01, 1}}, {0xFF, 0x01}, 9},
        {{{0, 5}, {0xFFFFFFFFFFFFFFFFull, 64}}, {0xE0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F}, 69},
    };
    for (const auto& c : cases)
    {
        StreamFixture stream;
        for (const auto& field : c.fields)
            REQUIRE(stream.Writer.WriteBits(field.value, field.bits));
        CHECK(stream.Writer.GetBitPosition() == c.position);
        CHECK(stream.Written() == c.bytes);
        for (const auto& field : c.fields)
        {
            uint64_t out = 0;
            // The reader is given the same widths, so each value must come back from the same bits
            // it went into.
            REQUIRE(stream.Reader.ReadBits(out, field.bits));
            CHECK(out == field.value);
        }
        CHECK(stream.Reader.GetBitPosition() == c.position);
    }
}

TEST_CASE("A byte run starts at the next byte boundary", "[bits]")
{
    StreamFixture stream;
    const uint8_t hi[] = {0x68, 0x69};
    REQUIRE(stream.Writer.WriteBits(1, 1));
    // The run skips bits 1..7 of byte 0 and starts at byte 1, so 1 bit plus 2 bytes ends at bit
    // 24, not 17.
    REQUIRE(stream.Writer.WriteBytes(hi, 2));
    CHECK(stream.Written() == std::vector<uint8_t>{0x01, 0x68, 0x69});
    CHECK(stream.Writer.GetBitPosition() == 24);

    uint64_t bit = 0;
    uint8_t out[2] = {};
    REQUIRE(stream.Reader.ReadBits(bit, 1));
    REQUIRE(stream.Reader.ReadBytes(out, 2));
    CHECK(out[0] == 0x68);
    CHECK(out[1] == 0x69);
}

TEST_CASE("A field keeps the earlier bits of its first byte and clears the later ones", "[bits]")
{
    StreamFixture stream;
    // The byte is filled with ones so that any bit the writer clears shows in the result.
    stream.Bytes.GetWriteData()[0] = 0xFF;
    REQUIRE(stream.Writer.WriteBits(0x7, 3));
    // A zero-width field at bit 3 still keeps bits 0..2 and clears bits 3..7 of its byte, which
    // gives 0x07.
    stream.Bytes.GetWriteData()[0] = 0xFF;
    REQUIRE(stream.Writer.WriteBits(0, 0));
    CHECK(stream.Bytes[0] == 0x07);
    CHECK(stream.Writer.GetBitPosition() == 3);
}

TEST_CASE("Bits of a value above its field stay above it in its last byte until the next field", "[bits]")
{
    StreamFixture stream;
    // Value bits above the 3-bit width are not masked, so all of 0xFF lands in byte 0.
    REQUIRE(stream.Writer.WriteBits(0xFF, 3));
    CHECK(stream.Bytes[0] == 0xFF);
    REQUIRE(stream.Writer.WriteBits(0xFFFF, 7));
    CHECK(stream.Bytes[0] == 0xFF);
    CHECK(stream.Bytes[1] == 0xFF);
    // This field starts at bit 10, keeps bits 8..9 of byte 1 from the 7-bit field and clears the
    // rest, which gives 0x03.
    REQUIRE(stream.Writer.WriteBits(0, 1));
    CHECK(stream.Bytes[1] == 0x03);
    CHECK(stream.Bytes[2] == 0x00);
}

TEST_CASE("Reads that would pass the end fail as documented", "[bits]")
{
    uint64_t out = 99;
    SECTION("a failed bit read leaves the position")
    {
        StreamFixture stream(1);
        REQUIRE(stream.Reader.ReadBits(out, 5));
        // Reading exactly to the last bit succeeds.
        CHECK(stream.Reader.ReadBits(out, 3));
        stream.Reader.Reset();
        REQUIRE(stream.Reader.ReadBits(out, 5));
        out = 99;
        // 5 + 4 = 9 bits is more than the single byte holds, so the read fails, zeroes the output
        // and stays at bit 5.
        CHECK_FALSE(stream.Reader.ReadBits(out, 4));
        CHECK(out == 0);
        CHECK(stream.Reader.GetBitPosition() == 5);
    }
    SECTION("a zero-bit read at the end succeeds without moving")
    {
        StreamFixture stream(1);
        // Advance counts whole bytes, so 1 moves the reader to bit 8.
        stream.Reader.Advance(1);
        CHECK(stream.Reader.ReadBits(out, 0));
        CHECK(out == 0);
        CHECK(stream.Reader.GetBitPosition() == 8);
        CHECK(stream.Reader.Eof());
    }
    SECTION("a failed byte read leaves the position on the boundary")
    {
        StreamFixture stream(2);
        REQUIRE(stream.Reader.ReadBits(out, 3));
        uint8_t bytes[2] = {0xAA, 0xAA};
        // The failed run still moves the position to the byte boundary at 8, but the destination
        // bytes are left untouched.
        CHECK_FALSE(stream.Reader.ReadBytes(bytes, 2));
        CHECK(stream.Reader.GetBitPosition() == 8);
        CHECK(bytes[0] == 0xAA);
    }
    SECTION("a reader advanced past the end reads nothing")
    {
        StreamFixture stream(2);
        // Advancing 5 bytes on a 2-byte buffer puts the position at bit 40, past the end.
        stream.Reader.Advance(5);
        CHECK_FALSE(stream.Reader.ReadBits(out, 1));
        uint8_t byte = 0;
        CHECK_FALSE(stream.Reader.ReadBytes(&byte, 1));
    }
}

TEST_CASE("Fields at the end of the buffer are packed as those far from it", "[bits]")
{
    // Far from the end a field is one eight-byte read-modify-write; in the
    // last bytes the field goes byte by byte. Both leave the same bytes.
    std::mt19937_64 random(7);
    for (int round = 0; round < 200; ++round)
    {
        std::vector<std::pair<uint64_t, size_t>> fields;
        uint64_t bits = 0;
        while (bits < 8 * 24)
        {
            // Widths run from 0 to 64 bits with random values, so unmasked high bits and
            // zero-width fields both occur.
            const size_t count = random() % 65;
            fields.emplace_back(random(), count);
            bits += count;
        }
        // Round up, so the tight buffer ends at the byte that holds the last field bit.
        const size_t size = static_cast<size_t>((bits + 7) / 8);
        StreamFixture far(size + 16);
        StreamFixture tight(size);
        // Both buffers start with the same stale pattern, so both write paths must clear the same
        // bits.
        for (uint8_t* data : {far.Bytes.GetWriteData(), tight.Bytes.GetWriteData()})
            std::memset(data, 0xA5, size);
        for (const auto& [value, count] : fields)
        {
            REQUIRE(far.Writer.WriteBits(value, count));
            REQUIRE(tight.Writer.WriteBits(value, count));
        }
        // Writing up to the exact last byte must not grow the buffer.
        REQUIRE(tight.Bytes.GetSize() == size);
        CHECK(std::vector<uint8_t>(far.Bytes.GetData(), far.Bytes.GetData() + size) ==
              std::vector<uint8_t>(tight.Bytes.GetData(), tight.Bytes.GetData() + size));
        for (const auto& [value, count] : fields)
        {
            uint64_t fromFar = 0;
            uint64_t fromTight = 0;
            REQUIRE(far.Reader.ReadBits(fromFar, count));
            REQUIRE(tight.Reader.ReadBits(fromTight, count));
            CHECK(fromFar == fromTight);
            // A shift by 64 is undefined in C++, so a 64-bit field is compared whole rather than
            // masked.
            CHECK(fromFar == (count < 64 ? value & ((uint64_t{1} << count) - 1) : value));
        }
    }
}

TEST_CASE("A reader weighs counts against the bits left", "[bits]")
{
    // Each row agrees with count times minimumBits fitting in the bits left. At bit 3 of 2 bytes,
    // 13 bits remain, so one item of 13 bits fits and one of 14 does not. A zero count holds even
    // when no bits are left.
    struct Case { size_t size; uint64_t position; uint64_t count; uint64_t minimumBits; uint64_t left; bool holds; };
    const Case cases[] = {
        {2, 0, 2, 8, 16, true},   {2, 0, 3, 8, 16, false},  {2, 3, 1, 13, 13, true},
        {2, 3, 1, 14, 13, false}, {2, 16, 0, 40, 0, true},  {2, 16, 1, 1, 0, false},
        {2, 24, 1, 1, 0, false},  {8, 0, UINT64_MAX, 1, 64, false},
    };
    for (const auto& c : cases)
    {
        INFO("size " << c.size << " position " << c.position << " count " << c.count);
        Buffer bytes(c.size);
        BitReader reader(&bytes);
        // The position is reached by whole bytes first, then by reading the remaining bits. A
        // position of 24 on 2 bytes lands past the end and still reports 0 bits left.
        reader.Advance(static_cast<size_t>(c.position / 8));
        uint64_t skip = 0;
        if (c.position % 8 != 0)
            REQUIRE(reader.ReadBits(skip, c.position % 8));
        CHECK(reader.GetBitsLeft() == c.left);
        CHECK(reader.CanHold(c.count, c.minimumBits) == c.holds);
    }
}

TEST_CASE("A failed read marks the reader until it is reset", "[bits]")
{
    StreamFixture stream(2);
    uint64_t out = 0;
    uint8_t bytes[2] = {};
    REQUIRE(stream.Reader.ReadBits(out, 12));
    CHECK_FALSE(stream.Reader.HasFailed());
    // Catch2 runs the test once per section, so the checks below run after each kind of failed
    // read.
    SECTION("a bit field")
    {
        // 12 + 5 = 17 bits is more than the 16 available.
        CHECK_FALSE(stream.Reader.ReadBits(out, 5));
    }
    SECTION("a byte run")
    {
        // The run moves to bit 16, where no bytes remain.
        CHECK_FALSE(stream.Reader.ReadBytes(bytes, 1));
    }
    CHECK(stream.Reader.HasFailed());
    // A read that succeeds afterwards keeps the mark.
    REQUIRE(stream.Reader.ReadBits(out, 0));
    CHECK(stream.Reader.HasFailed());
    stream.Reader.Reset();
    CHECK_FALSE(stream.Reader.HasFailed());
    CHECK(stream.Reader.GetBitPosition() == 0);
}

TEST_CASE("The writer grows its buffer by at least 2048 bytes", "[bits]")
{
    SECTION("one bit on an empty buffer")
    {
        Buffer empty;
        BitWriter writer(&empty);
        REQUIRE(writer.WriteBits(1, 1));
        // One bit on an empty buffer grows it straight to 2048 bytes.
        CHECK(empty.GetSize() == 2048);
    }
    SECTION("3000 bytes on a 10-byte buffer")
    {
        Buffer small(10);
        BitWriter writer(&small);
        const std::vector<uint8_t> data(3000, 0x5A);
        REQUIRE(writer.WriteBytes(data.data(), data.size()));
        // 10 + 3000 bytes are needed, and 3000 already exceeds 2048, so the buffer grows only to
        // the 3010 needed.
        CHECK(small.GetSize() == 3010);
    }
}

TEST_CASE("A writer whose buffer cannot grow fails without change", "[bits]")
{
    BrimtalTest::CountingAllocator refusing;
    Buffer* bytes = nullptr;
    {
        // The buffer captures the allocator current when it is built. Setting Refuse afterwards
        // lets construction succeed and makes later growth fail.
        AllocatorScope scope(refusing);
        bytes = new Buffer(1);
    }
    // Gives byte 0 a known value to compare against after the failed writes.
    bytes->GetWriteData()[0] = 0;
    refusing.Refuse = true;
    BitWriter writer(bytes);
    REQUIRE(writer.WriteBits(0x15, 5));
    CHECK_FALSE(writer.HasFailed());
    // 5 + 8 = 13 bits need a second byte, which cannot be had, so neither the position nor byte 0
    // changes.
    CHECK_FALSE(writer.WriteBits(0xFF, 8));
    CHECK(writer.GetBitPosition() == 5);
    CHECK((*bytes)[0] == 0x15);
    CHECK(writer.HasFailed());
    // Clears the mark so the next check shows that the byte run failed on its own.
    writer.ClearFailure();
    const uint8_t run[] = {1, 2};
    CHECK_FALSE(writer.WriteBytes(run, 2));
    // The failed run has still aligned the position to the byte boundary.
    CHECK(writer.GetBitPosition() == 8);
    CHECK((*bytes)[0] == 0x15);
    CHECK(bytes->GetSize() == 1);
    CHECK(writer.HasFailed());
    // At bit 8, even one more bit needs a second byte.
    CHECK_FALSE(writer.MakeRoom(1));
    CHECK(bytes->GetSize() == 1);
    delete bytes;
}

TEST_CASE("A failed write marks the writer until it is reset or cleared", "[bits]")
{
    BrimtalTest::CountingAllocator refusing;
    Buffer* bytes = nullptr;
    {
        AllocatorScope scope(refusing);
        bytes = new Buffer(2);
    }
    refusing.Refuse = true;
    BitWriter writer(bytes);
    SECTION("a bit field")
    {
        // 17 bits exceed the 16 in two bytes.
        CHECK_FALSE(writer.WriteBits(0, 17));
    }
    SECTION("a byte run")
    {
        const uint8_t run[3] = {};
        CHECK_FALSE(writer.WriteBytes(run, 3));
    }
    SECTION("room asked for")
    {
        // MakeRoom counts from the current position: 16 bits fit in two bytes, 17 do not.
        CHECK(writer.MakeRoom(16));
        CHECK_FALSE(writer.HasFailed());
        CHECK_FALSE(writer.MakeRoom(17));
    }
    CHECK(writer.HasFailed());
    // A write that succeeds afterwards keeps the mark.
    REQUIRE(writer.WriteBits(1, 1));
    CHECK(writer.HasFailed());
    writer.Reset();
    CHECK_FALSE(writer.HasFailed());
    CHECK(writer.GetBitPosition() == 0);
    delete bytes;
}

TEST_CASE("Room made for a field is had without a failure later", "[bits]")
{
    Buffer bytes(1);
    BitWriter writer(&bytes);
    REQUIRE(writer.WriteBits(0, 3));
    // 3 + 5 = 8 bits fit in the one byte, so the buffer does not grow.
    REQUIRE(writer.MakeRoom(5));
    CHECK(bytes.GetSize() == 1);
    // 3 + 6 = 9 bits need a second byte, so the size becomes 1 + 2048.
    REQUIRE(writer.MakeRoom(6));
    CHECK(bytes.GetSize() == 2049);
    CHECK(writer.GetBitPosition() == 3);
    CHECK_FALSE(writer.HasFailed());
}

TEST_CASE("A writer rewound clears the bits above its position in its byte", "[bits]")
{
    struct Case
    {
        uint64_t to;
        std::vector<uint8_t> bytes;
    };
    // Written before: FD FF 03 (3 bits of 5, then 15 bits set).
    const Case cases[] = {
        {0, {0xFD, 0xFF, 0x03}}, {3, {0x05, 0xFF, 0x03}}, {8, {0xFD, 0xFF, 0x03}},
        {13, {0xFD, 0x1F, 0x03}}, {18, {0xFD, 0xFF, 0x03}}, {20, {0xFD, 0xFF, 0x03}},
    };
    for (const Case& c : cases)
    {
        INFO("to " << c.to);
        StreamFixture stream(3);
        REQUIRE(stream.Writer.WriteBits(5, 3));
        REQUIRE(stream.Writer.WriteBits(0x7FFF, 15));
        stream.Writer.Rewind(c.to);
        CHECK(stream.Writer.GetBitPosition() == std::min<uint64_t>(c.to, 18));
        CHECK(std::vector<uint8_t>(stream.Bytes.GetData(), stream.Bytes.GetData() + 3) == c.bytes);
    }
}

TEST_CASE("A writer advanced past its buffer writes nothing outside it", "[bits]")
{
    Buffer bytes(4);
    BitWriter writer(&bytes);
    // Moves the position to bit 80 on a 4-byte buffer.
    writer.Advance(10);
    const uint8_t run[] = {1};
    CHECK_FALSE(writer.WriteBits(1, 1));
    CHECK(writer.HasFailed());
    CHECK_FALSE(writer.WriteBytes(run, 1));
    CHECK(writer.GetBitPosition() == 80);
    // The failed writes left the buffer at its size and the position where Advance put it.
    CHECK(bytes.GetSize() == 4);
}

TEST_CASE("Cursor positions", "[bits]")
{
    Buffer empty;
    BitReader cursor(&empty);
    CHECK(cursor.Eof());
    CHECK(cursor.GetSize() == 0);
    // Advance moves the position even on an empty buffer, and Reverse(0) leaves it there.
    cursor.Advance(1);
    cursor.Reverse(0);
    CHECK(cursor.GetBitPosition() == 8);

    struct Case { uint64_t position; size_t size; size_t bytePosition; };
    // GetSize counts bytes touched, rounding the bit position up: 9 bits give 2 bytes.
    // GetBytePosition rounds down: 17 bits give byte 2.
    const Case cases[] = {{9, 2, 1}, {16, 2, 2}, {17, 3, 2}};
    for (const auto& c : cases)
    {
        uint64_t skip = 0;
        Buffer big(8);
        BitReader reader(&big);
        REQUIRE(reader.ReadBits(skip, static_cast<size_t>(c.position)));
        CHECK(reader.GetSize() == c.size);
        CHECK(reader.GetBytePosition() == c.bytePosition);
    }

    Buffer big(8);
    BitReader reader(&big);
    uint64_t skip = 0;
    REQUIRE(reader.ReadBits(skip, 12));
    // Reversing 2 bytes from bit 12 would pass the start, so the position is kept. From bit 16 the
    // same call reaches 0.
    reader.Reverse(2);
    CHECK(reader.GetBitPosition() == 12);
    REQUIRE(reader.ReadBits(skip, 4));
    reader.Reverse(2);
    CHECK(reader.GetBitPosition() == 0);
}
