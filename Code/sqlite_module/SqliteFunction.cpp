#include "sqlite_module/SqliteFunction.h"

#include "sqlite_module/SqliteArguments.h"
#include "sqlite_module/SqliteObjectType.h"
#include "sqlite_module/SqliteRegistry.h"
#include "sqlite_module/SqliteValue.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace Brimtal
{
namespace
{

// Room that the calls need on the stack of their thread besides the SQL
// arguments: the body function and its argument, the context object, the Lua
// function and the context object again as its first argument.
constexpr int callback_room = 5;

// Makes a context object and leaves it on the stack top above the metatable
// of context objects.
sqlite_context* new_function_context(lua_State* L)
{
    auto* context = static_cast<sqlite_context*>(lua_newuserdatauv(L, sizeof(sqlite_context), 0));
    context->call_context = nullptr;
    context->data_ref = LUA_NOREF;
    lua_pushvalue(L, -2);
    lua_setmetatable(L, -2);
    return context;
}

// Fills the function's spare context objects up to a batch. A slot above the
// spares holds an object that a call has had; it is replaced. Each allocation
// can run finalizers, whose SQL can take or make spares meanwhile, so each
// new object goes to the slot after the last spare as it is then.
void make_spare_contexts(lua_State* L, sqlite_function& function)
{
    const int top = lua_gettop(L);
    luaL_getmetatable(L, context_type);
    while (function.spare_count < spare_context_batch)
    {
        new_function_context(L);
        if (function.spare_count == spare_context_batch)
            break;
        int& slot = function.spare_context_refs[function.spare_count];
        if (slot == LUA_NOREF)
            slot = luaL_ref(L, LUA_REGISTRYINDEX);
        else
            lua_rawseti(L, LUA_REGISTRYINDEX, slot);
        ++function.spare_count;
    }
    lua_settop(L, top);
}

// Pushes a context object that no script has seen, one of the function's
// spares, and returns it. With `allocate` false it pushes nothing and returns
// null when no spare is left; with `allocate` true it makes new ones then.
sqlite_context* push_fresh_context(lua_State* L, sqlite_function& function, bool allocate)
{
    if (function.spare_count == 0)
    {
        if (!allocate)
            return nullptr;
        make_spare_contexts(L, function);
    }
    lua_rawgeti(L, LUA_REGISTRYINDEX, function.spare_context_refs[--function.spare_count]);
    return static_cast<sqlite_context*>(lua_touserdata(L, -1));
}

// What the engine hands a function callback, and the context object of the
// call while it is active.
struct sql_call
{
    sqlite3_context* context;
    // -1 for the final call of an aggregate.
    int count;
    sqlite3_value** values;
    sqlite_function* function;
    sqlite_context* active;
};

int lua_argument_count(const sql_call& call)
{
    return call.count < 0 ? 1 : call.count + 1;
}

// Pushes the context object of a call and returns it. An aggregate group has
// its own, kept in the registry under the group's aggregate memory from its
// first call to the end of its final call. A scalar call gets a fresh one, so
// that no object a script kept from another call is ever active again. With
// `allocate` false it pushes nothing and returns null where it would
// allocate.
sqlite_context* push_call_context(lua_State* L, const sql_call& call, bool allocate)
{
    if (call.function->is_aggregate == 0)
        return push_fresh_context(L, *call.function, allocate);
    void* group = sqlite3_aggregate_context(call.context, 1);
    if (group == nullptr)
    {
        if (allocate)
            luaL_error(L, "out of memory");
        return nullptr;
    }
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, group) == LUA_TUSERDATA)
        return static_cast<sqlite_context*>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    if (!allocate)
        return nullptr;
    sqlite_context* context = push_fresh_context(L, *call.function, true);
    lua_pushvalue(L, -1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, group);
    return context;
}

