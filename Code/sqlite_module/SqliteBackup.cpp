#include "sqlite_module/SqliteBackup.h"

#include "sqlite_module/SqliteArguments.h"
#include "sqlite_module/SqliteObjectType.h"
#include "sqlite_module/SqliteRegistry.h"

#include <initializer_list>

namespace Brimtal
{
namespace
{

// Finishes the backup in the engine, then releases its hold on its
// databases, which closes a connection whose object was closed meanwhile.
int end_backup(lua_State* L, const sqlite_backup* backup, sqlite3_backup* handle)
{
    const int code = sqlite3_backup_finish(handle);
    if (backup->destination != nullptr)
        backup->destination->backup_destination = 0;
    for (sqlite_database* database : {backup->destination, backup->source})
        if (database != nullptr)
            end_backup_hold(L, database);
    return code;
}

// Pushes the result of the finish and returns 1; a finished backup pushes
// nothing and returns 0. Inside a step the object is finished at once and the
// engine's backup when the step returns; the result is then SQLITE_BUSY.
int finish_backup(lua_State* L, sqlite_backup* backup)
{
    sqlite3_backup* handle = backup->handle;
    if (handle == nullptr)
        return 0;
    backup->handle = nullptr;
    lua_pushnil(L);
    lua_rawsetp(L, LUA_REGISTRYINDEX, handle);
    lua_pushinteger(L, backup->stepping != 0 ? SQLITE_BUSY : end_backup(L, backup, handle));
    return 1;
}

sqlite_backup* get_backup_arg(lua_State* L, int index)
{
    return static_cast<sqlite_backup*>(check_object_type(L, index, backup_type));
}

sqlite_backup* check_backup_arg(lua_State* L, int index)
{
    sqlite_backup* backup = get_backup_arg(L, index);
    luaL_argcheck(L, backup->handle != nullptr, index, "attempt to use closed sqlite database backup");
    return backup;
}

// The engine's step reached again from a callback inside it would run on a
// backup in the middle of its own work.
int backup_step(lua_State* L)
{
    sqlite_backup* backup = check_backup_arg(L, 1);
    luaL_argcheck(L, backup->stepping == 0, 1, "attempt to step a sqlite database backup inside its own step");
    const int pages = low_int32_arg(L, 2);
    sqlite3_backup* handle = backup->handle;
    backup->stepping = 1;
    const int code = sqlite3_backup_step(handle, pages);
    backup->stepping = 0;
    if (backup->handle == nullptr)
        end_backup(L, backup, handle);
    lua_pushinteger(L, code);
    return 1;
}

int backup_remaining(lua_State* L)
{
    lua_pushinteger(L, sqlite3_backup_remaining(check_backup_arg(L, 1)->handle));
    return 1;
}

int backup_pagecount(lua_State* L)
{
    lua_pushinteger(L, sqlite3_backup_pagecount(check_backup_arg(L, 1)->handle));
    return 1;
}

int backup_finish(lua_State* L)
{
    return finish_backup(L, check_backup_arg(L, 1));
}

int backup_gc(lua_State* L)
{
    lua_pop(L, finish_backup(L, get_backup_arg(L, 1)));
    return 0;
}

// The finalizer of a backup object's guard.
int finalize_backup_guard(lua_State* L)
{
    lua_getiuservalue(L, 1, 1);
    auto* backup = static_cast<sqlite_backup*>(lua_touserdata(L, 2));
    if (backup != nullptr)
        lua_pop(L, finish_backup(L, backup));
    return 0;
}

// The record of the database object that holds `connection` open, or null.
sqlite_database* connection_holder(lua_State* L, const sqlite3* connection)
{
    if (!push_connection_owner(L, connection))
        return nullptr;
    auto* database = static_cast<sqlite_database*>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    return database;
}

bool is_backup_destination(const sqlite_database* database)
{
    return database != nullptr && database->backup_destination != 0;
}

} // namespace

const luaL_Reg backup_methods[] = {
    {"step", backup_step},
    {"remaining", backup_remaining},
    {"pagecount", backup_pagecount},
    {"finish", backup_finish},
    {"__gc", backup_gc},
    {nullptr, nullptr},
};

sqlite_backup* push_backup(lua_State* L, sqlite3* destination, const char* destinationName, sqlite3* source,
                           const char* sourceName)
{
    auto* backup = static_cast<sqlite_backup*>(lua_newuserdatauv(L, sizeof(sqlite_backup), 1));
    *backup = sqlite_backup{nullptr, nullptr, nullptr, 0};
    luaL_setmetatable(L, backup_type);
    attach_finalizer_guard(L, backup_guard_type);
    sqlite_database* destinationHolder = connection_holder(L, destination);
    sqlite_database* sourceHolder = connection_holder(L, source);
    // SQLite forbids any use of a running backup's destination, another
    // backup from or into it included.
    if (!is_backup_destination(destinationHolder) && !is_backup_destination(sourceHolder))
        backup->handle = sqlite3_backup_init(destination, destinationName, source, sourceName);
    if (backup->handle == nullptr)
    {
        lua_pop(L, 1);
        return nullptr;
    }
    backup->destination = destinationHolder;
    backup->source = sourceHolder;
    if (destinationHolder != nullptr)
        destinationHolder->backup_destination = 1;
    for (sqlite_database* database : {destinationHolder, sourceHolder})
        if (database != nullptr)
            begin_backup_hold(database);
    return backup;
}

void create_backup_registry(lua_State* L)
{
    create_guard_metatable(L, backup_guard_type, finalize_backup_guard);
}

} // namespace Brimtal
