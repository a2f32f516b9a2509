// Database objects of the module "sqlite3": the record inside each database
// userdata (one SQLite connection), its statement table in the registry, and
// the methods of the metatable ":sqlite3".
#pragma once

#include <lua.hpp>
#include <sqlite3.h>

namespace Brimtal
{

// An SQL function or aggregate registered from Lua on a database.
struct sqlite_function;

struct sqlite_database
{
    // The main thread of the Lua state that created the object. The callbacks
    // of the connection run on it: a thread that lives as long as the state,
    // and never a coroutine that may be suspended or collected meanwhile.
    lua_State* state;
    // Null while the object is closed.
    sqlite3* handle;
    // Newest first; the object releases them once the connection is closed.
    sqlite_function* functions;
    // Registry references of the callbacks of the connection and of their data
    // values; LUA_NOREF while unset.
    int busy_function_ref;
    int busy_data_ref;
    int progress_function_ref;
    int progress_data_ref;
    int trace_function_ref;
    int trace_data_ref;
    int update_function_ref;
    int update_data_ref;
    int commit_function_ref;
    int commit_data_ref;
    int rollback_function_ref;
    int rollback_data_ref;
    // Calls of the module into the engine on this connection that have not
    // returned yet; Lua callbacks can run inside each of them.
    int running;
    // Backups from or into the connection that are not finished; each holds
    // the connection open for its whole life.
    int backups;
    // 1 while an unfinished backup writes into the connection. SQLite forbids
    // any other use of a backup's destination meanwhile (it corrupts the
    // copy and crashes the next step), so no SQL of the module runs on it and
    // no other backup starts from or into it.
    unsigned char backup_destination;
    // The connection of a close made while `running` or `backups` was not 0:
    // the object is closed already, and the last of those calls and backups
    // to end closes the connection.
    sqlite3* closing;
};

// The methods of ":sqlite3", ended by a null entry.
extern const luaL_Reg database_methods[];

// The open database object at `index`; raises Lua's type error for any other
// value and "attempt to use closed sqlite database" for a closed one.
sqlite_database* check_database_arg(lua_State* L, int index);

// Raises an argument error of argument 1 with `message` while a backup writes
// into the connection of `database`.
inline void check_not_backup_destination(lua_State* L, const sqlite_database* database, const char* message)
{
    if (database->backup_destination != 0)
        luaL_argerror(L, 1, message);
}

// Registers the connection table and the private metatables of the module's
// finalizers in the registry unless they are there.
void create_database_registry(lua_State* L);

// Opens `path` with `flags` in a new database object, confined to the
// connection's own files. Returns the number of results pushed: 1, the open
// object; or 3, nil, the result code and SQLite's message, the half-made
// object being closed again.
int open_database_file(lua_State* L, const char* path, int flags);

// Pushes the database object that holds `connection` open in this Lua state
// and returns true; pushes nothing and returns false for any other pointer.
bool push_connection_owner(lua_State* L, const void* connection);

// Closes the connection of a closed object once no engine call and no backup
// holds it any more.
void close_when_released(lua_State* L, sqlite_database* database);

// Brackets every call into the engine on the connection of `database` that
// can run Lua callbacks. While one runs, a close of the database only closes
// the object; the end of the outermost call closes the connection.
inline void begin_engine_call(sqlite_database* database)
{
    ++database->running;
}
// Inline: it ends every step.
inline void end_engine_call(lua_State* L, sqlite_database* database)
{
    --database->running;
    if (database->closing != nullptr)
        close_when_released(L, database);
}

// Brackets a backup from or into the connection of `database`, from its start
// to its finish, as the engine calls do.
inline void begin_backup_hold(sqlite_database* database)
{
    ++database->backups;
}
void end_backup_hold(lua_State* L, sqlite_database* database);

// Gives the object on the stack top a second finalizer that scripts cannot
// remove or replace: a hidden userdata of the private metatable `guard_type`,
// tied to the object both ways, which is collected together with it. The
// object must have room for one user value.
void attach_finalizer_guard(lua_State* L, const char* guard_type);

// Registers the private metatable `guard_type` of finalizer guards whose
// finalizer is `finalize`; it receives the guard, whose user value is the
// guarded object. With `upvalue`, the stack index of a value, the finalizer
// gets that value as its upvalue.
void create_guard_metatable(lua_State* L, const char* guard_type, lua_CFunction finalize, int upvalue = 0);

} // namespace Brimtal
