/*
 * Checks the database objects of the sqlite3 module from the script side: their counters and error
 * reports, exec with a row function, prepare, the rows, urows and nrows iterators, and how
 * close_vm and close end the statements a database made. Each test case is an array of named Lua
 * chunks passed to RunChunkCases, here without any setup function, and the chunks assert through
 * check and raises. Several chunks close a database from inside a callback, or leave databases and
 * statements open for the state's teardown, to cover the order in which closing and finalizing
 * happen.
 */
#include "ModuleState.h"

#include <catch2/catch.hpp>

using BrimtalTest::ChunkCase;
using BrimtalTest::RunChunkCases;

// exec returns 0 on success. changes counts only the last statement of the text, two rows from the
// final INSERT, while total_changes counts all three. last_insert_rowid comes back as a Lua
// integer, so 9007199254740993, which is 2^53 + 1 and has no exact double, survives the round
// trip. exec reports SQL errors as a return code with the text in errmsg, but wrong argument types
// raise. Once closed, a database reports false from isopen, and the listed methods, close
// included, raise.
TEST_CASE("Database objects report their connection", "[sqlite.database]")
{
    // On a fresh connection, errcode is checked to agree with error_code and errmsg with
    // error_message.
    const ChunkCase cases[] = {
        {"a fresh database", R"lua(
            local db = sqlite3.open_memory()
            check(db:isopen(), true)
            check(db:changes(), 0)
            check(db:total_changes(), 0)
            check(db:errcode(), 0)
            check(db:error_code(), 0)
            check(db:errmsg(), "not an error")
            check(db:error_message(), "not an error")
            check(db:interrupt(), nil))lua"},
        {"counters after exec", R"lua(
            local db = sqlite3.open_memory()
            check(db:exec("CREATE TABLE t (x); INSERT INTO t VALUES (1); INSERT INTO t VALUES (2), (3)"), 0)
            check(db:changes(), 2)
            check(db:total_changes(), 3)
            check(db:last_insert_rowid(), 3)
            check(math.type(db:last_insert_rowid()), "integer")
            check(db:exec("INSERT INTO t (rowid, x) VALUES (9007199254740993, 4)"), 0)
            check(db:last_insert_rowid(), 9007199254740993))lua"},
        {"exec errors are codes with the message in errmsg", R"lua(
            local db = sqlite3.open_memory()
            check(db:exec("SELEC 1"), sqlite3.ERROR)
            check(db:errcode(), sqlite3.ERROR)
            assert(string.find(db:errmsg(), "syntax error", 1, true), db:errmsg())
            raises("bad argument #2 to '?' (string expected, got no value)", db.exec, db)
            raises("bad argument #3 to '?' (function expected, got number)", db.exec, db, "CREATE TABLE t (x)", 5)
            check(db:exec("SELECT * FROM t"), sqlite3.ERROR))lua"},
        {"wrong and closed self", R"lua(
            local db = sqlite3.open_memory()
            raises(":sqlite3 expected, got table", db.changes, {})
            raises(":sqlite3 expected, got no value", db.isopen)
            check(db:close(), sqlite3.OK)
            check(db:isopen(), false)
            check(tostring(db), "sqlite database (closed)")
            raises("bad argument #1 to '?' (attempt to use closed sqlite database)", db.close, db)
            raises("calling 'close' on bad self (attempt to use closed sqlite database)", function() db:close() end)
            for _, method in ipairs({"changes", "exec", "prepare", "rows", "close_vm", "get_ptr", "errmsg"}) do
                raises("attempt to use closed sqlite database", db[method], db, "SELECT 1")
            end)lua"},
    };
    RunChunkCases(cases);
}

