// Backup objects of the module "sqlite3": one running SQLite online backup
// inside a userdata of the metatable ":sqlite3:bu". The module offers scripts
// no way to make one; native code starts a backup with push_backup and hands
// the object to scripts.
#pragma once

#include "sqlite_module/SqliteDatabase.h"

namespace Brimtal
{

struct sqlite_backup
{
    // Null once the backup is finished.
    sqlite3_backup* handle;
    // The database objects that hold the two connections open, null for a
    // connection that no database object of the Lua state holds. The backup
    // holds each from its start to its finish: a close of either closes the
    // object at once and its connection when the backup is finished or
    // collected.
    sqlite_database* destination;
    sqlite_database* source;
    // 1 while a step has not returned. Lua callbacks (a busy callback) can
    // run inside it; the engine must not be asked to step or finish the
    // backup then.
    unsigned char stepping;
};

// The methods of ":sqlite3:bu", ended by a null entry.
extern const luaL_Reg backup_methods[];

// Starts a backup of the database `sourceName` of `source` into the database
// `destinationName` of `destination` and pushes its backup object. Either
// connection may be one that a database object of this Lua state holds (its
// get_ptr), which must then be open; any other must stay open until the
// backup is finished, and the caller uses it as SQLite allows. Until the
// backup is finished, the database object of the destination runs no SQL
// (its statements, "exec", "prepare" and the row iterators raise an error).
// When the engine refuses the backup it pushes nothing and returns null; the
// reason is the destination's error. It also returns null, without an error
// of the destination, when either connection is held by a database object
// that another running backup writes into. Raises Lua's memory error before
// anything is started.
sqlite_backup* push_backup(lua_State* L, sqlite3* destination, const char* destinationName, sqlite3* source,
                           const char* sourceName);

// Registers the private metatable of the backup objects' finalizer guards.
void create_backup_registry(lua_State* L);

} // namespace Brimtal