// Pushes the context object, then the function of the call (its final
// function for a final call) with its arguments: the context object again and
// the SQL arguments; and makes the context active. The copy below the
// function keeps the object alive until the caller makes it inert again, even
// when the function drops its argument. With `allocate` false nothing is
// allocated, so nothing can raise: it stops and returns false where it would
// need a new context object or a string.
bool push_sql_call(lua_State* L, sql_call& call, bool allocate)
{
    sqlite_context* context = push_call_context(L, call, allocate);
    if (context == nullptr)
        return false;
    lua_rawgeti(L, LUA_REGISTRYINDEX, call.count < 0 ? call.function->final_ref : call.function->function_ref);
    lua_pushvalue(L, -2);
    for (int argument = 0; argument < call.count; ++argument)
    {
        const int type = sqlite3_value_type(call.values[argument]);
        if (!allocate && (type == SQLITE_TEXT || type == SQLITE_BLOB))
            return false;
        push_sql_value(L, call.values[argument], type);
    }
    call.active = context;
    context->call_context = call.context;
    return true;
}

void end_active_context(sql_call& call)
{
    if (call.active == nullptr)
        return;
    call.active->call_context = nullptr;
    call.active = nullptr;
}

// The call of a function whose pushes allocate, run protected. The Lua
// function runs in a protected call of its own, so that its context object
// is made inert while this frame still holds it; its error is raised again.
int run_sql_call(lua_State* L)
{
    auto* call = static_cast<sql_call*>(lua_touserdata(L, 1));
    luaL_checkstack(L, callback_room + (call->count < 0 ? 0 : call->count), nullptr);
    push_sql_call(L, *call, true);
    const int status = lua_pcall(L, lua_argument_count(*call), 0, 0);
    end_active_context(*call);
    return status == LUA_OK ? 0 : lua_error(L);
}

// Turns a number error value into its text, protected, as that allocates.
int error_number_text(lua_State* L)
{
    lua_tolstring(L, 1, nullptr);
    return 1;
}

// Makes the error value on the stack top the SQL error of the call; a value
// without a text form gives an empty message. With `whole` false the message
// ends at its first zero byte.
void set_error_result(lua_State* L, sqlite3_context* call, bool whole)
{
    if (lua_type(L, -1) == LUA_TNUMBER)
    {
        lua_pushcfunction(L, error_number_text);
        lua_insert(L, -2);
        lua_pcall(L, 1, 1, 0);
    }
    size_t length = 0;
    const char* text = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, &length) : "";
    sqlite3_result_error(call, text, whole && length <= INT32_MAX ? static_cast<int>(length) : -1);
}

// Runs the call on the thread of the function's database and restores that
// thread's stack. The context object is inert again whatever happened; any
// failure ends the SQL call with an error result.
void run_protected_sql_call(sql_call& call)
{
    lua_State* L = call.function->database->state;
    if (lua_checkstack(L, callback_room + (call.count < 0 ? 0 : call.count)) == 0)
    {
        sqlite3_result_error(call.context, "too many arguments for the Lua stack", -1);
        return;
    }
    const int top = lua_gettop(L);
    int status = LUA_OK;
    // Most calls need no allocation and go to the Lua function at once.
    if (push_sql_call(L, call, false))
        status = lua_pcall(L, lua_argument_count(call), 0, 0);
    else
    {
        lua_settop(L, top);
        lua_pushcfunction(L, run_sql_call);
        lua_pushlightuserdata(L, &call);
        status = lua_pcall(L, 1, 0, 0);
    }
    end_active_context(call);
    if (status != LUA_OK)
        set_error_result(L, call.context, call.count >= 0);
    lua_settop(L, top);
}

// Ends an aggregate group: its data reference is released and its context
// object leaves the registry. Nothing here allocates, so nothing raises.
void end_group(lua_State* L, void* group)
{
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, group) == LUA_TUSERDATA)
    {
        auto* context = static_cast<sqlite_context*>(lua_touserdata(L, -1));
        luaL_unref(L, LUA_REGISTRYINDEX, context->data_ref);
        context->data_ref = LUA_NOREF;
    }
    lua_pop(L, 1);
    lua_pushnil(L);
    lua_rawsetp(L, LUA_REGISTRYINDEX, group);
}

