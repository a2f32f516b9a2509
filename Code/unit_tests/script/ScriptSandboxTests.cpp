// What a script cannot reach: each case runs the way out as an attacker's
// script would and checks that it stays closed.
#include "CapturingStore.h"
#include "TemporaryFolder.h"
#include "core/FileHelpers.h"
#include "script/ScriptContext.h"

#include <catch2/catch.hpp>
#include <dlfcn.h>
#include <fcntl.h>
#include <lua.hpp>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

using namespace Brimtal;
using BrimtalTest::CapturingStore;
using BrimtalTest::RunChunk;
using BrimtalTest::TemporaryFolder;
namespace fs = std::filesystem;

namespace
{

// The shared library that holds Lua, and with it the opener of every
// standard library ("luaopen_os" included).
std::string LuaLibraryPath()
{
    Dl_info info{};
    // dladdr finds the shared object that holds lua_newstate; a result of 0 means none was found,
    // and the test stops there.
    REQUIRE(dladdr(reinterpret_cast<void*>(&lua_newstate), &info) != 0);
    return info.dli_fname;
}

// Runs `body` (the body of a function) in a protected call; true when it
// returned a value other than nil and false.
bool Succeeds(ScriptContext& context, const std::string& body)
{
    const ScriptContext::ExecutionResult result =
        RunChunk(context, "local ok, value = pcall(function() " + body + " end) succeeded = ok and value and true");
    REQUIRE(result.Success);
    return context.GetLua().globals()["succeeded"].get<bool>();
}

} // namespace

TEST_CASE("Scripts load no native code", "[sandbox]")
{
    TemporaryFolder folder(true);
    const std::string library = LuaLibraryPath();
    // Found through "./?.so" of Lua's default C path, with "luaopen_os" inside.
    fs::create_symlink(library, "os.so");
    CapturingStore store(true);
    ScriptContext* context = store.CreateContext(String("foo"));
    REQUIRE(context != nullptr);

    // The three ways go through the library's full path with luaopen_os, through '*', which in Lua
    // only links the library, and through require of the os.so link in the current folder.
    const std::string attacks[] = {
        "return package.loadlib('" + library + "', 'luaopen_os')().execute",
        "return package.loadlib('" + library + "', '*')",
        "return require('os').execute",
    };
    for (const std::string& attack : attacks)
    {
        INFO(attack);
        CHECK_FALSE(Succeeds(*context, attack));
    }
    // These two settings are why the cases above fail: no C search path, and no loadlib at all.
    CHECK(Succeeds(*context, "return package.cpath == '' and package.loadlib == nil"));
    // require still gives the table of the sqlite3 global, and an in-memory database opens.
    CHECK(Succeeds(*context, "return require('sqlite3') == sqlite3 and sqlite3.open_memory():isopen()"));
}

TEST_CASE("Scripts load source text only", "[sandbox]")
{
    TemporaryFolder folder(true);
    CapturingStore store(true);
    ScriptContext* context = store.CreateContext(String("foo"));
    REQUIRE(context != nullptr);
    // `dumped` holds a binary chunk and x a global for the text cases to read.
    REQUIRE(RunChunk(*context, "dumped = string.dump(function() return 1 end) x = 7").Success);

    struct Case
    {
        const char* Text;
        bool Loads;
    };
    // A binary chunk is refused in every mode and through a reader function alike, while text
    // loads with the default environment, a given table or a reader. With an explicit nil
    // environment the chunk's read of x fails, so pcall returns false.
    const Case cases[] = {
        {"return load(dumped)", false},
        {"return load(dumped, 'chunk', 'b')", false},
        {"return load(dumped, 'chunk', 'bt', {})", false},
        {"local given; return load(function() if not given then given = true return dumped end end)", false},
        {"local f, message = load(dumped) return f == nil and message:find('attempt to load a binary chunk')", true},
        {"return load('return 1')() == 1", true},
        {"return load('return x')() == 7", true},
        {"return load('return x', 'chunk', 'bt', {x = 5})() == 5", true},
        {"return not pcall(load('return x', 'chunk', 't', nil))", true},
        {"local given; return load(function() if not given then given = true return 'return 2' end end)() == 2", true},
    };
    for (const Case& c : cases)
    {
        INFO(c.Text);
        CHECK(Succeeds(*context, c.Text) == c.Loads);
    }
}

TEST_CASE("Scripts read no files", "[sandbox]")
{
    TemporaryFolder folder(true);
    BrimtalTest::WriteScript("secret.lua", "return 'secret'");
    CapturingStore store(true);
    ScriptContext* context = store.CreateContext(String("foo"));
    REQUIRE(context != nullptr);

    const char* attacks[] = {
        "return loadfile('secret.lua')",
        "local f, message = loadfile('/etc/passwd') return message",
        "return dofile('secret.lua')",
        "return require('secret')",
        "return package.searchpath('secret', './?.lua')",
    };
    for (const char* attack : attacks)
    {
        INFO(attack);
        CHECK_FALSE(Succeeds(*context, attack));
    }
    // package.path is empty and a single searcher is left, so require finds no Lua file on disk
    // either.
    CHECK(Succeeds(*context, "return package.path == '' and #package.searchers == 1"));
}

TEST_CASE("Warnings stay off, past the process's standard error", "[sandbox]")
{
    TemporaryFolder folder(true);
    CapturingStore store(true);
    ScriptContext* context = store.CreateContext(String("foo"));
    REQUIRE(context != nullptr);

    // Flushed first so that earlier output reaches the real standard error and not the capture
    // file.
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    const int captured = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    REQUIRE((saved >= 0 && captured >= 0));
    // Descriptor 2 now points at stderr.txt until it is restored from `saved` below.
    dup2(captured, STDERR_FILENO);
    const bool ran = RunChunk(*context, "warn('@on') warn('a ', 'warning')").Success;
    // Flushed before the restore so that anything the chunk wrote lands in the file.
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(captured);

    CHECK(ran);
    // In stock Lua warn('@on') turns warnings on and they go to standard error; here the file
    // stays empty and nothing is reported, so warn writes nowhere.
    CHECK(ReadWholeFile("stderr.txt").empty());
    CHECK(store.Errors.empty());
}
