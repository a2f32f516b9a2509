/*
 * Catch2 tests that drive the Lua sqlite3 module through Lua chunks. They check what happens when
 * Lua callbacks called from inside SQLite close the connection, finalize or re-enter the running
 * statement, or replace themselves. They also check callbacks that outlive the coroutine that
 * registered them, and scripts that edit the module's metatables. Most cases hand a table of named
 * chunks to RunChunkCases. The last test instead drives a ModuleState from C++: it first runs a
 * chunk that defines a global run function, then calls that function with the Lua stack nearly
 * full.
 */
#include "ModuleState.h"

#include <catch2/catch.hpp>
#include <sqlite3.h>

#include <string>

using BrimtalTest::ChunkCase;
using BrimtalTest::ModuleState;
using BrimtalTest::RunChunkCases;

// Crosses nine callback sources with seven actions and five ways of running SQL, 9 * 7 * 5 = 315
// runs. Each run uses a fresh in-memory database holding the rows 1, 2 and 3 in t.
TEST_CASE("Callbacks that close, finalize or replace what is running", "[sqlite.reentrancy]")
{
    // The fired flag makes each action run once, midway through the SQL. The runner sits in pcall
    // because closing or finalizing mid-run may make it raise. The collation query casts x to text
    // so that c is consulted, and GROUP BY makes the aggregate final run once per group. INSERT OR
    // ROLLBACK of the duplicate 1 into the UNIQUE column is what fires the rollback hook. The
    // __close set on the statement metatable lets the to-be-closed action finalize through
    // <close>. Stepping or resetting the running statement must fail with the running-machine
    // message, and afterwards the connection must close with OK.
    const ChunkCase cases[] = {
        {"every callback, action and way of running the SQL", R"lua(
            -- Each source installs a callback that calls act() and returns SQL that runs it,
            -- and a replacement of that callback.
            local function compare(a, b) return a < b and -1 or (a > b and 1 or 0) end
            local sources = {
                ["SQL function"] = function(db, act)
                    db:create_function("f", 1, function(ctx, x) act() ctx:result(x) end)
                    return "SELECT f(x) FROM t", function() return db:create_function("f", 1, function() end) end
                end,
                ["aggregate step"] = function(db, act)
                    db:create_aggregate("g", 1, function() act() end, function(ctx) ctx:result(0) end)
                    return "SELECT g(x) FROM t", function() return db:create_aggregate("g", 1, print, print) end
                end,
                ["aggregate final"] = function(db, act)
                    db:create_aggregate("g", 1, function() end, function(ctx) act() ctx:result(0) end)
                    return "SELECT g(x) FROM t GROUP BY x", function() return db:create_aggregate("g", 1, print, print) end
                end,
                collation = function(db, act)
                    db:create_collation("c", function(a, b) act() return compare(a, b) end)
                    return "SELECT x FROM t ORDER BY CAST(x AS TEXT) COLLATE c",
                        function() db:create_collation("c", compare) db:create_collation("c", nil) end
                end,
                trace = function(db, act)
                    db:trace(function() act() end)
                    return "SELECT x FROM t", function() db:trace(print) end
                end,
                progress = function(db, act)
                    db:progress_handler(1, function() act() end)
                    return "SELECT x FROM t", function() db:progress_handler(1, function() end) end
                end,
                update = function(db, act)
                    db:update_hook(function() act() end)
                    return "UPDATE t SET x = x + 10", function() db:update_hook(print) end
                end,
                commit = function(db, act)
                    db:commit_hook(function() act() end)
                    return "INSERT INTO t VALUES (9)", function() db:commit_hook() end
                end,
                rollback = function(db, act)
                    db:rollback_hook(function() act() end)
                    return "INSERT OR ROLLBACK INTO t VALUES (1)", function() db:rollback_hook(print) end
                end,
            }
            local actions = {
                close = function(run) run.db:close() end,
                finalize = function(run) if run.statement then run.statement:finalize() end end,
                ["to-be-closed"] = function(run) if run.statement then local s <close> = run.statement end end,
                replace = function(run) run.replace() end,
                step = function(run)
                    if run.statement then run.stepped = select(2, pcall(run.statement.step, run.statement)) end
                end,
                reset = function(run)
                    if run.statement then run.stepped = select(2, pcall(run.statement.reset, run.statement)) end
                end,
                collect = function(run) run.db = nil run.statement = nil collectgarbage() collectgarbage() end,
            }
            local runners = {
                step = function(run, sql)
                    run.statement = run.db:prepare(sql)
                    local statement = run.statement
                    while statement:isopen() and statement:step() == sqlite3.ROW do end
                end,
                rows = function(run, sql)
                    local iterator, statement = run.db:rows(sql)
                    run.statement = statement
                    for row in iterator, statement do end
                end,
                named = function(run, sql)
                    local iterator, statement = run.db:nrows(sql)
                    run.statement = statement
                    for row in iterator, statement do end
                end,
                iterate = function(run, sql)
                    local iterator, statement = run.db:prepare(sql):urows()
                    run.statement = statement
                    for x in iterator, statement do end
                end,
                exec = function(run, sql) run.db:exec(sql) end,
            }
            getmetatable(sqlite3.open_memory():prepare("SELECT 1")).__close = function(s) s:finalize() end
            local combinations = 0
            for source_name, source in pairs(sources) do
                for action_name, action in pairs(actions) do
                    for runner_name, runner in pairs(runners) do
                        local what = source_name .. " / " .. action_name .. " / " .. runner_name
                        local run = {db = sqlite3.open_memory()}
                        local db = run.db
                        db:exec("CREATE TABLE t (x UNIQUE); INSERT INTO t VALUES (1), (2), (3)")
                        local fired = false
                        local sql
                        sql, run.replace = source(db, function()
                            if not fired then fired = true action(run) end
                        end)
                        pcall(runner, run, sql)
                        assert(fired, what .. ": the callback did not run")
                        if action_name == "close" then check(db:isopen(), false, what) end
                        if run.statement and (action_name == "finalize" or action_name == "to-be-closed") then
                            check(run.statement:isopen(), false, what)
                        end
                        if run.stepped then
                            assert(string.find(run.stepped, "running sqlite virtual machine", 1, true), what)
                        end
                        run = nil
                        collectgarbage()
                        if db:isopen() then check(db:close(), sqlite3.OK, what .. ": close after the run") end
                        combinations = combinations + 1
                    end
                end
            end
            check(combinations, 9 * 7 * 5))lua"},
        {"a close inside the SQL of exec stops it", R"lua(
            local db = sqlite3.open()
            db:exec("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2)")
            db:create_function("closing", 1, function(ctx, x) db:close() ctx:result(x) end)
            check(db:exec("SELECT closing(x) FROM t; INSERT INTO t VALUES (3)"), sqlite3.INTERRUPT)
            check(db:isopen(), false)
            local count
            sqlite3.open():exec("SELECT count(*) FROM t", function(_, _, values) count = values[1] return 0 end)
            check(count, "2"))lua"},
        {"a finalize of the running statement completes when its step returns", R"lua(
            local db = sqlite3.open_memory()
            local statement
            db:create_function("f", 0, function(ctx) check(statement:finalize(), sqlite3.BUSY) ctx:result(1) end)
            statement = db:prepare("SELECT f()")
            check(statement:step(), sqlite3.ROW)
            check(statement:isopen(), false)
            raises("attempt to use closed sqlite virtual machine", statement.get_value, statement, 0)
            check(db:close(), sqlite3.OK))lua"},
    };
    // After the matrix, two more cases follow. In one, a function that closes the connection makes
    // exec return INTERRUPT and skip its remaining INSERT, so a fresh open of the same file counts
    // "2" rows. In the other, finalize inside a function returns BUSY and only takes effect once
    // step returns ROW.
    RunChunkCases(cases);
}

