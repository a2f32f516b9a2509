/*
 * Builds the Lua module "sqlite3". Its opener registers the metatables of the database, statement,
 * backup and context objects, whose methods all share one set of upvalues, and creates the
 * registries. It then fills a table with the module functions and the constant codes and makes
 * that table its own metatable, so new keys are refused. The "open" function ignores any path a
 * script passes and opens db/<namespace>.db, where the namespace comes from the registry and is
 * checked so that the file lies directly in the folder db.
 */
#include "sqlite_module/LuaSqlite3.h"

#include "sqlite_module/SqliteBackup.h"
#include "sqlite_module/SqliteDatabase.h"
#include "sqlite_module/SqliteFunction.h"
#include "sqlite_module/SqliteObjectType.h"
#include "sqlite_module/SqliteRegistry.h"
#include "sqlite_module/SqliteStatement.h"

#include <cctype>
#include <cstring>
#include <initializer_list>

namespace Brimtal
{
namespace
{

constexpr int default_open_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

// "db/" + namespace + ".db" and its terminating zero.
constexpr size_t database_path_size = 512;
// Both sizeof values count a terminating zero, so this is 512 - 4 - 4 + 1 = 505. The longest path
// is then 3 + 505 + 4 = 512 bytes, its zero included.
constexpr size_t longest_namespace = database_path_size - sizeof("db/") - sizeof(".db") + 1;

struct constant
{
    const char* name;
    int value;
};

// luaopen_sqlite3 copies these into the module table and stops at the null name of the last entry.
const constant constants[] = {
    {"OK", SQLITE_OK},
    {"ERROR", SQLITE_ERROR},
    {"INTERNAL", SQLITE_INTERNAL},
    {"PERM", SQLITE_PERM},
    {"ABORT", SQLITE_ABORT},
    {"BUSY", SQLITE_BUSY},
    {"LOCKED", SQLITE_LOCKED},
    {"NOMEM", SQLITE_NOMEM},
    {"READONLY", SQLITE_READONLY},
    {"INTERRUPT", SQLITE_INTERRUPT},
    {"IOERR", SQLITE_IOERR},
    {"CORRUPT", SQLITE_CORRUPT},
    {"NOTFOUND", SQLITE_NOTFOUND},
    {"FULL", SQLITE_FULL},
    {"CANTOPEN", SQLITE_CANTOPEN},
    {"PROTOCOL", SQLITE_PROTOCOL},
    {"EMPTY", SQLITE_EMPTY},
    {"SCHEMA", SQLITE_SCHEMA},
    {"TOOBIG", SQLITE_TOOBIG},
    {"CONSTRAINT", SQLITE_CONSTRAINT},
    {"MISMATCH", SQLITE_MISMATCH},
    {"MISUSE", SQLITE_MISUSE},
    {"NOLFS", SQLITE_NOLFS},
    {"FORMAT", SQLITE_FORMAT},
    {"NOTADB", SQLITE_NOTADB},
    {"RANGE", SQLITE_RANGE},
    {"ROW", SQLITE_ROW},
    {"DONE", SQLITE_DONE},

    {"INTEGER", SQLITE_INTEGER},
    {"FLOAT", SQLITE_FLOAT},
    {"TEXT", SQLITE_TEXT},
    {"BLOB", SQLITE_BLOB},
    {"NULL", SQLITE_NULL},

    {"CREATE_INDEX", SQLITE_CREATE_INDEX},
    {"CREATE_TABLE", SQLITE_CREATE_TABLE},
    {"CREATE_TEMP_INDEX", SQLITE_CREATE_TEMP_INDEX},
    {"CREATE_TEMP_TABLE", SQLITE_CREATE_TEMP_TABLE},
    {"CREATE_TEMP_TRIGGER", SQLITE_CREATE_TEMP_TRIGGER},
    {"CREATE_TEMP_VIEW", SQLITE_CREATE_TEMP_VIEW},
    {"CREATE_TRIGGER", SQLITE_CREATE_TRIGGER},
    {"CREATE_VIEW", SQLITE_CREATE_VIEW},
    {"DELETE", SQLITE_DELETE},
    {"DROP_INDEX", SQLITE_DROP_INDEX},
    {"DROP_TABLE", SQLITE_DROP_TABLE},
    {"DROP_TEMP_INDEX", SQLITE_DROP_TEMP_INDEX},
    {"DROP_TEMP_TABLE", SQLITE_DROP_TEMP_TABLE},
    {"DROP_TEMP_TRIGGER", SQLITE_DROP_TEMP_TRIGGER},
    {"DROP_TEMP_VIEW", SQLITE_DROP_TEMP_VIEW},
    {"DROP_TRIGGER", SQLITE_DROP_TRIGGER},
    {"DROP_VIEW", SQLITE_DROP_VIEW},
    {"INSERT", SQLITE_INSERT},
    {"PRAGMA", SQLITE_PRAGMA},
    {"READ", SQLITE_READ},
    {"SELECT", SQLITE_SELECT},
    {"TRANSACTION", SQLITE_TRANSACTION},
    {"UPDATE", SQLITE_UPDATE},
    {"ATTACH", SQLITE_ATTACH},
    {"DETACH", SQLITE_DETACH},
    {"ALTER_TABLE", SQLITE_ALTER_TABLE},
    {"REINDEX", SQLITE_REINDEX},
    {"ANALYZE", SQLITE_ANALYZE},
    {"CREATE_VTABLE", SQLITE_CREATE_VTABLE},
    {"DROP_VTABLE", SQLITE_DROP_VTABLE},
    {"FUNCTION", SQLITE_FUNCTION},
    {"SAVEPOINT", SQLITE_SAVEPOINT},

    {"OPEN_READONLY", SQLITE_OPEN_READONLY},
    {"OPEN_READWRITE", SQLITE_OPEN_READWRITE},
    {"OPEN_CREATE", SQLITE_OPEN_CREATE},
    {"OPEN_URI", SQLITE_OPEN_URI},
    {"OPEN_MEMORY", SQLITE_OPEN_MEMORY},
    {"OPEN_NOMUTEX", SQLITE_OPEN_NOMUTEX},
    {"OPEN_FULLMUTEX", SQLITE_OPEN_FULLMUTEX},
    {"OPEN_SHAREDCACHE", SQLITE_OPEN_SHAREDCACHE},
    {"OPEN_PRIVATECACHE", SQLITE_OPEN_PRIVATECACHE},
    {nullptr, 0},
};

// Windows opens a device, not a file, for these names whatever extension
// follows them.
bool is_device_name(const char* name, size_t length)
{
    const char* dot = static_cast<const char*>(std::memchr(name, '.', length));
    // Only the part before the first dot counts, with trailing spaces dropped: "com1 .txt" has the
    // stem "COM1".
    size_t stem = dot == nullptr ? length : static_cast<size_t>(dot - name);
    while (stem > 0 && name[stem - 1] == ' ')
        --stem;
    // Zero-filled so the copied stem is a terminated string for strcmp. A stem of 8 or more bytes
    // is longer than every device name and is refused before the copy.
    char upper[8] = {};
    if (stem >= sizeof(upper))
        return false;
    for (size_t i = 0; i < stem; ++i)
        upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
    for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
        if (std::strcmp(upper, device) == 0)
            return true;
    // COM or LPT followed by one digit from 1 to 9: "LPT3" matches, while "COM0" and "COM10" do
    // not.
    return stem == 4 && (std::strncmp(upper, "COM", 3) == 0 || std::strncmp(upper, "LPT", 3) == 0) &&
           upper[3] >= '1' && upper[3] <= '9';
}

// Whether "db/" + name + ".db" names a file directly inside the folder "db":
// no separator, drive or stream colon, zero byte or device name.
bool names_database_file(const char* name, size_t length)
{
    // A Lua string may hold a zero byte, which would end the C path early, and a slash, backslash
    // or colon would let the name reach outside db/.
    for (size_t i = 0; i < length; ++i)
        if (name[i] == '/' || name[i] == '\\' || name[i] == ':' || name[i] == '\0')
            return false;
    return !is_device_name(name, length);
}

// Writes the database path of the namespace in the registry entry
// "PLUGIN_NAME" into `path`, or raises before anything is opened.
void build_database_path(lua_State* L, char (&path)[database_path_size])
{
    // lua_getfield pushes the value whatever its type. luaL_error does not return, so the pushed
    // value is popped only on success.
    if (lua_getfield(L, LUA_REGISTRYINDEX, "PLUGIN_NAME") != LUA_TSTRING)
        luaL_error(L, "no namespace to open a database for: registry entry \"PLUGIN_NAME\" is not a string");
    size_t length = 0;
    const char* name = lua_tolstring(L, -1, &length);
    if (length > longest_namespace)
        luaL_error(L, "namespace longer than %d bytes cannot name a database file", static_cast<int>(longest_namespace));
    if (!names_database_file(name, length))
        luaL_error(L, "namespace \"%s\" does not name a file in the folder \"db\"", name);
    std::memcpy(path, "db/", 3);
    std::memcpy(path + 3, name, length);
    std::memcpy(path + 3 + length, ".db", sizeof(".db"));
    lua_pop(L, 1);
}

int module_lversion(lua_State* L)
{
    lua_pushliteral(L, "0.9.5-1 bq-1");
    return 1;
}

int module_version(lua_State* L)
{
    lua_pushstring(L, sqlite3_libversion());
    return 1;
}

int module_complete(lua_State* L)
{
    lua_pushboolean(L, sqlite3_complete(luaL_checkstring(L, 1)));
    return 1;
}

int module_open_memory(lua_State* L)
{
    // ":memory:" opens a private in-memory database. open_database_file clears SQLITE_OPEN_URI
    // from any flags it gets.
    return open_database_file(L, ":memory:", default_open_flags);
}

// Argument 1 is never read: the namespace decides the file.
int module_open(lua_State* L)
{
    // An optional flags argument, read/write and create by default.
    const int flags = static_cast<int>(luaL_optinteger(L, 2, default_open_flags));
    char path[database_path_size];
    build_database_path(L, path);
    return open_database_file(L, path, flags);
}

// Only a connection that a database object of this Lua state holds open is
// known to be alive, so any other pointer is refused before SQLite sees it.
// The holder itself is returned: one object, one close.
int module_open_ptr(lua_State* L)
{
    luaL_checktype(L, 1, LUA_TLIGHTUSERDATA);
    void* connection = lua_touserdata(L, 1);
    // When push_connection_owner finds the holding database object, it leaves it on the stack, and
    // that object is the result. The exec with no SQL then lets the engine refuse a connection it
    // does not accept.
    if (!push_connection_owner(L, connection) ||
        sqlite3_exec(static_cast<sqlite3*>(connection), nullptr, nullptr, nullptr, nullptr) != SQLITE_OK)
        return luaL_argerror(L, 1, "not a valid SQLite3 pointer");
    return 1;
}

int module_newindex(lua_State* L)
{
    // Reached because the module table is its own metatable: assigning an absent key raises, while
    // keys already present can still be replaced.
    lua_pushliteral(L, "attempt to change readonly table");
    return lua_error(L);
}

const luaL_Reg module_functions[] = {
    {"lversion", module_lversion},
    {"version", module_version},
    {"complete", module_complete},
    {"open_memory", module_open_memory},
    {"open", module_open},
    {"open_ptr", module_open_ptr},
    {"__newindex", module_newindex},
    {nullptr, nullptr},
};

// The methods get the upvalues that every method of the module has: the
// metatable itself, then the values from stack index `upvalues` on. Names of
// one C function (aliases) share one Lua function.
void create_metatable(lua_State* L, const char* name, const luaL_Reg* methods, int upvalues)
{
    luaL_newmetatable(L, name);
    const int metatable = lua_gettop(L);
    // __index points at the metatable itself, so methods are found through any object that carries
    // it.
    lua_pushliteral(L, "__index");
    lua_pushvalue(L, metatable);
    lua_rawset(L, metatable);
    for (const luaL_Reg* method = methods; method->name != nullptr; ++method)
    {
        const luaL_Reg* first = methods;
        // Finds the first entry with the same function: "error_code" finds "errcode", whose
        // closure is already in the metatable and is reused.
        while (first->func != method->func)
            ++first;
        if (first != method)
        {
            lua_getfield(L, metatable, first->name);
        }
        else
        {
            lua_pushvalue(L, metatable);
            // Upvalue 1 is the metatable; the other method_upvalue_count - 1 are taken from the
            // stack, from index upvalues on.
            for (int upvalue = upvalues; upvalue < upvalues + method_upvalue_count - 1; ++upvalue)
                lua_pushvalue(L, upvalue);
            lua_pushcclosure(L, method->func, method_upvalue_count);
        }
        lua_setfield(L, metatable, method->name);
    }
    lua_pop(L, 1);
}

} // namespace
} // namespace Brimtal

