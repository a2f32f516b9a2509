// The callbacks of a database's connection written in Lua: trace, progress,
// busy, update, commit and rollback, set by the methods of ":sqlite3" below and
// called by SQLite through the six native callbacks of this file.
#pragma once

#include "sqlite_module/SqliteDatabase.h"

namespace Brimtal
{

int database_trace(lua_State* L);
int database_progress_handler(lua_State* L);
int database_busy_timeout(lua_State* L);
int database_busy_handler(lua_State* L);
int database_update_hook(lua_State* L);
int database_commit_hook(lua_State* L);
int database_rollback_hook(lua_State* L);

// Takes back every native callback that a database registered on `connection`.
void unregister_callbacks(sqlite3* connection);

} // namespace Brimtal
