// What a script cannot reach: each case runs the way out as an attacker's
// script would and checks that it stays closed.
#include "CapturingStore.h"
#include "TemporaryFolder.h"
#include "script/ScriptContext.h"

#include <catch2/catch.hpp>
#include <dlfcn.h>
#include <lua.hpp>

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
    REQUIRE(dladdr(reinterpret_cast<void*>(&lua_newstate), &info) != 0);
    return info.dli_fname;
}

// Runs `attack` (the body of a function) in a protected call; true when it
// returned a value other than nil and false.
bool Escapes(ScriptContext& context, const std::string& attack)
{
    const ScriptContext::ExecutionResult result =
        RunChunk(context, "local ok, value = pcall(function() " + attack + " end) escaped = ok and value and true");
    REQUIRE(result.Success);
    return context.GetLua().globals()["escaped"].get<bool>();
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

    const std::string attacks[] = {
        "return package.loadlib('" + library + "', 'luaopen_os')().execute",
        "return package.loadlib('" + library + "', '*')",
        "return require('os').execute",
    };
    for (const std::string& attack : attacks)
    {
        INFO(attack);
        CHECK_FALSE(Escapes(*context, attack));
    }
    CHECK(Escapes(*context, "return package.cpath == '' and package.loadlib == nil"));
    CHECK(Escapes(*context, "return require('sqlite3') == sqlite3 and sqlite3.open_memory():isopen()"));
}
