#include "sqlite_module/SqliteHooks.h"

#include "sqlite_module/SqliteArguments.h"

namespace Brimtal
{
namespace
{

// The two fields of one callback kind in the database record.
struct callback_kind
{
    int sqlite_database::*function_ref;
    int sqlite_database::*data_ref;
};

constexpr callback_kind busy_callback{&sqlite_database::busy_function_ref, &sqlite_database::busy_data_ref};
constexpr callback_kind progress_callback{&sqlite_database::progress_function_ref,
                                          &sqlite_database::progress_data_ref};
constexpr callback_kind trace_callback{&sqlite_database::trace_function_ref, &sqlite_database::trace_data_ref};
constexpr callback_kind update_callback{&sqlite_database::update_function_ref, &sqlite_database::update_data_ref};
constexpr callback_kind commit_callback{&sqlite_database::commit_function_ref, &sqlite_database::commit_data_ref};
constexpr callback_kind rollback_callback{&sqlite_database::rollback_function_ref,
                                          &sqlite_database::rollback_data_ref};

// Pushes the values of one event after the function and its data value and
// returns their number.
using event_pusher = int (*)(lua_State* L, const void* event);

struct callback_call
{
    const sqlite_database* database;
    callback_kind kind;
    event_pusher push;
    const void* event;
    int result;
};

// Runs protected: the pushes of the event can raise memory errors.
int run_callback(lua_State* L)
{
    auto* call = static_cast<callback_call*>(lua_touserdata(L, 1));
    lua_rawgeti(L, LUA_REGISTRYINDEX, call->database->*call->kind.function_ref);
    lua_rawgeti(L, LUA_REGISTRYINDEX, call->database->*call->kind.data_ref);
    const int count = call->push == nullptr ? 0 : call->push(L, call->event);
    lua_call(L, count + 1, 1);
    call->result = lua_toboolean(L, -1);
    return 0;
}

// Calls the callback of `kind` on the thread of its database with the data
// value and the event, and restores that thread's stack. Returns the Lua
// result as 0 or 1, or `on_error` when the call failed.
int call_callback(void* record, callback_kind kind, event_pusher push, const void* event, int on_error)
{
    callback_call call{static_cast<const sqlite_database*>(record), kind, push, event, on_error};
    lua_State* L = call.database->state;
    if (lua_checkstack(L, 2) == 0)
        return on_error;
    const int top = lua_gettop(L);
    lua_pushcfunction(L, run_callback);
    lua_pushlightuserdata(L, &call);
    const int result = lua_pcall(L, 1, 0, 0) == LUA_OK ? call.result : on_error;
    lua_settop(L, top);
    return result;
}

int push_text(lua_State* L, const void* text)
{
    lua_pushstring(L, static_cast<const char*>(text));
    return 1;
}

int push_integer(lua_State* L, const void* value)
{
    lua_pushinteger(L, *static_cast<const int*>(value));
    return 1;
}

struct update_event
{
    int action;
    const char* database;
    const char* table;
    sqlite3_int64 row;
};

int push_update(lua_State* L, const void* value)
{
    const auto* event = static_cast<const update_event*>(value);
    lua_pushinteger(L, event->action);
    lua_pushstring(L, event->database);
    lua_pushstring(L, event->table);
    lua_pushinteger(L, event->row);
    return 4;
}

void call_trace(void* record, const char* sql)
{
    call_callback(record, trace_callback, push_text, sql, 0);
}

// A failing progress callback interrupts the statement.
int call_progress_handler(void* record)
{
    return call_callback(record, progress_callback, nullptr, nullptr, 1);
}

int call_busy_handler(void* record, int count)
{
    return call_callback(record, busy_callback, push_integer, &count, 0);
}

void call_update_hook(void* record, int action, const char* database, const char* table, sqlite3_int64 row)
{
    const update_event event{action, database, table, row};
    call_callback(record, update_callback, push_update, &event, 0);
}

// A failing commit callback lets the commit go through.
int call_commit_hook(void* record)
{
    return call_callback(record, commit_callback, nullptr, nullptr, 0);
}

void call_rollback_hook(void* record)
{
    call_callback(record, rollback_callback, nullptr, nullptr, 0);
}

// Sets the callback of `kind` to the function at `function` with the value
// after it as its data (nil when absent) when `set`, else clears it. The type
// check comes first, so a wrong argument leaves the old callback in place.
void replace_callback(lua_State* L, sqlite_database* database, callback_kind kind, int function, bool set)
{
    if (set)
    {
        luaL_checktype(L, function, LUA_TFUNCTION);
        lua_settop(L, function + 1);
    }
    luaL_unref(L, LUA_REGISTRYINDEX, database->*kind.function_ref);
    luaL_unref(L, LUA_REGISTRYINDEX, database->*kind.data_ref);
    database->*kind.function_ref = LUA_NOREF;
    database->*kind.data_ref = LUA_NOREF;
    if (set)
    {
        database->*kind.data_ref = luaL_ref(L, LUA_REGISTRYINDEX);
        database->*kind.function_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    }
}

// Whether a setter's argument 2 asks to set its callback.
bool sets_callback(lua_State* L)
{
    return lua_gettop(L) > 1 && !lua_isnil(L, 2);
}

// The body of a setter whose arguments are the function and its data value:
// `registration` hands `callback` and the record to SQLite, or takes it back.
template <auto registration, auto callback, const callback_kind* kind>
int set_callback(lua_State* L)
{
    sqlite_database* database = check_database_arg(L, 1);
    const bool set = sets_callback(L);
    replace_callback(L, database, *kind, 2, set);
    registration(database->handle, set ? callback : nullptr, set ? database : nullptr);
    return 0;
}

} // namespace

int database_trace(lua_State* L)
{
    return set_callback<sqlite3_trace, call_trace, &trace_callback>(L);
}

int database_progress_handler(lua_State* L)
{
    sqlite_database* database = check_database_arg(L, 1);
    const bool set = sets_callback(L);
    const int steps = set ? low_int32_arg(L, 2) : 0;
    replace_callback(L, database, progress_callback, 3, set);
    sqlite3_progress_handler(database->handle, steps, set ? call_progress_handler : nullptr, set ? database : nullptr);
    return 0;
}

// SQLite's own timeout handler replaces any busy callback.
int database_busy_timeout(lua_State* L)
{
    sqlite_database* database = check_database_arg(L, 1);
    sqlite3_busy_timeout(database->handle, low_int32_arg(L, 2));
    replace_callback(L, database, busy_callback, 2, false);
    return 0;
}

int database_busy_handler(lua_State* L)
{
    return set_callback<sqlite3_busy_handler, call_busy_handler, &busy_callback>(L);
}

int database_update_hook(lua_State* L)
{
    return set_callback<sqlite3_update_hook, call_update_hook, &update_callback>(L);
}

int database_commit_hook(lua_State* L)
{
    return set_callback<sqlite3_commit_hook, call_commit_hook, &commit_callback>(L);
}

int database_rollback_hook(lua_State* L)
{
    return set_callback<sqlite3_rollback_hook, call_rollback_hook, &rollback_callback>(L);
}

void unregister_callbacks(sqlite3* connection)
{
    sqlite3_trace(connection, nullptr, nullptr);
    sqlite3_progress_handler(connection, 0, nullptr, nullptr);
    sqlite3_busy_handler(connection, nullptr, nullptr);
    sqlite3_update_hook(connection, nullptr, nullptr);
    sqlite3_commit_hook(connection, nullptr, nullptr);
    sqlite3_rollback_hook(connection, nullptr, nullptr);
}

} // namespace Brimtal
