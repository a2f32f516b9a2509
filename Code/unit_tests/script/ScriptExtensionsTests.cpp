/*
 * Tests the print function and the Vec3 usertype that each script context provides. CheckPrinted
 * and CheckFails build a fresh store and context for every case, so globals one case changes, such
 * as a replaced tostring, never reach the next. Printed lines are read from the store's Print
 * channel rather than from standard output, and each line carries the prefix [script:<namespace>].
 */
#include "CapturingStore.h"
#include "TemporaryFolder.h"
#include "script/ScriptContext.h"

#include <catch2/catch.hpp>

#include <memory>
#include <string>
#include <vector>

using namespace Brimtal;
using BrimtalTest::CapturingStore;
using BrimtalTest::RunChunk;
using BrimtalTest::TemporaryFolder;

namespace
{

using Lines = std::vector<std::string>;

// One chunk and the exact lines it should print, in order; an empty list means print must write
// nothing.
struct Case
{
    const char* Text;
    Lines Printed;
};

// Runs each case in a fresh context of namespace foo and compares the lines
// that reached the store's Print channel.
void CheckPrinted(const std::vector<Case>& cases)
{
    for (const Case& c : cases)
    {
        INFO(c.Text);
        TemporaryFolder folder(true);
        CapturingStore store(true);
        ScriptContext* context = store.CreateContext(String("foo"));
        REQUIRE(context != nullptr);
        const ScriptContext::ExecutionResult result = RunChunk(*context, c.Text);
        INFO(ToStdString(result.Error));
        CHECK(result.Success);
        CHECK(store.Printed == c.Printed);
    }
}

// Runs each text in a fresh context and expects it to fail with an error
// text that contains `message`, with nothing printed.
void CheckFails(const std::vector<const char*>& texts, const std::string& message)
{
    for (const char* text : texts)
    {
        INFO(text);
        TemporaryFolder folder(true);
        CapturingStore store(true);
        ScriptContext* context = store.CreateContext(String("foo"));
        REQUIRE(context != nullptr);
        const ScriptContext::ExecutionResult result = RunChunk(*context, text);
        CHECK_FALSE(result.Success);
        CHECK(ToStdString(result.Error).find(message) != std::string::npos);
        CHECK(store.Printed.empty());
    }
}

} // namespace

TEST_CASE("print writes one prefixed line of its arguments' texts", "[print]")
{
    // Arguments are joined by tabs after the prefix. A string is cut at its first NUL, and values
    // with __tostring, Vec3 included, print their own text.
    CheckPrinted({
        {"print('a', 1, true)", {"[script:foo] a\t1\ttrue"}},
        {"print()", {"[script:foo] "}},
        {"print(nil, 2.5)", {"[script:foo] nil\t2.5"}},
        {"print('a\\0b', 'c')", {"[script:foo] a\tc"}},
        {"print(Vec3.new(1, 2.5, -3))", {"[script:foo] x: 1.000000 y: 2.500000 z: -3.000000"}},
        {"print(setmetatable({}, {__tostring = function() return 'table text' end}))", {"[script:foo] table text"}},
    });
}

TEST_CASE("print converts through the current global tostring", "[print]")
{
    // print calls the current global tostring for each argument. A number result (7) is printed as
    // text. A nil, table or boolean result makes that print write nothing, yet the chunk still
    // succeeds; print() with no arguments calls no tostring and writes only the prefix.
    CheckPrinted({
        {"tostring = function() return 7 end print('a', 'b')", {"[script:foo] 7\t7"}},
        {"tostring = function() return nil end print(1) print()", {"[script:foo] "}},
        {"tostring = function(v) return v end print('gathered', {})", {}},
        {"tostring = function(v) return v end print(true)", {}},
    });
}

TEST_CASE("print inside a coroutine writes on that coroutine's stack", "[print]")
{
    // In the last case the __tostring error is caught by resume; the outer print then writes
    // resume's false and the message, and the inner print writes nothing.
    CheckPrinted({
        {"coroutine.wrap(function(...) print('in', ...) end)(1, 2)", {"[script:foo] in\t1\t2"}},
        {"local co = coroutine.create(function() print('a', coroutine.yield()) end) "
         "coroutine.resume(co) coroutine.resume(co, 'b')",
         {"[script:foo] a\tb"}},
        {"print(coroutine.resume(coroutine.create(function() "
         "print(setmetatable({}, {__tostring = function() error('inner', 0) end})) end)))",
         {"[script:foo] false\tinner"}},
    });
}

