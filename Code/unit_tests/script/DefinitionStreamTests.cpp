/*
 * Tests how a net state writes and reads its definitions stream of namespaces and their
 * network-object scripts. It checks the exact bytes SerializeDefinitions produces. It also checks
 * how LoadDefinitions writes received scripts into a working folder below a shared folder, runs
 * them in each namespace's script context and then removes the working folder. DefinitionStream
 * builds streams field by field and Load feeds them in. Each case then compares the error and
 * print lines a CapturingStore collected, and what the file system holds after the load.
 */
#include "CapturingStore.h"
#include "StreamFixture.h"
#include "TemporaryDirectoryScope.h"
#include "core/FileHelpers.h"
#include "core/Serialization.h"
#include "script/QuotedText.h"
#include "script/NetObjectDefinition.h"
#include "script/NetState.h"

#include <catch2/catch.hpp>
#include <lua.hpp>

#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

using namespace Brimtal;
using BrimtalTest::CapturingStore;
using BrimtalTest::StreamFixture;
using BrimtalTest::TemporaryDirectoryScope;
namespace fs = std::filesystem;

namespace
{

// One received file of a namespace: the path exactly as sent and its source text, both written as
// raw bytes.
struct Script
{
    std::string Path;
    std::string Source;
};

// A namespace name with its scripts in stream order; DefinitionStream writes the script count
// before the scripts.
struct Namespace
{
    std::string Name;
    std::vector<Script> Scripts;
};

// Passes the length explicitly, so a std::string holding NUL bytes, as several cases build, is
// given with its whole size.
String Text(const std::string& text)
{
    return String(text.data(), text.size());
}

// A definitions stream written field by field, so that it can carry what the
// writer of a state never sends (NUL bytes, climbing paths).
Buffer DefinitionStream(const std::vector<Namespace>& namespaces)
{
    Buffer bytes;
    BitWriter writer(&bytes);
    // Layout: a variable-length namespace count, then per namespace its name and script count,
    // then each script's path and source as strings.
    WriteVarInt(writer, namespaces.size());
    for (const Namespace& ns : namespaces)
    {
        WriteString(writer, Text(ns.Name));
        WriteVarInt(writer, ns.Scripts.size());
        for (const Script& script : ns.Scripts)
        {
            WriteString(writer, Text(script.Path));
            WriteString(writer, Text(script.Source));
        }
    }
    // Shrinks the buffer to the size the writer reports, so the reader sees only what was written.
    bytes.Resize(writer.GetSize());
    return bytes;
}

// Every test feeds a received stream through the store's own net state by this path.
void Load(ScriptStore& store, Buffer& bytes)
{
    BitReader reader(&bytes);
    store.GetNetState()->LoadDefinitions(reader);
}

bool StartsWith(const std::string& text, const std::string& prefix)
{
    // With position 0 this never throws; a text shorter than prefix compares unequal and yields
    // false.
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The path a/a/.../x.lua through `depth` folders.
std::string Nested(size_t depth)
{
    // Nested(2) is "a/a/x.lua"; Nested(255) is accepted and Nested(256) refused in a later test.
    std::string path;
    for (size_t i = 0; i < depth; ++i)
        path += "a/";
    return path + "x.lua";
}

std::string Printed(const std::string& ns, const std::string& text)
{
    // The form a CapturingStore records for a print from namespace ns: Printed("ns", "ok") is
    // "[script:ns] ok".
    return "[script:" + ns + "] " + text;
}

} // namespace

// Sets definitions directly on a fresh state, serializes them and compares the whole byte sequence
// with the expected one; the third case carries NUL bytes in its namespace, path and source.
TEST_CASE("The definitions stream matches the wire layout", "[definitions]")
{
    struct Entry
    {
        std::string Path;
        std::string Source;
    };
    struct Case
    {
        std::string Namespace;
        std::vector<Entry> Entries;
        std::vector<uint8_t> Bytes;
    };
    const Case cases[] = {
        {"", {}, {0x00}},
        {"ns",
         {{"a/b.lua", "x=1"}},
         {0x01, 0x02, 0x6E, 0x73, 0x01, 0x07, 0x61, 0x2F, 0x62, 0x2E, 0x6C, 0x75, 0x61, 0x03, 0x78, 0x3D, 0x31}},
        {std::string("n\0s", 3),
         {{std::string("a\0b", 3), std::string("x=1\0y", 5)}, {"", ""}},
         {0x01, 0x01, 0x6E, 0x02, 0x01, 0x61, 0x03, 0x78, 0x3D, 0x31, 0x00, 0x00}},
    };
    for (const Case& c : cases)
    {
        ScriptStore store(true);
        NetState& state = *store.GetNetState();
        // The first case leaves Definitions untouched, so the state holds no namespace at all and
        // is expected to write a single byte.
        if (!c.Entries.empty())
        {
            Vector<DefinitionEntry>& entries = state.Definitions[Text(c.Namespace)];
            for (const Entry& entry : c.Entries)
                entries.push_back(DefinitionEntry{Text(entry.Path), Text(entry.Source), {}});
        }
        StreamFixture stream;
        state.SerializeDefinitions(stream.Writer);
        CHECK(stream.Written() == c.Bytes);
    }
}

TEST_CASE("Received scripts load from the working folder, which is removed at the end", "[definitions]")
{
    TemporaryDirectoryScope temporary;
    CapturingStore store(false);
    SECTION("the byte example")
    {
        // The same bytes the second layout case expects, so a stream a state writes is shown to
        // load back.
        const uint8_t example[] = {0x01, 0x02, 0x6E, 0x73, 0x01, 0x07, 0x61, 0x2F, 0x62,
                                   0x2E, 0x6C, 0x75, 0x61, 0x03, 0x78, 0x3D, 0x31};
        Buffer bytes(example, sizeof(example));
        Load(store, bytes);
        CHECK(store.Errors.empty());
        ScriptContext* context = store.CreateContext(String("ns"));
        REQUIRE(context != nullptr);
        // x being 1 in the namespace's Lua state shows that the received script ran there.
        CHECK(context->GetLua()["x"].get<int>() == 1);
    }
    SECTION("a stem without extension in a subfolder, as a receiver sends its paths")
    {
        // A path without a .lua extension, two folders deep, still loads; OBJECT being non-nil
        // shows it ran as a network-object script.
        Buffer bytes = DefinitionStream({{"ns", {{"sub/dir/door", "print(OBJECT ~= nil)"}}}});
        Load(store, bytes);
        CHECK(store.Errors.empty());
        CHECK(store.Printed == std::vector<std::string>{Printed("ns", "true")});
    }
    // Runs after whichever section ran: the working folder is gone, while the shared folder stays
    // with access for its owner only.
    CHECK_FALSE(fs::exists(temporary.Working()));
    CHECK(fs::is_directory(temporary.Shared()));
    struct stat status = {};
    REQUIRE(stat(temporary.Shared().c_str(), &status) == 0);
    CHECK((status.st_mode & 0777) == 0700);
}

// A stream with zero namespaces must not touch the working folder: a folder placed there
// beforehand is still present afterwards.
TEST_CASE("An empty definitions stream creates and removes nothing", "[definitions]")
{
    TemporaryDirectoryScope temporary;
    CapturingStore store(false);
    fs::create_directories(temporary.Working() / "left");
    Buffer bytes = DefinitionStream({});
    Load(store, bytes);
    CHECK(store.Errors.empty());
    CHECK(fs::exists(temporary.Working() / "left"));
}

TEST_CASE("Received paths that could leave the working folder are refused with one line each", "[definitions]")
{
    TemporaryDirectoryScope temporary;
    CapturingStore store(false);
    // A parent step, an absolute path, an empty path, an embedded NUL, a climb through a
    // subfolder, an absolute path with an escape sequence, a 5000-byte name and 256 nested
    // folders.
    const std::vector<std::string> refused = {"../up.lua", "/abs.lua", "", std::string("a\0b.lua", 7),
                                              "a/../../b.lua", "/\x1b[2J.lua", std::string(5000, 'n'), Nested(256)};
    std::vector<Script> scripts;
    for (const std::string& path : refused)
        scripts.push_back({path, "print('refused')"});
    // The accepted neighbours: 255 nested folders pass where 256 are refused.
    scripts.push_back({"ok.lua", "print('ok')"});
    scripts.push_back({Nested(255), "print('deep')"});
    Buffer bytes = DefinitionStream({{"ns", scripts}});
    Load(store, bytes);

    // Exactly one line per refused path, while both accepted scripts still run in stream order.
    REQUIRE(store.Errors.size() == refused.size());
    for (const std::string& line : store.Errors)
    {
        CHECK(StartsWith(line, "Refused the received network object path "));
        // A peer's control characters are shown, not sent to the terminal.
        CHECK(std::none_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }));
    }
    CHECK(store.Printed == std::vector<std::string>{Printed("ns", "ok"), Printed("ns", "deep")});
    // Nothing was written above the working folder or at the filesystem root, and the working
    // folder itself is removed.
    CHECK_FALSE(fs::exists(temporary.Working()));
    CHECK_FALSE(fs::exists(temporary.Shared() / "up.lua"));
    CHECK_FALSE(fs::exists("/abs.lua"));
}

