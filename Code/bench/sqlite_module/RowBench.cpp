// Per-row cost of reading and inserting rows through the module, in one run:
// 200 000 rows of (integer, real, 10-byte text) in memory. "rows_*" compare
// the module's Lua loop with a loop written against the engine's C API doing
// the same work on the same connection; "limit_*" compare it with the same
// Lua loop over the hand-written design limit (HandWrittenRows.h). Each
// iteration runs the two loops in turn (each iteration swaps which goes
// first) and reports both times per row and their ratio against its target.
// Run with --benchmark_repetitions and
// --benchmark_enable_random_interleaving=true for the spread of the ratios;
// under callgrind, the inclusive costs of run_ours and run_theirs give the
// instructions of the two sides. "insert" alone times the module's inserts
// for compare_with_python.py.
#include "bench/sqlite_module/ModuleBenchState.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace
{

constexpr int row_count = 200000;

const char* const setup = R"lua(
    db = sqlite3.open_memory()
    db:exec([[
        CREATE TABLE t (i INTEGER, r REAL, s TEXT);
        WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 200000)
        INSERT INTO t SELECT k, k * 0.5, printf('%010d', k) FROM n;
    ]])
    connection = db:get_ptr()
    local query = "SELECT i, r, s FROM t"
    -- Each loop returns the rows it read; the module's are the first three
    -- values of a row, as a script would use them. Each is made twice: over
    -- the module (its name) and over the design limit ("limit_" and its name).
    local function loops(db, prefix)
        _G[prefix .. "urows"] = function()
            local n = 0
            for i, r, s in db:urows(query) do n = n + 1 end
            return n
        end
        _G[prefix .. "rows"] = function()
            local n = 0
            for row in db:rows(query) do local i, r, s = row[1], row[2], row[3]; n = n + 1 end
            return n
        end
        _G[prefix .. "nrows"] = function()
            local n = 0
            for row in db:nrows(query) do local i, r, s = row.i, row.r, row.s; n = n + 1 end
            return n
        end
        -- A row as one table or as three values.
        for _, read in ipairs({"get_values", "get_uvalues"}) do
            _G[prefix .. read] = function()
                local n = 0
                local statement = db:prepare(query)
                while statement:step() == sqlite3.ROW do
                    local i, r, s = statement[read](statement)
                    n = n + 1
                end
                statement:finalize()
                return n
            end
        end
    end
    loops(db, "")
    loops(hand.database(connection), "limit_")
)lua";

// The inserts have a state of their own: its table of rows to insert would
// make every collection of the reading loops' garbage longer.
const char* const insert_setup = R"lua(
    db = sqlite3.open_memory()
    db:exec("CREATE TABLE ins (i INTEGER, r REAL, s TEXT)")
    connection = db:get_ptr()
    rows_to_insert = {}
    for k = 1, 200000 do rows_to_insert[k] = {k, k * 0.5, string.format('%010d', k)} end
    -- Over the module ("insert") and over the design limit ("limit_insert").
    local function insert_loop(insert_statement)
        return function()
            db:exec("BEGIN")
            for k = 1, #rows_to_insert do
                local row = rows_to_insert[k]
                insert_statement:bind_values(row[1], row[2], row[3])
                insert_statement:step()
                insert_statement:reset()
            end
            db:exec("COMMIT")
            return #rows_to_insert
        end
    end
    local sql = "INSERT INTO ins VALUES (?, ?, ?)"
    insert = insert_loop(db:prepare(sql))
    limit_insert = insert_loop(hand.database(connection):prepare(sql))
)lua";

// The state of a Lua loop: the one of the inserts for "insert" and
// "limit_insert".
lua_State* shared_state(const char* loop)
{
    static lua_State* const reads = BrimtalBench::NewModuleState(setup);
    static lua_State* const inserts = BrimtalBench::NewModuleState(insert_setup);
    const char* const name = std::strncmp(loop, "limit_", 6) == 0 ? loop + 6 : loop;
    return std::strcmp(name, "insert") == 0 ? inserts : reads;
}

sqlite3* shared_connection(const char* loop)
{
    lua_State* L = shared_state(loop);
    lua_getglobal(L, "connection");
    auto* connection = static_cast<sqlite3*>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    return connection;
}

// Runs the Lua loop `name`; false unless it handled every row.
bool run_lua(const char* name)
{
    lua_State* L = shared_state(name);
    lua_getglobal(L, name);
    const bool ran = lua_pcall(L, 0, 1, 0) == LUA_OK && lua_tointeger(L, -1) == row_count;
    lua_settop(L, 0);
    return ran;
}

// The module's side and the other side of a comparison, apart for callgrind.
[[gnu::noinline]] bool run_ours(const char* name)
{
    return run_lua(name);
}

[[gnu::noinline]] bool run_theirs(bool (*loop)(const char*), const char* name)
{
    return loop(name);
}

// The C loop over the rows: one read of each column's value, as a program
// using the engine directly would make.
bool read_rows(const char*)
{
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(shared_connection("urows"), "SELECT i, r, s FROM t", -1, &statement, nullptr);
    int rows = 0;
    int64_t sum = 0;
    while (sqlite3_step(statement) == SQLITE_ROW)
    {
        sum += sqlite3_column_int64(statement, 0);
        sum += static_cast<int64_t>(sqlite3_column_double(statement, 1));
        const unsigned char* text = sqlite3_column_text(statement, 2);
        sum += text[0] + sqlite3_column_bytes(statement, 2);
        ++rows;
    }
    sqlite3_finalize(statement);
    benchmark::DoNotOptimize(sum);
    return rows == row_count;
}

