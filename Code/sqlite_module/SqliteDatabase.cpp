#include "sqlite_module/SqliteDatabase.h"

#include "sqlite_module/SqliteFunction.h"
#include "sqlite_module/SqliteHooks.h"
#include "sqlite_module/SqliteObjectType.h"
#include "sqlite_module/SqliteRegistry.h"
#include "sqlite_module/SqliteSandbox.h"
#include "sqlite_module/SqliteStatement.h"

#include <cmath>
#include <cstdint>

namespace Brimtal
{
namespace
{

constexpr int sqlite_database::*callback_references[] = {
    &sqlite_database::busy_function_ref,     &sqlite_database::busy_data_ref,
    &sqlite_database::progress_function_ref, &sqlite_database::progress_data_ref,
    &sqlite_database::trace_function_ref,    &sqlite_database::trace_data_ref,
    &sqlite_database::update_function_ref,   &sqlite_database::update_data_ref,
    &sqlite_database::commit_function_ref,   &sqlite_database::commit_data_ref,
    &sqlite_database::rollback_function_ref, &sqlite_database::rollback_data_ref,
};

// Makes the object on the stack top, whose record is `database`, the holder
// of its connection.
void remember_connection(lua_State* L, sqlite_database* database)
{
    lua_getfield(L, LUA_REGISTRYINDEX, connection_table);
    lua_pushvalue(L, -2);
    lua_rawsetp(L, -2, database->handle);
    lua_pop(L, 1);
}

void forget_connection(lua_State* L, const sqlite3* connection)
{
    lua_getfield(L, LUA_REGISTRYINDEX, connection_table);
    lua_pushnil(L);
    lua_rawsetp(L, -2, connection);
    lua_pop(L, 1);
}

// Finalizes every statement of the database, drops its statement table and
// releases its callback references. A finalize can run Lua code (an
// aggregate's final function) that changes the table, so each pass starts
// again from its beginning.
void release_database(lua_State* L, sqlite_database* database)
{
    lua_rawgetp(L, LUA_REGISTRYINDEX, database);
    const int top = lua_gettop(L);
    while (true)
    {
        lua_pushnil(L);
        if (lua_next(L, top) == 0)
            break;
        release_statement(L, static_cast<sqlite_vm*>(lua_touserdata(L, -2)));
        lua_settop(L, top);
    }
    lua_pop(L, 1);
    lua_pushnil(L);
    lua_rawsetp(L, LUA_REGISTRYINDEX, database);

    for (int sqlite_database::*reference : callback_references)
    {
        luaL_unref(L, LUA_REGISTRYINDEX, database->*reference);
        database->*reference = LUA_NOREF;
    }
}

// Closes the connection of a released database. SQLite refuses while one of
// its statements is unfinalized; the connection then stays open, and so do the
// function records that it may still call.
int close_connection(lua_State* L, sqlite_database* database, sqlite3* connection)
{
    const int code = sqlite3_close(connection);
    if (code == SQLITE_OK)
        release_sql_functions(L, database);
    return code;
}

// Whether an engine call or a backup still holds the connection.
bool connection_held(const sqlite_database* database)
{
    return database->running != 0 || database->backups != 0;
}

// Leaves the object at stack index `object`, whose record is `database`,
// closed whatever the result. Inside an engine call of the connection, or
// while a backup of it is unfinished, only the object is closed now: its
// statements that are not running are finalized, those that run are left to
// their callers, the running statements are interrupted, and the object
// stays alive until the last of those calls and backups has closed the
// connection. That close then returns SQLITE_BUSY.
int close_database(lua_State* L, sqlite_database* database, int object)
{
    if (connection_held(database))
    {
        lua_pushvalue(L, object);
        lua_rawsetp(L, LUA_REGISTRYINDEX, &database->closing);
    }
    sqlite3* connection = database->handle;
    // A closed object runs no more callbacks; this also keeps a connection
    // that outlives a failed close from calling into a freed record.
    unregister_callbacks(connection);
    database->handle = nullptr;
    forget_connection(L, connection);
    release_database(L, database);
    if (!connection_held(database))
        return close_connection(L, database, connection);
    database->closing = connection;
    // The statements left are the running ones. The interrupt lasts until
    // the close, whose final checkpoint it would also stop, so a connection
    // without a running statement is not interrupted: one that only a backup
    // holds, or one inside a prepare, which has no statement yet.
    if (sqlite3_next_stmt(connection, nullptr) != nullptr)
        sqlite3_interrupt(connection);
    return SQLITE_BUSY;
}

sqlite_database* new_database(lua_State* L)
{
    auto* database = static_cast<sqlite_database*>(lua_newuserdatauv(L, sizeof(sqlite_database), 1));
    database->handle = nullptr;
    database->functions = nullptr;
    for (int sqlite_database::*reference : callback_references)
        database->*reference = LUA_NOREF;
    database->running = 0;
    database->backups = 0;
    database->backup_destination = 0;
    database->closing = nullptr;
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
    database->state = lua_tothread(L, -1);
    lua_pop(L, 1);
    luaL_setmetatable(L, database_type);
    attach_finalizer_guard(L, database_guard_type);
    lua_newtable(L);
    lua_rawsetp(L, LUA_REGISTRYINDEX, database);
    return database;
}

sqlite_database* get_database_arg(lua_State* L, int index)
{
    return static_cast<sqlite_database*>(check_object_type(L, index, database_type));
}

// The finalizer of a database object's guard.
int finalize_database_guard(lua_State* L)
{
    lua_getiuservalue(L, 1, 1);
    auto* database = static_cast<sqlite_database*>(lua_touserdata(L, 2));
    if (database != nullptr && database->handle != nullptr)
        close_database(L, database, 2);
    return 0;
}

} // namespace

sqlite_database* check_database_arg(lua_State* L, int index)
{
    sqlite_database* database = get_database_arg(L, index);
    luaL_argcheck(L, database->handle != nullptr, index, "attempt to use closed sqlite database");
    return database;
}

void close_when_released(lua_State* L, sqlite_database* database)
{
    if (connection_held(database) || database->closing == nullptr)
        return;
    sqlite3* connection = database->closing;
    database->closing = nullptr;
    close_connection(L, database, connection);
    lua_pushnil(L);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &database->closing);
}

