/*
 * Checks the backup objects that Brimtal::push_backup hands to scripts: how they copy pages,
 * report progress and finish, how they behave when their databases close while they run, and how a
 * running backup keeps its destination from running SQL. AddBackupFunction exposes push_backup to
 * Lua as native_backup, wrapped by a global backup function. It also defines helpers that build
 * filled memory databases, a WAL-mode file database and a backup blocked by another connection's
 * write lock. Each test case is a table of named Lua chunks that goes to RunChunkCases together
 * with AddBackupFunction, and the chunks call those helpers.
 */
#include "ModuleState.h"
#include "sqlite_module/SqliteBackup.h"

#include <catch2/catch.hpp>
#include <sqlite3.h>

using BrimtalTest::ChunkCase;
using BrimtalTest::ModuleState;
using BrimtalTest::RunChunkCases;

namespace
{

// backup(destination, source): the backup object of the main databases of
// two database objects, or nil and the destination's error code, as native
// code makes them for scripts.
int start_backup(lua_State* L)
{
    // lua_touserdata yields null for any argument that is not userdata, so a nil, a number or a
    // missing argument ends up as a null pointer here; the script wrapper passes what get_ptr
    // returns for each connection.
    auto* destination = static_cast<sqlite3*>(lua_touserdata(L, 1));
    auto* source = static_cast<sqlite3*>(lua_touserdata(L, 2));
    // Both pointers are checked together, but the error always names argument 1, whichever of the
    // two was null; when it raises, no backup is attempted.
    luaL_argcheck(L, destination != nullptr && source != nullptr, 1, "two connections expected");
    // Both sides use their main schema. A non-null result counts as success, and the one value
    // returned is the backup object on the stack; a null result falls through to the two-value
    // failure form.
    if (Brimtal::push_backup(L, destination, "main", source, "main") != nullptr)
        return 1;
    lua_pushnil(L);
    // SQLite records a failed backup start on the destination connection, so that connection's
    // code is what the script receives; backing a connection up into itself, as the
    // refused-by-the-engine case does, yields sqlite3.ERROR here.
    lua_pushinteger(L, sqlite3_errcode(destination));
    return 2;
}

// Setup handed to RunChunkCases: it makes the native function and the helper functions global in
// the Lua state, and REQUIRE stops the test if the helper chunk fails to load or run.
void AddBackupFunction(lua_State* L)
{
    lua_register(L, "native_backup", start_backup);
    // fill writes 40 rows of 4000-byte zero blobs, so the first case can assert more than 40 pages
    // and step(1) leaves work for later steps. rows returns nil rather than a count when its
    // SELECT fails, for example when table t does not exist. blocked_backup returns before any
    // step; the blocker's BEGIN IMMEDIATE takes the file's write lock, so a step into that file
    // meets SQLITE_BUSY and calls the destination's busy handler.
    REQUIRE(luaL_dostring(L, R"lua(
        function backup(destination, source) return native_backup(destination:get_ptr(), source:get_ptr()) end
        -- A source of 40 pages, so that a backup takes several steps.
        function fill(db)
            db:exec("CREATE TABLE t (x)")
            for i = 1, 40 do db:exec("INSERT INTO t VALUES (zeroblob(4000))") end
        end
        function rows(db)
            local count
            db:exec("SELECT count(*) FROM t", function(_, _, values) count = tonumber(values[1]) return 0 end)
            return count
        end
        -- A backup between two memory databases, the source filled, after its
        -- first step; and its destination and source.
        function memory_backup()
            local from, to = sqlite3.open_memory(), sqlite3.open_memory()
            fill(from)
            local b = backup(to, from)
            check(b:step(1), sqlite3.OK)
            return b, to, from
        end
        -- The file of the namespace in WAL mode keeps its "-wal" file while a
        -- connection to it is open.
        function file_open() return io.open("db/ns.db-wal", "rb") ~= nil end
        function open_wal()
            local db = sqlite3.open()
            db:exec("PRAGMA journal_mode = WAL")
            return db
        end
        -- A backup with that file on `side` ("source" or "destination") and a
        -- memory database on the other, after its first step.
        function file_backup(side)
            local file, memory = open_wal(), sqlite3.open_memory()
            local b
            if side == "source" then
                fill(file)
                b = backup(memory, file)
            else
                fill(memory)
                b = backup(file, memory)
            end
            check(b:step(1), sqlite3.OK, side)
            return b, file, memory
        end
        -- A backup into the file while another connection holds its write
        -- lock, so that a step calls the destination's busy callback.
        function blocked_backup()
            local from, to = sqlite3.open_memory(), open_wal()
            fill(from)
            local blocker = sqlite3.open()
            blocker:exec("BEGIN IMMEDIATE")
            return backup(to, from), to, blocker
        end)lua") == LUA_OK);
}

} // namespace

// step(1) copies one page, so after it remaining is pagecount minus one, and step(-1) copies all
// the rest and returns DONE. After finish, step, remaining, pagecount and finish each raise the
// closed-backup error, and an explicit __gc call after finish does no harm. A running backup that
// is dropped and collected no longer holds its source, which then closes with OK. The last chunk
// clears __gc from the metatable before dropping the backup and still expects the source to close
// with OK.
TEST_CASE("Backup objects copy, report and finish once", "[sqlite.backup]")
{
    const ChunkCase cases[] = {
        {"copy, report, finish", R"lua(
            local from, to = sqlite3.open_memory(), sqlite3.open_memory()
            fill(from)
            local b = backup(to, from)
            check(b:step(1), sqlite3.OK)
            local pages = b:pagecount()
            assert(pages > 40, pages)
            check(b:remaining(), pages - 1)
            check(b:step(-1), sqlite3.DONE)
            check(b:remaining(), 0)
            check(b:finish(), sqlite3.OK)
            for _, method in ipairs({"step", "remaining", "pagecount", "finish"}) do
                raises("bad argument #1 to '?' (attempt to use closed sqlite database backup)", b[method], b, 1)
            end
            raises(":sqlite3:bu expected, got table", b.finish, {})
            check(rows(to), 40)
            check(from:close(), sqlite3.OK)
            check(to:close(), sqlite3.OK))lua"},
        {"refused by the engine", R"lua(
            local db = sqlite3.open_memory()
            local b, code = backup(db, db)
            check(b, nil)
            check(code, sqlite3.ERROR))lua"},
        {"collected while running, and after its finish", R"lua(
            local from, to = sqlite3.open_memory(), sqlite3.open_memory()
            fill(from)
            local b = backup(to, from)
            raises("bad argument #2 to '?' (number expected, got string)", b.step, b, "x")
            check(b:step(1), sqlite3.OK)
            b = nil
            collectgarbage() collectgarbage()
            -- A backup still running would keep its source from closing.
            check(from:close(), sqlite3.OK)
            check(to:close(), sqlite3.OK)
            from, to = sqlite3.open_memory(), sqlite3.open_memory()
            b = backup(to, from)
            check(b:finish(), sqlite3.OK)
            b.__gc(b)
            b = nil
            collectgarbage()
            check(to:close(), sqlite3.OK)
            from, to = sqlite3.open_memory(), sqlite3.open_memory()
            fill(from)
            b = backup(to, from)
            check(b:step(1), sqlite3.OK)
            getmetatable(b).__gc = nil
            b = nil
            collectgarbage() collectgarbage()
            check(from:close(), sqlite3.OK, "finished without the finalizer of its metatable"))lua"},
    };
    // Every chunk here calls the helpers that AddBackupFunction defines.
    RunChunkCases(cases, AddBackupFunction);
}

// Closing a database that a running backup uses returns BUSY, and isopen turns false at once. Yet
// the connection stays open until the backup finishes or is collected, as the remaining -wal file
// shows. When the destination is closed from its busy handler during a step, the step returns
// BUSY; after the blocker commits, a further step completes the copy into the file, which the
// blocker then reads as 40 rows. The state-closed case leaves the global running backup and both
// closed databases for the state's own teardown.
TEST_CASE("The databases of a running backup close when it ends", "[sqlite.backup]")
{
    // Inside a step, a nested step raises and finish returns BUSY but still closes the backup for
    // scripts, so nothing reaches the file and rows on the blocker gives nil.
    const ChunkCase cases[] = {
        {"destination closed by its busy callback inside a step", R"lua(
            local b, to, blocker = blocked_backup()
            local closed
            to:busy_handler(function() closed = to:close() return false end)
            check(b:step(-1), sqlite3.BUSY)
            check(closed, sqlite3.BUSY)
            check(to:isopen(), false)
            blocker:exec("COMMIT")
            check(b:step(-1), sqlite3.DONE)
            check(b:finish(), sqlite3.OK)
            check(rows(blocker), 40)
            check(blocker:close(), sqlite3.OK)
            assert(not file_open(), "the closed destination is still open"))lua"},
        {"closed between steps", R"lua(
            for _, side in ipairs({"source", "destination"}) do
                local b, file, memory = file_backup(side)
                check(file:close(), sqlite3.BUSY, side)
                check(file:isopen(), false, side)
                check(b:step(-1), sqlite3.DONE, side)
                assert(file_open(), side .. ": closed before the backup's end")
                check(b:finish(), sqlite3.OK, side)
                assert(not file_open(), side .. ": the closed database is still open")
                check(rows(memory), 40, side)
                check(memory:close(), sqlite3.OK, side)
            end
            check(rows(sqlite3.open()), 40, "the copy in the file"))lua"},
        {"backup collected after the close", R"lua(
            for _, side in ipairs({"source", "destination"}) do
                local b, file, memory = file_backup(side)
                check(file:close(), sqlite3.BUSY, side)
                b = nil
                collectgarbage() collectgarbage()
                assert(not file_open(), side .. ": the closed database is still open")
                check(memory:close(), sqlite3.OK, side)
            end)lua"},
        {"state closed with a running backup of closed databases", R"lua(
            local from, to = sqlite3.open_memory(), open_wal()
            fill(from)
            running = backup(to, from)
            check(running:step(1), sqlite3.OK)
            check(to:close(), sqlite3.BUSY)
            check(from:close(), sqlite3.BUSY))lua"},
        {"step and finish inside a step", R"lua(
            local b, to, blocker = blocked_backup()
            local nested, finished
            to:busy_handler(function()
                nested = select(2, pcall(b.step, b, 1))
                finished = b:finish()
                return false
            end)
            check(b:step(-1), sqlite3.BUSY)
            check(nested, "bad argument #1 to '?' (attempt to step a sqlite database backup inside its own step)")
            check(finished, sqlite3.BUSY)
            raises("attempt to use closed sqlite database backup", b.step, b, 1)
            blocker:exec("COMMIT")
            check(rows(blocker), nil, "nothing copied")
            check(blocker:close(), sqlite3.OK)
            check(to:close(), sqlite3.OK)
            assert(not file_open(), "the destination is still open"))lua"},
    };
    RunChunkCases(cases, AddBackupFunction);
}

// A backup into a connection blocks that connection from its creation, before any step, until
// finish or collection. During that time exec, prepare and the row iterators raise, and a
// statement prepared earlier cannot step, reset or be iterated, while isopen stays true. After
// finish the copy holds 40 rows and a write adds the 41st. The source keeps taking writes, and a
// row inserted between steps reaches the copy, 41 rows in all. While the backup exists, backup
// returns nil both for a second backup into that destination and for one out of it.
TEST_CASE("The destination of a running backup runs no SQL", "[sqlite.backup]")
{
    // In the write-tried case the second backup into to is refused, so second is nil and its step
    // is skipped; the first backup still copies all 40 rows.
    const ChunkCase cases[] = {
        {"refused between two steps, free again after the finish", R"lua(
            local from, to = sqlite3.open_memory(), sqlite3.open_memory()
            fill(from)
            to:exec("CREATE TABLE u (y)")
            local waiting = to:prepare("INSERT INTO u VALUES (1)")
            local b = backup(to, from)
            check(b:step(1), sqlite3.OK)
            local refused = "attempt to use sqlite database while a backup into it runs"
            raises(refused, to.exec, to, "INSERT INTO t VALUES (1)")
            raises(refused, to.prepare, to, "SELECT 1")
            for _, iterator in ipairs({"rows", "urows", "nrows"}) do raises(refused, to[iterator], to, "SELECT 1") end
            local busy = "attempt to use sqlite virtual machine while a backup into its database runs"
            raises(busy, waiting.step, waiting)
            raises(busy, waiting.reset, waiting)
            raises(busy, waiting:urows(), waiting)
            check(to:isopen(), true)
            check(b:step(-1), sqlite3.DONE)
            check(b:finish(), sqlite3.OK)
            check(rows(to), 40)
            check(to:exec("INSERT INTO t VALUES (1)"), sqlite3.OK)
            check(rows(to), 41)
            check(waiting:finalize(), sqlite3.OK)
            check(from:close(), sqlite3.OK)
            check(to:close(), sqlite3.OK))lua"},
        {"a write tried between steps leaves the copy whole", R"lua(
            local b, to, from = memory_backup()
            pcall(to.exec, to, "INSERT INTO t VALUES (1)")
            check(b:step(-1), sqlite3.DONE)
            check(b:finish(), sqlite3.OK)
            local other = sqlite3.open_memory()
            fill(other)
            local first, second = backup(to, from), backup(to, other)
            check(first:step(1), sqlite3.OK)
            if second then second:step(1) end
            check(first:step(-1), sqlite3.DONE)
            check(first:finish(), sqlite3.OK)
            check(rows(to), 40))lua"},
        {"refused before the first step, and until collected", R"lua(
            local from, to = sqlite3.open_memory(), sqlite3.open_memory()
            fill(from)
            local b = backup(to, from)
            raises("while a backup into it runs", to.exec, to, "SELECT 1")
            b = nil
            collectgarbage() collectgarbage()
            check(to:exec("SELECT 1"), sqlite3.OK)
            check(to:close(), sqlite3.OK))lua"},
        {"the source stays usable", R"lua(
            local b, to, from = memory_backup()
            check(from:exec("INSERT INTO t VALUES (1)"), sqlite3.OK)
            check(b:step(-1), sqlite3.DONE)
            check(b:finish(), sqlite3.OK)
            check(rows(to), 41))lua"},
        {"one backup into a connection at a time", R"lua(
            local from, other, to = sqlite3.open_memory(), sqlite3.open_memory(), sqlite3.open_memory()
            fill(from)
            fill(other)
            local b = backup(to, from)
            check(backup(to, other), nil, "a second backup into the destination")
            check(backup(other, to), nil, "a backup from the destination")
            check(b:step(1), sqlite3.OK)
            check(backup(to, other), nil, "a second backup after a step")
            check(b:step(-1), sqlite3.DONE)
            check(b:finish(), sqlite3.OK)
            local again = backup(to, other)
            check(again:step(-1), sqlite3.DONE)
            check(again:finish(), sqlite3.OK)
            check(rows(to), 40)
            for _, db in ipairs({from, other, to}) do check(db:close(), sqlite3.OK) end)lua"},
        {"a destination closed while the backup runs", R"lua(
            local b, to, from = memory_backup()
            check(to:close(), sqlite3.BUSY)
            raises("attempt to use closed sqlite database", to.exec, to, "SELECT 1")
            check(b:step(-1), sqlite3.DONE)
            check(b:finish(), sqlite3.OK)
            check(from:close(), sqlite3.OK))lua"},
    };
    RunChunkCases(cases, AddBackupFunction);
}
