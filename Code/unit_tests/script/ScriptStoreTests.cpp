/*
 * Exercises ScriptStore: how LoadScripts picks the top-level .lua files of a scripts folder, takes
 * a namespace from each file's stem, loads that namespace's net_objects scripts first on an
 * authoritative store, and reports through Print, Info and Error. CapturingStore keeps those
 * channels in Printed, Informed and Errors, which the tests compare line by line. CreateContext is
 * also called directly, for refused and repeated namespaces, and HasContext tells whether a
 * context exists by the error line a repeated request adds. Reset and destruction are checked for
 * the order in which proxies, objects and object types are let go on the shared NetState.
 */
#include "CapturingStore.h"
#include "TemporaryFolder.h"
#include "script/NetObject.h"
#include "script/NetState.h"
#include "script/ScriptContext.h"

#include <catch2/catch.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Brimtal;
using BrimtalTest::CapturingStore;
using BrimtalTest::RunChunk;
using BrimtalTest::TemporaryFolder;
using BrimtalTest::WriteScript;
namespace fs = std::filesystem;

namespace
{

using Lines = std::vector<std::string>;

// True when the namespace had a context: asking for it again is then reported.
bool HasContext(CapturingStore& store, const char* ns)
{
    // Relies on CreateContext adding one error line for a namespace that already has a context;
    // when there is none, the call creates it, so a second ask for the same namespace would say
    // true.
    const size_t errors = store.Errors.size();
    store.CreateContext(String(ns));
    return store.Errors.size() != errors;
}

bool StartsWith(const std::string& text, const std::string& prefix)
{
    // compare clamps the length to what text holds, so a text shorter than the prefix gives false
    // rather than throwing.
    return text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

TEST_CASE("The built-in channels write every byte and end the line", "[store]")
{
    struct Case
    {
        // A pointer to the member function of the channel, called on the store below.
        void (ScriptStore::*Channel)(const std::string&);
        std::ostream& Stream;
    };
    const Case cases[] = {{&ScriptStore::Print, std::cout}, {&ScriptStore::Info, std::cout},
                          {&ScriptStore::Error, std::cerr}};
    ScriptStore store(true);
    for (const Case& c : cases)
    {
        std::ostringstream captured;
        // rdbuf swaps the stream's buffer so that the channel writes into `captured`; the old
        // buffer is put back before the check so that a failure report reaches the real stream.
        std::streambuf* saved = c.Stream.rdbuf(captured.rdbuf());
        (store.*c.Channel)(std::string("a\0b", 3));
        c.Stream.rdbuf(saved);
        // The NUL in the middle shows that the channel writes the string by its length, and the
        // trailing newline that it ends the line.
        CHECK(captured.str() == std::string("a\0b\n", 4));
    }
}

TEST_CASE("Only top-level .lua files of the scripts folder run", "[store]")
{
    TemporaryFolder folder(true);
    WriteScript("scripts/a.lua", "print('a')");
    WriteScript("scripts/b.lua", "error('b failed')");
    WriteScript("scripts/c.LUA", "print('c')");
    WriteScript("scripts/notes.txt", "print('notes')");
    fs::create_directory("scripts/d.lua");
    WriteScript("scripts/sub/e.lua", "print('e')");
    CapturingStore store(true);

    // b fails, so only a counts: the result is the number of scripts that ran without error, while
    // b still keeps its context.
    CHECK(store.LoadScripts("scripts") == 1);

    CHECK(store.Printed == Lines{"[script:a] a"});
    CHECK(store.Informed == Lines{"Initialization executed \"a.lua\""});
    REQUIRE(store.Errors.size() == 1);
    CHECK(StartsWith(store.Errors[0], "Failed to execute initialization \"b.lua\"\n"
                                      "sol: runtime error: scripts/b.lua:1: b failed\nstack traceback:"));
    CHECK(HasContext(store, "a"));
    CHECK(HasContext(store, "b"));
    // c.LUA shows that the extension match is case-sensitive; d.lua is a folder, and the sub
    // folder is not walked.
    for (const char* ns : {"c", "notes", "d", "e", "sub"})
        CHECK_FALSE(HasContext(store, ns));
}

TEST_CASE("Links count as what they point to, and links to folders are not walked", "[store]")
{
    TemporaryFolder folder(true);
    WriteScript("scripts/real.lua", "print(door)");
    WriteScript("elsewhere/door.lua", "door = 'linked'");
    fs::create_symlink("real.lua", "scripts/k.lua");
    fs::create_symlink("missing.lua", "scripts/broken.lua");
    fs::create_directory_symlink("../elsewhere", "scripts/folder.lua");
    fs::create_directories("scripts/real/net_objects");
    fs::create_directory_symlink("../../../elsewhere", "scripts/real/net_objects/linked");
    CapturingStore store(true);

    // k.lua runs real.lua's text as its own namespace k, while the broken link and the link to a
    // folder are skipped. door stays nil in both, so the linked folder under real/net_objects was
    // not walked.
    CHECK(store.LoadScripts("scripts") == 2);

    // Sorted because the order of the directory's entries is not fixed.
    std::sort(store.Printed.begin(), store.Printed.end());
    CHECK(store.Printed == Lines{"[script:k] nil", "[script:real] nil"});
    CHECK(store.Errors.empty());
    CHECK_FALSE(HasContext(store, "broken"));
    CHECK_FALSE(HasContext(store, "folder"));
}

TEST_CASE("Only regular files run: a pipe named like a script does not hold loading up", "[store]")
{
    TemporaryFolder folder(true);
    WriteScript("scripts/foo.lua", "print(seen)");
    WriteScript("scripts/foo/net_objects/door.lua", "seen = 'loaded'");
    const char* pipes[] = {"scripts/pipe.lua", "scripts/foo/net_objects/pipe.lua", "elsewhere.lua"};
    for (const char* pipe : pipes)
        REQUIRE(mkfifo(pipe, 0600) == 0);
    fs::create_symlink("../elsewhere.lua", "scripts/linked.lua");
    CapturingStore store(true);

    // Loading runs on another thread because opening a pipe to read it would block; it gets ten
    // seconds before any writer comes.
    std::future<int> loading = std::async(std::launch::async, [&store] { return store.LoadScripts("scripts"); });
    // Taken before any writer opens a pipe, so it is true only if loading never waited on one.
    const bool finished = loading.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // A reader blocked on a pipe goes on once a writer has come and gone.
    while (loading.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
    {
        // A nonblocking open for writing succeeds only while a reader has the pipe open; closing
        // it at once lets that reader see end of file. Repeated every 50 ms until loading returns.
        for (const char* pipe : pipes)
            close(open(pipe, O_WRONLY | O_NONBLOCK));
    }
    CHECK(finished);

    // Only foo ran, and its net_objects pipe, the pipe named pipe.lua and the link to the pipe
    // outside were all passed over.
    CHECK(loading.get() == 1);
    CHECK(store.Printed == Lines{"[script:foo] loaded"});
    CHECK(store.Errors.empty());
}

TEST_CASE("File names give namespaces by their stem and are quoted in messages", "[store]")
{
    struct Case
    {
        const char* File;
        Lines Printed;
        Lines Informed;
    };
    // For ".lua" std::filesystem gives the stem ".lua" and no extension, so nothing runs and
    // nothing is refused. "a.b.lua" gives the namespace "a.b", and the quote in q"uote is escaped
    // in messages but not in the print prefix.
    const Case cases[] = {
        {".lua", {}, {}},
        {"a.b.lua", {"[script:a.b] "}, {"Initialization executed \"a.b.lua\""}},
        {"q\"uote.lua", {"[script:q\"uote] "}, {"Initialization executed \"q\\\"uote.lua\""}},
    };
    for (const Case& c : cases)
    {
        TemporaryFolder folder(true);
        WriteScript(fs::path("scripts") / c.File, "print()");
        CapturingStore store(true);
        // Each run script adds one info line, so their count is the expected result.
        CHECK(store.LoadScripts("scripts") == static_cast<int>(c.Informed.size()));
        CHECK(store.Printed == c.Printed);
        CHECK(store.Informed == c.Informed);
        CHECK(store.Errors.empty());
    }
}

TEST_CASE("Loading creates the scripts folder and the folder db", "[store]")
{
    TemporaryFolder folder(true);
    CapturingStore store(true);

    // The first load makes both folders; the second finds them there and runs nothing.
    CHECK(store.LoadScripts("scripts") == 0);
    CHECK(fs::is_directory("scripts"));
    CHECK(fs::is_directory("db"));
    CHECK(store.LoadScripts("scripts") == 0);

    // The folder is made only one level deep: with missing/ absent, LoadScripts throws.
    CHECK_THROWS_AS(store.LoadScripts("missing/scripts"), fs::filesystem_error);
    fs::remove("db");
    // db is now a regular file, so making the db folder fails with a filesystem error.
    WriteScript("db", "");
    CHECK_THROWS_AS(store.LoadScripts("scripts"), fs::filesystem_error);
    // Neither failure ran a script or wrote through a channel.
    CHECK(store.Printed.empty());
    CHECK(store.Informed.empty());
    CHECK(store.Errors.empty());
}

TEST_CASE("Network-object scripts load before their namespace's script, on an authoritative store only", "[store]")
{
    TemporaryFolder folder(true);
    // Each loaded type checks that OBJECT indexes itself and appends its name to the global
    // `loaded`.
    const std::string record = "assert(OBJECT.__index == OBJECT) loaded = (loaded or '') .. ";
    WriteScript("scripts/foo/net_objects/door.lua", record + "'door '");
    WriteScript("scripts/foo/net_objects/sub/window.lua", record + "'window '");
    WriteScript("scripts/foo/net_objects/notes.txt", record + "'notes '");
    WriteScript("scripts/foo/door.lua", record + "'outside '");
    WriteScript("scripts/foo.lua", "print(loaded, OBJECT)");

    SECTION("authoritative")
    {
        CapturingStore store(true);
        CHECK(store.LoadScripts("scripts") == 1);
        REQUIRE(store.Printed.size() == 1);
        // sub/window.lua shows that net_objects is walked into subfolders, in no fixed order;
        // notes.txt and foo/door.lua outside net_objects do not load. The tab comes from print's
        // two arguments, and OBJECT is nil again by the time foo.lua runs.
        const bool doorFirst = store.Printed[0] == "[script:foo] door window \tnil";
        CHECK((doorFirst || store.Printed[0] == "[script:foo] window door \tnil"));
        CHECK(store.Errors.empty());
    }
    SECTION("proxy")
    {
        CapturingStore store(false);
        CHECK(store.LoadScripts("scripts") == 1);
        // On a store without authority no network-object script runs, so `loaded` stays nil.
        CHECK(store.Printed == Lines{"[script:foo] nil\tnil"});
        CHECK(store.Errors.empty());
    }
}

TEST_CASE("A namespace's script makes objects of the types that its network-object scripts declared", "[store]")
{
    TemporaryFolder folder(true);
    const std::string door = "OBJECT.Properties = {Open = {Replicates = true, Default = false}}";
    WriteScript("scripts/foo/net_objects/sub/door.lua", door);
    WriteScript("scripts/foo.lua", "kept = door.new() kept.Properties.Open = true");
    CapturingStore store(true);

    CHECK(store.LoadScripts("scripts") == 1);

    CHECK(store.Errors.empty());
    NetState& state = *store.GetNetState();
    // Definitions are kept per namespace, each with the path, the source text and the definition
    // made from it.
    const Vector<DefinitionEntry>& entries = state.Definitions[String("foo")];
    REQUIRE(entries.size() == 1);
    CHECK(entries[0].Path == "scripts/foo/net_objects/sub/door.lua");
    CHECK(entries[0].Source == String(door.c_str()));
    // The full name joins the namespace and the file's stem; the sub folder has no part in it.
    CHECK(entries[0].Definition->GetFullName() == "foo::door");
    REQUIRE(state.PendingObjects.size() == 1);
    // The write in foo.lua leaves property 0 dirty on the one pending object that door.new made.
    CHECK(state.PendingObjects[0]->GetProperties().GetProperty(0)->IsDirty());
}

TEST_CASE("A failing network-object script is reported and the others still load", "[store]")
{
    TemporaryFolder folder(true);
    // Quotes in the folder name are escaped in the report's path but appear as they are in the Lua
    // error.
    WriteScript("my \"scripts\"/foo/net_objects/bad.lua", "error('bad type')");
    WriteScript("my \"scripts\"/foo/net_objects/good.lua", "ran = true");
    WriteScript("my \"scripts\"/foo.lua", "print(ran, OBJECT)");
    // bar/net_objects is a regular file, not a folder; bar's script still runs and no error is
    // written.
    WriteScript("my \"scripts\"/bar/net_objects", "");
    WriteScript("my \"scripts\"/bar.lua", "print()");
    CapturingStore store(true);

    // Both namespace scripts run even though one of foo's network objects failed.
    CHECK(store.LoadScripts("my \"scripts\"") == 2);

    std::sort(store.Printed.begin(), store.Printed.end());
    CHECK(store.Printed == Lines{"[script:bar] ", "[script:foo] true\tnil"});
    REQUIRE(store.Errors.size() == 1);
    CHECK(StartsWith(store.Errors[0], "Failed to load network object \"my \\\"scripts\\\"/foo/net_objects/bad.lua\"\n"
                                      "sol: runtime error: my \"scripts\"/foo/net_objects/bad.lua:1: bad type\n"
                                      "stack traceback:"));
}

TEST_CASE("Loading a folder again runs its scripts again in the same contexts", "[store]")
{
    TemporaryFolder folder(true);
    WriteScript("scripts/foo/net_objects/door.lua", "types = (types or 0) + 1");
    WriteScript("scripts/foo.lua", "runs = (runs or 0) + 1 print(runs, types)");
    CapturingStore store(true);

    CHECK(store.LoadScripts("scripts") == 1);
    // The second load finds foo's context and reruns the type script and foo.lua in it, so both
    // counters reach 2.
    CHECK(store.LoadScripts("scripts") == 1);

    CHECK(store.Printed == Lines{"[script:foo] 1\t1", "[script:foo] 2\t2"});
    // The one error line comes from the second load asking for foo's context again.
    CHECK(store.Errors == Lines{"Creating a script context with namespace foo but already exists !"});
    CHECK(store.Informed.size() == 2);
}

TEST_CASE("A new context carries its namespace and the store's authority in the registry", "[store]")
{
    for (const bool authority : {true, false})
    {
        CapturingStore store(authority);
        ScriptContext* context = store.CreateContext(String("foo"));
        REQUIRE(context != nullptr);
        // The registry holds the namespace under PLUGIN_NAME and an IsAuthority function.
        sol::table registry = context->GetLua().registry();
        CHECK(registry["PLUGIN_NAME"].get<std::string>() == "foo");

        // Called with arbitrary arguments, IsAuthority returns exactly one boolean, equal to the
        // store's authority.
        sol::protected_function isAuthority = registry["IsAuthority"];
        sol::protected_function_result result = isAuthority(1, "x", registry);
        REQUIRE(result.valid());
        CHECK(result.return_count() == 1);
        CHECK(result.get<sol::object>().get_type() == sol::type::boolean);
        CHECK(result.get<bool>() == authority);
        CHECK(store.Errors.empty());

        // A repeated namespace returns the same context and writes one error line.
        CHECK(store.CreateContext(String("foo")) == context);
        CHECK(store.Errors == Lines{"Creating a script context with namespace foo but already exists !"});
    }
}

TEST_CASE("Namespaces that would name another file or folder are refused", "[store]")
{
    struct Case
    {
        String Namespace;
        const char* Shown;
    };
    // Refused: empty, "." and "..", an embedded NUL, either slash, and control bytes; the message
    // shows them escaped, as "a\nb" becomes "a\x0Ab".
    const Case refused[] = {
        {String(""), "\"\""},         {String("."), "\".\""},          {String(".."), "\"..\""},
        {String("x\0y", 3), "\"x\\x00y\""}, {String("a/b"), "\"a/b\""},    {String("a\\b"), "\"a\\\\b\""},
        {String("a\nb"), "\"a\\x0Ab\""},   {String("\x1b[2J"), "\"\\x1B[2J\""}, {String("a\x7f"), "\"a\\x7F\""},
    };
    CapturingStore store(true);
    for (const Case& c : refused)
    {
        INFO(c.Shown);
        CHECK(store.CreateContext(c.Namespace) == nullptr);
        CHECK(store.Errors ==
              Lines{"Refusing a script context with namespace " + std::string(c.Shown) + ": not a plain file name"});
        store.Errors.clear();
    }
    // Dots beyond two, spaces, colons and bytes above 0x7F are plain file names and are accepted.
    for (const char* ns : {"...", "a.b", "a b", "a:b", "\xc3\xbc"})
    {
        INFO(ns);
        CHECK(store.CreateContext(String(ns)) != nullptr);
    }
    CHECK(store.Errors.empty());
}

TEST_CASE("Script files named after the folder or its parent load nothing from outside their namespace", "[store]")
{
    TemporaryFolder folder(true);
    WriteScript("net_objects/above.lua", "print('above')");
    WriteScript("scripts/net_objects/inside.lua", "print('inside')");
    // "...lua" gives the namespace ".." and "..lua" gives "."; both are refused, so neither the
    // net_objects folder above nor the one inside scripts is loaded.
    WriteScript("scripts/...lua", "print('parent')");
    WriteScript("scripts/..lua", "print('self')");
    CapturingStore store(true);

    CHECK(store.LoadScripts("scripts") == 0);

    CHECK(store.Printed.empty());
    std::sort(store.Errors.begin(), store.Errors.end());
    CHECK(store.Errors == Lines{"Refusing a script context with namespace \".\": not a plain file name",
                                "Refusing a script context with namespace \"..\": not a plain file name"});
}

TEST_CASE("Asking for an existing namespace reports it and changes nothing", "[store]")
{
    CapturingStore store(true);
    ScriptContext* context = store.CreateContext(String("foo"));
    REQUIRE(context != nullptr);
    sol::state& lua = context->GetLua();
    // Changes that would be undone if asking again set the context up anew.
    lua.registry()["PLUGIN_NAME"] = "renamed";
    lua.globals()["print"] = sol::lua_nil;

    CHECK(store.CreateContext(String("foo")) == context);

    CHECK(store.Errors == Lines{"Creating a script context with namespace foo but already exists !"});
    CHECK(lua.registry()["PLUGIN_NAME"].get<std::string>() == "renamed");
    CHECK(lua.globals()["print"].get_type() == sol::type::lua_nil);
}

TEST_CASE("A context whose extensions fail is not kept, and its scripts do not run", "[store]")
{
    struct FailingExtensions : ScriptStore
    {
        using ScriptStore::ScriptStore;
        void RegisterExtensions(ScriptContext& context) override
        {
            // The base extensions are registered before the throw, so the context is already
            // partly set up when it fails.
            ScriptStore::RegisterExtensions(context);
            if (Failing)
                throw std::runtime_error("no extensions");
        }
        bool Failing = true;
    };
    TemporaryFolder folder(true);
    WriteScript("scripts/foo/net_objects/door.lua", "error('door loaded')");
    WriteScript("scripts/foo.lua", "error('foo ran')");
    // Capturing wraps the subclass so that its channels are kept like CapturingStore's.
    BrimtalTest::Capturing<FailingExtensions> store(true);

    // The exception is taken in, and no error or info line is written; the door and foo scripts,
    // which would each have raised an error, never ran.
    CHECK(store.LoadScripts("scripts") == 0);
    CHECK(store.CreateContext(String("foo")) == nullptr);
    CHECK(store.Informed.empty());
    CHECK(store.Errors.empty());

    store.Failing = false;
    // The failed context was not kept, so the namespace is free once the extensions succeed.
    CHECK(store.CreateContext(String("foo")) != nullptr);
    CHECK(store.Errors.empty());
}

TEST_CASE("Reset destroys the contexts and restarts the ids on the same network state", "[store]")
{
    TemporaryFolder folder(true);
    CapturingStore store(true);
    // Kept to check that Reset and the new context keep this same NetState.
    const std::shared_ptr<NetState> state = store.GetNetState();
    CHECK(store.NextId() == 1);
    CHECK(store.NextId() == 2);
    CHECK(state->NextObjectId() == 1);
    ScriptContext* context = store.CreateContext(String("foo"));
    REQUIRE(context != nullptr);
    REQUIRE(RunChunk(*context, "kept = true").Success);

    // Reset restarts both the store's ids and the state's object ids at 1.
    store.Reset();

    CHECK(store.NextId() == 1);
    CHECK(state->NextObjectId() == 1);
    CHECK(store.GetNetState() == state);
    context = store.CreateContext(String("foo"));
    REQUIRE(context != nullptr);
    CHECK(store.Errors.empty());
    // kept is nil in the new context, so its Lua state is not the one reset.
    CHECK(RunChunk(*context, "print(kept)").Success);
    CHECK(store.Printed == Lines{"[script:foo] nil"});
    CHECK(context->GetNetState() == state);
}

TEST_CASE("A store lets go of proxies, then objects, then object types, whether reset or destroyed", "[store]")
{
    TemporaryFolder folder(true);
    // Made without authority, and through a pointer so that the second section can destroy it.
    auto store = std::make_unique<CapturingStore>(false);
    const std::shared_ptr<NetState> state = store->GetNetState();
    std::weak_ptr<NetObject> proxyReleased;

    // What a closing context sees when the objects that its scripts hold die.
    struct Seen
    {
        size_t Namespaces;
        bool ProxyReleased;
        bool operator==(const Seen& other) const
        {
            return Namespaces == other.Namespaces && ProxyReleased == other.ProxyReleased;
        }
    };
    std::vector<Seen> seen;
    for (const char* ns : {"one", "two"})
    {
        ScriptContext* context = store->CreateContext(String(ns));
        REQUIRE(context != nullptr);
        WriteScript("type.lua", "OBJECT.Properties = {Held = {Replicates = true, Default = {}}}");
        REQUIRE(context->LoadNetObject("type.lua", "type").Loaded);
        // When called, Collected records how many namespaces still have types and whether the
        // proxy is already gone.
        context->GetLua().set_function("Collected", [&seen, &state, &proxyReleased] {
            seen.push_back({state->Definitions.size(), proxyReleased.expired()});
        });
        // The table's __gc runs when its context's Lua state closes.
        REQUIRE(RunChunk(*context, "held = setmetatable({}, {__gc = Collected})").Success);
    }
    // A proxy of namespace one's type, owned by the state's OwnedObjects and watched through
    // proxyReleased.
    std::shared_ptr<NetObject> proxy = state->Definitions[String("one")][0].Definition->Create();
    proxyReleased = proxy;
    state->OwnedObjects.Add(std::move(proxy));

    SECTION("on reset")
    {
        store->Reset();
    }
    SECTION("on destruction")
    {
        store.reset();
        // Only the test's pointer is left holding the NetState once the store is destroyed.
        CHECK(state.use_count() == 1);
    }
    // At the first __gc the proxy is gone but both namespaces still have types; at the second one
    // namespace's types are gone; at the end none are left.
    CHECK(seen == std::vector<Seen>{{2, true}, {1, true}});
    CHECK(proxyReleased.expired());
    CHECK(state->Definitions.empty());
}