void end_backup_hold(lua_State* L, sqlite_database* database)
{
    --database->backups;
    close_when_released(L, database);
}

void create_guard_metatable(lua_State* L, const char* guard_type, lua_CFunction finalize, int upvalue)
{
    luaL_newmetatable(L, guard_type);
    if (upvalue != 0)
        lua_pushvalue(L, upvalue);
    lua_pushcclosure(L, finalize, upvalue != 0 ? 1 : 0);
    lua_setfield(L, -2, "__gc");
    lua_pop(L, 1);
}

void attach_finalizer_guard(lua_State* L, const char* guard_type)
{
    lua_newuserdatauv(L, 0, 1);
    lua_pushvalue(L, -2);
    lua_setiuservalue(L, -2, 1);
    luaL_setmetatable(L, guard_type);
    lua_setiuservalue(L, -2, 1);
}

namespace
{

// The open database object at argument 1, on which SQL may run.
sqlite_database* check_sql_database_arg(lua_State* L)
{
    sqlite_database* database = check_database_arg(L, 1);
    check_not_backup_destination(L, database, "attempt to use sqlite database while a backup into it runs");
    return database;
}

// SQLite takes the length of SQL text as an int; a longer text still fails
// with "too big" instead of being cut.
int sql_length(size_t length)
{
    return length > INT32_MAX ? INT32_MAX : static_cast<int>(length);
}

int database_isopen(lua_State* L)
{
    lua_pushboolean(L, get_database_arg(L, 1)->handle != nullptr);
    return 1;
}

int database_last_insert_rowid(lua_State* L)
{
    lua_pushinteger(L, sqlite3_last_insert_rowid(check_database_arg(L, 1)->handle));
    return 1;
}

int database_changes(lua_State* L)
{
    lua_pushinteger(L, sqlite3_changes(check_database_arg(L, 1)->handle));
    return 1;
}

int database_total_changes(lua_State* L)
{
    lua_pushinteger(L, sqlite3_total_changes(check_database_arg(L, 1)->handle));
    return 1;
}

int database_errcode(lua_State* L)
{
    lua_pushinteger(L, sqlite3_errcode(check_database_arg(L, 1)->handle));
    return 1;
}

int database_errmsg(lua_State* L)
{
    lua_pushstring(L, sqlite3_errmsg(check_database_arg(L, 1)->handle));
    return 1;
}

int database_interrupt(lua_State* L)
{
    sqlite3_interrupt(check_database_arg(L, 1)->handle);
    return 0;
}

// Compiles the first statement of `sql` into `vm`, as an engine call: reading
// the schema can run the busy callback. When a callback closed the database
// meanwhile, the compiled statement is finalized and the closed-database
// error raised.
int prepare_statement(lua_State* L, sqlite_database* database, sqlite_vm* vm, const char* sql, int length,
                      const char** tail)
{
    sqlite3_stmt* statement = nullptr;
    begin_engine_call(database);
    const int code = sqlite3_prepare_v2(database->handle, sql, length, &statement, tail);
    const bool closed = database->handle == nullptr;
    if (closed)
        sqlite3_finalize(statement);
    end_engine_call(L, database);
    if (closed)
        check_database_arg(L, 1);
    vm->statement = statement;
    return code;
}

int database_prepare(lua_State* L)
{
    sqlite_database* database = check_sql_database_arg(L);
    size_t length = 0;
    const char* sql = luaL_checklstring(L, 2, &length);
    lua_settop(L, 2);
    sqlite_vm* vm = new_statement(L, database);
    const char* tail = sql + length;
    if (prepare_statement(L, database, vm, sql, sql_length(length), &tail) != SQLITE_OK)
    {
        release_statement(L, vm);
        lua_pushnil(L);
        lua_pushinteger(L, sqlite3_errcode(database->handle));
        return 2;
    }
    // Text without any SQL in it compiles to no statement.
    if (vm->statement == nullptr)
        release_statement(L, vm);
    lua_pushlstring(L, tail, static_cast<size_t>(sql + length - tail));
    return 2;
}

// Only the first statement of the text is compiled; the rest is ignored.
template <int iterator_upvalue>
int database_iterator(lua_State* L)
{
    sqlite_database* database = check_sql_database_arg(L);
    const char* sql = luaL_checkstring(L, 2);
    lua_settop(L, 2);
    sqlite_vm* vm = new_statement(L, database);
    vm->temporary = 1;
    if (prepare_statement(L, database, vm, sql, -1, nullptr) != SQLITE_OK)
    {
        release_statement(L, vm);
        lua_pushstring(L, sqlite3_errmsg(database->handle));
        return lua_error(L);
    }
    if (vm->statement == nullptr)
        release_statement(L, vm);
    lua_pushvalue(L, iterator_upvalue);
    lua_insert(L, -2);
    return 2;
}

// What SQLite hands a row function of "exec" besides the Lua state.
struct exec_row
{
    int count;
    char** values;
    char** names;
};

// The body of one row call, run protected so that no Lua error, not even a
// memory error, unwinds through SQLite. Arguments: the row function, its data
// value, the values table, the names table (nil before the first row) and the
// exec_row. Returns the row function's result and the names table.
int run_exec_row(lua_State* L)
{
    const auto* row = static_cast<const exec_row*>(lua_touserdata(L, 5));
    for (int column = 0; column < row->count; ++column)
    {
        lua_pushstring(L, row->values[column]);
        lua_rawseti(L, 3, column + 1);
    }
    if (lua_isnil(L, 4))
    {
        lua_createtable(L, row->count, 0);
        for (int column = 0; column < row->count; ++column)
        {
            lua_pushstring(L, row->names[column]);
            lua_rawseti(L, -2, column + 1);
        }
        lua_replace(L, 4);
    }
    lua_pushvalue(L, 1);
    lua_pushvalue(L, 2);
    lua_pushinteger(L, row->count);
    lua_pushvalue(L, 3);
    lua_pushvalue(L, 4);
    lua_call(L, 4, 1);
    lua_pushvalue(L, 4);
    return 2;
}

// A row function goes on with 0; any other number stops, and so does anything
// that is not a number.
int exec_row_result(lua_State* L, int index)
{
    if (lua_isinteger(L, index))
        return static_cast<int>(static_cast<uint32_t>(lua_tointeger(L, index)));
    int isNumber = 0;
    const lua_Number number = std::trunc(lua_tonumberx(L, index, &isNumber));
    if (isNumber == 0 || !(number > INT32_MIN - 1.0 && number < INT32_MAX + 1.0))
        return SQLITE_ABORT;
    return static_cast<int>(number);
}

// The "exec" call that SQLite calls back for each row.
struct exec_call
{
    lua_State* L;
    const sqlite_database* database;
};

// Runs inside "exec", whose frame holds the row function at 3, its data value
// at 4, the names table at 5 and the values table at 6. A row function that
// closed the database stops the execution whatever it returned.
int call_exec_row(void* context, int count, char** values, char** names)
{
    const auto* call = static_cast<const exec_call*>(context);
    lua_State* L = call->L;
    const int top = lua_gettop(L);
    if (lua_checkstack(L, 6) == 0)
        return SQLITE_ABORT;
    exec_row row{count, values, names};
    lua_pushcfunction(L, run_exec_row);
    lua_pushvalue(L, 3);
    lua_pushvalue(L, 4);
    lua_pushvalue(L, 6);
    lua_pushvalue(L, 5);
    lua_pushlightuserdata(L, &row);
    int result = SQLITE_ABORT;
    if (lua_pcall(L, 5, 2, 0) == LUA_OK)
    {
        lua_copy(L, -1, 5);
        result = exec_row_result(L, -2);
    }
    lua_settop(L, top);
    return call->database->handle == nullptr ? SQLITE_ABORT : result;
}

int database_exec(lua_State* L)
{
    sqlite_database* database = check_sql_database_arg(L);
    const char* sql = luaL_checkstring(L, 2);
    const bool withRowFunction = !lua_isnoneornil(L, 3);
    if (withRowFunction)
    {
        luaL_checktype(L, 3, LUA_TFUNCTION);
        lua_settop(L, 4);
        lua_pushnil(L);
        lua_newtable(L);
    }
    exec_call call{L, database};
    begin_engine_call(database);
    const int result = sqlite3_exec(database->handle, sql, withRowFunction ? call_exec_row : nullptr, &call, nullptr);
    end_engine_call(L, database);
    lua_pushinteger(L, result);
    return 1;
}

int database_close(lua_State* L)
{
    lua_pushinteger(L, close_database(L, check_database_arg(L, 1), 1));
    return 1;
}

// The keys are listed first and each is looked up again before its release: a
// finalize can run Lua code that adds statements, releases others or closes
// the database.
int database_close_vm(lua_State* L)
{
    const sqlite_database* database = check_database_arg(L, 1);
    const bool onlyTemporary = lua_toboolean(L, 2) != 0;
    lua_settop(L, 1);
    lua_rawgetp(L, LUA_REGISTRYINDEX, database);
    lua_newtable(L);
    lua_Integer count = 0;
    lua_pushnil(L);
    while (lua_next(L, 2) != 0)
    {
        lua_pop(L, 1);
        lua_pushvalue(L, -1);
        lua_rawseti(L, 3, ++count);
    }
    for (lua_Integer key = 1; key <= count; ++key)
    {
        lua_rawgeti(L, 3, key);
        const void* record = lua_touserdata(L, -1);
        if (lua_rawgetp(L, 2, record) != LUA_TNIL)
        {
            auto* vm = static_cast<sqlite_vm*>(const_cast<void*>(record));
            if (!onlyTemporary || vm->temporary == 1)
                release_statement(L, vm);
        }
        lua_settop(L, 3);
    }
    return 0;
}

int database_get_ptr(lua_State* L)
{
    lua_pushlightuserdata(L, check_database_arg(L, 1)->handle);
    return 1;
}

int database_tostring(lua_State* L)
{
    const sqlite_database* database = get_database_arg(L, 1);
    if (database->handle == nullptr)
        lua_pushliteral(L, "sqlite database (closed)");
    else
        lua_pushfstring(L, "sqlite database (%p)", static_cast<const void*>(database));
    return 1;
}

int database_gc(lua_State* L)
{
    sqlite_database* database = get_database_arg(L, 1);
    if (database->handle != nullptr)
        close_database(L, database, 1);
    return 0;
}

// The finalizer of the connection table. Lua marks no object for finalization
// while it closes the state, so a database that a finalizer opens then has no
// "__gc" that would run; the table is made by the module's opener, before any
// object of a script, and is therefore finalized after all of them.
int close_remaining_connections(lua_State* L)
{
    while (true)
    {
        lua_settop(L, 1);
        lua_pushnil(L);
        if (lua_next(L, 1) == 0)
            return 0;
        close_database(L, static_cast<sqlite_database*>(lua_touserdata(L, -1)), lua_gettop(L));
    }
}

} // namespace