// Writing through a shared folder that is a link, or that belongs to someone else, is refused once
// for the whole load and no script runs.
TEST_CASE("A shared folder that is a link or another user's is not written through", "[definitions]")
{
    TemporaryDirectoryScope temporary;
    CapturingStore store(false);
    const fs::path target = temporary.Folder.Path / "target";
    fs::create_directory(target);
    SECTION("a symbolic link")
    {
        fs::create_directory_symlink(target, temporary.Shared());
    }
    SECTION("a folder of another user")
    {
        // chown to another owner needs root; without it, this return leaves the whole test case,
        // skipping the load and its checks.
        if (geteuid() != 0)
            return;
        fs::create_directory(temporary.Shared());
        REQUIRE(chown(temporary.Shared().c_str(), 12345, 12345) == 0);
    }
    Buffer bytes = DefinitionStream({{"ns", {{"a.lua", "print('a')"}, {"b.lua", "print('b')"}}}});
    Load(store, bytes);

    // One line for the whole load rather than one per script, and the link's target stays empty.
    REQUIRE(store.Errors.size() == 1);
    CHECK(StartsWith(store.Errors[0], "Refused to write received scripts through "));
    CHECK(store.Printed.empty());
    CHECK(fs::is_empty(target));
}

TEST_CASE("A symbolic link below the shared folder is never followed", "[definitions]")
{
    TemporaryDirectoryScope temporary;
    CapturingStore store(false);
    const fs::path target = temporary.Folder.Path / "target";
    fs::create_directories(target);
    // What a link points at is neither written nor run in place of what was
    // received.
    BrimtalTest::WriteScript(target / "a.lua", "print('planted a')");
    BrimtalTest::WriteScript(target / "file.lua", "print('planted b')");
    fs::create_directories(temporary.Working());
    // A folder link and a file link inside the working folder, at the first two paths the stream
    // will send.
    fs::create_directory_symlink(target, temporary.Working() / "linked");
    fs::create_symlink(target / "file.lua", temporary.Working() / "file.lua");
    Buffer bytes =
        DefinitionStream({{"ns", {{"linked/a.lua", "print('a')"}, {"file.lua", "print('b')"}, {"c.lua", "print('c')"}}}});
    Load(store, bytes);

    // Both planted files keep their contents, only the unlinked c.lua ran, and each linked path
    // gives one write error.
    CHECK(ReadWholeFile(target / "a.lua") == "print('planted a')");
    CHECK(ReadWholeFile(target / "file.lua") == "print('planted b')");
    CHECK(store.Printed == std::vector<std::string>{Printed("ns", "c")});
    REQUIRE(store.Errors.size() == 2);
    for (const std::string& line : store.Errors)
        CHECK(StartsWith(line, "Cannot write the received network object script "));
    CHECK_FALSE(fs::exists(temporary.Working()));
}

