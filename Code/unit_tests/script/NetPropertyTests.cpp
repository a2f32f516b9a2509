/*
 * Tests NetProperty on its own in a bare Lua state: the index it keeps, its dirty and not-default
 * flags, Set and Apply with their type and equality rules, which state holds a stored value, and
 * Serialize and Deserialize through StreamFixture's bit writer and reader. The Lua type of the
 * current value decides what is accepted and the form on the wire, and a value received over nil
 * or a table arrives as a boolean.
 */
#include "LuaStateFixture.h"
#include "StreamFixture.h"
#include "script/NetProperty.h"

#include <catch2/catch.hpp>

#include <string>
#include <vector>

using namespace Brimtal;
using BrimtalTest::LuaStateFixture;
using BrimtalTest::StreamFixture;

namespace
{

using namespace std::string_literals;

// A text of 70000 bytes goes out with the length 70000 mod 65536 and that many bytes.
std::vector<uint8_t> LongTextBytes()
{
    // Two leading bytes, then 4464 'x' bytes, since 70000 - 65536 = 4464.
    std::vector<uint8_t> bytes{0xF0, 0x22};
    bytes.resize(2 + 4464, 'x');
    return bytes;
}

void CheckFlags(const NetProperty& property, bool dirty, bool notDefault)
{
    CHECK(property.IsDirty() == dirty);
    CHECK(property.IsNotDefault() == notDefault);
}

} // namespace

TEST_CASE("A property keeps 30 bits of its index and starts clean", "[netproperty]")
{
    LuaStateFixture lua;
    struct Case
    {
        uint32_t given;
        uint32_t kept;
    };
    // Only the low 30 bits stay: 0x40000000 has none of them set and keeps 0, and 0xFFFFFFFF keeps
    // 0x3FFFFFFF, which is 1073741823.
    const Case cases[] = {{0, 0}, {5, 5}, {0x3FFFFFFF, 0x3FFFFFFF}, {0x40000000, 0}, {0xFFFFFFFF, 1073741823}};
    for (const auto& c : cases)
    {
        INFO(c.given);
        const NetProperty property(c.given, lua.Eval("1"));
        CHECK(property.GetIndex() == c.kept);
        CheckFlags(property, false, false);
    }
}

TEST_CASE("SetDirty always marks the property as not default", "[netproperty]")
{
    LuaStateFixture lua;
    NetProperty property(0xFFFFFFFF, lua.Eval("1"));
    // Clearing dirty still sets not-default, and no later call clears it.
    property.SetDirty(false);
    CheckFlags(property, false, true);
    property.SetDirty(true);
    CheckFlags(property, true, true);
    property.SetDirty(false);
    CheckFlags(property, false, true);
    // Flag changes leave the index bits alone.
    CHECK(property.GetIndex() == 0x3FFFFFFF);
}

TEST_CASE("Set stores values of the same Lua type and marks the unequal ones", "[netproperty]")
{
    LuaStateFixture lua;
    struct Case
    {
        const char* current;
        const char* next;
        bool marked;
        // Checks the stored value, as "stored", with the two values as "old" and "new".
        const char* stored;
    };
    // A value of the same Lua type is stored even when equal, so 1 replacing 1.0 leaves an
    // integer; both flags are set only when Lua's == tells the values apart, so NaN marks and a
    // table whose __eq says true does not. A value of another type, nil included, is dropped and
    // the old one stays.
    const Case cases[] = {
        {"42", "43", true, "stored == 43"},
        {"42", "42", false, "stored == 42"},
        {"1.0", "1", false, "math.type(stored) == 'integer'"},
        {"0/0", "0/0", true, "stored ~= stored"},
        {"'a'", "'b'", true, "stored == 'b'"},
        {"'a'", "'a'", false, "stored == 'a'"},
        {"true", "false", true, "stored == false"},
        {"{}", "{}", true, "rawequal(stored, new)"},
        {"setmetatable({}, {__eq = function() return true end})", "{}", false, "rawequal(stored, new)"},
        {"1.0", "'1'", false, "rawequal(stored, old)"},
        {"true", "1", false, "rawequal(stored, old)"},
        {"{}", "nil", false, "rawequal(stored, old)"},
    };
    for (const auto& c : cases)
    {
        INFO(c.current << " <- " << c.next);
        const sol::object current = lua.Eval(c.current);
        const sol::object next = lua.Eval(c.next);
        lua.SetGlobal("old", current);
        lua.SetGlobal("new", next);
        NetProperty property(3, current);
        property.Set(next);
        CheckFlags(property, c.marked, c.marked);
        CHECK(lua.Holds(property.Get(), c.stored));
        // Set leaves the stack empty on every path shown.
        CHECK(lua_gettop(lua.L) == 0);
    }
}