const luaL_Reg database_methods[] = {
    {"isopen", database_isopen},
    {"last_insert_rowid", database_last_insert_rowid},
    {"changes", database_changes},
    {"total_changes", database_total_changes},
    {"errcode", database_errcode},
    {"error_code", database_errcode},
    {"errmsg", database_errmsg},
    {"error_message", database_errmsg},
    {"interrupt", database_interrupt},
    {"create_function", database_create_function},
    {"create_aggregate", database_create_aggregate},
    {"create_collation", database_create_collation},
    {"trace", database_trace},
    {"progress_handler", database_progress_handler},
    {"busy_timeout", database_busy_timeout},
    {"busy_handler", database_busy_handler},
    {"update_hook", database_update_hook},
    {"commit_hook", database_commit_hook},
    {"rollback_hook", database_rollback_hook},
    {"prepare", database_prepare},
    {"rows", database_iterator<row_array_upvalue>},
    {"urows", database_iterator<row_values_upvalue>},
    {"nrows", database_iterator<row_named_upvalue>},
    {"exec", database_exec},
    {"execute", database_exec},
    {"close", database_close},
    {"close_vm", database_close_vm},
    {"get_ptr", database_get_ptr},
    {"__tostring", database_tostring},
    {"__gc", database_gc},
    {nullptr, nullptr},
};