namespace
{

// Lowers the soft limit of open descriptors to `spare` above those open now,
// for the scope's duration.
class DescriptorLimit
{
public:
    // With the highest open descriptor at 9 and spare 64, the soft limit becomes 74, leaving
    // descriptors 10 to 73 free plus any gaps below 9.
    explicit DescriptorLimit(rlim_t spare)
    {
        REQUIRE(getrlimit(RLIMIT_NOFILE, &Previous) == 0);
        rlimit lowered = Previous;
        lowered.rlim_cur = HighestOpen() + 1 + spare;
        REQUIRE(setrlimit(RLIMIT_NOFILE, &lowered) == 0);
    }
    // Restores the saved limit on every exit from the scope, including when a failed check throws
    // after construction.
    ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &Previous); }

    // Copying is deleted so that only one destructor restores the saved limit.
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

private:
    // Each entry name under /proc/self/fd is an open descriptor's number; the largest is returned.
    static rlim_t HighestOpen()
    {
        rlim_t highest = 0;
        for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd"))
            highest = std::max<rlim_t>(highest, std::stoul(entry.path().filename().string()));
        return highest;
    }

    rlimit Previous = {};
};

} // namespace

TEST_CASE("A script that holds every descriptor makes one line per failed step and leaves nothing for good",
          "[definitions]")
{
    // The first script opens connections until no descriptor is left; the
    // second cannot be written then. Removing the working folder has the two
    // descriptors that the load itself gives back: enough for a flat folder,
    // too few for a deep one, whose files the next load removes.
    const char* const holder = "conns = {} for i = 1, 100000 do local db = sqlite3.open('x') "
                               "if not db then break end conns[i] = db end";
    struct Case
    {
        std::string HolderPath;
        bool Removed;
    };
    const Case cases[] = {{"x.lua", true}, {"d1/d2/d3/x.lua", false}};
    for (const Case& c : cases)
    {
        INFO(c.HolderPath);
        BrimtalTest::TemporaryFolder working(true);
        fs::create_directory("db");
        TemporaryDirectoryScope temporary;
        CapturingStore store(false);
        Buffer bytes = DefinitionStream({{"ns", {{c.HolderPath, holder}, {"a.lua", "print('a')"}}}});
        {
            // The limit holds only during the load, so the checks and the later load run with the
            // earlier limit back.
            DescriptorLimit limit(64);
            Load(store, bytes);
        }
        // The message for EMFILE, too many open files, follows the quoted name of the script that
        // could not be written.
        std::vector<std::string> expected = {"Cannot write the received network object script \"a.lua\": " +
                                             std::error_code(EMFILE, std::generic_category()).message()};
        if (!c.Removed)
            expected.push_back("Cannot remove the folder of received scripts " +
                               QuotedText(temporary.Working().string()) + ": " +
                               std::error_code(EMFILE, std::generic_category()).message());
        CHECK(store.Errors == expected);
        CHECK(fs::exists(temporary.Working()) != c.Removed);
        CHECK(store.Printed.empty());

        ScriptContext* context = store.CreateContext(String("ns"));
        REQUIRE(context != nullptr);
        // Dropping conns and collecting garbage in the same context frees the holder's descriptors
        // for the next load.
        REQUIRE(BrimtalTest::RunChunk(*context, "conns = nil collectgarbage() collectgarbage()").Success);
        Buffer next = DefinitionStream({{"ns", {{"b.lua", "print('b')"}}}});
        Load(store, next);
        CHECK(store.Printed == std::vector<std::string>{Printed("ns", "b")});
        // The next load runs b.lua and leaves no working folder, including the deep one the first
        // load could not remove.
        CHECK_FALSE(fs::exists(temporary.Working()));
    }
}

