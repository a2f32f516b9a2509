/*
 * Tests the wire form of network values and their exchange with Lua. Values are written with
 * SerializeValue or SerializeTaggedValue and read back with the matching Deserialize function. The
 * tests compare the exact bytes written, the value read and how many bits the reader used. An
 * untagged read takes its kind from the value the target already holds, while a tagged read takes
 * it from the stream. A second group converts Lua values with MakeNetValue, ToObject and
 * AssignFromObject, and checks that the Lua stack is left empty.
 */
#include "LuaStateFixture.h"
#include "StreamFixture.h"
#include "script/NetValue.h"

#include <catch2/catch.hpp>

#include <string>
#include <vector>

using namespace Brimtal;
using BrimtalTest::LuaStateFixture;
using BrimtalTest::StreamFixture;

namespace
{

using namespace std::string_literals;

// A value of the same kind as `value` but with its empty content, as a
// receiver primes the target of an untagged read.
NetValue EmptyOfKind(const NetValue& value)
{
    // std::visit reaches the alternative the variant holds, and decay_t strips const and reference
    // from it, so the default-built value (false, 0.0 or an empty string) makes a NetValue of that
    // same alternative.
    return std::visit([](const auto& held) { return NetValue(std::decay_t<decltype(held)>{}); }, value);
}

// One value to write, and whether its tag goes with it.
struct Field
{
    bool Tagged;
    NetValue Value;
};

} // namespace

TEST_CASE("Network values match the wire layout", "[netvalue]")
{
    struct Case
    {
        const char* name;
        // All fields go in order into one stream, so each field's bytes follow those of the field
        // before it.
        std::vector<Field> fields;
        std::vector<uint8_t> bytes;
        // What each field reads back as. It differs from the written value only for strings
        // holding a NUL: these are cut at it, so "a\0b" arrives as "a".
        std::vector<NetValue> received;
    };
    const Case cases[] = {
        {"untagged 80.0", {{false, 80.0}}, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x54, 0x40}, {80.0}},
        {"untagged 80.0, test, true",
         {{false, 80.0}, {false, "test"s}, {false, true}},
         {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x54, 0x40, 0x04, 0x74, 0x65, 0x73, 0x74, 0x01},
         {80.0, "test"s, true}},
        {"tagged true", {{true, true}}, {0x01, 0x01}, {true}},
        {"tagged 1.0", {{true, 1.0}}, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F}, {1.0}},
        {"tagged hi", {{true, "hi"s}}, {0x02, 0x02, 0x68, 0x69}, {"hi"s}},
        {"untagged string with a NUL", {{false, "a\0b"s}}, {0x01, 0x61}, {"a"s}},
        {"tagged string with a NUL", {{true, "a\0b"s}}, {0x02, 0x01, 0x61}, {"a"s}},
    };
    for (const auto& c : cases)
    {
        INFO(c.name);
        StreamFixture stream;
        for (const auto& field : c.fields)
            field.Tagged ? SerializeTaggedValue(field.Value, stream.Writer) : SerializeValue(field.Value, stream.Writer);
        // All fields' bytes are compared together, before any read.
        CHECK(stream.Written() == c.bytes);

        // Reads take the fields in the order they were written, from the same stream, so a wrong
        // length in one field would shift every field after it.
        for (size_t i = 0; i < c.fields.size(); ++i)
        {
            // A tagged read must replace whatever kind the target held.
            NetValue target = c.fields[i].Tagged ? NetValue("old"s) : EmptyOfKind(c.fields[i].Value);
            c.fields[i].Tagged ? DeserializeTaggedValue(target, stream.Reader)
                               : DeserializeValue(target, stream.Reader);
            CHECK(target == c.received[i]);
        }
        // The reader must stop exactly where the writer did, with no bits left over and none read
        // past the end.
        CHECK(stream.Reader.GetBitPosition() == stream.Writer.GetBitPosition());
    }
}