// The engine's function callback of a scalar function, and its step callback
// of an aggregate.
void call_sql_function(sqlite3_context* context, int count, sqlite3_value** values)
{
    sql_call call{context, count, values, static_cast<sqlite_function*>(sqlite3_user_data(context)), nullptr};
    run_protected_sql_call(call);
}

void call_sql_final(sqlite3_context* context)
{
    sql_call call{context, -1, nullptr, static_cast<sqlite_function*>(sqlite3_user_data(context)), nullptr};
    run_protected_sql_call(call);
    void* group = sqlite3_aggregate_context(context, 0);
    if (group != nullptr)
    {
        lua_State* L = call.function->database->state;
        if (lua_checkstack(L, 1) != 0)
            end_group(L, group);
    }
}

// The argument count goes to the engine, which refuses one out of its range;
// so does a count beyond 32 bits.
int argument_count_arg(lua_State* L, int index)
{
    const lua_Integer count = luaL_checkinteger(L, index);
    return count < INT32_MIN || count > INT32_MAX ? INT32_MIN : static_cast<int>(count);
}

int register_sql_function(lua_State* L, bool aggregate)
{
    sqlite_database* database = check_database_arg(L, 1);
    const char* name = luaL_checkstring(L, 2);
    const int count = argument_count_arg(L, 3);
    luaL_checktype(L, 4, LUA_TFUNCTION);
    if (aggregate)
        luaL_checktype(L, 5, LUA_TFUNCTION);
    auto* function = static_cast<sqlite_function*>(std::malloc(sizeof(sqlite_function)));
    if (function == nullptr)
        return luaL_error(L, "out of memory");
    const int code = sqlite3_create_function(database->handle, name, count, SQLITE_UTF8, function,
                                             aggregate ? nullptr : call_sql_function,
                                             aggregate ? call_sql_function : nullptr,
                                             aggregate ? call_sql_final : nullptr);
    if (code != SQLITE_OK)
    {
        std::free(function);
        lua_pushboolean(L, 0);
        return 1;
    }
    // Linked before any reference is taken: a reference that fails to be
    // made leaves a record that the close still releases.
    *function = sqlite_function{LUA_NOREF, LUA_NOREF, LUA_NOREF, database, static_cast<unsigned char>(aggregate ? 1 : 0),
                                database->functions, 0, {}};
    for (int& slot : function->spare_context_refs)
        slot = LUA_NOREF;
    database->functions = function;
    lua_settop(L, aggregate ? 6 : 5);
    function->user_data_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    if (aggregate)
        function->final_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    function->function_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    lua_pushboolean(L, 1);
    return 1;
}

// A comparison result converted to an int: truncated toward zero, beyond the
// 32-bit range clamped with its sign kept, NaN (and anything that is no
// number) equal.
int comparison_result(lua_State* L, int index)
{
    const lua_Number number = std::trunc(lua_tonumberx(L, index, nullptr));
    if (std::isnan(number))
        return 0;
    if (number <= INT32_MIN)
        return INT32_MIN;
    if (number >= INT32_MAX)
        return INT32_MAX;
    return static_cast<int>(number);
}

struct collation_call
{
    const sqlite_collation* collation;
    int firstLength;
    const void* first;
    int secondLength;
    const void* second;
    int result;
};

int run_collation(lua_State* L)
{
    auto* call = static_cast<collation_call*>(lua_touserdata(L, 1));
    lua_rawgeti(L, LUA_REGISTRYINDEX, call->collation->function_ref);
    lua_pushlstring(L, static_cast<const char*>(call->first), static_cast<size_t>(call->firstLength));
    lua_pushlstring(L, static_cast<const char*>(call->second), static_cast<size_t>(call->secondLength));
    lua_call(L, 2, 1);
    call->result = comparison_result(L, -1);
    return 0;
}