// Each row reaches the row function with the user data, the column count, and tables of values and
// column names, the same two tables on every row; values arrive as strings and SQL NULL as nil. A
// return counted as zero continues: 0, "0", 0.5 and -0.9 let all 3 rows through with code 0. By
// contrast nil, 1, 1.5, true, "x", a table or 1e300 stop after one row with code 4, ABORT.
TEST_CASE("exec hands each row to its row function", "[sqlite.database]")
{
    // An error raised in the row function, or a yield from it, stays inside exec and becomes
    // ABORT. Closing the database from the row function returns BUSY and stops exec after one row,
    // so the INSERT later in the same text never runs: a fresh connection to the file still counts
    // 3 rows, and the statement prepared beforehand is closed too.
    const ChunkCase cases[] = {
        {"every row with the same two tables", R"lua(
            local db = sqlite3.open_memory()
            db:exec("CREATE TABLE t (a, b); INSERT INTO t VALUES (1, 'x'), (NULL, 2.5)")
            local calls = {}
            local data = {}
            local function row(udata, count, values, names)
                calls[#calls + 1] = {udata = udata, count = count, values = values, names = names,
                    a = values[1], b = values[2]}
                return 0
            end
            check(db:exec("SELECT a, b FROM t ORDER BY rowid", row, data), sqlite3.OK)
            check(#calls, 2)
            check(calls[1].udata, data)
            check(calls[1].count, 2)
            check(calls[1].values, calls[2].values)
            check(calls[1].names, calls[2].names)
            check(calls[1].names[1], "a")
            check(calls[1].names[2], "b")
            check(calls[1].a, "1")
            check(calls[1].b, "x")
            check(calls[2].a, nil)
            check(calls[2].b, "2.5")
            check(db:exec("SELECT 1", function(udata) check(udata, nil) return 0 end), sqlite3.OK))lua"},
        {"anything but a zero stops with ABORT", R"lua(
            local db = sqlite3.open_memory()
            local results = {
                {0, 3, 0}, {"0", 3, 0}, {0.5, 3, 0}, {-0.9, 3, 0},
                {nil, 1, 4}, {1, 1, 4}, {1.5, 1, 4}, {true, 1, 4}, {"x", 1, 4}, {{}, 1, 4}, {1e300, 1, 4},
            }
            for _, case in ipairs(results) do
                local seen = 0
                local code = db:exec("SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3", function()
                    seen = seen + 1
                    return case[1]
                end)
                check(seen, case[2], "rows seen for " .. tostring(case[1]))
                check(code, case[3], "code for " .. tostring(case[1]))
            end)lua"},
        {"an error in the row function stops and stays inside", R"lua(
            local db = sqlite3.open_memory()
            local seen = 0
            check(db:exec("SELECT 1 UNION ALL SELECT 2", function() seen = seen + 1 error("row failed") end),
                sqlite3.ABORT)
            check(seen, 1)
            check(db:exec("SELECT 1", coroutine.yield), sqlite3.ABORT)
            check(db:exec("SELECT 1", function() return 0 end), sqlite3.OK))lua"},
        {"closing the database from its row function stops exec", R"lua(
            local db = sqlite3.open()
            db:exec("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2), (3)")
            local statement = db:prepare("SELECT x FROM t")
            check(statement:step(), sqlite3.ROW)
            local seen = 0
            local code = db:exec("SELECT x FROM t; INSERT INTO t VALUES (4)", function()
                seen = seen + 1
                check(db:close(), sqlite3.BUSY)
                check(db:isopen(), false)
                return 0
            end)
            check(code, sqlite3.ABORT)
            check(seen, 1)
            check(statement:isopen(), false)
            raises("attempt to use closed sqlite database", db.exec, db, "SELECT 1")
            local count
            sqlite3.open():exec("SELECT count(*) FROM t", function(_, _, values) count = values[1] return 0 end)
            check(count, "3"))lua"},
        {"closing from a nested exec and stopping", R"lua(
            local db = sqlite3.open_memory()
            local inner
            local code = db:exec("SELECT 1 UNION ALL SELECT 2", function()
                inner = db:exec("SELECT 1", function() db:close() return 0 end)
                return 0
            end)
            check(inner, sqlite3.ABORT)
            check(code, sqlite3.ABORT)
            check(db:isopen(), false))lua"},
    };
    RunChunkCases(cases);
}

// prepare returns the statement for the first SQL statement together with the tail of the text
// after it, leading space included. A text with no statement in it, whether empty, blank or only a
// comment, yields a closed statement object and an empty tail, not nil. Invalid SQL yields nil and
// the error code, and the database still closes with OK afterwards.
TEST_CASE("prepare compiles the first statement of a text", "[sqlite.database]")
{
    const ChunkCase cases[] = {
        {"two statements", R"lua(
            local db = sqlite3.open_memory()
            local statement, tail = db:prepare("SELECT 1; SELECT 2;")
            check(statement:isopen(), true)
            check(tail, " SELECT 2;")
            check(statement:step(), sqlite3.ROW)
            check(statement:get_value(0), 1))lua"},
        {"no statement in the text", R"lua(
            local db = sqlite3.open_memory()
            for _, text in ipairs({"", "   ", "-- only a comment"}) do
                local statement, tail = db:prepare(text)
                check(statement:isopen(), false, text)
                check(tail, "", text)
                check(tostring(statement), "sqlite virtual machine (closed)")
            end
            check(db:close(), sqlite3.OK))lua"},
        {"invalid SQL", R"lua(
            local db = sqlite3.open_memory()
            local statement, code = db:prepare("SELEC 1")
            check(statement, nil)
            check(code, sqlite3.ERROR)
            statement, code = db:prepare("SELECT * FROM missing")
            check(code, sqlite3.ERROR)
            collectgarbage()
            check(db:close(), sqlite3.OK))lua"},
    };
    RunChunkCases(cases);
}

// rows yields each row as an array by column position, urows as separate values, and nrows as a
// table keyed by column name, where a NULL column leaves its key out: the second row, (2, NULL),
// has only col1. Each iterator call also returns the statement it made, which is finalized once
// the rows end or a step fails, and a failed step raises SQLite's message. Invalid SQL raises at
// the iterator call, and an empty text gives a closed statement whose iterator raises.
TEST_CASE("rows, urows and nrows iterate the rows of a text", "[sqlite.database]")
{
    // The temporary-statement case calls the iterator by hand: the first call yields the row with
    // x = 1, and the second yields nil and closes the statement.
    const ChunkCase cases[] = {
        {"the three row forms", R"lua(
            local db = sqlite3.open_memory()
            db:exec("CREATE TABLE t (col1, col2); INSERT INTO t VALUES (1, 'a'), (2, NULL), (3, 'c')")
            local seen = {}
            for row in db:rows("SELECT col1, col2 FROM t ORDER BY col1") do
                seen[#seen + 1] = tostring(row[1]) .. tostring(row[2])
            end
            check(table.concat(seen, ","), "1a,2nil,3c")
            seen = {}
            for col1, col2 in db:urows("SELECT col1, col2 FROM t ORDER BY col1") do
                seen[#seen + 1] = tostring(col1) .. tostring(col2)
            end
            check(table.concat(seen, ","), "1a,2nil,3c")
            seen = {}
            for row in db:nrows("SELECT col1, col2 FROM t ORDER BY col1") do
                local keys = {}
                for key in pairs(row) do keys[#keys + 1] = key end
                table.sort(keys)
                seen[#seen + 1] = table.concat(keys, "+")
            end
            check(table.concat(seen, ","), "col1+col2,col1,col1+col2"))lua"},
        {"the temporary statement is finalized when the rows end", R"lua(
            local db = sqlite3.open_memory()
            local iterator, statement = db:nrows("SELECT 1 AS x")
            check(iterator(statement).x, 1)
            check(statement:isopen(), true)
            check(iterator(statement), nil)
            check(statement:isopen(), false)
            check(db:close(), sqlite3.OK))lua"},
        {"an empty text gives a closed statement", R"lua(
            local db = sqlite3.open_memory()
            local iterator, statement = db:rows("")
            check(type(iterator), "function")
            check(statement:isopen(), false)
            raises("attempt to use closed sqlite virtual machine", iterator, statement)
            statement = nil
            collectgarbage()
            check(db:close(), sqlite3.OK))lua"},
        {"invalid SQL raises SQLite's message", R"lua(
            local db = sqlite3.open_memory()
            for _, method in ipairs({"rows", "urows", "nrows"}) do
                local ok, message = pcall(db[method], db, "SELEC 1")
                check(ok, false)
                check(message, 'near "SELEC": syntax error', method)
            end
            collectgarbage()
            check(db:close(), sqlite3.OK))lua"},
        {"a failing step raises and closes the temporary statement", R"lua(
            local db = sqlite3.open_memory()
            db:exec("CREATE TABLE t (x UNIQUE); INSERT INTO t VALUES (1)")
            local iterator, statement = db:rows("INSERT INTO t VALUES (1)")
            raises("UNIQUE constraint failed: t.x", iterator, statement)
            check(statement:isopen(), false))lua"},
    };
    RunChunkCases(cases);
}

// close_vm(true) closes only the abandoned iterator statement and leaves the prepared one open,
// while close_vm() with no flag closes both kinds. close ends each statement once, including one
// already stepped, and statements dropped while open are collected without keeping close from
// returning OK. A statement keeps its database alive through collection, so it can still step
// after the database object is left unreferenced. The last chunk leaves stepped statements,
// iterator statements and open databases, one of them on a file, for the state's teardown.
TEST_CASE("close_vm and close end the statements of a database", "[sqlite.database]")
{
    // urows stops at the first NULL: a generic for ends when its first value is nil, so over the
    // rows 1, NULL, 3 the loop body runs once.
    const ChunkCase cases[] = {
        {"close_vm with and without its flag", R"lua(
            local db = sqlite3.open_memory()
            db:exec("CREATE TABLE t (x); INSERT INTO t VALUES (1), (NULL), (3)")
            local seen = 0
            for x in db:urows("SELECT x FROM t ORDER BY rowid") do seen = seen + 1 end
            check(seen, 1)
            local abandoned = select(2, db:urows("SELECT x FROM t"))
            local prepared = db:prepare("SELECT x FROM t")
            check(abandoned:isopen(), true)
            db:close_vm(true)
            check(abandoned:isopen(), false)
            check(prepared:isopen(), true)
            local another = select(2, db:rows("SELECT x FROM t"))
            db:close_vm()
            check(prepared:isopen(), false)
            check(another:isopen(), false)
            check(db:close(), sqlite3.OK))lua"},
        {"close ends every statement once", R"lua(
            local db = sqlite3.open_memory()
            local first, second = db:prepare("SELECT 1"), db:prepare("SELECT 2")
            first:step()
            check(db:close(), sqlite3.OK)
            check(first:isopen(), false)
            check(second:isopen(), false)
            raises("attempt to use closed sqlite virtual machine", first.step, first)
            first, second = nil, nil
            collectgarbage())lua"},
        {"statements dropped while open leave the statement table", R"lua(
            local db = sqlite3.open_memory()
            db:prepare("SELECT 1"):step()
            db:prepare("SELECT 2")
            select(2, db:rows("SELECT 3"))
            collectgarbage()
            collectgarbage()
            check(db:close(), sqlite3.OK))lua"},
        {"a statement keeps its database alive", R"lua(
            local statement = sqlite3.open_memory():prepare("SELECT 1")
            collectgarbage()
            collectgarbage()
            check(statement:step(), sqlite3.ROW)
            check(statement:last_insert_rowid(), 0)
            statement = nil
            collectgarbage()
            collectgarbage())lua"},
        {"closing the state with everything still open", R"lua(
            keep = {}
            for i = 1, 3 do
                local db = i == 1 and sqlite3.open() or sqlite3.open_memory()
                db:exec("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2)")
                local stepped = db:prepare("SELECT x FROM t")
                stepped:step()
                keep[#keep + 1] = stepped
                keep[#keep + 1] = select(2, db:rows("SELECT x FROM t"))
                db:prepare("SELECT 1")
                keep[#keep + 1] = db
            end
            sqlite3.open_memory():prepare("SELECT 2"))lua"},
    };
    RunChunkCases(cases);
}
