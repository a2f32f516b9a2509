// The Lua value of an SQL value, shared by the SQL function arguments and the
// statement columns of the module "sqlite3".
#pragma once

#include <lua.hpp>
#include <sqlite3.h>

namespace Brimtal
{

// Pushes an integer (all 64 bits), a float, a string of the text or blob
// bytes (with their length, zero bytes included), or nil for NULL and any
// other type code; `type` is the value's type code, read by the caller.
// Inline: it runs once per column of every row and argument.
inline void push_sql_value(lua_State* L, sqlite3_value* value, int type)
{
    switch (type)
    {
    case SQLITE_INTEGER:
        lua_pushinteger(L, sqlite3_value_int64(value));
        break;
    case SQLITE_FLOAT:
        lua_pushnumber(L, sqlite3_value_double(value));
        break;
    case SQLITE_TEXT:
        lua_pushlstring(L, reinterpret_cast<const char*>(sqlite3_value_text(value)),
                        static_cast<size_t>(sqlite3_value_bytes(value)));
        break;
    case SQLITE_BLOB:
        lua_pushlstring(L, static_cast<const char*>(sqlite3_value_blob(value)),
                        static_cast<size_t>(sqlite3_value_bytes(value)));
        break;
    default:
        lua_pushnil(L);
        break;
    }
}

inline void push_sql_value(lua_State* L, sqlite3_value* value)
{
    push_sql_value(L, value, sqlite3_value_type(value));
}

} // namespace Brimtal
