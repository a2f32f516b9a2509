/*
 * Gives Lua a global table "hand" whose "database" function wraps the connection pointer held by
 * its first argument in a userdata with "hand database" methods, for preparing statements and
 * reading rows. Statements live in "hand statement" userdata, finalized either by an explicit
 * finalize call or when collected. The row iterators urows, rows and nrows differ only in how a
 * row is pushed: as separate values, as an array, or as a table keyed by column names read when
 * the iterator is made. OpenHandWrittenRows must run before a script calls hand.database, since
 * both metatables are looked up by name.
 */
#include "bench/sqlite_module/HandWrittenRows.h"

#include "sqlite_module/SqliteValue.h"

#include <sqlite3.h>

namespace BrimtalBench
{
namespace
{

sqlite3* connection_of(lua_State* L)
{
    // Reads the connection pointer from the slot of the database userdata at index 1, which method
    // calls pass as self.
    return *static_cast<sqlite3**>(lua_touserdata(L, 1));
}

sqlite3_stmt* statement_of(lua_State* L, int index)
{
    return *static_cast<sqlite3_stmt**>(lua_touserdata(L, index));
}

void push_column(lua_State* L, sqlite3_stmt* statement, int column)
{
    Brimtal::push_sql_value(L, sqlite3_column_value(statement, column));
}

// A statement object: a userdata that holds the statement and finalizes it
// when collected.
sqlite3_stmt** push_statement(lua_State* L, sqlite3_stmt* statement)
{
    auto* slot = static_cast<sqlite3_stmt**>(lua_newuserdatauv(L, sizeof(sqlite3_stmt*), 0));
    *slot = statement;
    luaL_setmetatable(L, "hand statement");
    return slot;
}

int statement_step(lua_State* L)
{
    // Returns sqlite's result code, such as SQLITE_ROW or SQLITE_DONE, as an integer, so the
    // script compares codes itself.
    lua_pushinteger(L, sqlite3_step(statement_of(L, 1)));
    return 1;
}

int statement_reset(lua_State* L)
{
    lua_pushinteger(L, sqlite3_reset(statement_of(L, 1)));
    return 1;
}

int statement_get_values(lua_State* L)
{
    sqlite3_stmt* statement = statement_of(L, 1);
    const int count = sqlite3_data_count(statement);
    // sqlite3_data_count is 0 when the statement has no current row, so an unstepped or finished
    // statement yields an empty table.
    lua_createtable(L, count, 0);
    for (int column = 0; column < count; ++column)
    {
        push_column(L, statement, column);
        lua_rawseti(L, -2, column + 1);
    }
    return 1;
}

// The benchmark's rows have fewer columns than a C call has room for values.
int statement_get_uvalues(lua_State* L)
{
    sqlite3_stmt* statement = statement_of(L, 1);
    const int count = sqlite3_data_count(statement);
    for (int column = 0; column < count; ++column)
        push_column(L, statement, column);
    // One Lua result per column, so a three-column row gives three results.
    return count;
}

int statement_bind_values(lua_State* L)
{
    sqlite3_stmt* statement = statement_of(L, 1);
    // Parameters are the arguments after self: stack slot 2 binds parameter 1, slot 3 binds
    // parameter 2, and so on.
    const int count = lua_gettop(L) - 1;
    for (int parameter = 1; parameter <= count; ++parameter)
    {
        const int index = parameter + 1;
        switch (lua_type(L, index))
        {
        // Lua integers bind as int64 and floats as doubles, so 3 binds an integer and 3.0 binds a
        // double.
        case LUA_TNUMBER:
            if (lua_isinteger(L, index))
                sqlite3_bind_int64(statement, parameter, lua_tointeger(L, index));
            else
                sqlite3_bind_double(statement, parameter, lua_tonumber(L, index));
            break;
        case LUA_TSTRING:
        {
            size_t length = 0;
            const char* text = lua_tolstring(L, index, &length);
            // SQLITE_TRANSIENT makes sqlite copy the text, since the Lua string may be collected
            // after the call.
            sqlite3_bind_text64(statement, parameter, text, length, SQLITE_TRANSIENT, SQLITE_UTF8);
            break;
        }
        // Booleans, nil, tables and any other type bind as NULL.
        default:
            sqlite3_bind_null(statement, parameter);
            break;
        }
    }
    lua_pushinteger(L, SQLITE_OK);
    return 1;
}

int statement_finalize(lua_State* L)
{
    auto* slot = static_cast<sqlite3_stmt**>(lua_touserdata(L, 1));
    lua_pushinteger(L, sqlite3_finalize(*slot));
    *slot = nullptr;
    return 1;
}

int statement_gc(lua_State* L)
{
    sqlite3_finalize(statement_of(L, 1));
    return 0;
}

// Upvalue 1 is the statement object; the rows end with its finalize.
template <int (*push_row)(lua_State*, sqlite3_stmt*, int)>
int next_row(lua_State* L)
{
    auto* slot = static_cast<sqlite3_stmt**>(lua_touserdata(L, lua_upvalueindex(1)));
    // Each call steps once; push_row gets the column count of the current row.
    if (sqlite3_step(*slot) == SQLITE_ROW)
        return push_row(L, *slot, sqlite3_data_count(*slot));
    // On SQLITE_DONE or any error the statement is finalized and the slot cleared; returning no
    // values ends a generic for.
    sqlite3_finalize(*slot);
    *slot = nullptr;
    return 0;
}

int push_values(lua_State* L, sqlite3_stmt* statement, int count)
{
    for (int column = 0; column < count; ++column)
        push_column(L, statement, column);
    return count;
}

int push_array(lua_State* L, sqlite3_stmt* statement, int count)
{
    lua_createtable(L, count, 0);
    for (int column = 0; column < count; ++column)
    {
        push_column(L, statement, column);
        lua_rawseti(L, -2, column + 1);
    }
    return 1;
}

// Upvalue 2 is the array of the column names, made with the iterator.
int push_named(lua_State* L, sqlite3_stmt* statement, int count)
{
    lua_createtable(L, 0, count);
    for (int column = 0; column < count; ++column)
    {
        // The name from the upvalue array is the key and the column value the value; rawset stores
        // the pair into the table below them.
        lua_rawgeti(L, lua_upvalueindex(2), column + 1);
        push_column(L, statement, column);
        lua_rawset(L, -3);
    }
    return 1;
}

sqlite3_stmt* prepare(lua_State* L)
{
    sqlite3_stmt* statement = nullptr;
    // Argument 2 is the SQL text; luaL_checkstring raises a Lua error if it is not a string.
    sqlite3_prepare_v2(connection_of(L), luaL_checkstring(L, 2), -1, &statement, nullptr);
    return statement;
}

int database_prepare(lua_State* L)
{
    push_statement(L, prepare(L));
    return 1;
}

template <int (*push_row)(lua_State*, sqlite3_stmt*, int), bool with_names>
int database_iterator(lua_State* L)
{
    sqlite3_stmt* statement = prepare(L);
    // The statement object becomes upvalue 1, so its __gc finalizes it if the loop is abandoned
    // before the rows end.
    push_statement(L, statement);
    if (with_names)
    {
        const int count = sqlite3_column_count(statement);
        lua_createtable(L, count, 0);
        for (int column = 0; column < count; ++column)
        {
            lua_pushstring(L, sqlite3_column_name(statement, column));
            lua_rawseti(L, -2, column + 1);
        }
    }
    lua_pushcclosure(L, next_row<push_row>, with_names ? 2 : 1);
    return 1;
}

int new_database(lua_State* L)
{
    auto* slot = static_cast<sqlite3**>(lua_newuserdatauv(L, sizeof(sqlite3*), 0));
    *slot = static_cast<sqlite3*>(lua_touserdata(L, 1));
    luaL_setmetatable(L, "hand database");
    return 1;
}

const luaL_Reg statement_methods[] = {
    {"step", statement_step},
    {"reset", statement_reset},
    {"get_values", statement_get_values},
    {"get_uvalues", statement_get_uvalues},
    {"bind_values", statement_bind_values},
    {"finalize", statement_finalize},
    {"__gc", statement_gc},
    {nullptr, nullptr},
};

const luaL_Reg database_methods[] = {
    {"prepare", database_prepare},
    {"urows", database_iterator<push_values, false>},
    {"rows", database_iterator<push_array, false>},
    {"nrows", database_iterator<push_named, true>},
    {nullptr, nullptr},
};

// The methods stand in the metatable itself, its own "__index", as the
// module's do.
void create_metatable(lua_State* L, const char* name, const luaL_Reg* methods)
{
    luaL_newmetatable(L, name);
    luaL_setfuncs(L, methods, 0);
    // Setting __index to the metatable itself lets method lookups on the userdata find these
    // functions.
    lua_pushvalue(L, -1);
    lua_setfield(L, -2, "__index");
    lua_pop(L, 1);
}

} // namespace

void OpenHandWrittenRows(lua_State* L)
{
    create_metatable(L, "hand database", database_methods);
    create_metatable(L, "hand statement", statement_methods);
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, new_database);
    lua_setfield(L, -2, "database");
    lua_setglobal(L, "hand");
}

} // namespace BrimtalBench