TEST_CASE("Network values read from given streams", "[netvalue]")
{
    struct Case
    {
        const char* name;
        std::vector<uint8_t> bytes;
        bool tagged;
        NetValue before;
        NetValue after;
        // Where the reader stands after the read. This shows how much a short stream used up, not
        // only the value left behind.
        uint64_t bits;
    };
    // For example, an untagged string whose length byte is 3 and has nothing after it uses 8 bits
    // and becomes three NULs. The tagged form of the same shortage leaves an empty string after 16
    // bits. An unknown tag uses its 8 bits and keeps the old value.
    const Case cases[] = {
        {"untagged bool at the end", {}, false, true, false, 0},
        {"untagged double at the end", {}, false, 5.0, 0.0, 0},
        {"untagged string at the end", {}, false, "old"s, ""s, 0},
        {"untagged string whose bytes are missing", {0x03}, false, "old"s, "\0\0\0"s, 8},
        {"untagged string keeps its NUL", {0x03, 'a', 0x00, 'b'}, false, ""s, "a\0b"s, 32},
        {"untagged bool reads one bit of anything", {0xFF}, false, false, true, 1},
        {"tagged string whose bytes are missing", {0x02, 0x03}, true, 1.0, ""s, 16},
        {"tagged string ends at its NUL", {0x02, 0x03, 'a', 0x00, 'b'}, true, 1.0, "a"s, 40},
        {"tagged value with nothing left", {}, true, "old"s, 0.0, 0},
        {"tag 1 over a string", {0x01, 0x01}, true, "old"s, true, 9},
        {"unknown tag keeps the value", {0x05, 0xFF}, true, "old"s, "old"s, 8},
    };
    for (const auto& c : cases)
    {
        INFO(c.name);
        // The reader starts at bit 0 of the case's own bytes.
        Buffer bytes(c.bytes.data(), c.bytes.size());
        BitReader reader(&bytes);
        NetValue value = c.before;
        c.tagged ? DeserializeTaggedValue(value, reader) : DeserializeValue(value, reader);
        CHECK(value == c.after);
        CHECK(reader.GetBitPosition() == c.bits);
    }
}

TEST_CASE("A 70000-byte string is sent as its first 4464 bytes", "[netvalue]")
{
    std::string text(70000, ' ');
    // A repeating alphabet makes a cut at the wrong offset give different bytes.
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>('a' + i % 26);
    const std::string sent = text.substr(0, 4464);

    struct Case
    {
        bool tagged;
        std::vector<uint8_t> head;
    };
    // 4464 is the VarInt F0 22.
    const Case cases[] = {{false, {0xF0, 0x22}}, {true, {0x02, 0xF0, 0x22}}};
    for (const auto& c : cases)
    {
        INFO((c.tagged ? "tagged" : "untagged"));
        StreamFixture stream;
        c.tagged ? SerializeTaggedValue(text, stream.Writer) : SerializeValue(text, stream.Writer);
        const std::vector<uint8_t> written = stream.Written();
        // REQUIRE stops the case on a wrong size, because the slice below would otherwise read out
        // of range.
        REQUIRE(written.size() == c.head.size() + sent.size());
        CHECK(std::vector<uint8_t>(written.begin(), written.begin() + c.head.size()) == c.head);

        // The target holds a string, so the untagged read reads a string.
        NetValue received = ""s;
        c.tagged ? DeserializeTaggedValue(received, stream.Reader) : DeserializeValue(received, stream.Reader);
        CHECK(received == NetValue(sent));
    }
}

TEST_CASE("Network values convert from and to Lua values", "[netvalue][lua]")
{
    LuaStateFixture lua;
    struct Case
    {
        const char* expression;
        NetValue value;
        // Checks the value that ToObject gives back, as "stored".
        const char* returned;
    };
    // Lua integers become doubles: 5 comes back as a float, and (1 << 53) + 1 becomes 2^53 because
    // a double cannot hold it. Values with no network form (nil, table, function, coroutine)
    // become false.
    const Case cases[] = {
        {"true", true, "stored == true"},
        {"2.5", 2.5, "stored == 2.5"},
        {"5", 5.0, "stored == 5 and math.type(stored) == 'float'"},
        {"(1 << 53) + 1", 9007199254740992.0, "stored == 2^53"},
        {"'a\\0b'", "a\0b"s, "stored == 'a\\0b' and #stored == 3"},
        {"nil", false, "stored == false"},
        {"{}", false, "stored == false"},
        {"function() end", false, "stored == false"},
        {"coroutine.create(print)", false, "stored == false"},
    };
    for (const auto& c : cases)
    {
        INFO(c.expression);
        const NetValue value = MakeNetValue(lua.Eval(c.expression));
        CHECK(value == c.value);
        // Holds runs the check with the value that ToObject pushed, named stored.
        CHECK(lua.Holds(ToObject(value, lua.L), c.returned));
        // Both conversions must leave the Lua stack as they found it.
        CHECK(lua_gettop(lua.L) == 0);
    }
}

TEST_CASE("Lua values without a network form leave a network value unchanged", "[netvalue][lua]")
{
    LuaStateFixture lua;
    for (const char* expression : {"nil", "{}", "function() end", "io.stdout"})
    {
        INFO(expression);
        NetValue value = "kept"s;
        AssignFromObject(value, lua.Eval(expression));
        CHECK(value == NetValue("kept"s));
    }
    NetValue value = "replaced"s;
    AssignFromObject(value, lua.Eval("1"));
    CHECK(value == NetValue(1.0));
}