int luaopen_sqlite3(lua_State* L)
{
    using namespace Brimtal;
    // Made first so that its stack slot, just below the shared upvalues, can be passed to
    // push_statement_upvalues. Later, create_metatable gets this same table back from
    // luaL_newmetatable.
    luaL_newmetatable(L, statement_type);
    const int upvalues = lua_gettop(L) + 1;
    push_statement_upvalues(L, upvalues - 1);
    create_metatable(L, database_type, database_methods, upvalues);
    create_metatable(L, statement_type, statement_methods, upvalues);
    create_metatable(L, backup_type, backup_methods, upvalues);
    create_metatable(L, context_type, context_methods, upvalues);
    create_statement_registry(L, upvalues);
    // Removes the statement metatable and the method_upvalue_count - 1 values above it, which the
    // methods took as upvalues.
    lua_pop(L, method_upvalue_count);
    // Creates the connection table once, before any script can open a database, so its finalizer
    // runs after those of script objects.
    create_database_registry(L);
    create_backup_registry(L);

    lua_newtable(L);
    luaL_setfuncs(L, module_functions, 0);
    for (const constant* entry = constants; entry->name != nullptr; ++entry)
    {
        lua_pushstring(L, entry->name);
        lua_pushinteger(L, entry->value);
        // Uses rawset, and the metatable is set only afterwards, so the read-only __newindex
        // cannot block the filling.
        lua_rawset(L, -3);
    }
    lua_pushvalue(L, -1);
    // The table becomes its own metatable, which turns its __newindex entry into the guard against
    // new keys.
    lua_setmetatable(L, -2);
    return 1;
}
