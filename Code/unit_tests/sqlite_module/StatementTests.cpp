/*
 * Exercises the Lua binding for prepared SQLite statements by passing arrays of described Lua
 * chunks to RunChunkCases, or, for the stack-limit checks, by driving a ModuleState's Lua stack
 * directly from C. Each chunk opens an in-memory database, prepares statements and uses the chunk
 * helpers check and raises to compare results and exact error text. The cases cover reading
 * columns, binding parameters, iterating rows, closing a statement or database between rows,
 * checking stack room for per-column results, and finalizers that close objects while a method is
 * running.
 */
#include "ModuleState.h"

#include <catch2/catch.hpp>

using BrimtalTest::ChunkCase;
using BrimtalTest::ModuleState;
using BrimtalTest::RunChunkCases;

// Every case pins an exact message or result code, so changing the binding's error wording breaks
// these checks. Column readers raise "misuse of function" before the first step and again after
// DONE, while the column count and names can be read right after prepare. The range text reflects
// the data columns available: [0..-1] before any row exists and [0..4] for a five-column row.
TEST_CASE("Statement objects step and read their columns", "[sqlite.statement]")
{
    // The odd values are chosen deliberately. 9007199254740993 is 2^53 + 1, which a double cannot
    // hold, so the integer subtype check proves the value came back as a Lua integer. 4294967296 +
    // 1 and -4294967296 would reduce to 1 and 0 if cut to 32 bits, so their range errors show that
    // the full value is checked. get_value rejects 1.5, yet get_name accepts 1.9 and reads index
    // 1. In the last case, step returns CONSTRAINT instead of raising, and reset reports that same
    // code again.
    const ChunkCase cases[] = {
        {"row and index checks before the first step and after the last", R"lua(
            local db = sqlite3.open_memory()
            db:exec("CREATE TABLE t (a INTEGER, b TEXT)")
            local statement = db:prepare("SELECT a, b, a + 1 FROM t")
            raises("misuse of function", statement.get_value, statement, 0)
            raises("index out of range [0..-1]", statement.get_name, statement, 0)
            raises("index out of range [0..-1]", statement.get_type, statement, 0)
            check(statement:columns(), 3)
            check(table.concat(statement:get_names(), ","), "a,b,a + 1")
            check(select("#", statement:get_unames()), 3)
            check(statement:step(), sqlite3.DONE)
            for _, method in ipairs({"get_values", "get_uvalues", "get_named_values", "idata", "data"}) do
                raises("misuse of function", statement[method], statement)
            end)lua"},
        {"values of every column type", R"lua(
            local db = sqlite3.open_memory()
            local statement = db:prepare("SELECT 9007199254740993, 2.5, 'a' || char(0) || 'b', x'00ff', NULL")
            check(statement:step(), sqlite3.ROW)
            local values = statement:get_values()
            check(values[1], 9007199254740993)
            check(math.type(values[1]), "integer")
            check(values[2], 2.5)
            check(values[3], "a\0b")
            check(values[4], "\0\255")
            check(values[5], nil)
            check(select("#", statement:get_uvalues()), 5)
            check(select(4, statement:get_uvalues()), "\0\255")
            check(statement:get_value(2), "a\0b")
            raises("index out of range [0..4]", statement.get_value, statement, 5)
            raises("index out of range [0..4]", statement.get_value, statement, -1)
            raises("number has no integer representation", statement.get_value, statement, 1.5)
            raises("index out of range [0..4]", statement.get_value, statement, 4294967296 + 1)
            raises("index out of range [0..4]", statement.get_value, statement, -4294967296)
            check(statement:get_name(1.9), "2.5")
            raises("index out of range [0..4]", statement.get_name, statement, 2^40))lua"},
        {"names and declared types", R"lua(
            local db = sqlite3.open_memory()
            db:exec("CREATE TABLE t (a INTEGER, b TEXT); INSERT INTO t VALUES (1, NULL)")
            local statement = db:prepare("SELECT a, b, a + 1 AS c FROM t")
            local types = statement:get_types()
            check(types[1], "INTEGER")
            check(types[2], "TEXT")
            check(types[3], nil)
            check(statement:itypes()[1], "INTEGER")
            check(select("#", statement:get_utypes()), 3)
            check(select(2, statement:get_utypes()), "TEXT")
            local named = statement:get_named_types()
            check(named.a, "INTEGER")
            check(named.b, "TEXT")
            check(named.c, nil)
            check(statement:type().b, "TEXT")
            check(statement:inames()[3], "c")
            check(statement:step(), sqlite3.ROW)
            check(statement:get_type(0), "INTEGER")
            check(statement:get_type(2), nil)
            local data = statement:get_named_values()
            check(data.a, 1)
            check(data.c, 2)
            check(rawget(data, "b"), nil)
            check(statement:data().c, 2))lua"},
        {"reset, finalize and the text form", R"lua(
            local db = sqlite3.open_memory()
            local statement = db:prepare("SELECT 1")
            assert(string.find(tostring(statement), "sqlite virtual machine (", 1, true) == 1)
            check(statement:step(), sqlite3.ROW)
            check(statement:reset(), sqlite3.OK)
            check(statement:get_value(0), nil)
            check(statement:step(), sqlite3.ROW)
            check(statement:finalize(), sqlite3.OK)
            check(statement:isopen(), false)
            check(tostring(statement), "sqlite virtual machine (closed)")
            raises("attempt to use closed sqlite virtual machine", statement.finalize, statement)
            raises(":sqlite3:vm expected, got table", statement.isopen, {}))lua"},
        {"a step error is returned and leaves the statement as it is", R"lua(
            local db = sqlite3.open_memory()
            db:exec("CREATE TABLE t (x UNIQUE); INSERT INTO t VALUES (1)")
            local statement = db:prepare("INSERT INTO t VALUES (1)")
            check(statement:step(), sqlite3.CONSTRAINT)
            check(statement:isopen(), true)
            check(statement:reset(), sqlite3.CONSTRAINT)
            check(statement:finalize(), sqlite3.OK))lua"},
    };
    RunChunkCases(cases);
}

