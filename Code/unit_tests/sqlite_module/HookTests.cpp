/*
 * Checks, through Lua chunks, the connection hooks of the sqlite3 module: trace, update, commit,
 * rollback, progress and busy callbacks. Each hook is installed with a Lua function and an
 * optional data value, which comes back as the callback's first argument. Calling the installer
 * with no function, or with nil, removes the hook. The return values of the commit, progress and
 * busy callbacks steer what SQLite does next.
 */
#include "ModuleState.h"

#include <catch2/catch.hpp>

using BrimtalTest::ChunkCase;
using BrimtalTest::RunChunkCases;

// The update hook gets five values each time: the data value, the action code, the database name
// "main", the table name and an integer row id. Actions 18, 23 and 9 are INSERT, UPDATE and
// DELETE. A commit hook that returns any true Lua value, 0 included, turns the INSERT into a
// rollback, which exec reports as CONSTRAINT, and the table stays empty. Returning nothing or
// false, or raising an error, lets the commit through.
TEST_CASE("Hooks call Lua with their data value and hand the result back", "[sqlite.hooks]")
{
    // The progress handler with n = 1 stops the query on its eleventh call, the first time calls >
    // 10 holds, and exec returns INTERRUPT. An error in the handler also interrupts, while a nil
    // return does not. The busy handler receives counts 0, 1 and 2, and its false at count 2 makes
    // exec give BUSY. After busy_timeout(1) the Lua handler is no longer called, and a later
    // busy_handler takes over from that timeout again.
    const ChunkCase cases[] = {
        {"trace once, then cleared", R"lua(
            local db = sqlite3.open_memory()
            local data, calls = {}, {}
            db:trace(function(udata, sql) calls[#calls + 1] = {udata, sql} end, data)
            check(db:exec("SELECT 1"), sqlite3.OK)
            check(#calls, 1)
            check(calls[1][1], data)
            check(calls[1][2], "SELECT 1")
            db:trace()
            db:exec("SELECT 2")
            check(#calls, 1))lua"},
        {"update actions, names and row ids", R"lua(
            local db = sqlite3.open_memory()
            db:exec("CREATE TABLE t (x)")
            local calls = {}
            db:update_hook(function(...) calls[#calls + 1] = table.pack(...) end)
            db:exec("INSERT INTO t VALUES (1); UPDATE t SET x = 2; DELETE FROM t WHERE x = 2")
            local expected = {sqlite3.INSERT, sqlite3.UPDATE, sqlite3.DELETE}
            check(#calls, 3)
            for i, action in ipairs({18, 23, 9}) do
                check(calls[i].n, 5)
                check(calls[i][1], nil, "no data value")
                check(calls[i][2], action) check(expected[i], action)
                check(calls[i][3], "main")
                check(calls[i][4], "t")
                check(calls[i][5], 1) check(math.type(calls[i][5]), "integer")
            end
            db:update_hook(nil)
            db:exec("INSERT INTO t VALUES (3)")
            check(#calls, 3))lua"},
        {"commit: true turns the commit into a rollback, nothing or an error lets it through", R"lua(
            local db = sqlite3.open_memory()
            db:exec("CREATE TABLE t (x)")
            local cases = {{function() return true end, 0}, {function() end, 1}, {function() error("no") end, 1},
                {function() return false end, 1}, {function() return 0 end, 0}}
            for i, case in ipairs(cases) do
                db:exec("DELETE FROM t")
                db:commit_hook(case[1], "data")
                local code = db:exec("INSERT INTO t VALUES (1)")
                db:commit_hook()
                local count
                db:exec("SELECT count(*) FROM t", function(_, _, values) count = tonumber(values[1]) return 0 end)
                check(count, case[2], "case " .. i)
                check(code, case[2] == 1 and sqlite3.OK or sqlite3.CONSTRAINT, "code of case " .. i)
            end)lua"},
        {"progress with n = 1 interrupts when true or on an error", R"lua(
            local db = sqlite3.open_memory()
            local long = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) SELECT count(*) FROM n"
            local calls = 0
            db:progress_handler(1, function(udata) check(udata, "data") calls = calls + 1 return calls > 10 end, "data")
            check(db:exec(long), sqlite3.INTERRUPT)
            check(calls, 11)
            db:progress_handler(1, function() error("stop") end)
            check(db:exec(long), sqlite3.INTERRUPT)
            db:progress_handler(1, function() return nil end)
            check(db:exec(long), sqlite3.OK)
            db:progress_handler()
            check(db:exec(long), sqlite3.OK)
            raises("bad argument #2 to '?' (number expected, got string)", db.progress_handler, db, "x", print)
            raises("bad argument #3 to '?' (function expected, got no value)", db.progress_handler, db, 1))lua"},
        {"rollback", R"lua(
            local db = sqlite3.open_memory()
            db:exec("CREATE TABLE t (x)")
            local seen = {}
            db:rollback_hook(function(udata) seen[#seen + 1] = udata end, "data")
            db:exec("BEGIN; INSERT INTO t VALUES (1); ROLLBACK")
            check(#seen, 1)
            check(seen[1], "data")
            db:exec("BEGIN; INSERT INTO t VALUES (1); COMMIT")
            check(#seen, 1))lua"},
        {"a wrong function argument keeps the old callback", R"lua(
            local db = sqlite3.open_memory()
            db:exec("CREATE TABLE t (x)")
            local calls = 0
            db:update_hook(function() calls = calls + 1 end)
            for _, method in ipairs({"trace", "busy_handler", "update_hook", "commit_hook", "rollback_hook"}) do
                raises("bad argument #2 to '?' (function expected, got number)", db[method], db, 5)
            end
            db:exec("INSERT INTO t VALUES (1)")
            check(calls, 1)
            db:close()
            raises("attempt to use closed sqlite database", db.update_hook, db)
            raises("attempt to use closed sqlite database", db.busy_timeout, db, 1))lua"},
        {"busy with two connections", R"lua(
            local writer, waiter = sqlite3.open(), sqlite3.open()
            writer:exec("CREATE TABLE t (x)")
            check(writer:exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (1)"), sqlite3.OK)
            local counts = {}
            waiter:busy_handler(function(udata, count)
                check(udata, "data")
                counts[#counts + 1] = count
                return count < 2
            end, "data")
            check(waiter:exec("INSERT INTO t VALUES (2)"), sqlite3.BUSY)
            check(table.concat(counts, ","), "0,1,2")
            waiter:busy_timeout(1)
            check(waiter:exec("INSERT INTO t VALUES (2)"), sqlite3.BUSY)
            check(#counts, 3)
            waiter:busy_handler(function() counts[#counts + 1] = "again" return false end)
            check(waiter:exec("INSERT INTO t VALUES (2)"), sqlite3.BUSY)
            check(counts[4], "again")
            check(writer:exec("COMMIT"), sqlite3.OK)
            check(waiter:exec("INSERT INTO t VALUES (2)"), sqlite3.OK))lua"},
    };
    // The busy chunk works because both sqlite3.open() calls reach the same db/ns.db file, so the
    // writer's IMMEDIATE transaction blocks the waiter until COMMIT. Refused arguments leave the
    // installed hook in place: after five calls with a number, the earlier update hook still
    // counts the one INSERT.
    RunChunkCases(cases);
}