TEST_CASE("A value set from a coroutine lives on in the property's own state", "[netproperty]")
{
    LuaStateFixture lua;
    NetProperty property(0, lua.Eval("42"));
    {
        lua_State* thread = lua_newthread(lua.L);
        lua_pushinteger(thread, 43);
        // The value sits on a coroutine's stack; after the thread is popped and collected, Get
        // still returns it, bound to the main state.
        property.Set(sol::object(thread, -1));
        lua_pop(lua.L, 1);
    }
    lua_gc(lua.L, LUA_GCCOLLECT);
    CHECK(property.Get().lua_state() == lua.L);
    CHECK(lua.Holds(property.Get(), "stored == 43"));
}

TEST_CASE("An assignment whose equality raises fails in the coroutine that made it", "[netproperty]")
{
    LuaStateFixture lua;
    luaL_dostring(lua.L, "raising = {__eq = function() error('no equality') end}");
    NetProperty property(0, lua.Eval("setmetatable({}, raising)"));
    const sol::object before = property.Get();
    sol::state_view(lua.L).set_function("assign", [&property](sol::object value) { property.Set(value); });

    // The raise from __eq ends the coroutine with its message rather than escaping to C++; the
    // property keeps its object and clean flags, and the main state still runs code.
    REQUIRE(luaL_dostring(lua.L, R"(
        local co = coroutine.create(function() assign(setmetatable({}, raising)) end)
        local ok, message = coroutine.resume(co)
        assert(not ok and message:find("no equality"), tostring(message))
        assert(coroutine.status(co) == "dead")
    )") == LUA_OK);
    CHECK(lua_gettop(lua.L) == 0);
    CHECK(property.Get() == before);
    CheckFlags(property, false, false);
    CHECK(lua.Holds(lua.Eval("1"), "stored == 1"));
}

TEST_CASE("Apply stores a received value of the current Lua type only", "[netproperty]")
{
    LuaStateFixture lua;
    struct Case
    {
        const char* current;
        NetValue received;
        const char* stored;
    };
    // A received number is stored as a float even over an integer, a string keeps its embedded
    // NUL, and a value whose type differs from the held one is ignored. Apply sets neither flag.
    const Case cases[] = {
        {"42.0", 43.0, "stored == 43.0"},
        {"42", 42.0, "stored == 42 and math.type(stored) == 'float'"},
        {"42.0", true, "stored == 42.0"},
        {"'a'", "b\0c"s, "stored == 'b\\0c'"},
        {"false", true, "stored == true"},
        {"{}", false, "type(stored) == 'table'"},
    };
    for (const auto& c : cases)
    {
        INFO(c.current);
        NetProperty property(0, lua.Eval(c.current));
        property.Apply(c.received, nullptr);
        CheckFlags(property, false, false);
        CHECK(lua.Holds(property.Get(), c.stored));
        CHECK(lua_gettop(lua.L) == 0);
    }
}

TEST_CASE("A property travels in the untagged form of its current Lua type", "[netproperty]")
{
    LuaStateFixture lua;
    struct Case
    {
        const char* sent;
        std::vector<uint8_t> bytes;
        uint64_t bits;
        // The value the receiving property held before.
        const char* proxy;
        const char* arrived;
    };
    // The sender's Lua type picks the form: 64 bits for a number, one bit for a boolean, a length
    // then bytes for a string, where 'a\0b' sends only 'a'. Tables and functions go out as one
    // false bit, and receivers over a table or nil read a boolean. The long text shows the length
    // wrapping at 65536.
    const Case cases[] = {
        {"7", {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1C, 0x40}, 64, "0", "stored == 7.0 and math.type(stored) == 'float'"},
        {"true", {0x01}, 1, "false", "stored == true"},
        {"'a\\0b'", {0x01, 0x61}, 16, "''", "stored == 'a'"},
        {"{}", {0x00}, 1, "{}", "stored == false"},
        {"function() end", {0x00}, 1, "true", "stored == false"},
        {"true", {0x01}, 1, "{}", "stored == true"},
        {"true", {0x01}, 1, "nil", "stored == true"},
        {"('x'):rep(70000)", LongTextBytes(), 16 + 4464 * 8, "'old'", "stored == ('x'):rep(4464)"},
    };
    for (const auto& c : cases)
    {
        INFO(c.sent << " -> " << c.proxy);
        StreamFixture stream;
        NetProperty authority(0, lua.Eval(c.sent));
        authority.Serialize(stream.Writer);
        CHECK(stream.Writer.GetBitPosition() == c.bits);
        CHECK(stream.Written() == c.bytes);

        NetProperty proxy(0, lua.Eval(c.proxy));
        // registry_index is LUA_REFNIL when the held value is nil, and then no slot is compared.
        const int slot = proxy.Get().registry_index();
        proxy.Deserialize(stream.Reader);
        CHECK(stream.Reader.GetBitPosition() == c.bits);
        // A received value takes the registry slot of the one it replaces.
        if (slot != LUA_REFNIL)
            CHECK(proxy.Get().registry_index() == slot);
        // Deserialized values set neither flag.
        CheckFlags(proxy, false, false);
        CHECK(lua.Holds(proxy.Get(), c.arrived));
        CHECK(lua_gettop(lua.L) == 0);
    }
}

TEST_CASE("A property goes on receiving in its first value's form after its value changed", "[netproperty]")
{
    // A value received over nil or a table is a boolean, and an assignment
    // of another Lua type is dropped: the form of later values stays.
    LuaStateFixture lua;
    struct Case
    {
        const char* first;
        const char* assigned;
        std::vector<uint8_t> bytes;
        uint64_t bits;
        const char* arrived;
    };
    // nil and {} read a boolean first; the assigned true keeps it a boolean and the assigned {} is
    // dropped, so the second read takes one more bit. The number and string cases read their form
    // twice, since 'x' and 3 are of other types and are dropped.
    const Case cases[] = {
        {"nil", "true", {0x01, 0x00}, 2, "stored == false"},
        {"{}", "{}", {0x01, 0x00}, 2, "stored == false"},
        {"0", "'x'", {0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0x40}, 128, "stored == 2.0"},
        {"'a'", "3", {0x01, 0x62, 0x01, 0x63}, 32, "stored == 'c'"},
    };
    for (const auto& c : cases)
    {
        INFO(c.first << ", then " << c.assigned);
        Buffer bytes(c.bytes.data(), c.bytes.size());
        BitReader reader(&bytes);
        NetProperty property(0, lua.Eval(c.first));
        CHECK(property.Deserialize(reader));
        property.Set(lua.Eval(c.assigned));
        CHECK(property.Deserialize(reader));
        CHECK(reader.GetBitPosition() == c.bits);
        CHECK(lua.Holds(property.Get(), c.arrived));
        CHECK(lua_gettop(lua.L) == 0);
    }
}

TEST_CASE("A received value that the bytes cut short is not stored", "[netproperty]")
{
    LuaStateFixture lua;
    struct Case
    {
        const char* held;
        // A whole value of the held type, cut to its first `kept` bytes.
        std::vector<uint8_t> bytes;
        size_t kept;
    };
    // Each cut leaves too few bytes for a whole value, down to none at all.
    const Case cases[] = {
        {"5", {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1C, 0x40}, 7},
        {"5", {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1C, 0x40}, 0},
        {"'old'", {0x02, 0x61, 0x62}, 2},
        {"'old'", {0x02, 0x61, 0x62}, 0},
        {"true", {0x00}, 0},
    };
    for (const auto& c : cases)
    {
        INFO(c.held << " cut after " << c.kept << " bytes");
        Buffer bytes(c.bytes.data(), c.kept);
        BitReader reader(&bytes);
        NetProperty property(0, lua.Eval(c.held));
        CHECK_FALSE(property.Deserialize(reader));
        // The held expression doubles as the expected value, such as stored == 'old'.
        CHECK(lua.Holds(property.Get(), std::string("stored == ") + c.held));
        CheckFlags(property, false, false);
        CHECK(lua_gettop(lua.L) == 0);

        Buffer whole(c.bytes.data(), c.bytes.size());
        BitReader complete(&whole);
        // A full read after the failed one still succeeds, so a short read leaves the property
        // usable.
        CHECK(property.Deserialize(complete));
    }
}