// Registers a collation, a function, an aggregate and an update hook inside a coroutine, once
// leaving it suspended at a yield and once letting it finish. It then drops and collects the
// coroutine and uses the callbacks from the main thread and from another coroutine.
TEST_CASE("Callbacks registered inside a coroutine run after it is collected", "[sqlite.reentrancy]")
{
    // The reverse collation orders c, b, a, so twice yields cc,bb,aa and joined concatenates cba.
    // The global updates is reset to 0 before the insert so that the previous pass's count does
    // not carry over and exactly one change is seen.
    const ChunkCase cases[] = {
        {"suspended and finished coroutines", R"lua(
            for _, suspended in ipairs({true, false}) do
                local db
                local co = coroutine.create(function()
                    db = sqlite3.open_memory()
                    db:exec("CREATE TABLE t (x); INSERT INTO t VALUES ('b'), ('a'), ('c')")
                    db:create_collation("reverse", function(a, b) return a < b and 1 or (a > b and -1 or 0) end)
                    db:create_function("twice", 1, function(ctx, x) ctx:result(x .. x) end)
                    db:create_aggregate("joined", 1, function(ctx, x) ctx:set_aggregate_data((ctx:get_aggregate_data() or "") .. x) end,
                        function(ctx) ctx:result(ctx:get_aggregate_data()) end)
                    db:update_hook(function() updates = (updates or 0) + 1 end)
                    if suspended then coroutine.yield() end
                end)
                coroutine.resume(co)
                co = nil
                collectgarbage()
                collectgarbage()
                local seen = {}
                for x in db:urows("SELECT twice(x) FROM t ORDER BY x COLLATE reverse") do seen[#seen + 1] = x end
                check(table.concat(seen, ","), "cc,bb,aa")
                coroutine.wrap(function()
                    for x in db:urows("SELECT joined(x) FROM (SELECT x FROM t ORDER BY x COLLATE reverse)") do
                        check(x, "cba")
                    end
                end)()
                updates = 0
                db:exec("INSERT INTO t VALUES ('d')")
                check(updates, 1)
                check(db:close(), sqlite3.OK)
            end)lua"},
    };
    RunChunkCases(cases);
}

// Edits the statement and database metatables the module hands out and checks that connections and
// statements are still released.
TEST_CASE("Scripts that change the module's metatables", "[sqlite.reentrancy]")
{
    // A statement's __index is its metatable, which the first check confirms. With __gc removed,
    // ten unfinalized statements still let close return OK. A replacement __gc that keeps the
    // statements finds them already closed. With both finalizers removed, a dropped connection
    // holding an open transaction is still closed once collected, shown by its journal file
    // disappearing. Adding __close enables <close> on connections, and removing __index makes
    // method calls fail with an index error.
    const ChunkCase cases[] = {
        {"finalizers removed or replaced", R"lua(
            local db = sqlite3.open_memory()
            local statement_meta = db:prepare("SELECT 1").__index
            local database_meta = getmetatable(db)
            check(statement_meta, getmetatable(db:prepare("SELECT 1")))
            statement_meta.__gc = nil
            for i = 1, 10 do db:prepare("SELECT " .. i):step() end
            collectgarbage() collectgarbage()
            check(db:close(), sqlite3.OK)
            local saved = {}
            statement_meta.__gc = function(statement) saved[#saved + 1] = statement end
            db = sqlite3.open_memory()
            for i = 1, 3 do db:prepare("SELECT " .. i) end
            collectgarbage() collectgarbage()
            check(#saved, 3)
            check(saved[1]:isopen(), false)
            check(db:close(), sqlite3.OK)
            database_meta.__gc = nil
            statement_meta.__gc = nil
            db = sqlite3.open()
            db:exec("CREATE TABLE t (x); BEGIN; INSERT INTO t VALUES (1)")
            db:prepare("SELECT x FROM t"):step()
            assert(io.open("db/ns.db-journal", "rb"), "no transaction open")
            db = nil
            collectgarbage() collectgarbage()
            assert(not io.open("db/ns.db-journal", "rb"), "the dropped database is still open")
            database_meta.__close = database_meta.close
            do local scoped <close> = sqlite3.open_memory() end
            database_meta.close = nil
            database_meta.__index = nil
            raises("attempt to index", function() sqlite3.open_memory():close() end))lua"},
    };
    RunChunkCases(cases);
}

// Calls step, reset and the urows and rows iterators on the statement whose own step is running
// the function.
TEST_CASE("Stepping a statement from inside its own callbacks is refused", "[sqlite.reentrancy]")
{
    // All four calls must raise the same argument error, and the statement must then finish
    // normally with DONE.
    const ChunkCase cases[] = {
        {"step, reset and the iterators", R"lua(
            local db = sqlite3.open_memory()
            local statement, errors = nil, {}
            db:create_function("f", 0, function(ctx)
                for _, method in ipairs({"step", "reset"}) do
                    errors[#errors + 1] = select(2, pcall(statement[method], statement))
                end
                errors[#errors + 1] = select(2, pcall(statement:urows(), statement))
                errors[#errors + 1] = select(2, pcall(statement:rows(), statement))
                ctx:result(1)
            end)
            statement = db:prepare("SELECT f()")
            check(statement:step(), sqlite3.ROW)
            check(#errors, 4)
            for _, message in ipairs(errors) do
                check(message, "bad argument #1 to '?' (attempt to step or reset a running sqlite virtual machine)")
            end
            check(statement:step(), sqlite3.DONE))lua"},
    };
    RunChunkCases(cases);
}

TEST_CASE("An SQL function ends with an error when the Lua stack has no room for its arguments", "[sqlite.reentrancy]")
{
    // A throwaway in-memory connection is opened only to read the per-function argument limit;
    // passing -1 to sqlite3_limit reads it without changing it.
    sqlite3* probe = nullptr;
    REQUIRE(sqlite3_open(":memory:", &probe) == SQLITE_OK);
    const int maximum = sqlite3_limit(probe, SQLITE_LIMIT_FUNCTION_ARG, -1);
    sqlite3_close(probe);

    ModuleState state;
    // The limit reaches Lua as the global maximum, and the chunk calls the variadic count function
    // with exactly that many literal arguments. With an ordinary stack this fits, and the call
    // must return maximum.
    lua_pushinteger(state.L, maximum);
    lua_setglobal(state.L, "maximum");
    REQUIRE(state.Run(R"lua(
        local arguments = {}
        for i = 1, maximum do arguments[i] = tostring(i) end
        db = sqlite3.open_memory()
        db:create_function("count", -1, function(ctx, ...) ctx:result(select("#", ...)) end)
        local sql = "SELECT count(" .. table.concat(arguments, ", ") .. ")"
        function run()
            local statement = db:prepare(sql)
            local code = statement:step()
            local value = code == sqlite3.ROW and statement:get_value(0) or db:errmsg()
            statement:finalize()
            return code, value
        end
        local code, value = run()
        check(code, sqlite3.ROW)
        check(value, maximum))lua") == "");
    lua_State* L = state.L;
    // run is called again from C with the stack filled to about 100 slots below LUAI_MAXSTACK. The
    // module then cannot make room for maximum arguments and must report an SQL error through
    // errmsg instead of raising.
    const int filler = LUAI_MAXSTACK - 100;
    // Grows the stack to hold the filler plus a few slots for run and its two results before any
    // value is pushed.
    REQUIRE(lua_checkstack(L, filler + 10));
    for (int i = 0; i < filler; ++i)
        lua_pushboolean(L, 1);
    lua_getglobal(L, "run");
    // run has no pcall of its own, so a status other than LUA_OK would mean the module raised an
    // error instead of returning SQLITE_ERROR.
    const int status = lua_pcall(L, 0, 2, 0);
    // On failure the top of the stack is the error message, which INFO attaches to the report.
    INFO(lua_tostring(L, -1));
    REQUIRE(status == LUA_OK);
    // run returns the step code first and the errmsg text second, so the code sits just below the
    // top.
    CHECK(lua_tointeger(L, -2) == SQLITE_ERROR);
    CHECK(std::string(lua_tostring(L, -1)) == "too many arguments for the Lua stack");
    // Drops the filler and both results, leaving the state's stack empty.
    lua_settop(L, 0);
}