TEST_CASE("An error inside tostring leaves print unwritten", "[print]")
{
    // Here the failure propagates as a Lua error: a __tostring that returns a table, one that
    // raises, and a missing tostring all fail the chunk before any line is written.
    CheckFails({"print('a', setmetatable({}, {__tostring = function() return {} end}))"},
               "'__tostring' must return a string");
    CheckFails({"print('a', setmetatable({}, {__tostring = function() error('inner') end}))"}, "inner");
    CheckFails({"tostring = nil print('a')"}, "attempt to call a nil value");
}

TEST_CASE("Each store's print writes through that store", "[print]")
{
    TemporaryFolder folder(true);
    auto first = std::make_unique<CapturingStore>(true);
    CapturingStore second(false);
    ScriptContext* one = first->CreateContext(String("one"));
    ScriptContext* two = second.CreateContext(String("two"));
    REQUIRE(one != nullptr);
    REQUIRE(two != nullptr);

    CHECK(RunChunk(*one, "print(1)").Success);
    CHECK(RunChunk(*two, "print(2)").Success);
    // Destroying the first store must not disturb printing through the second; every line ends up
    // only in the store whose context printed it.
    first.reset();
    CHECK(RunChunk(*two, "print(3)").Success);

    CHECK(second.Printed == Lines{"[script:two] 2", "[script:two] 3"});
}

TEST_CASE("Vec3 arithmetic, members and text", "[vec3]")
{
    // Arithmetic is component by component, including *. Components read back as floats (1.0) and
    // hold less precision than a Lua number, so 0.1 stored in z no longer equals 0.1. Vec3.new(a)
    // makes an independent copy, while plain assignment shares one vector. == compares values.
    CheckPrinted({
        {"print(Vec3.new(1, 2, 3) + Vec3.new(4, 5, 6))", {"[script:foo] x: 5.000000 y: 7.000000 z: 9.000000"}},
        {"print(Vec3.new(1, 2, 3) - Vec3.new(4, 5, 6))", {"[script:foo] x: -3.000000 y: -3.000000 z: -3.000000"}},
        {"print(Vec3.new(1, 2, 3) * Vec3.new(4, 5, 6))", {"[script:foo] x: 4.000000 y: 10.000000 z: 18.000000"}},
        {"print(Vec3.new())", {"[script:foo] x: 0.000000 y: 0.000000 z: 0.000000"}},
        {"print(Vec3:new(1, 2, 3))", {"[script:foo] x: 1.000000 y: 2.000000 z: 3.000000"}},
        {"local v = Vec3.new(1, 2, 3) print(v.x, v.y, v.z)", {"[script:foo] 1.0\t2.0\t3.0"}},
        {"print(string.format('%.17g', Vec3.new(0.1, 0, 0).x))", {"[script:foo] 0.10000000149011612"}},
        {"local v = Vec3.new() v.y = 2 v.z = 0.1 print(v.y, v.z == 0.1)", {"[script:foo] 2.0\tfalse"}},
        {"local v = Vec3.new(3, 4, 0) print(v:length(), Vec3.length(), math.type(v:length()))",
         {"[script:foo] 3\t3\tinteger"}},
        {"local a = Vec3.new(1, 2, 3) local b = Vec3.new(a) b.x = 9 print(a.x, b.x)", {"[script:foo] 1.0\t9.0"}},
        {"local a = Vec3.new(1, 2, 3) local b = a b.x = 9 print(a.x)", {"[script:foo] 9.0"}},
        {"print(Vec3.new(1, 2, 3) == Vec3.new(1, 2, 3), Vec3.new(1, 2, 3) == Vec3.new(1, 2, 4))",
         {"[script:foo] true\tfalse"}},
    });
}

TEST_CASE("Vec3 refuses arguments of other kinds", "[vec3]")
{
    // Constructors take either no arguments, three numbers, or a Vec3. Arithmetic with a plain
    // number and assigning strings to components fail with sol errors; strings are not converted
    // to numbers.
    CheckFails({"Vec3.new(1, 2)", "Vec3.new('1', 2, 3)", "Vec3.new(1, 2, 3, 4)", "Vec3.new({})"},
               "sol: no matching function call takes this number of arguments and the specified types");
    CheckFails({"print(Vec3.new(1, 2, 3) * 2)", "print(Vec3.new(1, 2, 3) + 2)", "print(2 - Vec3.new(1, 2, 3))",
                "Vec3.new().x = 'a'", "Vec3.new().y = '1'"},
               "sol: ");
}
