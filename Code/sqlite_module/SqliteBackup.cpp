#include "sqlite_module/SqliteBackup.h"

#include "sqlite_module/SqliteArguments.h"
#include "sqlite_module/SqliteObjectType.h"
#include "sqlite_module/SqliteRegistry.h"

namespace Brimtal
{
namespace
{

// Pushes the result of the finish and returns 1; a finished backup pushes
// nothing and returns 0.
int finish_backup(lua_State* L, sqlite_backup* backup)
{
    if (backup->handle == nullptr)
        return 0;
    lua_pushnil(L);
    lua_rawsetp(L, LUA_REGISTRYINDEX, backup->handle);
    lua_pushinteger(L, sqlite3_backup_finish(backup->handle));
    backup->handle = nullptr;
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

int backup_step(lua_State* L)
{
    sqlite3_backup* handle = check_backup_arg(L, 1)->handle;
    const int pages = low_int32_arg(L, 2);
    lua_pushinteger(L, sqlite3_backup_step(handle, pages));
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

} // namespace

const luaL_Reg backup_methods[] = {
    {"step", backup_step},
    {"remaining", backup_remaining},
    {"pagecount", backup_pagecount},
    {"finish", backup_finish},
    {"__gc", backup_gc},
    {nullptr, nullptr},
};

} // namespace Brimtal
