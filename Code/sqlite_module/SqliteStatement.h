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
    // The engine's re-prepare count of the statement when the object's second
    // user value, the array of its column names, was made; -1 while there is
    // none. A re-prepare after a schema change can change the names.
    int names_prepared;
};

// The methods of ":sqlite3:vm", ended by a null entry.
extern const luaL_Reg statement_methods[];

// Upvalues 2 to 4 of every method of the module's metatables, after its own
// metatable: the iterator functions of a generic for over the rows of a
// statement (its object is argument 1), which give the columns as separate
// values, as an array table, or as a table keyed by column name.
inline constexpr int row_values_upvalue = lua_upvalueindex(2);
inline constexpr int row_array_upvalue = lua_upvalueindex(3);
inline constexpr int row_named_upvalue = lua_upvalueindex(4);
inline constexpr int method_upvalue_count = 4;

// Pushes the three row iterators in the order of their upvalues. Each carries
// the statement metatable, at stack index `statement_type_index`, as its
// upvalue 1.
void push_row_iterators(lua_State* L, int statement_type_index);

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

// Registers the private metatable of the statement objects' finalizer guards.
void create_statement_registry(lua_State* L);

} // namespace Brimtal
