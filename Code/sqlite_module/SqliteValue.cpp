/*
 * Pushes the Lua value of one SQL value, choosing the case by the type code it reads itself.
 */
#include "sqlite_module/SqliteValue.h"

namespace Brimtal
{

void push_sql_value(lua_State* L, sqlite3_value* value)
{
    switch (sqlite3_value_type(value))
    {
    case SQLITE_INTEGER:
        lua_pushinteger(L, sqlite3_value_int64(value));
        break;
    case SQLITE_FLOAT:
        lua_pushnumber(L, sqlite3_value_double(value));
        break;
    case SQLITE_TEXT:
        // The length comes from sqlite3_value_bytes, so zero bytes inside the text stay in the
        // string.
        lua_pushlstring(L, reinterpret_cast<const char*>(sqlite3_value_text(value)),
                        static_cast<size_t>(sqlite3_value_bytes(value)));
        break;
    case SQLITE_BLOB:
        lua_pushlstring(L, static_cast<const char*>(sqlite3_value_blob(value)),
                        static_cast<size_t>(sqlite3_value_bytes(value)));
        break;
    // NULL and any unknown type code become nil.
    default:
        lua_pushnil(L);
        break;
    }
}

} // namespace Brimtal
