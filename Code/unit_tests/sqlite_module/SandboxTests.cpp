/*
 * Catch2 tests that run Lua chunks through the sqlite3 module. They check that SQL cannot reach
 * files other than the connection's own, change process-wide SQLite settings, load extensions,
 * pass a tokenizer pointer or rewrite the schema. They also check that a connection opened by a
 * finalizer during state shutdown is closed with the state. Code 23 is SQLITE_AUTH, the result
 * SQLite gives when an authorizer denies an action.
 */
#include "ModuleState.h"
#include "TemporaryFolder.h"

#include <catch2/catch.hpp>
#include <sqlite3.h>

#include <filesystem>

using BrimtalTest::ChunkCase;
using BrimtalTest::ModuleState;
using BrimtalTest::RunChunkCases;
using BrimtalTest::TemporaryFolder;
namespace fs = std::filesystem;

TEST_CASE("SQL of a script reaches no file but its connection's own", "[sqlite.sandbox]")
{
    // Every spelling of an attached file, including file: URIs (parsed because of OPEN_URI),
    // :memory: and a concatenated name, must be denied and leave no file behind. ATTACH '' of an
    // anonymous temporary database stays allowed.
    const ChunkCase cases[] = {
        {"ATTACH of any name but the anonymous temporary database", R"lua(
            sqlite3.open():close()
            local db = sqlite3.open(nil, sqlite3.OPEN_READWRITE + sqlite3.OPEN_CREATE + sqlite3.OPEN_URI)
            for _, name in ipairs({"'db/other.db'", "'db/ns.db'", "'/tmp/brimtal-attached.db'", "':memory:'",
                    "'file:shared?mode=memory&cache=shared'", "'file:db/other.db'", "'db/' || 'other.db'"}) do
                check(db:exec("ATTACH " .. name .. " AS other"), 23, name)
                check(db:errmsg(), "not authorized", name)
            end
            check(db:exec("ATTACH '' AS scratch; CREATE TABLE scratch.t (x); DETACH scratch"), sqlite3.OK)
            assert(not io.open("db/other.db", "rb"))
            assert(not io.open("/tmp/brimtal-attached.db", "rb"))
            local memory = sqlite3.open_memory()
            check(memory:exec("ATTACH 'db/other.db' AS other"), 23)
            assert(not io.open("db/other.db", "rb")))lua"},
        {"VACUUM INTO refused, VACUUM kept", R"lua(
            for _, db in ipairs({sqlite3.open(), sqlite3.open_memory()}) do
                check(db:exec("CREATE TABLE t (x); INSERT INTO t VALUES (1)"), sqlite3.OK)
                check(db:exec("VACUUM INTO 'db/copy.db'"), 23)
                check(db:exec("VACUUM INTO 'db/' || 'copy.db'"), 23)
                check(db:exec("VACUUM"), sqlite3.OK)
                check(db:exec("VACUUM main"), sqlite3.OK)
                db:close()
            end
            assert(not io.open("db/copy.db", "rb")))lua"},
        {"no extension loading and no tokenizer from a pointer", R"lua(
            local db = sqlite3.open_memory()
            check(db:exec("SELECT load_extension('libanything')"), sqlite3.ERROR)
            check(db:errmsg(), "not authorized")
            check(db:exec("SELECT fts3_tokenizer('forged', x'4141414141414141')"), sqlite3.ERROR)
            check(db:errmsg(), "fts3tokenize disabled")
            check(db:exec("CREATE VIRTUAL TABLE v USING fts4(body)"), sqlite3.OK))lua"},
        {"defensive mode keeps the schema intact", R"lua(
            local db = sqlite3.open()
            check(db:exec("CREATE TABLE t (x)"), sqlite3.OK)
            db:exec("PRAGMA writable_schema = ON")
            check(db:exec("UPDATE sqlite_master SET sql = 'garbage' WHERE name = 't'"), sqlite3.ERROR)
            check(db:exec("INSERT INTO t VALUES (1)"), sqlite3.OK)
            db:close()
            db = sqlite3.open()
            check(db:exec("SELECT x FROM t"), sqlite3.OK))lua"},
    };
    // The other cases expect VACUUM INTO to be denied while plain VACUUM runs, and load_extension
    // and fts3_tokenizer to be refused while fts4 works. They also expect writes to sqlite_master
    // to fail even with writable_schema on, so the reopened file still reads t.
    RunChunkCases(cases);
}

TEST_CASE("Pragmas that change the whole process are refused", "[sqlite.sandbox]")
{
    // Passing -1 reads each process-wide heap limit without changing it, so the values can be
    // compared and restored afterwards.
    const sqlite3_int64 softLimit = sqlite3_soft_heap_limit64(-1);
    const sqlite3_int64 hardLimit = sqlite3_hard_heap_limit64(-1);
    const ChunkCase cases[] = {
        {"every form of the four pragmas", R"lua(
            for _, db in ipairs({sqlite3.open(), sqlite3.open_memory()}) do
                for _, statement in ipairs({"PRAGMA hard_heap_limit = 1", "PRAGMA soft_heap_limit = 1",
                        "PRAGMA main.Soft_Heap_Limit = 1", "PRAGMA soft_heap_limit(1)", "PRAGMA hard_heap_limit",
                        "PRAGMA temp_store_directory = '/tmp'", "PRAGMA data_store_directory = '/tmp'",
                        "SELECT * FROM pragma_soft_heap_limit", "SELECT * FROM pragma_hard_heap_limit"}) do
                    check(db:exec(statement), 23, statement)
                end
                check(db:exec("PRAGMA user_version = 3; PRAGMA cache_size = 100; PRAGMA temp_store = MEMORY"), sqlite3.OK)
            end
            check(sqlite3.open_memory():isopen(), true))lua"},
    };
    RunChunkCases(cases);
    CHECK(sqlite3_soft_heap_limit64(-1) == softLimit);
    CHECK(sqlite3_hard_heap_limit64(-1) == hardLimit);
    // Restoring after the checks keeps changed limits from reaching later tests even when a check
    // fails.
    sqlite3_soft_heap_limit64(softLimit);
    sqlite3_hard_heap_limit64(hardLimit);
}

TEST_CASE("A database opened by a finalizer while the state closes is closed with it", "[sqlite.sandbox]")
{
    TemporaryFolder folder(true);
    // The chunk's default database lives under db, as the journal path db/ns.db-journal shows, so
    // the folder must exist first.
    fs::create_directory("db");
    {
        ModuleState state("ns");
        // The table's finalizer runs when the state closes at the end of this scope. It opens a
        // transaction on a new connection, leaves a marker file if the journal exists and keeps
        // the connection reachable through the global late.
        REQUIRE(state.Run(R"lua(
            setmetatable({}, {__gc = function()
                local db = sqlite3.open()
                db:exec("CREATE TABLE t (x); BEGIN; INSERT INTO t VALUES (1)")
                db:prepare("SELECT x FROM t"):step()
                if io.open("db/ns.db-journal", "rb") then io.open("transaction-open", "w"):close() end
                late = db
            end}))lua") == "");
    }
    // The marker proves the finalizer ran with a transaction open; the missing journal shows the
    // connection was still closed with the state.
    REQUIRE(fs::exists("transaction-open"));
    CHECK_FALSE(fs::exists("db/ns.db-journal"));
}
