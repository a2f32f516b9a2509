// The Lua value of an SQL value, shared by the SQL function arguments and the
// statement columns of the module "sqlite3".
#pragma once

#include <lua.hpp>
#include <sqlite3.h>

namespace Brimtal
{

// Pushes an integer (all 64 bits), a float, a string of the text or blob
// bytes (with their length, zero bytes included), or nil for NULL and any
// other type code.
void push_sql_value(lua_State* L, sqlite3_value* value);

} // namespace Brimtal