// A comparison that fails counts as equal.
int call_collation(void* record, int firstLength, const void* first, int secondLength, const void* second)
{
    collation_call call{static_cast<const sqlite_collation*>(record), firstLength, first, secondLength, second, 0};
    lua_State* L = call.collation->lua_state;
    if (lua_checkstack(L, 2) == 0)
        return 0;
    const int top = lua_gettop(L);
    lua_pushcfunction(L, run_collation);
    lua_pushlightuserdata(L, &call);
    const int result = lua_pcall(L, 1, 0, 0) == LUA_OK ? call.result : 0;
    lua_settop(L, top);
    return result;
}

void free_collation(void* record)
{
    if (record == nullptr)
        return;
    auto* collation = static_cast<sqlite_collation*>(record);
    luaL_unref(collation->lua_state, LUA_REGISTRYINDEX, collation->function_ref);
    std::free(collation);
}

sqlite_context* check_context_arg(lua_State* L)
{
    auto* context = static_cast<sqlite_context*>(check_object_type(L, 1, context_type));
    luaL_argcheck(L, context->call_context != nullptr, 1, "invalid sqlite context");
    return context;
}

const sqlite_function* call_function(const sqlite_context* context)
{
    return static_cast<const sqlite_function*>(sqlite3_user_data(context->call_context));
}

sqlite_context* check_aggregate_call(lua_State* L)
{
    sqlite_context* context = check_context_arg(L);
    if (call_function(context)->is_aggregate == 0)
        luaL_error(L, "attempt to call aggregate method from scalar function");
    return context;
}

int context_user_data(lua_State* L)
{
    lua_rawgeti(L, LUA_REGISTRYINDEX, call_function(check_context_arg(L))->user_data_ref);
    return 1;
}

int context_get_aggregate_data(lua_State* L)
{
    lua_rawgeti(L, LUA_REGISTRYINDEX, check_aggregate_call(L)->data_ref);
    return 1;
}

int context_set_aggregate_data(lua_State* L)
{
    sqlite_context* context = check_aggregate_call(L);
    lua_settop(L, 2);
    luaL_unref(L, LUA_REGISTRYINDEX, context->data_ref);
    // Cleared first: a reference that fails to be made must not be released twice.
    context->data_ref = LUA_NOREF;
    context->data_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    return 0;
}

int context_aggregate_count(lua_State* L)
{
    lua_pushinteger(L, sqlite3_aggregate_count(check_aggregate_call(L)->call_context));
    return 1;
}

int context_result(lua_State* L)
{
    sqlite3_context* call = check_context_arg(L)->call_context;
    switch (lua_type(L, 2))
    {
    case LUA_TNONE:
    case LUA_TNIL:
        sqlite3_result_null(call);
        break;
    case LUA_TNUMBER:
        if (lua_isinteger(L, 2))
            sqlite3_result_int64(call, lua_tointeger(L, 2));
        else
            sqlite3_result_double(call, lua_tonumber(L, 2));
        break;
    case LUA_TSTRING:
    {
        size_t length = 0;
        const char* text = lua_tolstring(L, 2, &length);
        sqlite3_result_text64(call, text, length, SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
    }
    default:
        return luaL_error(L, "invalid result type %s", luaL_typename(L, 2));
    }
    return 0;
}

int context_result_null(lua_State* L)
{
    sqlite3_result_null(check_context_arg(L)->call_context);
    return 0;
}

int context_result_number(lua_State* L)
{
    sqlite3_context* call = check_context_arg(L)->call_context;
    sqlite3_result_double(call, luaL_checknumber(L, 2));
    return 0;
}

// The integer's low 32 bits.
int context_result_int(lua_State* L)
{
    sqlite3_context* call = check_context_arg(L)->call_context;
    sqlite3_result_int(call, low_int32_arg(L, 2));
    return 0;
}

int context_result_text(lua_State* L)
{
    sqlite3_context* call = check_context_arg(L)->call_context;
    size_t length = 0;
    const char* text = luaL_checklstring(L, 2, &length);
    sqlite3_result_text64(call, text, length, SQLITE_TRANSIENT, SQLITE_UTF8);
    return 0;
}

int context_result_blob(lua_State* L)
{
    sqlite3_context* call = check_context_arg(L)->call_context;
    size_t length = 0;
    const char* bytes = luaL_checklstring(L, 2, &length);
    sqlite3_result_blob64(call, bytes, length, SQLITE_TRANSIENT);
    return 0;
}

// A message beyond the int range is cut at its first zero byte by the engine.
int context_result_error(lua_State* L)
{
    sqlite3_context* call = check_context_arg(L)->call_context;
    size_t length = 0;
    const char* text = luaL_checklstring(L, 2, &length);
    sqlite3_result_error(call, text, length <= INT32_MAX ? static_cast<int>(length) : -1);
    return 0;
}

int context_tostring(lua_State* L)
{
    const auto* context = static_cast<const sqlite_context*>(check_object_type(L, 1, context_type));
    if (context->call_context == nullptr)
        lua_pushliteral(L, "sqlite function context (closed)");
    else
        lua_pushfstring(L, "sqlite function context (%p)", static_cast<const void*>(context->call_context));
    return 1;
}

} // namespace