TEST_CASE("A load waits for another load's lock on the shared folder", "[definitions]")
{
    TemporaryDirectoryScope temporary;
    fs::create_directory(temporary.Shared());
    // The same lock file a load takes, held exclusively here so that the load on the other thread
    // must wait.
    const int lock = open((temporary.Shared() / ".net_scripts.lock").c_str(), O_RDWR | O_CREAT, 0600);
    REQUIRE(lock >= 0);
    REQUIRE(flock(lock, LOCK_EX) == 0);

    CapturingStore store(false);
    Buffer bytes = DefinitionStream({{"ns", {{"a.lua", "print('a')"}}}});
    std::thread load([&] { Load(store, bytes); });
    // After 200 ms a load that was not blocked would have written the working folder and printed.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    CHECK_FALSE(fs::exists(temporary.Working()));
    CHECK(store.Printed.empty());
    // Releasing and closing the lock lets the waiting load go on; join comes before the last check
    // so its print has been recorded.
    flock(lock, LOCK_UN);
    close(lock);
    load.join();
    CHECK(store.Printed == std::vector<std::string>{Printed("ns", "a")});
}

TEST_CASE("A failed script reports its error text alone and loading goes on", "[definitions]")
{
    TemporaryDirectoryScope temporary;
    CapturingStore store(false);
    // A runtime error in bad.lua gives one line with sol's prefix and the error text, and good.lua
    // still runs after it.
    Buffer bytes = DefinitionStream({{"ns", {{"bad.lua", "error('boom')"}, {"good.lua", "print('good')"}}}});
    Load(store, bytes);

    REQUIRE(store.Errors.size() == 1);
    CHECK(StartsWith(store.Errors[0], "sol: runtime error: "));
    CHECK(store.Errors[0].find("boom") != std::string::npos);
    CHECK(store.Printed == std::vector<std::string>{Printed("ns", "good")});
}

