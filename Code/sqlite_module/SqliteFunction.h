// SQL functions, aggregates and collations written in Lua: the records that
// the engine holds for them, the callbacks it makes into Lua, and the
// function-context objects of the metatable ":sqlite3:ctx".
#pragma once

#include "sqlite_module/SqliteDatabase.h"

namespace Brimtal
{

// Context objects that a function makes at once when it has no spare one left.
inline constexpr int spare_context_batch = 16;

// One scalar function or aggregate of a database, allocated with malloc; the
// engine's user data of the function. It lives until its database's
// connection is closed.
struct sqlite_function
{
    // The scalar function, or the aggregate's step function.
    int function_ref;
    // LUA_NOREF for a scalar function.
    int final_ref;
    // LUA_REFNIL when no user data was given.
    int user_data_ref;
    sqlite_database* database;
    unsigned char is_aggregate;
    sqlite_function* next;
    // Context objects made ahead for the calls, by registry reference: the
    // first `spare_count` have not been handed to a script yet; each slot
    // above them holds one that a call has had until it is replaced, or
    // LUA_NOREF.
    int spare_count;
    int spare_context_refs[spare_context_batch];
};

// The content of a function-context object: active only during the Lua call
// that received it.
struct sqlite_context
{
    // Null outside the call.
    sqlite3_context* call_context;
    // The aggregate data; LUA_NOREF until some is stored.
    int data_ref;
};

// One collation, allocated with malloc and owned by the engine, which hands it
// to its destructor when it drops the collation.
struct sqlite_collation
{
    // The thread that runs the comparisons: the main thread of the state
    // that registered the collation.
    lua_State* lua_state;
    int function_ref;
};

// The methods of ":sqlite3:ctx", ended by a null entry.
extern const luaL_Reg context_methods[];

// The database methods "create_function", "create_aggregate" and "create_collation".
int database_create_function(lua_State* L);
int database_create_aggregate(lua_State* L);
int database_create_collation(lua_State* L);

// Releases the references and the memory of the function records of a
// database whose connection is closed.
void release_sql_functions(lua_State* L, sqlite_database* database);

} // namespace Brimtal
