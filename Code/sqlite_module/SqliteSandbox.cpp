#include "sqlite_module/SqliteSandbox.h"

namespace Brimtal
{
namespace
{

// Each sets a process-wide value of the engine: a heap limit that makes every
// other connection fail, or the folder of temporary or relative files.
const char* const process_wide_pragmas[] = {
    "hard_heap_limit",
    "soft_heap_limit",
    "temp_store_directory",
    "data_store_directory",
};

bool is_process_wide_pragma(const char* name)
{
    for (const char* pragma : process_wide_pragmas)
        if (sqlite3_stricmp(name, pragma) == 0)
            return true;
    return false;
}

// ATTACH is allowed only for the empty name, the anonymous temporary database
// that VACUUM attaches for its copy. Any other name is a file, a URI or a
// memory database that other connections can share; VACUUM INTO attaches its
// target the same way, and a name computed by an expression reaches here as null.
int authorize(void*, int action, const char* first, const char*, const char*, const char*)
{
    if (action == SQLITE_ATTACH)
        return first != nullptr && first[0] == '\0' ? SQLITE_OK : SQLITE_DENY;
    if (action == SQLITE_PRAGMA)
        return first != nullptr && is_process_wide_pragma(first) ? SQLITE_DENY : SQLITE_OK;
    return SQLITE_OK;
}

struct connection_setting
{
    int option;
    int value;
};

// Defensive mode keeps ordinary SQL from corrupting the file (writable_schema
// and the like). The two-argument fts3_tokenizer() takes a native pointer from
// SQL, which a script could forge.
const connection_setting settings[] = {
    {SQLITE_DBCONFIG_DEFENSIVE, 1},
    {SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0},
    {SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0},
};

} // namespace

int confine_connection(sqlite3* connection)
{
    for (const connection_setting& setting : settings)
    {
        const int code = sqlite3_db_config(connection, setting.option, setting.value, nullptr);
        if (code != SQLITE_OK)
            return code;
    }
    return sqlite3_set_authorizer(connection, authorize, nullptr);
}

} // namespace Brimtal
