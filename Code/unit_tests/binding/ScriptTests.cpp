// Running chunks and files, and the texts of the default handlers.
#include "TemporaryFolder.h"
#include "binding/Sol.h"

#include <catch2/catch.hpp>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

using BrimtalTest::TemporaryFolder;

namespace
{

// The prefix that the default handler writes to standard error before a message; the tests expect
// this prefix, then the exact message, then one newline.
const std::string ReportLine = "[sol3] An error occurred and has been passed to an error handler: ";

// Captures what the code under test writes to standard error.
class CapturedErrors
{
public:
    // Members are built in declaration order, so Text exists before its buffer is swapped into
    // std::cerr; from then on everything written to std::cerr lands in Text.
    CapturedErrors() : Previous(std::cerr.rdbuf(Text.rdbuf())) {}
    // Putting the old buffer back matters: otherwise std::cerr would keep writing into a stream
    // that has been destroyed.
    ~CapturedErrors() { std::cerr.rdbuf(Previous); }
    std::string str() const { return Text.str(); }

private:
    std::ostringstream Text;
    std::streambuf* Previous;
};

bool StartsWith(const std::string& text, const std::string& start)
{
    // A text shorter than start compares unequal and gives false; an empty start always gives
    // true.
    return text.compare(0, start.size(), start) == 0;
}

} // namespace

TEST_CASE("A script hands back its results", "[binding]")
{
    sol::state lua;
    CHECK(lua.script("return 54").get<int>() == 54);
    // The conversion to int rounds to the nearest value rather than truncating, so 54.4 gives 54
    // and 53.6 also gives 54.
    CHECK(lua.script("return 54.4").get<int>() == 54);
    CHECK(lua.script("return 53.6").get<int>() == 54);
    {
        auto result = lua.script("return 1, 'two', true");
        // The get indices count from the first result: index 1 is 'two' and index 2 is true.
        CHECK(result.return_count() == 3);
        CHECK(result.get<std::string>(1) == "two");
        CHECK(result.get<bool>(2));
    }
    // Results are popped when the result object leaves its block, so nothing is left on the stack.
    CHECK(lua_gettop(lua) == 0);
}

TEST_CASE("A failing unprotected script is reported and thrown", "[binding]")
{
    struct Case
    {
        const char* code;
        std::string text;
    };
    // For runtime errors the expected text is only a prefix, since a traceback of varying length
    // follows; a table as the error value gets the fixed unknown-error text.
    const Case cases[] = {
        {"return +", "sol: syntax error: [string \"return +\"]:1: unexpected symbol near '+'"},
        {"error('boom', 0)", "sol: runtime error: boom\nstack traceback:"},
        {"error({})", "sol: runtime error: An unknown error has triggered the default error handler\nstack traceback:"},
    };
    for (const auto& c : cases)
    {
        sol::state lua;
        luaL_openlibs(lua);
        // A new capture in each pass keeps one case's report out of the next case's comparison.
        CapturedErrors errors;
        std::string thrown;
        try
        {
            lua.script(c.code);
        }
        catch (const sol::error& failure)
        {
            thrown = failure.what();
        }
        INFO(c.code);
        CHECK(StartsWith(thrown, c.text));
        // The captured report holds exactly the thrown message, so the handler writes it once and
        // then throws.
        CHECK(errors.str() == ReportLine + thrown + "\n");
        // The stack is balanced even though the script threw.
        CHECK(lua_gettop(lua) == 0);
    }
}

