// Backup objects of the module "sqlite3": one running SQLite online backup
// inside a userdata of the metatable ":sqlite3:bu". The module creates none
// itself; the methods serve a userdata that is given the metatable and a live
// backup handle.
#pragma once

#include <lua.hpp>
#include <sqlite3.h>

namespace Brimtal
{

struct sqlite_backup
{
    // Null once the backup is finished.
    sqlite3_backup* handle;
};

// The methods of ":sqlite3:bu", ended by a null entry.
extern const luaL_Reg backup_methods[];

} // namespace Brimtal