const luaL_Reg context_methods[] = {
    {"user_data", context_user_data},
    {"get_aggregate_data", context_get_aggregate_data},
    {"set_aggregate_data", context_set_aggregate_data},
    {"aggregate_count", context_aggregate_count},
    {"result", context_result},
    {"result_null", context_result_null},
    {"result_number", context_result_number},
    {"result_double", context_result_number},
    {"result_int", context_result_int},
    {"result_text", context_result_text},
    {"result_blob", context_result_blob},
    {"result_error", context_result_error},
    {"__tostring", context_tostring},
    {nullptr, nullptr},
};

int database_create_function(lua_State* L)
{
    return register_sql_function(L, false);
}

int database_create_aggregate(lua_State* L)
{
    return register_sql_function(L, true);
}

// The engine's result is not reported; a registration that it refuses (a
// replacement while statements run) leaves it nothing to free, so the record
// is freed here.
int database_create_collation(lua_State* L)
{
    const sqlite_database* database = check_database_arg(L, 1);
    const char* name = luaL_checkstring(L, 2);
    lua_settop(L, 3);
    sqlite_collation* collation = nullptr;
    if (lua_isfunction(L, 3))
    {
        const int function = luaL_ref(L, LUA_REGISTRYINDEX);
        collation = static_cast<sqlite_collation*>(std::malloc(sizeof(sqlite_collation)));
        if (collation == nullptr)
        {
            luaL_unref(L, LUA_REGISTRYINDEX, function);
            return luaL_error(L, "create_collation: could not allocate callback");
        }
        *collation = sqlite_collation{database->state, function};
    }
    else if (!lua_isnil(L, 3))
        return luaL_error(L, "create_collation: function or nil expected");
    if (sqlite3_create_collation_v2(database->handle, name, SQLITE_UTF8, collation,
                                    collation != nullptr ? call_collation : nullptr, free_collation) != SQLITE_OK)
        free_collation(collation);
    return 0;
}

void release_sql_functions(lua_State* L, sqlite_database* database)
{
    while (database->functions != nullptr)
    {
        sqlite_function* function = database->functions;
        database->functions = function->next;
        luaL_unref(L, LUA_REGISTRYINDEX, function->function_ref);
        luaL_unref(L, LUA_REGISTRYINDEX, function->final_ref);
        luaL_unref(L, LUA_REGISTRYINDEX, function->user_data_ref);
        for (const int slot : function->spare_context_refs)
            luaL_unref(L, LUA_REGISTRYINDEX, slot);
        std::free(function);
    }
}

} // namespace Brimtal