TEST_CASE("A script file's failure is handed to the error handler", "[binding]")
{
    TemporaryFolder folder;
    const std::string path = (folder.Path / "script.lua").string();
    struct Case
    {
        const char* source; // null: no file
        std::string text;
    };
    const Case cases[] = {
        {"local x = = 1", "sol: syntax error: " + path + ":1: unexpected symbol near '='"},
        {"error('failed here')", "sol: runtime error: " + path + ":1: failed here\nstack traceback:\n"},
        {"error(setmetatable({}, {}))",
         "sol: runtime error: An unknown error has triggered the default error handler\nstack traceback:\n"},
        {nullptr, "sol: file error: cannot open " + path},
    };
    for (const auto& c : cases)
    {
        // Removing the file first leaves no file at all for the null case, even after earlier
        // passes wrote one.
        std::filesystem::remove(path);
        if (c.source != nullptr)
            std::ofstream(path) << c.source;
        sol::state lua;
        luaL_openlibs(lua);
        CapturedErrors errors;
        INFO(c.text);
        {
            // With the default handler passed explicitly, a failing file gives back an invalid
            // result that holds the message; these cases expect no exception.
            auto result = lua.script_file(path, &sol::script_default_on_error, sol::load_mode::any);
            REQUIRE_FALSE(result.valid());
            const std::string text = result.get<std::string>();
            CHECK(StartsWith(text, c.text));
            // Read as sol::error, the result has the same text as when it is read as a string.
            CHECK(result.get<sol::error>().what() == text);
            CHECK(errors.str() == ReportLine + text + "\n");
        }
        CHECK(lua_gettop(lua) == 0);
    }
}

TEST_CASE("A script file runs and its results are popped", "[binding]")
{
    TemporaryFolder folder;
    const std::string path = (folder.Path / "ok.lua").string();
    // The chunk both sets a global and returns two values, so the test can check that the values
    // are popped and the side effect is kept.
    std::ofstream(path) << "answer = 42 return 1, 2";
    sol::state lua;
    {
        auto result = lua.script_file(path, &sol::script_default_on_error, sol::load_mode::any);
        CHECK(result.valid());
        CHECK(result.status() == sol::call_status::ok);
        CHECK(result.return_count() == 2);
    }
    CHECK(lua_gettop(lua) == 0);
    CHECK(lua["answer"].get<int>() == 42);
}

TEST_CASE("Load modes select source or precompiled chunks", "[binding]")
{
    TemporaryFolder folder;
    const std::string path = (folder.Path / "chunk.lua").string();
    std::ofstream(path) << "return 7";
    sol::state lua;
    CapturedErrors errors;
    // Text mode accepts a source file. Binary mode refuses the same file with a syntax status; the
    // capture absorbs that report.
    CHECK(lua.script_file(path, &sol::script_default_on_error, sol::load_mode::text).get<int>() == 7);
    auto refused = lua.script_file(path, &sol::script_default_on_error, sol::load_mode::binary);
    CHECK(refused.status() == sol::call_status::syntax);
}

TEST_CASE("Status names", "[binding]")
{
    const std::pair<sol::call_status, const char*> cases[] = {
        {sol::call_status::runtime, "runtime"}, {sol::call_status::syntax, "syntax"},
        {sol::call_status::memory, "memory"},   {sol::call_status::handler, "handler"},
        {sol::call_status::file, "file"},
    };
    for (const auto& [status, name] : cases)
        CHECK(sol::to_string(status) == name);
}

TEST_CASE("The default message handler adds the traceback from level 1", "[binding]")
{
    sol::state lua;
    luaL_openlibs(lua);
    lua.script("function fail(value) error(value, 0) end");
    sol::protected_function fail = lua["fail"];
    {
        auto result = fail("plain");
        REQUIRE(result.status() == sol::call_status::runtime);
        // The traceback starts at the C function 'error' and then 'fail'; no frame of the message
        // handler itself appears.
        CHECK(result.get<std::string>() == "plain\nstack traceback:\n\t[C]: in function 'error'\n"
                                           "\t[string \"function fail(value) error(value, 0) end\"]:1: "
                                           "in function 'fail'");
    }
    {
        // A number as the error value is not turned into its text; it gets the same fixed
        // unknown-error message as a table.
        auto result = fail(12);
        CHECK(StartsWith(result.get<std::string>(),
                         "An unknown error has triggered the default error handler\nstack traceback:\n"));
    }
    CHECK(lua_gettop(lua) == 0);
}