// Bind positions are 1-based, so three placeholders give the range [1..3]. bind raises on a bad
// index, but bind_blob returns sqlite3.RANGE instead. 4294967298 is 2^32 + 2 and -4294967294 is
// -(2^32) + 2, and both would land on a valid index 2 if cut to 32 bits, so their rejection shows
// the whole number is range-checked.
TEST_CASE("Statement objects bind their parameters", "[sqlite.statement]")
{
    // The type case reuses one statement and resets it before each bind. Booleans come back as the
    // integers 1 and 0, and an integer and a float each keep their Lua subtype. Text keeps its
    // embedded zero byte. Passing no value at all binds NULL, just as nil does. Tables, functions,
    // threads and userdata raise a message naming the index and the Lua type. bind_values needs
    // exactly as many values as there are placeholders. With bind_names, ':a' and '$a' are looked
    // up by name without the prefix, while '@a' and a bare '?' are looked up by position, as the
    // results ma,ma,m3,m4 show.
    const ChunkCase cases[] = {
        {"bind index range", R"lua(
            local db = sqlite3.open_memory()
            local statement = db:prepare("SELECT ?, ?, ?")
            check(statement:bind_parameter_count(), 3)
            raises("bind index out of range [1..3]", statement.bind, statement, 0, 1)
            raises("bind index out of range [1..3]", statement.bind, statement, 4, 1)
            raises("bind index out of range [1..3]", statement.bind_parameter_name, statement, 4)
            check(statement:bind_blob(4, "x"), sqlite3.RANGE)
            raises("bind index out of range [1..3]", statement.bind, statement, 4294967298, "x")
            check(statement:bind_blob(4294967298, "x"), sqlite3.RANGE)
            check(statement:bind_blob(-4294967294, "x"), sqlite3.RANGE)
            check(statement:bind(3, 1), sqlite3.OK))lua"},
        {"each Lua type", R"lua(
            local db = sqlite3.open_memory()
            local statement = db:prepare("SELECT typeof(?1), ?1")
            local function bound(...)
                statement:reset()
                check(statement:bind(1, ...), sqlite3.OK)
                check(statement:step(), sqlite3.ROW)
                return statement:get_value(0), statement:get_value(1)
            end
            local kind, value = bound(true)
            check(kind, "integer") check(value, 1)
            kind, value = bound(false)
            check(kind, "integer") check(value, 0)
            kind, value = bound(2)
            check(kind, "integer") check(math.type(value), "integer")
            kind, value = bound(2.0)
            check(kind, "real") check(math.type(value), "float")
            kind, value = bound("a\0b")
            check(kind, "text") check(value, "a\0b")
            kind, value = bound()
            check(kind, "null") check(value, nil)
            kind, value = bound(nil)
            check(kind, "null")
            statement:reset()
            check(statement:bind_blob(1, "\0\1"), sqlite3.OK)
            statement:step()
            check(statement:get_value(0), "blob")
            check(statement:get_value(1), "\0\1")
            for _, value in ipairs({{}, print, coroutine.create(print), statement}) do
                raises("index (1) - invalid data type for bind (" .. type(value) .. ")", statement.bind, statement, 1, value)
            end)lua"},
        {"bind_values", R"lua(
            local db = sqlite3.open_memory()
            local statement = db:prepare("SELECT ?, ?, ?")
            raises("incorrect number of parameters to bind (2 given, 3 to bind)", statement.bind_values, statement, 1, 2)
            raises("incorrect number of parameters to bind (4 given, 3 to bind)", statement.bind_values, statement, 1, 2, 3, 4)
            check(statement:bind_values(1, nil, "c"), sqlite3.OK)
            statement:step()
            check(statement:get_value(0), 1)
            check(statement:get_value(1), nil)
            check(statement:get_value(2), "c")
            statement:reset()
            raises("index (2) - invalid data type for bind (table)", statement.bind_values, statement, 1, {}, 3))lua"},
        {"bind_names", R"lua(
            local db = sqlite3.open_memory()
            local statement = db:prepare("SELECT :a, $a, @a, ?")
            check(statement:bind_parameter_name(1.9), ":a")
            check(statement:bind_parameter_name(3), "@a")
            check(statement:bind_parameter_name(4), nil)
            check(statement:bind_names({a = "named", [3] = "third", [4] = "fourth"}), sqlite3.OK)
            statement:step()
            check(table.concat(statement:get_values(), ","), "named,named,third,fourth")
            statement:reset()
            check(statement:bind_names(setmetatable({}, {__index = function(_, key) return "m" .. key end})), sqlite3.OK)
            statement:step()
            check(table.concat(statement:get_values(), ","), "ma,ma,m3,m4")
            raises("bad argument #2 to '?' (table expected, got number)", statement.bind_names, statement, 5)
            raises("index (1) - invalid data type for bind (table)", statement.bind_names, statement, {a = {}}))lua"},
        {"bind_names whose table finalizes the statement", R"lua(
            local db = sqlite3.open_memory()
            local statement = db:prepare("SELECT :a, :b")
            local names = setmetatable({}, {__index = function() statement:finalize() return 1 end})
            raises("attempt to use closed sqlite virtual machine", statement.bind_names, statement, names)
            check(statement:isopen(), false)
            statement = db:prepare("SELECT :a")
            names = setmetatable({}, {__index = function() db:close() return 1 end})
            raises("attempt to use closed sqlite virtual machine", statement.bind_names, statement, names))lua"},
    };
    // The last cases show that bind_names raises the closed-statement error when a lookup in the
    // names table, through __index, finalizes the statement or closes its database. The statement
    // then reports itself closed instead of being bound.
    RunChunkCases(cases);
}