TEST_CASE("A namespace that already has a context loads into it after one line", "[definitions]")
{
    TemporaryDirectoryScope temporary;
    CapturingStore store(false);
    ScriptContext* context = store.CreateContext(String("ns"));
    REQUIRE(context != nullptr);
    // A global set before the load; printing 7 shows the received script ran in this same context
    // and not in a new one.
    context->GetLua()["before"] = 7;
    Buffer bytes = DefinitionStream({{"ns", {{"a.lua", "print(before)"}}}});
    Load(store, bytes);

    CHECK(store.Errors == std::vector<std::string>{"Creating a script context with namespace ns but already exists !"});
    CHECK(store.Printed == std::vector<std::string>{Printed("ns", "7")});
}

TEST_CASE("A damaged definitions stream ends where its data ends", "[definitions]")
{
    TemporaryDirectoryScope temporary;
    CapturingStore store(false);
    SECTION("a namespace count larger than the bytes can hold")
    {
        // A namespace count with far fewer bytes behind it than it announces.
        const uint8_t damaged[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x02, 0x6E, 0x73};
        Buffer bytes(damaged, sizeof(damaged));
        Load(store, bytes);
        CHECK_FALSE(fs::exists(temporary.Shared()));
    }
    SECTION("a file count larger than the bytes can hold")
    {
        const uint8_t damaged[] = {0x01, 0x02, 0x6E, 0x73, 0xFF, 0xFF, 0x03, 0x00, 0x00};
        Buffer bytes(damaged, sizeof(damaged));
        Load(store, bytes);
        CHECK_FALSE(fs::exists(temporary.Shared()));
    }
    SECTION("a stream cut inside its second script")
    {
        // Scripts that ran cannot be taken back: nothing loads before the
        // whole stream is there.
        Buffer whole = DefinitionStream({{"ns", {{"a.lua", "print('a')"}, {"b.lua", "print('b')"}}}});
        // Dropping the last three bytes cuts into the source of b.lua, the stream's final field.
        Buffer bytes(whole.GetData(), whole.GetSize() - 3);
        Load(store, bytes);
        CHECK(store.Printed.empty());
        CHECK_FALSE(fs::exists(temporary.Working()));
    }
    // No section adds an error line: a stream that ends early is dropped without one.
    CHECK(store.Errors.empty());
}