void create_database_registry(lua_State* L)
{
    if (lua_getfield(L, LUA_REGISTRYINDEX, connection_table) == LUA_TNIL)
    {
        lua_newtable(L);
        lua_createtable(L, 0, 2);
        lua_pushliteral(L, "v");
        lua_setfield(L, -2, "__mode");
        lua_pushcfunction(L, close_remaining_connections);
        lua_setfield(L, -2, "__gc");
        lua_setmetatable(L, -2);
        lua_setfield(L, LUA_REGISTRYINDEX, connection_table);
    }
    lua_pop(L, 1);
    create_guard_metatable(L, database_guard_type, finalize_database_guard);
}

namespace
{

// The three results of a failed open; the half-made object is closed.
int fail_open(lua_State* L, sqlite_database* database, int code, const char* message)
{
    const int object = lua_gettop(L);
    lua_pushnil(L);
    lua_pushinteger(L, code);
    lua_pushstring(L, message);
    close_database(L, database, object);
    return 3;
}

} // namespace

int open_database_file(lua_State* L, const char* path, int flags)
{
    sqlite_database* database = new_database(L);
    // No name is read as a URI, which could name another file, a memory
    // database shared with other connections, or a VFS.
    if (sqlite3_open_v2(path, &database->handle, flags & ~SQLITE_OPEN_URI, nullptr) != SQLITE_OK)
        return fail_open(L, database, sqlite3_errcode(database->handle), sqlite3_errmsg(database->handle));
    const int code = confine_connection(database->handle);
    if (code != SQLITE_OK)
        return fail_open(L, database, code, sqlite3_errstr(code));
    remember_connection(L, database);
    return 1;
}

bool push_connection_owner(lua_State* L, const void* connection)
{
    lua_getfield(L, LUA_REGISTRYINDEX, connection_table);
    const bool found = lua_rawgetp(L, -1, connection) == LUA_TUSERDATA;
    lua_remove(L, -2);
    if (!found)
        lua_pop(L, 1);
    return found;
}

} // namespace Brimtal
