/*
 * Checks the public surface of the sqlite3 module and its guards. This covers the module table and
 * its constants, the four registry metatables and the type checks on method receivers. It also
 * covers how open maps the registry's PLUGIN_NAME to one file db/<name>.db under the working
 * folder and refuses names that would reach elsewhere. Finally it checks how open_ptr turns a
 * connection's light user data back into its object. Most cases are Lua chunks given to
 * RunChunkCases. The rest drive a ModuleState directly from C++, to place values in the registry,
 * allocate raw user data or move a pointer between two states.
 */
#include "ModuleState.h"
#include "TemporaryFolder.h"
#include "sqlite_module/SqliteStatement.h"

#include <catch2/catch.hpp>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using BrimtalTest::ChunkCase;
using BrimtalTest::ModuleState;
using BrimtalTest::RunChunkCases;
using BrimtalTest::TemporaryFolder;
namespace fs = std::filesystem;

// The module table is its own metatable and has no __index, so its __newindex counts as one of the
// seven functions. Lua runs __newindex only for absent keys, which is why new keys raise but an
// existing entry such as OK can still be reassigned. Action codes run from CREATE_INDEX = 1 to
// SAVEPOINT = 32 in list order, and the only entry equal to 23 is UPDATE.
TEST_CASE("The module table holds its functions and constants and refuses new keys", "[sqlite.module]")
{
    // The metatable chunk fixes each type's function count, so a method added to a type needs its
    // list here updated. exec and execute, idata and get_values, and result_double and
    // result_number are each one function. No name containing "backup" is in the module table,
    // although a :sqlite3:bu metatable is registered.
    const ChunkCase cases[] = {
        {"global, loaded entry and own metatable", R"lua(
            check(require("sqlite3"), sqlite3)
            check(getmetatable(sqlite3), sqlite3)
            check(rawget(sqlite3, "__index"), nil)
            local functions, constants = 0, 0
            for name, value in pairs(sqlite3) do
                if type(value) == "function" then functions = functions + 1
                elseif math.type(value) == "integer" then constants = constants + 1
                else error("unexpected entry " .. name) end
            end
            check(functions, 7, "functions")
            check(constants, 74, "constants")
            for _, name in ipairs({"lversion", "version", "complete", "open_memory", "open", "open_ptr", "__newindex"}) do
                check(type(sqlite3[name]), "function", name)
            end)lua"},
        {"constants carry SQLite's own numbers", R"lua(
            local expected = {
                OK = 0, ERROR = 1, ABORT = 4, BUSY = 5, CANTOPEN = 14, CONSTRAINT = 19, MISUSE = 21, NOLFS = 22,
                FORMAT = 24, RANGE = 25, NOTADB = 26, ROW = 100, DONE = 101,
                INTEGER = 1, FLOAT = 2, TEXT = 3, BLOB = 4, NULL = 5,
                CREATE_INDEX = 1, DELETE = 9, INSERT = 18, UPDATE = 23, FUNCTION = 31, SAVEPOINT = 32,
                OPEN_READONLY = 1, OPEN_READWRITE = 2, OPEN_CREATE = 4, OPEN_URI = 64, OPEN_MEMORY = 128,
                OPEN_NOMUTEX = 32768, OPEN_FULLMUTEX = 65536, OPEN_SHAREDCACHE = 131072, OPEN_PRIVATECACHE = 262144,
            }
            for name, value in pairs(expected) do check(sqlite3[name], value, name) end
            -- Result code 23 has no name; the only constant of that value is the action code.
            for name, value in pairs(sqlite3) do
                if value == 23 then check(name, "UPDATE") end
            end
            local actions = 0
            for _, name in ipairs({"CREATE_INDEX", "CREATE_TABLE", "CREATE_TEMP_INDEX", "CREATE_TEMP_TABLE",
                    "CREATE_TEMP_TRIGGER", "CREATE_TEMP_VIEW", "CREATE_TRIGGER", "CREATE_VIEW", "DELETE",
                    "DROP_INDEX", "DROP_TABLE", "DROP_TEMP_INDEX", "DROP_TEMP_TABLE", "DROP_TEMP_TRIGGER",
                    "DROP_TEMP_VIEW", "DROP_TRIGGER", "DROP_VIEW", "INSERT", "PRAGMA", "READ", "SELECT",
                    "TRANSACTION", "UPDATE", "ATTACH", "DETACH", "ALTER_TABLE", "REINDEX", "ANALYZE",
                    "CREATE_VTABLE", "DROP_VTABLE", "FUNCTION", "SAVEPOINT"}) do
                actions = actions + 1
                check(sqlite3[name], actions, name)
            end)lua"},
        {"new keys raise a plain error, existing keys can be set", R"lua(
            local ok, message = pcall(function() sqlite3.anything = 1 end)
            check(ok, false)
            check(message, "attempt to change readonly table")
            check(rawget(sqlite3, "anything"), nil)
            sqlite3.OK = 7
            check(sqlite3.OK, 7))lua"},
        {"versions and complete", R"lua(
            check(sqlite3.lversion(), "0.9.5-1 bq-1")
            assert(string.find(sqlite3.version(), "^3%.%d+%.%d+"), sqlite3.version())
            check(sqlite3.complete("SELECT 1;"), true)
            check(sqlite3.complete("SELECT 1"), false)
            check(sqlite3.complete(1), false)
            raises("bad argument #1 to 'sqlite3.complete' (string expected, got no value)", sqlite3.complete)
            raises("(string expected, got table)", sqlite3.complete, {}))lua"},
        {"the four metatables", R"lua(
            local registry = debug.getregistry()
            local methods = {
                [":sqlite3"] = {"isopen", "last_insert_rowid", "changes", "total_changes", "errcode",
                    "error_code", "errmsg", "error_message", "interrupt", "create_function", "create_aggregate",
                    "create_collation", "trace", "progress_handler", "busy_timeout", "busy_handler", "update_hook",
                    "commit_hook", "rollback_hook", "prepare", "rows", "urows", "nrows", "exec", "execute", "close",
                    "close_vm", "get_ptr", "__tostring", "__gc"},
                [":sqlite3:vm"] = {"isopen", "step", "reset", "finalize", "columns", "bind", "bind_values",
                    "bind_names", "bind_blob", "bind_parameter_count", "bind_parameter_name", "get_value",
                    "get_values", "get_name", "get_names", "get_type", "get_types", "get_uvalues", "get_unames",
                    "get_utypes", "get_named_values", "get_named_types", "rows", "urows", "nrows",
                    "last_insert_rowid", "idata", "inames", "itypes", "data", "type", "__tostring", "__gc"},
                [":sqlite3:bu"] = {"step", "remaining", "pagecount", "finish", "__gc"},
                [":sqlite3:ctx"] = {"user_data", "get_aggregate_data", "set_aggregate_data", "aggregate_count",
                    "result", "result_null", "result_number", "result_double", "result_int", "result_text",
                    "result_blob", "result_error", "__tostring"},
            }
            for name, list in pairs(methods) do
                local metatable = registry[name]
                check(type(metatable), "table", name)
                check(metatable.__index, metatable, name .. " __index")
                check(metatable.__name, name, name .. " __name")
                local count = 0
                for _, value in pairs(metatable) do
                    if type(value) == "function" then count = count + 1 end
                end
                check(count, #list, name .. " methods")
                for _, method in ipairs(list) do check(type(metatable[method]), "function", method) end
            end
            check(registry[":sqlite3"].exec, registry[":sqlite3"].execute)
            check(registry[":sqlite3:vm"].idata, registry[":sqlite3:vm"].get_values)
            check(registry[":sqlite3:ctx"].result_double, registry[":sqlite3:ctx"].result_number)
            for name in pairs(sqlite3) do check(string.find(name, "backup"), nil, name) end)lua"},
    };
    // complete(1) gives false rather than an error, while a missing argument or a table raises the
    // standard bad-argument text.
    RunChunkCases(cases);
}

// Each method checks that argument 1 is a full user data carrying its type's own metatable. A
// table with the right metatable, an object of another type, nil, and even a light user data given
// the statement metatable are all refused. Each refusal reads "bad argument #1" with the expected
// type name, and the same holds for the iterator returned by urows.
TEST_CASE("Methods refuse every value that is not an object of their type", "[sqlite.module]")
{
    // A state without a namespace is enough, since nothing here opens a file.
    ModuleState state;
    // The context kept by "keep" has already returned, but the receiver check runs first, so
    // passing db yields the type message rather than "invalid sqlite context".
    CHECK(state.Run(R"lua(
        local db = sqlite3.open_memory()
        local statement = db:prepare("SELECT 1")
        local iterator = statement:urows()
        local context
        db:create_function("keep", 0, function(ctx) context = ctx; ctx:result(1) end)
        db:exec("SELECT keep()")
        local pointer = db:get_ptr()
        -- A light user data shares one metatable with all others; the module
        -- never takes one for its objects.
        debug.setmetatable(pointer, getmetatable(statement))
        local cases = {
            {statement.step, {}, ":sqlite3:vm expected, got table"},
            {statement.step, setmetatable({}, getmetatable(statement)), ":sqlite3:vm expected"},
            {statement.step, db, ":sqlite3:vm expected, got :sqlite3"},
            {statement.step, pointer, ":sqlite3:vm expected"},
            {statement.step, nil, ":sqlite3:vm expected, got nil"},
            {iterator, db, ":sqlite3:vm expected, got :sqlite3"},
            {iterator, pointer, ":sqlite3:vm expected"},
            {db.errcode, statement, ":sqlite3 expected, got :sqlite3:vm"},
            {db.urows, setmetatable({}, getmetatable(db)), ":sqlite3 expected"},
            {context.result, db, ":sqlite3:ctx expected, got :sqlite3"},
        }
        for index, case in ipairs(cases) do
            local message = raises(case[3], case[1], case[2])
            assert(string.find(message, "bad argument #1", 1, true), index .. ": " .. message)
        end
        debug.setmetatable(pointer, nil))lua") == "");
}

// The check of a statement method knows the statement it accepted last by its
// address. Each flow leaves such a statement to the collector, then offers the
// method blocks of a statement's size with other bytes and another metatable,
// the first of which usually takes the collected statement's place.
TEST_CASE("A statement check refuses a block where a remembered statement was", "[sqlite.module]")
{
    ModuleState state;
    lua_State* L = state.L;
    // step, iterator, db and flows are globals because the C++ loop and the later Run calls reach
    // them by name.
    REQUIRE(state.Run(R"lua(
        db = sqlite3.open_memory()
        local methods = db:prepare("SELECT 1")
        step, iterator = methods.step, methods:urows()
        flows = {
            stepped = function() db:prepare("SELECT 1"):step() end,
            finalized = function() local s = db:prepare("SELECT 1") s:step() s:finalize() end,
            iterated = function() for x in db:urows("SELECT 1 UNION ALL SELECT 2") do break end end,
        })lua") == "");
    // stepped leaves its statement unfinalized, finalized closes it first, and iterated breaks out
    // of urows early, so the collector meets statements left in three different states.
    for (const char* flow : {"stepped", "finalized", "iterated"})
    {
        INFO(flow);
        lua_getglobal(L, "flows");
        lua_getfield(L, -1, flow);
        // REQUIRE stops here if the flow itself fails, since the blocks below would then check
        // nothing.
        REQUIRE(lua_pcall(L, 0, 0, 0) == LUA_OK);
        // Removes the flows table left by lua_getglobal, so the stack is empty before collecting.
        lua_settop(L, 0);
        // Two full cycles are needed: the first runs the dropped statement's __gc finalizer and
        // the second frees its block, so that block's address can be handed out again.
        lua_gc(L, LUA_GCCOLLECT);
        lua_gc(L, LUA_GCCOLLECT);
        // Eight blocks raise the chance that one lands at the freed address; each one must be
        // refused whether or not it does.
        for (int block = 0; block < 8; ++block)
        {
            // The block is exactly the size of a statement, filled with 0x5a bytes and given two
            // user values, so neither its size nor its content may be what the check relies on.
            std::memset(lua_newuserdatauv(L, sizeof(Brimtal::sqlite_vm), 2), 0x5a, sizeof(Brimtal::sqlite_vm));
            lua_newtable(L);
            // A fresh empty table as metatable, which belongs to no module type.
            lua_setmetatable(L, -2);
            // The global keeps the block alive for both calls below; the next iteration overwrites
            // it and leaves the old block collectable.
            lua_setglobal(L, "foreign");
            CHECK(state.Run(R"lua(
                raises(":sqlite3:vm expected", step, foreign)
                raises(":sqlite3:vm expected", iterator, foreign))lua") == "");
        }
    }
}

// sqlite3.open opens db/<namespace>.db for every first argument tried, which with the namespace
// "ns" from RunChunkCases is db/ns.db. Flags must be an integer; 6 passed explicitly is
// OPEN_READWRITE + OPEN_CREATE.
TEST_CASE("open uses the namespace's one database file", "[sqlite.module]")
{
    // On failure open returns nil, a result code and a message instead of raising. It gives
    // CANTOPEN for a read-only open of a missing file and when the db folder is gone. A read-only
    // open of an existing file succeeds, but writes then return READONLY. A 505-byte namespace
    // passes the length check and may still fail with CANTOPEN on the long path, while 506 bytes
    // raises. Dots are kept, so ".." opens "db/...db". open_memory ignores its arguments and
    // creates no file.
    const ChunkCase cases[] = {
        {"any first argument, default flags create db/ns.db", R"lua(
            for _, argument in ipairs({"ignored.db", 5, {}, true}) do
                local db = sqlite3.open(argument)
                check(db:exec("CREATE TABLE IF NOT EXISTS t (x)"), sqlite3.OK)
                check(db:close(), sqlite3.OK)
            end
            local db = sqlite3.open(nil, 6)
            check(db:isopen(), true)
            check(db:exec("INSERT INTO t VALUES (1)"), sqlite3.OK)
            db:close()
            assert(io.open("db/ns.db", "rb"), "db/ns.db is missing")
            assert(not io.open("ignored.db", "rb")))lua"},
        {"read-only flags on a missing file", R"lua(
            local db, code, message = sqlite3.open(nil, sqlite3.OPEN_READONLY)
            check(db, nil)
            check(code, sqlite3.CANTOPEN)
            check(type(message), "string")
            assert(not io.open("db/ns.db", "rb"))
            sqlite3.open():close()
            db = sqlite3.open("x", sqlite3.OPEN_READONLY)
            check(db:exec("CREATE TABLE t (x)"), sqlite3.READONLY)
            db:close())lua"},
        {"missing folder db", R"lua(
            assert(os.remove("db"))
            local db, code, message = sqlite3.open()
            check(db, nil)
            check(code, sqlite3.CANTOPEN)
            check(type(message), "string"))lua"},
        {"flags must be an integer", R"lua(
            raises("bad argument #2 to 'sqlite3.open' (number has no integer representation)", sqlite3.open, nil, 1.5)
            raises("bad argument #2 to 'sqlite3.open' (number expected, got table)", sqlite3.open, nil, {}))lua"},
        {"a namespace of 505 bytes passes the length check", R"lua(
            local name = string.rep("n", 505)
            debug.getregistry().PLUGIN_NAME = name
            local db, code = sqlite3.open()
            if db then db:close() else check(code, sqlite3.CANTOPEN) end
            debug.getregistry().PLUGIN_NAME = name .. "n"
            raises("longer than 505 bytes", sqlite3.open))lua"},
        {"dots are part of the file name", R"lua(
            debug.getregistry().PLUGIN_NAME = ".."
            sqlite3.open():close()
            assert(io.open("db/...db", "rb")))lua"},
        {"open_memory", R"lua(
            local db = sqlite3.open_memory("ignored", 1)
            assert(string.find(tostring(db), "sqlite database (", 1, true) == 1)
            assert(tostring(db) ~= "sqlite database (closed)")
            check(db:exec("CREATE TABLE t (x)"), sqlite3.OK)
            db:close()
            assert(not io.open("ignored", "rb")))lua"},
    };
    RunChunkCases(cases);
}

// Every namespace here must be refused before anything is created: after the failed open, the
// temporary folder must hold only the empty db folder.
TEST_CASE("open refuses a namespace that names no file in db before touching anything", "[sqlite.module]")
{
    struct Case
    {
        const char* Name;
        std::string Namespace;
        // False leaves PLUGIN_NAME unset, so open finds no namespace at all.
        bool IsString;
    };
    // The refused forms are path separators, a drive colon, an embedded zero byte, more than 505
    // bytes and device names. Device names are refused in lower and mixed case and even with an
    // extension or a trailing blank after the name.
    const Case cases[] = {
        {"no namespace", "", false},
        {"slash", "../escape", true},
        {"backslash", "..\\escape", true},
        {"colon", "C:escape", true},
        {"zero byte", std::string("ns\0x", 4), true},
        {"506 bytes", std::string(506, 'n'), true},
        {"device name", "nul", true},
        {"device name with extension", "COM1.backup", true},
        {"device name with trailing blank", "Con .x", true},
    };
    for (const Case& entry : cases)
    {
        INFO(entry.Name);
        // A fresh working folder for each entry, so a file left by an earlier entry cannot mask or
        // cause a failure.
        TemporaryFolder folder(true);
        fs::create_directory("db");
        std::string error;
        {
            // Built without a namespace; SetPluginName then stores the value as a counted byte
            // string, so the zero byte reaches the module intact.
            ModuleState state;
            if (entry.IsString)
                state.SetPluginName(entry.Namespace);
            // raises with an empty text accepts any error message, so only the fact of failure is
            // checked here.
            error = state.Run("raises('', sqlite3.open)");
        }
        CHECK(error == "");
        // The walk is recursive, so anything open created, even inside db, shows up as a second
        // entry.
        std::vector<fs::path> entries(fs::recursive_directory_iterator(folder.Path), fs::recursive_directory_iterator());
        // REQUIRE, because entries[0] is read on the next line.
        REQUIRE(entries.size() == 1);
        CHECK(entries[0].filename() == "db");
    }
    {
        TemporaryFolder folder(true);
        fs::create_directory("db");
        ModuleState state;
        // An integer is refused even though Lua can turn numbers into text, and the message quotes
        // the registry key.
        lua_pushinteger(state.L, 5);
        lua_setfield(state.L, LUA_REGISTRYINDEX, "PLUGIN_NAME");
        CHECK(state.Run("raises('\"PLUGIN_NAME\" is not a string', sqlite3.open)") == "");
        CHECK(fs::is_empty("db"));
    }
}

// get_ptr yields a light user data for the connection, and open_ptr returns the very object that
// holds it, so closing either one closes both. The pointer is refused once the connection is
// closed or its object has been collected.
TEST_CASE("open_ptr hands back the object that holds a live connection", "[sqlite.module]")
{
    // Only a light user data is accepted; nothing at all, or a full :sqlite3 object, is refused
    // with the standard bad-argument text.
    const ChunkCase cases[] = {
        {"the holder itself, closed once", R"lua(
            local db = sqlite3.open_memory()
            local pointer = db:get_ptr()
            check(type(pointer), "userdata")
            local same = sqlite3.open_ptr(pointer)
            check(same, db)
            check(same:close(), sqlite3.OK)
            check(db:isopen(), false)
            raises("bad argument #1 to 'sqlite3.open_ptr' (not a valid SQLite3 pointer)", sqlite3.open_ptr, pointer))lua"},
        {"a connection whose object was collected", R"lua(
            local pointer = sqlite3.open_memory():get_ptr()
            collectgarbage()
            collectgarbage()
            raises("not a valid SQLite3 pointer", sqlite3.open_ptr, pointer))lua"},
        {"not a light userdata", R"lua(
            raises("bad argument #1 to 'sqlite3.open_ptr' (userdata expected, got no value)", sqlite3.open_ptr)
            raises("(userdata expected, got :sqlite3)", sqlite3.open_ptr, sqlite3.open_memory()))lua"},
    };
    RunChunkCases(cases);
}

// open_ptr only resolves pointers to connections held by objects of the calling state. The same
// address moved into a second state is refused there, and so is the address of an unrelated C++
// integer.
TEST_CASE("open_ptr refuses a connection that no object of its own state holds", "[sqlite.module]")
{
    ModuleState owner;
    ModuleState other;
    // db stays in a global of owner, so its connection is live for the whole test.
    REQUIRE(owner.Run("db = sqlite3.open_memory() pointer = db:get_ptr()") == "");
    lua_getglobal(owner.L, "pointer");
    // Only the raw address crosses states: lua_touserdata reads the light user data's pointer from
    // owner's stack, and other receives a new light user data with that value.
    lua_pushlightuserdata(other.L, lua_touserdata(owner.L, -1));
    lua_setglobal(other.L, "pointer");
    // Balances owner's stack after the read.
    lua_pop(owner.L, 1);
    // A local whose address cannot be any connection's.
    int unrelated = 0;
    lua_pushlightuserdata(other.L, &unrelated);
    lua_setglobal(other.L, "unrelated");
    CHECK(other.Run(R"lua(
        raises("not a valid SQLite3 pointer", sqlite3.open_ptr, pointer)
        raises("not a valid SQLite3 pointer", sqlite3.open_ptr, unrelated))lua") == "");
    // Checked last, to show that the refusal in other was not caused by the connection having
    // gone.
    CHECK(owner.Run("assert(sqlite3.open_ptr(pointer) == db)") == "");
}
