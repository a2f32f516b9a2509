// Statement objects of the module "sqlite3": the record inside each statement
// userdata (one compiled SQL statement of a database object), the row
// iterators and the methods of the metatable ":sqlite3:vm".
#pragma once

#include "sqlite_module/SqliteDatabase.h"

namespace Brimtal
{

struct sqlite_vm
{
    // The owning database; its object stays alive while this record is in
    // its statement table.
    sqlite_database* database;
    // Null once finalized; the object is then closed.
    sqlite3_stmt* statement;
    // Columns of the row of the last step; 0 when it produced none.
    int column_count;
    unsigned char row_available;
    // Made by a row iterator of the database: finalized when its rows end.
    unsigned char temporary;
    // 1 while a step or reset of the statement has not returned; Lua callbacks
    // can run inside it, and SQLite must not be asked to step, reset or
    // finalize the statement then.
    unsigned char running;
    // 1 when the last step ran the statement to a row or to its end and no
    // reset followed. The engine's reset then sets the connection's error code
    // to its own result, which "reset" returns without asking for it again.
    unsigned char ran;
    // The engine's re-prepare count of the statement when the object's second
    // user value, the array of its column names, was made; -1 while there is
    // none. A re-prepare after a schema change can change the names.
    int names_prepared;
};

// The methods of ":sqlite3:vm", ended by a null entry.
extern const luaL_Reg statement_methods[];

// The open statement object that the last statement check of the Lua state
// accepted, null when none. A call with that object as argument 1, as a loop
// that steps one statement makes, is then checked by its address alone. The
// record stays valid while it is remembered: the finalizer guard of a
// statement object forgets it before its block can be freed, and a closed
// statement, such as one that outlives its guard, is never remembered.
struct checked_statement
{
    const sqlite_vm* last;
};

// Upvalues 2 to 5 of every method of the module's metatables, after its own
// metatable: the state's checked_statement, then the iterator functions of a
// generic for over the rows of a statement (its object is argument 1), which
// give the columns as separate values, as an array table, or as a table
// keyed by column name.
inline constexpr int checked_statement_upvalue = lua_upvalueindex(2);
inline constexpr int row_values_upvalue = lua_upvalueindex(3);
inline constexpr int row_array_upvalue = lua_upvalueindex(4);
inline constexpr int row_named_upvalue = lua_upvalueindex(5);
inline constexpr int method_upvalue_count = 5;

// Pushes the Lua state's checked_statement as a light user data (made on the
// first call, kept in the registry), then the three row iterators, in the
// order of their upvalues. Each iterator carries the statement metatable, at stack
// index `statement_type_index`, and the checked_statement as its upvalues 1
// and 2.
void push_statement_upvalues(lua_State* L, int statement_type_index);

// Pushes a new statement object of `database` without a compiled statement and
// records it in the database's statement table, with the database object at
// stack index 1 as the value. Raises the closed-database error when a finalizer
// run by the allocation closed that database.
sqlite_vm* new_statement(lua_State* L, sqlite_database* database);

// Removes the statement from its database's statement table, clears the row
// state and finalizes the statement when there is one. Returns the finalize
// code, 0 when there was nothing to finalize. A running statement is closed
// at once but finalized by its step or reset when that returns; the result is
// then SQLITE_BUSY.
int release_statement(lua_State* L, sqlite_vm* vm);

// Registers the private metatable of the statement objects' finalizer guards,
// whose finalizer forgets its statement in the checked_statement at stack
// index `checked`.
void create_statement_registry(lua_State* L, int checked);

} // namespace Brimtal
