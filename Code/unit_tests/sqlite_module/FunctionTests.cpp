/*
 * Checks, through Lua chunks, how the sqlite3 module lets Lua code act as SQL scalar functions,
 * aggregates and collations. Each chunk opens an in-memory database, registers a Lua callback,
 * runs SQL that calls it and asserts the outcome with the global helpers check and raises. A chunk
 * that raises makes its case fail. The three test cases build arrays of named chunks and give each
 * array to RunChunkCases, which runs every chunk in a state of its own. So a name such as "m" or
 * "fail" that is registered again inside one chunk replaces the earlier callback only within that
 * chunk.
 */
#include "ModuleState.h"

#include <catch2/catch.hpp>
#include <sqlite3.h>

#include <string>

using BrimtalTest::ChunkCase;
using BrimtalTest::ModuleState;
using BrimtalTest::RunChunkCases;

// A scalar callback receives a context object first and the SQL arguments after it. Only calls on
// that context decide the result, and whatever the callback returns is dropped, so a function that
// sets nothing yields NULL. Errors raised in the callback, or set with result_error, fail the
// statement and reach db:errmsg() unchanged: error(42) becomes the text "42", and error({}) still
// fails the statement.
TEST_CASE("SQL functions written in Lua set their results through the context", "[sqlite.function]")
{
    // These chunks rely on some worked numbers. result_int given 2^32 + 5 yields 5 and given -1
    // yields -1, so only the low 32 bits survive. result_text given 12 stores the text "12". A
    // boolean or table passed to ctx:result is refused with "invalid result type" and the type
    // name. Registration returns true for argument counts 127 and -1 and false for 128, 2^40 + 1
    // and -2. In the "own" chunk the 40 rows sum to 820 (40 * 41 / 2) and 39 errors appear,
    // because the first call has no earlier context to try.
    const ChunkCase cases[] = {
        {"result by Lua type", R"lua(
            local db = sqlite3.open_memory()
            check(db:create_function("r", 1, function(ctx, case) ctx:result(({2, 2.5, nil, "a\0b"})[case]) end), true)
            local statement = db:prepare("SELECT typeof(r(1)), r(1), typeof(r(2)), r(2), typeof(r(3)), r(4)")
            check(statement:step(), sqlite3.ROW)
            local row = statement:get_values()
            check(row[1], "integer") check(math.type(row[2]), "integer") check(row[2], 2)
            check(row[3], "real") check(row[4], 2.5)
            check(row[5], "null")
            check(row[6], "a\0b")
            statement:finalize()
            db:create_function("bad", 1, function(ctx, value) ctx:result(value == 1 or {}) end)
            for _, sql in ipairs({"SELECT bad(1)", "SELECT bad(2)"}) do
                statement = db:prepare(sql)
                check(statement:step(), sqlite3.ERROR, sql)
                statement:finalize()
            end
            check(db:exec("SELECT bad(1)"), sqlite3.ERROR)
            assert(string.find(db:errmsg(), "invalid result type boolean", 1, true), db:errmsg())
            check(db:exec("SELECT bad(2)"), sqlite3.ERROR)
            assert(string.find(db:errmsg(), "invalid result type table", 1, true), db:errmsg()))lua"},
        {"the typed result methods", R"lua(
            local db = sqlite3.open_memory()
            local methods = {
                {"result_int", 2^32 + 5, "integer", 5}, {"result_int", -1, "integer", -1},
                {"result_number", 3, "real", 3.0}, {"result_double", 0.5, "real", 0.5},
                {"result_text", "x\0y", "text", "x\0y"}, {"result_text", 12, "text", "12"},
                {"result_blob", "\0\1", "blob", "\0\1"}, {"result_null", nil, "null", nil},
            }
            for _, case in ipairs(methods) do
                db:create_function("m", 0, function(ctx) ctx[case[1]](ctx, case[2]) end)
                local statement = db:prepare("SELECT typeof(m()), m()")
                check(statement:step(), sqlite3.ROW, case[1])
                check(statement:get_value(0), case[3], case[1])
                check(statement:get_value(1), case[4], case[1])
                statement:finalize()
            end
            db:create_function("m", 0, function(ctx) ctx:result_int("x") end)
            check(db:exec("SELECT m()"), sqlite3.ERROR)
            assert(string.find(db:errmsg(), "number expected, got string", 1, true), db:errmsg()))lua"},
        {"no result is NULL, the Lua return values are ignored", R"lua(
            local db = sqlite3.open_memory()
            db:create_function("none", 0, function() return 5 end)
            local statement = db:prepare("SELECT none() IS NULL")
            statement:step()
            check(statement:get_value(0), 1))lua"},
        {"errors fail the statement with exactly their text", R"lua(
            local db = sqlite3.open_memory()
            local errors = {
                {function() error("exact text", 0) end, "exact text"},
                {function(ctx) ctx:result_error("from result_error") end, "from result_error"},
                {function() error(42) end, "42"},
            }
            for _, case in ipairs(errors) do
                db:create_function("fail", 0, case[1])
                local statement = db:prepare("SELECT fail()")
                check(statement:step(), sqlite3.ERROR, case[2])
                check(db:errmsg(), case[2])
                statement:finalize()
            end
            db:create_function("fail", 0, function() error({}) end)
            check(db:exec("SELECT fail()"), sqlite3.ERROR))lua"},
        {"arguments, user data and the scalar context", R"lua(
            local db = sqlite3.open_memory()
            local data = {}
            local seen
            db:create_function("args", -1, function(ctx, ...)
                seen = {n = select("#", ...), ...}
                seen.data = ctx:user_data()
                ctx:result(1)
            end, data)
            db:exec("SELECT args(9007199254740993, 0.5, 'a' || char(0), x'00ff', NULL)")
            check(seen.n, 5)
            check(seen[1], 9007199254740993) check(math.type(seen[1]), "integer")
            check(seen[2], 0.5) check(seen[3], "a\0") check(seen[4], "\0\255") check(seen[5], nil)
            check(seen.data, data)
            local saved
            db:create_function("scalar", 0, function(ctx)
                check(ctx:user_data(), nil)
                raises("attempt to call aggregate method from scalar function", ctx.get_aggregate_data, ctx)
                raises("attempt to call aggregate method from scalar function", ctx.aggregate_count, ctx)
                assert(string.find(tostring(ctx), "sqlite function context (", 1, true) == 1)
                assert(tostring(ctx) ~= "sqlite function context (closed)")
                saved = ctx
                ctx:result(1)
            end)
            check(db:exec("SELECT scalar()"), sqlite3.OK)
            check(tostring(saved), "sqlite function context (closed)")
            for _, method in ipairs({"user_data", "result", "result_null", "get_aggregate_data"}) do
                raises("bad argument #1 to '?' (invalid sqlite context)", saved[method], saved)
            end
            raises(":sqlite3:ctx expected, got table", saved.result, {}, 1)
            db:create_function("depth", 1, function(ctx, n)
                if n == 0 then return ctx:result(0) end
                local inner = db:prepare("SELECT depth(" .. (n - 1) .. ")")
                inner:step()
                local below = inner:get_value(0)
                inner:finalize()
                ctx:result(below + 1)
            end)
            local statement = db:prepare("SELECT depth(4)")
            check(statement:step(), sqlite3.ROW)
            check(statement:get_value(0), 4))lua"},
        {"every call gets a context object of its own, inert once the call returns", R"lua(
            local db = sqlite3.open_memory()
            db:exec("CREATE TABLE t (x)")
            for x = 1, 40 do db:exec("INSERT INTO t VALUES (" .. x .. ")") end
            local contexts, errors = {}, {}
            db:create_function("own", 1, function(ctx, x)
                for _, earlier in ipairs(contexts) do
                    assert(not rawequal(earlier, ctx), "two calls with one context object")
                end
                local previous = contexts[#contexts]
                if previous then errors[#errors + 1] = select(2, pcall(previous.result, previous, -1)) end
                contexts[#contexts + 1] = ctx
                ctx:result(x)
            end)
            local total = 0
            for x in db:urows("SELECT own(x) FROM t") do total = total + x end
            check(total, 820, "sum of the results")
            check(#errors, 39)
            for _, message in ipairs(errors) do check(message, "bad argument #1 to '?' (invalid sqlite context)") end)lua"},
        {"registration checks", R"lua(
            local db = sqlite3.open_memory()
            local function f() end
            check(db:create_function("f", 128, f), false)
            check(db:create_function("f", 2^40 + 1, f), false)
            check(db:create_function("f", -2, f), false)
            check(db:create_function("f", 127, f), true)
            raises("bad argument #4 to '?' (function expected, got no value)", db.create_function, db, "f", 1)
            raises("bad argument #5 to '?' (function expected, got number)", db.create_aggregate, db, "g", 1, f, 5)
            raises("bad argument #3 to '?' (number expected, got string)", db.create_function, db, "f", "x", f)
            db:close()
            raises("attempt to use closed sqlite database", db.create_function, db, "f", 1, f)
            raises("attempt to use closed sqlite database", db.create_collation, db, "c", f))lua"},
    };
    // A callback can run SQL on its own connection: depth(4) prepares and steps a nested statement
    // that calls depth(3), and so on down to depth(0), each level adding one to the value below,
    // which gives 4. A context saved past its call prints as "sqlite function context (closed)"
    // and every method raises "invalid sqlite context". A plain table passed in its place fails
    // the type check instead.
    RunChunkCases(cases);
}

// Aggregates get one context per GROUP BY group, and that context carries the value stored by
// set_aggregate_data between the step calls and into the final call. With group 1 holding 1, 2 and
// 3 and group 2 holding 10 and 20, the final calls report "6/3/udata" and "30/2/udata": the sum,
// then aggregate_count, then the user data given at registration. Over an empty table the final
// call still runs once, with no data and a count of 0, which gives "nil/0/udata".
TEST_CASE("Aggregates keep one context per group", "[sqlite.function]")
{
    // The second chunk runs the 40-group query twice. Contexts from finished groups, those of the
    // first round included, must differ from new ones and must refuse result with "invalid sqlite
    // context". The third chunk checks that errors from the step or the final callback become
    // errmsg exactly. Through a table with weak values, it also checks that the Lua value stored
    // as aggregate data is no longer held once the final call has run and two collections have
    // passed.
    const ChunkCase cases[] = {
        {"per group and over an empty table", R"lua(
            local db = sqlite3.open_memory()
            db:exec("CREATE TABLE t (g, x); INSERT INTO t VALUES (1, 1), (2, 10), (1, 2), (2, 20), (1, 3)")
            local finals = 0
            check(db:create_aggregate("total", 1, function(ctx, x)
                ctx:set_aggregate_data((ctx:get_aggregate_data() or 0) + x)
            end, function(ctx)
                finals = finals + 1
                ctx:result(tostring(ctx:get_aggregate_data()) .. "/" .. ctx:aggregate_count() .. "/" .. tostring(ctx:user_data()))
            end, "udata"), true)
            local seen = {}
            for g, total in db:urows("SELECT g, total(x) FROM t GROUP BY g ORDER BY g") do seen[#seen + 1] = total end
            check(table.concat(seen, " "), "6/3/udata 30/2/udata")
            check(finals, 2)
            db:exec("CREATE TABLE empty (x)")
            for total in db:urows("SELECT total(x) FROM empty") do seen = total end
            check(seen, "nil/0/udata")
            check(finals, 3))lua"},
        {"one context per group, and none again in a later group", R"lua(
            local db = sqlite3.open_memory()
            db:exec("CREATE TABLE t (g, x)")
            for g = 1, 40 do db:exec("INSERT INTO t VALUES (" .. g .. ", 1), (" .. g .. ", 2)") end
            local groups, earlier = {}, {}
            db:create_aggregate("grouped", 2, function(ctx, g)
                groups[g] = groups[g] or ctx
                assert(rawequal(groups[g], ctx), "two context objects in one group")
                for _, old in ipairs(earlier) do
                    assert(not rawequal(old, ctx), "a context object of an ended group again")
                    raises("bad argument #1 to '?' (invalid sqlite context)", old.result, old, 0)
                end
            end, function(ctx) ctx:result(1) end)
            for round = 1, 2 do
                local count = 0
                for one in db:urows("SELECT grouped(g, x) FROM t GROUP BY g") do count = count + one end
                check(count, 40, "groups")
                for g = 1, 40 do earlier[#earlier + 1] = groups[g] end
                groups = {}
            end)lua"},
        {"errors of step and final", R"lua(
            local db = sqlite3.open_memory()
            db:exec("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2)")
            db:create_aggregate("bad_step", 1, function() error("step failed", 0) end, function(ctx) ctx:result(1) end)
            check(db:exec("SELECT bad_step(x) FROM t"), sqlite3.ERROR)
            check(db:errmsg(), "step failed")
            db:create_aggregate("bad_final", 1, function() end, function() error("final failed", 0) end)
            check(db:exec("SELECT bad_final(x) FROM t"), sqlite3.ERROR)
            check(db:errmsg(), "final failed")
            local keep = setmetatable({}, {__mode = "v"})
            db:create_aggregate("keeps", 1, function(ctx) ctx:set_aggregate_data({}) keep[1] = ctx:get_aggregate_data() end,
                function() end)
            db:exec("SELECT keeps(x) FROM t")
            collectgarbage() collectgarbage()
            check(keep[1], nil, "aggregate data released after the final call"))lua"},
    };
    // The weak-table check in the third chunk depends on a fresh state per case, so that nothing
    // kept by other chunks can affect what the two collections free.
    RunChunkCases(cases);
}

// A collation callback's return is read as a comparison: negative sorts 'a' before 'b', zero makes
// them equal and positive sorts it after. From the table, numbers keep their sign: -1.5,
// math.mininteger and -math.huge count as less, while 2^31, 1e300 and math.huge count as greater.
// 0.9 counts as equal, so a fraction does not round up to 1, and NaN is equal too. The string "-2"
// counts as less, while "x", nil and true all count as equal. An error inside the comparison does
// not fail the statement; 'a' = 'b' then comes out as 1.
TEST_CASE("Collations written in Lua", "[sqlite.function]")
{
    // order_with maps the two SQL comparisons back to -1, 0 or 1, so each table row states what
    // one callback return does. The second chunk shows three things. create_collation with nil
    // removes the collation. A replacement made while another statement is still stepping leaves
    // the old order in force, so the result stays "cba". Through a weak-keyed table, no earlier
    // comparison function stays referenced after replacement and removal.
    const ChunkCase cases[] = {
        {"comparison results", R"lua(
            local db = sqlite3.open_memory()
            -- -1, 0 or 1 as 'a' sorts before, with or after 'b' under the collation.
            local function order_with(result)
                db:create_collation("c", function() return result end)
                local statement = db:prepare("SELECT 'a' < 'b' COLLATE c, 'a' = 'b' COLLATE c")
                statement:step()
                local less, equal = statement:get_value(0), statement:get_value(1)
                statement:finalize()
                return less == 1 and -1 or (equal == 1 and 0 or 1)
            end
            local cases = {
                {-3, -1}, {0, 0}, {7, 1}, {0.9, 0}, {-1.5, -1}, {"-2", -1}, {"x", 0}, {nil, 0}, {true, 0},
                {1e300, 1}, {-1e300, -1}, {math.huge, 1}, {-math.huge, -1}, {0/0, 0}, {math.mininteger, -1},
                {2^31, 1},
            }
            for _, case in ipairs(cases) do check(order_with(case[1]), case[2], tostring(case[1])) end
            db:create_collation("c", function() error("compare failed") end)
            local statement = db:prepare("SELECT 'a' = 'b' COLLATE c")
            check(statement:step(), sqlite3.ROW)
            check(statement:get_value(0), 1))lua"},
        {"replaced, removed and refused", R"lua(
            local db = sqlite3.open_memory()
            db:exec("CREATE TABLE t (x); INSERT INTO t VALUES ('b'), ('c'), ('a')")
            local function sorted()
                local seen = {}
                for x in db:urows("SELECT x FROM t ORDER BY x COLLATE c") do seen[#seen + 1] = x end
                return table.concat(seen)
            end
            local functions = setmetatable({}, {__mode = "k"})
            local function collation(sign)
                local compare = function(a, b) return a < b and -sign or (a > b and sign or 0) end
                functions[compare] = true
                return compare
            end
            db:create_collation("c", collation(1))
            check(sorted(), "abc")
            db:create_collation("c", collation(-1))
            check(sorted(), "cba")
            local statement = db:prepare("SELECT x FROM t")
            check(statement:step(), sqlite3.ROW)
            db:create_collation("c", collation(1))
            check(sorted(), "cba", "a replacement while a statement runs is refused")
            statement:finalize()
            db:create_collation("c", nil)
            raises("no such collation sequence: c", sorted)
            collectgarbage() collectgarbage()
            check(next(functions), nil, "every comparison function released")
            raises("create_collation: function or nil expected", db.create_collation, db, "c", 5)
            raises("bad argument #2 to '?' (string expected, got no value)", db.create_collation, db)
            db:close())lua"},
    };
    // A value that is neither a function nor nil is refused with an error naming create_collation,
    // not with the standard bad-argument text used when the name is missing.
    RunChunkCases(cases);
}