// A pass that runs to DONE leaves the statement ready to iterate again. A loop left with break
// keeps its position, so the next loop resumes at the following row (2,3 after stopping on 1).
// urows yields the columns as separate values, so a NULL first column ends the generic for loop as
// a nil control value, here after the first of three rows.
TEST_CASE("Statement objects iterate their rows", "[sqlite.statement]")
{
    // The identity case compares only the first return value, the iterator function. It shows one
    // shared function per shape, whether it is obtained from a statement or from the database. The
    // rename case relies on SQLite re-preparing the statement after ALTER TABLE and expects named
    // rows and get_named_types to use the new name c rather than a. A failing statement makes the
    // rows iterator raise SQLite's message, unlike step, which returns the code, and the statement
    // stays open.
    const ChunkCase cases[] = {
        {"iterating twice", R"lua(
            local db = sqlite3.open_memory()
            db:exec("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2)")
            local statement = db:prepare("SELECT x FROM t ORDER BY x")
            for pass = 1, 2 do
                local seen = {}
                for row in statement:rows() do seen[#seen + 1] = row[1] end
                check(table.concat(seen, ","), "1,2", "pass " .. pass)
                check(statement:isopen(), true)
            end
            local seen = {}
            for x in statement:urows() do seen[#seen + 1] = x end
            for row in statement:nrows() do seen[#seen + 1] = row.x end
            check(table.concat(seen, ","), "1,2,1,2"))lua"},
        {"an early stop leaves the statement where it stood", R"lua(
            local db = sqlite3.open_memory()
            db:exec("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2), (3)")
            local statement = db:prepare("SELECT x FROM t ORDER BY x")
            for x in statement:urows() do break end
            local seen = {}
            for x in statement:urows() do seen[#seen + 1] = x end
            check(table.concat(seen, ","), "2,3"))lua"},
        {"urows stops at a NULL first column", R"lua(
            local db = sqlite3.open_memory()
            local seen = 0
            for a, b in db:prepare("SELECT 1, 2 UNION ALL SELECT NULL, 3 UNION ALL SELECT 4, 5"):urows() do
                seen = seen + 1
            end
            check(seen, 1))lua"},
        {"one iterator of each shape, from statements and databases alike", R"lua(
            local db = sqlite3.open_memory()
            local statement = db:prepare("SELECT 1")
            check(statement:urows(), db:urows("SELECT 1"))
            check(statement:rows(), db:rows("SELECT 1"))
            check(statement:nrows(), db:nrows("SELECT 1"))
            assert(statement:urows() ~= statement:rows() and statement:rows() ~= statement:nrows()))lua"},
        {"named rows take the new column names of a re-prepared statement", R"lua(
            local db = sqlite3.open_memory()
            db:exec("CREATE TABLE t (a INTEGER, b TEXT); INSERT INTO t VALUES (1, 2)")
            local statement = db:prepare("SELECT * FROM t")
            for row in statement:nrows() do check(row.a, 1); check(row.b, "2") end
            check(statement:get_named_types().a, "INTEGER")
            db:exec("ALTER TABLE t RENAME COLUMN a TO c")
            local rows = 0
            for row in statement:nrows() do
                check(row.a, nil)
                check(row.c, 1)
                check(row.b, "2")
                rows = rows + 1
            end
            check(rows, 1)
            check(statement:step(), sqlite3.ROW)
            check(statement:get_named_values().c, 1)
            check(statement:get_named_types().a, nil)
            check(statement:get_named_types().c, "INTEGER"))lua"},
        {"a failing statement raises and stays open", R"lua(
            local db = sqlite3.open_memory()
            db:exec("CREATE TABLE t (x UNIQUE); INSERT INTO t VALUES (1)")
            local statement = db:prepare("INSERT INTO t VALUES (1)")
            local ok, message = pcall(statement:rows())
            check(ok, false)
            check(message, "UNIQUE constraint failed: t.x")
            check(statement:isopen(), true))lua"},
    };
    RunChunkCases(cases);
}

// Every combination of closer (3), iterator shape (3) and source (statement or database) runs, 18
// in all. Each one must see exactly one row, then fail with the closed-statement error on the next
// iterator call instead of stepping the closed statement. Afterwards the database is closed if the
// closer left it open.
TEST_CASE("Row iterators check their statement on every row", "[sqlite.statement]")
{
    // The second case calls one urows iterator with two statements in turn. The iterator holds no
    // statement of its own, so each statement advances separately and ends with nil. After that
    // end, the first statement starts again at 1.
    const ChunkCase cases[] = {
        {"the statement or its database closed between two rows", R"lua(
            local closers = {
                finalize = function(db, statement) statement:finalize() end,
                close_vm = function(db) db:close_vm() end,
                close = function(db) db:close() end,
            }
            for closer_name, closer in pairs(closers) do
                for _, shape in ipairs({"urows", "rows", "nrows"}) do
                    for _, made_by in ipairs({"statement", "database"}) do
                        local what = closer_name .. " / " .. shape .. " / " .. made_by
                        local db = sqlite3.open_memory()
                        local sql = "SELECT 1 AS x UNION ALL SELECT 2 UNION ALL SELECT 3"
                        local iterator, statement
                        if made_by == "statement" then
                            local prepared = db:prepare(sql)
                            iterator, statement = prepared[shape](prepared)
                        else
                            iterator, statement = db[shape](db, sql)
                        end
                        local rows = 0
                        local ok, message = pcall(function()
                            for _ in iterator, statement do
                                rows = rows + 1
                                closer(db, statement)
                            end
                        end)
                        check(ok, false, what)
                        check(rows, 1, what)
                        assert(string.find(message, "attempt to use closed sqlite virtual machine", 1, true), what)
                        if db:isopen() then check(db:close(), sqlite3.OK, what) end
                    end
                end
            end)lua"},
        {"an iterator runs the statement it is given", R"lua(
            local db = sqlite3.open_memory()
            local first, second = db:prepare("SELECT 1"), db:prepare("SELECT 2")
            local iterator = first:urows()
            check(iterator(first), 1)
            check(iterator(second), 2)
            check(iterator(first), nil)
            check(iterator(second), nil)
            check(iterator(first), 1))lua"},
    };
    RunChunkCases(cases);
}

// Each method that returns one value per column must raise "too many columns" when the Lua stack
// cannot grow by the column count, rather than overrunning it.
TEST_CASE("Methods that return one value per column check the stack room first", "[sqlite.statement]")
{
    // One state serves all four calls, and the stack is emptied between them.
    ModuleState state;
    // The setup prepares a 200-column SELECT, steps one copy to a row and stores four closures in
    // the global calls. Each closure would push one result per column.
    REQUIRE(state.Run(R"lua(
        local columns = {}
        for i = 1, 200 do columns[i] = tostring(i) end
        local text = "SELECT " .. table.concat(columns, ", ")
        local db = sqlite3.open_memory()
        local statement = db:prepare(text)
        assert(statement:step() == sqlite3.ROW)
        local iterator, iterated = db:prepare(text):urows()
        calls = {
            function() return statement:get_uvalues() end,
            function() return statement:get_unames() end,
            function() return statement:get_utypes() end,
            function() return iterator(iterated) end,
        })lua") == "");
    // This is the raw state inside ModuleState, used to fill the stack and call on it from C.
    lua_State* L = state.L;
    // The call numbers 1 to 4 match the positions of the closures in calls.
    for (int call = 1; call <= 4; ++call)
    {
        INFO("call " << call);
        // Leaves less room below Lua's stack limit than the 200 columns need.
        const int filler = LUAI_MAXSTACK - 150;
        // Grows the stack to hold the filler plus the function and a few extra slots before
        // pushing. REQUIRE stops the case if Lua cannot grant that much.
        REQUIRE(lua_checkstack(L, filler + 10));
        // Each pushed boolean takes one slot, so about 150 slots remain below LUAI_MAXSTACK, fewer
        // than the 200 values the call would return.
        for (int i = 0; i < filler; ++i)
            lua_pushboolean(L, 1);
        // Pushes the table, then calls[call], then removes the table from under the closure. The
        // closure is left alone on top, ready for lua_pcall with no arguments.
        lua_getglobal(L, "calls");
        lua_rawgeti(L, -1, call);
        lua_remove(L, -2);
        // LUA_ERRRUN shows that the method raised an ordinary Lua error, not a memory or handler
        // failure. LUA_MULTRET asks for all 200 results, so success would need that room.
        REQUIRE(lua_pcall(L, 0, LUA_MULTRET, 0) == LUA_ERRRUN);
        // lua_pcall leaves the error message on top of the stack.
        CHECK(std::string(lua_tostring(L, -1)).find("too many columns") != std::string::npos);
        // The filler and the message must be dropped before the next round, because pushing
        // another full filler on top would exceed the stack limit.
        lua_settop(L, 0);
    }
}

// A __gc handler on an unreachable table runs whenever the collector fires, which may be inside a
// binding call. These cases make that handler finalize the statement or close the database. Each
// call must then either finish correctly or raise the closed-object error, and never return
// partial data.
TEST_CASE("A finalizer that ends a statement or its database inside a call", "[sqlite.statement]")
{
    // Each of the 200 columns holds a string of 101 to 103 characters, so pushing a row allocates
    // enough to trigger a collection midway. The calling flag limits the handler to the read
    // itself. Over 300 rounds per reader, at least one call must be interrupted, and every
    // completed row must match column by column. The second case aims the handler at db:close
    // while db:rows builds its statement object and expects a bad-argument error naming the closed
    // database.
    const ChunkCase cases[] = {
        {"the statement finalized while its columns are pushed", R"lua(
            local columns = {}
            for i = 1, 200 do columns[i] = "'" .. string.rep("x", 100) .. i .. "' AS c" .. i end
            local text = "SELECT " .. table.concat(columns, ", ")
            local readers = {
                get_values = function(statement) return statement:get_values() end,
                get_uvalues = function(statement) return {statement:get_uvalues()} end,
                get_named_values = function(statement)
                    local named, row = statement:get_named_values(), {}
                    for i = 1, 200 do row[i] = named["c" .. i] end
                    return row
                end,
                urows = function(statement)
                    statement:reset()
                    return {statement:urows()(statement)}
                end,
            }
            local db = sqlite3.open_memory()
            for name, read in pairs(readers) do
                local statement, calling
                local interrupted = 0
                for round = 1, 300 do
                    if not (statement and statement:isopen()) then
                        statement = db:prepare(text)
                        statement:step()
                    end
                    setmetatable({}, {__gc = function()
                        if calling and statement:isopen() then statement:finalize() end
                    end})
                    calling = true
                    local ok, row = pcall(read, statement)
                    calling = false
                    if ok then
                        for i = 1, 200 do check(row[i], string.rep("x", 100) .. i, name .. " column " .. i) end
                    else
                        assert(string.find(row, "attempt to use closed sqlite virtual machine", 1, true), row)
                        interrupted = interrupted + 1
                    end
                end
                assert(interrupted > 0, name .. ": no call was interrupted")
            end)lua"},
        {"the database closed while a statement object is made", R"lua(
            -- A short pause keeps the collector, and so the finalizers, running inside the calls.
            collectgarbage("incremental", 100, 100)
            local interrupted = 0
            for round = 1, 500 do
                local db = sqlite3.open_memory()
                local calling = false
                setmetatable({}, {__gc = function() if calling and db:isopen() then db:close() end end})
                calling = true
                for call = 1, 100 do
                    local ok, message = pcall(db.rows, db, "SELECT 1")
                    if not ok then
                        check(message, "bad argument #1 to '?' (attempt to use closed sqlite database)")
                        interrupted = interrupted + 1
                    end
                    if not db:isopen() then break end
                end
                calling = false
                if db:isopen() then db:close() end
            end
            assert(interrupted > 0, "no call was interrupted"))lua"},
    };
    // Both cases depend on when the collector runs, so the interrupted counts are only required to
    // be above zero.
    RunChunkCases(cases);
}
