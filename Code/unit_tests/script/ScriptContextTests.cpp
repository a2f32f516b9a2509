/*
 * Tests the Lua context that a CapturingStore creates for the namespace foo: which libraries and
 * globals it offers, that network usertypes cannot be built from Lua, how ExecuteFile reports
 * syntax, runtime and file failures and refuses binary chunks, and how LoadNetObject exposes
 * OBJECT only while a type script runs. Several checks read the Lua stack top after a call to show
 * that neither failures nor returned values leave anything behind.
 */
#include "CapturingStore.h"
#include "TemporaryFolder.h"
#include "script/ScriptContext.h"

#include <catch2/catch.hpp>
#include <lua.hpp>

#include <string>

using namespace Brimtal;
using BrimtalTest::CapturingStore;
using BrimtalTest::RunChunk;
using BrimtalTest::TemporaryFolder;
using BrimtalTest::WriteScript;

namespace
{

// An empty prefix always matches, which lets one check cover the cases that expect no error text.
bool StartsWith(const String& text, const std::string& prefix)
{
    return ToStdString(text).compare(0, prefix.size(), prefix) == 0;
}

} // namespace

TEST_CASE("A fresh context has the allowed libraries and the network usertypes only", "[context]")
{
    CapturingStore store(true);
    ScriptContext* context = store.CreateContext(String("foo"));
    REQUIRE(context != nullptr);
    sol::table globals = context->GetLua().globals();
    sol::table loaded = globals["package"]["loaded"];

    // Each allowed library must be reachable both as a global and through package.loaded, sqlite3
    // included.
    for (const char* name : {"base", "coroutine", "string", "math", "table", "package", "utf8", "sqlite3"})
    {
        INFO(name);
        CHECK(globals[name].get_type() == sol::type::table);
        CHECK(loaded[name].get_type() == sol::type::table);
    }
    // base is the globals table itself, not a copy.
    CHECK(context->GetLua().script("return base == _G").get<bool>());
    for (const char* name : {"NetProperties", "NetRPCs", "NetObject", "Vec3", "print"})
    {
        INFO(name);
        CHECK(globals[name].get_type() != sol::type::lua_nil);
    }
    // The os, io and debug libraries are absent, and neither IsAuthority nor OBJECT is left as a
    // global in a fresh context.
    for (const char* name : {"os", "io", "debug", "IsAuthority", "OBJECT"})
    {
        INFO(name);
        CHECK(globals[name].get_type() == sol::type::lua_nil);
    }
}

TEST_CASE("Scripts cannot construct network objects, properties or procedures", "[context]")
{
    TemporaryFolder folder(true);
    CapturingStore store(true);
    ScriptContext* context = store.CreateContext(String("foo"));
    REQUIRE(context != nullptr);
    for (const char* type : {"NetObject", "NetProperties", "NetRPCs"})
    {
        // Each type is registered as non-constructible, so calling new from a script fails with
        // sol's error and the chunk reports failure instead of returning an object.
        const ScriptContext::ExecutionResult result = RunChunk(*context, std::string(type) + ".new()");
        CHECK_FALSE(result.Success);
        CHECK(ToStdString(result.Error).find("sol: cannot call this constructor (tagged as non-constructible)") !=
              std::string::npos);
    }
}

TEST_CASE("Executing a file reports the kind of failure and the error text", "[context]")
{
    struct Case
    {
        const char* Text;
        std::string ErrorStart;
    };
    // The error text begins with sol's failure kind. A non-string error object gets sol's default
    // handler message.
    const Case cases[] = {
        {"x = = 1", "sol: syntax error: chunk.lua:1: unexpected symbol near '='"},
        {"error('boom')", "sol: runtime error: chunk.lua:1: boom\nstack traceback:\n"},
        {"error({})", "sol: runtime error: An unknown error has triggered the default error handler\n"
                      "stack traceback:\n"},
    };
    TemporaryFolder folder(true);
    CapturingStore store(true);
    ScriptContext* context = store.CreateContext(String("foo"));
    REQUIRE(context != nullptr);
    for (const Case& c : cases)
    {
        INFO(c.Text);
        const ScriptContext::ExecutionResult result = RunChunk(*context, c.Text);
        CHECK_FALSE(result.Success);
        CHECK(StartsWith(result.Error, c.ErrorStart));
        CHECK(lua_gettop(context->GetLua().lua_state()) == 0);
    }

    const ScriptContext::ExecutionResult missing = context->ExecuteFile("missing.lua");
    CHECK_FALSE(missing.Success);
    CHECK(StartsWith(missing.Error, "sol: file error: cannot open missing.lua"));

    // Values returned by a chunk count as success, with empty error text, and are popped so the
    // stack is empty afterwards.
    const ScriptContext::ExecutionResult returning = RunChunk(*context, "return 1, 2");
    CHECK(returning.Success);
    CHECK(returning.Error.empty());
    CHECK(lua_gettop(context->GetLua().lua_state()) == 0);
}