// Type ids follow position among loaded types: the preloaded held gets 0, a gets 1 and door gets
// 2, b.lua fails and gets no entry, and each path recorded is the file's stem, not the path as
// received.
TEST_CASE("Received types are numbered by position and record their stem as path", "[definitions]")
{
    TemporaryDirectoryScope temporary;
    const std::string type = "OBJECT.Properties = {v = {Replicates = true, Default = 0}}";
    CapturingStore store(false);
    ScriptContext* context = store.CreateContext(String("ns"));
    REQUIRE(context != nullptr);
    BrimtalTest::WriteScript(temporary.Folder.Path / "held.lua", type);
    REQUIRE(context->LoadNetObject(temporary.Folder.Path / "held.lua", "held").Loaded);
    // Clears the lines from the preload so that the count below covers the received stream alone.
    store.Errors.clear();

    Buffer bytes = DefinitionStream(
        {{"ns", {{"test_scripts/ns/net_objects/a.lua", type}, {"b.lua", "error('b')"}, {"sub/door", type}}}});
    Load(store, bytes);
    REQUIRE(store.Errors.size() == 2);
    const Vector<DefinitionEntry>& entries = store.GetNetState()->Definitions[String("ns")];
    REQUIRE(entries.size() == 3);
    const char* const paths[] = {"held", "a", "door"};
    for (uint32_t id = 0; id < 3; ++id)
    {
        CHECK(entries[id].Path == paths[id]);
        CHECK(entries[id].Definition->GetTypeId() == id);
        CHECK(entries[id].Definition->GetName() == paths[id]);
        CHECK(entries[id].Source == Text(type));
    }
    // door's constructor is reachable as a global of the context.
    CHECK(context->GetLua()["door"]["new"].get_type() == sol::type::function);

    // Serializing writes the stems, so a fresh receiver rebuilds door from the path "door" with no
    // errors.
    SECTION("a receiver of the receiver's stream builds the same types from the stems")
    {
        StreamFixture stream(0);
        store.GetNetState()->SerializeDefinitions(stream.Writer);
        CapturingStore next(false);
        next.GetNetState()->LoadDefinitions(stream.Reader);
        CHECK(next.Errors.empty());
        const Vector<DefinitionEntry>& received = next.GetNetState()->Definitions[String("ns")];
        REQUIRE(received.size() == 3);
        CHECK(received[2].Path == "door");
        CHECK(received[2].Definition->GetName() == "door");
    }
}

TEST_CASE("The files of a refused namespace are read and skipped", "[definitions]")
{
    TemporaryDirectoryScope temporary;
    CapturingStore store(false);
    // The namespace ".." is refused with one line, and its two scripts are still read past so that
    // ns is read and runs.
    Buffer bytes = DefinitionStream({{"..", {{"a.lua", "print('a')"}, {"b.lua", "print('b')"}}},
                                     {"ns", {{"c.lua", "print('c')"}}}});
    Load(store, bytes);
    REQUIRE(store.Errors.size() == 1);
    CHECK(StartsWith(store.Errors[0], "Refusing a script context with namespace "));
    CHECK(store.Printed == std::vector<std::string>{Printed("ns", "c")});
}

TEST_CASE("A received precompiled chunk is not loaded", "[definitions]")
{
    lua_State* L = luaL_newstate();
    REQUIRE(luaL_loadstring(L, "print('binary')") == LUA_OK);
    std::string chunk;
    // Compiles the chunk in a separate Lua state and dumps it unstripped, a strip argument of 0,
    // into a string.
    lua_dump(
        L,
        [](lua_State*, const void* data, size_t size, void* out) {
            static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
            return 0;
        },
        &chunk, 0);
    lua_close(L);
    // A peer's stream can carry the chunk whole; a state's writer would send
    // it up to its first NUL, which keeps the chunk's signature.
    const std::string cut = chunk.substr(0, chunk.find('\0'));

    TemporaryDirectoryScope temporary;
    CapturingStore store(false);
    Buffer bytes = DefinitionStream({{"ns", {{"a.lua", chunk}, {"b.lua", cut}}}});
    Load(store, bytes);
    // Both the whole and the cut chunk are refused as binary chunks, nothing runs and the
    // namespace gets no definition.
    REQUIRE(store.Errors.size() == 2);
    for (const std::string& line : store.Errors)
        CHECK(line.find("binary chunk") != std::string::npos);
    CHECK(store.Printed.empty());
    CHECK(store.GetNetState()->Definitions[String("ns")].empty());
}
