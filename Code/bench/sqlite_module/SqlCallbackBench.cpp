// Per-row cost of SQL that calls into Lua: a scalar function, an aggregate and
// a collation, each beside the same query with a built-in of the engine, over
// 200 000 rows. A query is run two ways: "fetch" reads every row through a Lua
// loop, "exec" has the engine run it to its end without handing rows to Lua.
// compare_with_python.py runs this beside the same queries in Python's sqlite3
// module and prints the ratios.
#include "bench/sqlite_module/ModuleBenchState.h"

#include <benchmark/benchmark.h>

#include <string>

namespace
{

constexpr int row_count = 200000;

const char* const setup = R"lua(
    db = sqlite3.open_memory()
    db:exec([[
        CREATE TABLE t (x INTEGER, s TEXT);
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000)
        INSERT INTO t SELECT (i * 7919) % 200000 - 100000, printf('%08d', (i * 7919) % 200000) FROM n;
    ]])
    db:create_function("f", 1, function(ctx, x) ctx:result(x < 0 and -x or x) end)
    db:create_aggregate("g", 1, function(ctx, x)
        local total = ctx:get_aggregate_data()
        if total == nil then
            total = {0}
            ctx:set_aggregate_data(total)
        end
        total[1] = total[1] + x
    end, function(ctx) ctx:result((ctx:get_aggregate_data() or {0})[1]) end)
    db:create_collation("lua", function(a, b) return a < b and -1 or (a > b and 1 or 0) end)
    function fetch(sql)
        local rows = 0
        for value in db:urows(sql) do rows = rows + 1 end
        return rows
    end
    function exec(sql)
        return db:exec(sql) == sqlite3.OK and -1 or 0
    end
)lua";

// One Lua state with the table and the Lua callbacks, made once per process.
lua_State* shared_state()
{
    static lua_State* const L = BrimtalBench::NewModuleState(setup);
    return L;
}

// Runs `sql` through the Lua function `runner`, which returns the rows it
// read, or -1 for a successful "exec".
void run_query(benchmark::State& state, const char* runner, const char* sql, lua_Integer expectedRows)
{
    lua_State* L = shared_state();
    for (auto _ : state)
    {
        lua_getglobal(L, runner);
        lua_pushstring(L, sql);
        if (lua_pcall(L, 1, 1, 0) != LUA_OK || lua_tointeger(L, -1) != expectedRows)
        {
            state.SkipWithError(lua_tostring(L, -1));
            lua_settop(L, 0);
            return;
        }
        lua_settop(L, 0);
    }
    state.SetItemsProcessed(state.iterations() * row_count);
}

} // namespace

// One pair of benchmarks, "fetch" and "exec", of a query that yields `rows` rows.
#define QUERY_BENCHMARKS(name, sql, rows)                                                                       \
    BENCHMARK_CAPTURE(run_query, fetch_##name, "fetch", sql, rows)->Unit(benchmark::kMillisecond);            \
    BENCHMARK_CAPTURE(run_query, exec_##name, "exec", sql, -1)->Unit(benchmark::kMillisecond)

QUERY_BENCHMARKS(scalar_lua, "SELECT f(x) FROM t", row_count);
QUERY_BENCHMARKS(scalar_builtin, "SELECT abs(x) FROM t", row_count);
QUERY_BENCHMARKS(aggregate_lua, "SELECT g(x) FROM t", 1);
QUERY_BENCHMARKS(aggregate_builtin, "SELECT sum(x) FROM t", 1);
QUERY_BENCHMARKS(collation_lua, "SELECT s FROM t ORDER BY s COLLATE lua", row_count);
QUERY_BENCHMARKS(collation_builtin, "SELECT s FROM t ORDER BY s COLLATE BINARY", row_count);