TEST_CASE("Executing a file refuses precompiled chunks", "[context]")
{
    TemporaryFolder folder(true);
    CapturingStore store(true);
    ScriptContext* context = store.CreateContext(String("foo"));
    REQUIRE(context != nullptr);
    sol::state& lua = context->GetLua();
    // string.dump yields the binary form of a function, which is written to disk to be loaded as a
    // file.
    const std::string chunk = lua.script("return string.dump(function() ran = true end)").get<std::string>();
    WriteScript("chunk.luac", chunk);

    const ScriptContext::ExecutionResult result = context->ExecuteFile("chunk.luac");
    CHECK_FALSE(result.Success);
    // Files are loaded in text-only mode, so the binary chunk is refused before it runs, and ran
    // stays nil.
    CHECK(StartsWith(result.Error, "sol: syntax error: attempt to load a binary chunk (mode is 't')"));
    CHECK(lua.globals()["ran"].get_type() == sol::type::lua_nil);
}

TEST_CASE("A network-object script sees its declaration table only while it runs", "[context]")
{
    struct Case
    {
        const char* Text;
        bool HasError;
    };
    // The second case raises after copying OBJECT, which shows that OBJECT is removed even when
    // the type script fails.
    const Case cases[] = {
        {"assert(OBJECT.__index == OBJECT) seen = OBJECT", false},
        {"seen = OBJECT error('bad type')", true},
    };
    TemporaryFolder folder(true);
    CapturingStore store(true);
    ScriptContext* context = store.CreateContext(String("foo"));
    REQUIRE(context != nullptr);
    sol::table globals = context->GetLua().globals();
    for (const Case& c : cases)
    {
        INFO(c.Text);
        WriteScript("door.lua", c.Text);
        const ScriptContext::LoadResult result = context->LoadNetObject("door.lua", "scripts/foo/door.lua");
        CHECK(result.HasError == c.HasError);
        CHECK(StartsWith(result.Error, c.HasError ? "sol: runtime error: door.lua:1: bad type" : ""));
        // seen still holds the table after the load, so the declaration table itself survives;
        // only the global name OBJECT is cleared.
        CHECK(globals["seen"].get_type() == sol::type::table);
        CHECK(globals["OBJECT"].get_type() == sol::type::lua_nil);
        CHECK(lua_gettop(context->GetLua().lua_state()) == 0);
        globals["seen"] = sol::lua_nil;
    }
}

TEST_CASE("The declaration table is set and cleared past the metamethods of the globals table", "[context]")
{
    // One __newindex raises on every assignment and the other discards it; OBJECT must still be
    // set and cleared under both.
    const char* metatables[] = {
        "{__newindex = function(_, key) error('undeclared ' .. key) end}",
        "{__newindex = function() end}",
    };
    for (const char* metatable : metatables)
    {
        INFO(metatable);
        TemporaryFolder folder(true);
        CapturingStore store(true);
        ScriptContext* context = store.CreateContext(String("foo"));
        REQUIRE(context != nullptr);
        REQUIRE(RunChunk(*context, std::string("setmetatable(_G, ") + metatable + ")").Success);
        // The script uses rawset so that the metatable being tested does not intercept the
        // script's own write.
        WriteScript("door.lua", "rawset(_G, 'seen', OBJECT)");
        // Loading twice shows that clearing OBJECT after the first load does not stop the second
        // load from setting it again.
        for (int load = 0; load < 2; ++load)
        {
            const ScriptContext::LoadResult result = context->LoadNetObject("door.lua", "scripts/foo/door.lua");
            CHECK_FALSE(result.HasError);
            const sol::table globals = context->GetLua().globals();
            CHECK(globals.raw_get<sol::object>("seen").get_type() == sol::type::table);
            CHECK(globals.raw_get<sol::object>("OBJECT").get_type() == sol::type::lua_nil);
            globals.raw_set("seen", sol::lua_nil);
        }
    }
}