// The C loop of inserts: the same rows, bound with copies as the module binds them.
bool insert_rows(const char*)
{
    static const std::vector<std::vector<char>> texts = [] {
        std::vector<std::vector<char>> made;
        for (int k = 1; k <= row_count; ++k)
        {
            std::vector<char> text(11);
            std::snprintf(text.data(), text.size(), "%010d", k);
            made.push_back(text);
        }
        return made;
    }();
    sqlite3* connection = shared_connection("insert");
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(connection, "INSERT INTO ins VALUES (?, ?, ?)", -1, &statement, nullptr);
    sqlite3_exec(connection, "BEGIN", nullptr, nullptr, nullptr);
    bool ok = true;
    for (int k = 1; k <= row_count; ++k)
    {
        sqlite3_bind_int64(statement, 1, k);
        sqlite3_bind_double(statement, 2, k * 0.5);
        sqlite3_bind_text64(statement, 3, texts[k - 1].data(), 10, SQLITE_TRANSIENT, SQLITE_UTF8);
        ok = sqlite3_step(statement) == SQLITE_DONE && ok;
        sqlite3_reset(statement);
    }
    sqlite3_exec(connection, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(statement);
    return ok;
}

void empty_insert_table()
{
    sqlite3_exec(shared_connection("insert"), "DELETE FROM ins", nullptr, nullptr, nullptr);
}

// Times the Lua loop `name` beside `other`, which gets `other_name`, in turn;
// `settle` runs untimed after each.
void compare(benchmark::State& state, const char* name, bool (*other)(const char*), const char* other_name,
             double target, void (*settle)())
{
    // The states are made before the first timed loop.
    shared_state(name);
    std::chrono::steady_clock::duration spent[2] = {};
    size_t first = 0;
    for (auto _ : state)
    {
        for (const size_t which : {first, 1 - first})
        {
            const auto start = std::chrono::steady_clock::now();
            const bool ran = which == 0 ? run_ours(name) : run_theirs(other, other_name);
            spent[which] += std::chrono::steady_clock::now() - start;
            settle();
            if (!ran)
            {
                state.SkipWithError(which == 0 ? name : other_name);
                return;
            }
        }
        first = 1 - first;
    }
    const auto per_row = [&](size_t which) {
        return std::chrono::duration<double, std::nano>(spent[which]).count() / (double(state.iterations()) * row_count);
    };
    state.counters["ours_ns"] = per_row(0);
    state.counters["theirs_ns"] = per_row(1);
    state.counters["ratio"] = per_row(0) / per_row(1);
    state.counters["target"] = target;
}

void no_settle() {}

// The module's inserts alone, for compare_with_python.py.
void insert_alone(benchmark::State& state)
{
    shared_state("insert");
    for (auto _ : state)
    {
        if (!run_lua("insert"))
        {
            state.SkipWithError("insert");
            return;
        }
        state.PauseTiming();
        empty_insert_table();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * row_count);
}

void spread(benchmark::internal::Benchmark* benchmark)
{
    benchmark->Unit(benchmark::kMillisecond);
    benchmark->ComputeStatistics("min", [](const std::vector<double>& values) {
        return *std::min_element(values.begin(), values.end());
    });
    benchmark->ComputeStatistics("max", [](const std::vector<double>& values) {
        return *std::max_element(values.begin(), values.end());
    });
}

} // namespace

BENCHMARK_CAPTURE(compare, rows_urows, "urows", read_rows, "C loop", 1.6, no_settle)->Apply(spread);
BENCHMARK_CAPTURE(compare, rows_rows, "rows", read_rows, "C loop", 2.0, no_settle)->Apply(spread);
BENCHMARK_CAPTURE(compare, rows_nrows, "nrows", read_rows, "C loop", 2.5, no_settle)->Apply(spread);
BENCHMARK_CAPTURE(compare, rows_get_values, "get_values", read_rows, "C loop", 0, no_settle)->Apply(spread);
BENCHMARK_CAPTURE(compare, rows_insert, "insert", insert_rows, "C loop", 0, empty_insert_table)->Apply(spread);
// The design limit's targets: at most 1.1x by time (and 1.05x by instructions).
BENCHMARK_CAPTURE(compare, limit_nrows, "nrows", run_lua, "limit_nrows", 1.1, no_settle)->Apply(spread);
BENCHMARK_CAPTURE(compare, limit_urows, "urows", run_lua, "limit_urows", 1.1, no_settle)->Apply(spread);
BENCHMARK_CAPTURE(compare, limit_rows, "rows", run_lua, "limit_rows", 1.1, no_settle)->Apply(spread);
BENCHMARK_CAPTURE(compare, limit_get_values, "get_values", run_lua, "limit_get_values", 1.1, no_settle)
    ->Apply(spread);
BENCHMARK_CAPTURE(compare, limit_get_uvalues, "get_uvalues", run_lua, "limit_get_uvalues", 1.1, no_settle)
    ->Apply(spread);
BENCHMARK_CAPTURE(compare, limit_insert, "insert", run_lua, "limit_insert", 1.1, empty_insert_table)
    ->Apply(spread);
BENCHMARK(insert_alone)->Name("insert")->Apply(spread);
