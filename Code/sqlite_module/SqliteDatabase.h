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
    // The Lua thread that created the object; callbacks of the connection run on it.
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
};

// The methods of ":sqlite3", ended by a null entry.
extern const luaL_Reg database_methods[];

// The open database object at `index`; raises Lua's type error for any other
// value and "attempt to use closed sqlite database" for a closed one.
sqlite_database* check_database_arg(lua_State* L, int index);

// Registers the empty connection table in the registry unless it is there.
void create_connection_table(lua_State* L);

// Opens `path` with `flags` in a new database object. Returns the number of
// results pushed: 1, the open object; or 3, nil, the result code and SQLite's
// message, the half-made object being closed again.
int open_database_file(lua_State* L, const char* path, int flags);

// Pushes the database object that holds `connection` open in this Lua state
// and returns true; pushes nothing and returns false for any other pointer.
bool push_connection_owner(lua_State* L, const void* connection);

} // namespace Brimtal
