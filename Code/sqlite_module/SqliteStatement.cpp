#include "sqlite_module/SqliteStatement.h"

#include "sqlite_module/SqliteObjectType.h"
#include "sqlite_module/SqliteRegistry.h"
#include "sqlite_module/SqliteValue.h"

#include <cstdint>
#include <initializer_list>

namespace Brimtal
{
namespace
{

// Pushes one value that describes column `column` of a statement.
using column_pusher = void (*)(lua_State* L, sqlite3_stmt* statement, int column);

// Pushes columns 0 .. count - 1 of the statement in one form (separate values,
// an array, a table by name), each with one column_pusher, and returns the
// number of results. The pusher is a template argument of each form, so that
// the loops over the columns call it directly.
using column_shape = int (*)(lua_State* L, sqlite_vm* vm, int count);

// The statement of the object at argument 1, or the closed-statement error.
// Every push can run finalizers of other objects, and one of them may finalize
// this statement or close its database, so loops of pushes ask before each column.
sqlite3_stmt* live_statement(lua_State* L, const sqlite_vm* vm)
{
    luaL_argcheck(L, vm->statement != nullptr, 1, "attempt to use closed sqlite virtual machine");
    return vm->statement;
}

// One engine call per column: the value's own readers take no lock. Inlined
// into the loops over the columns, which run for every row.
[[gnu::always_inline]] inline void push_column_value(lua_State* L, sqlite3_stmt* statement, int column)
{
    push_sql_value(L, sqlite3_column_value(statement, column));
}

void push_column_name(lua_State* L, sqlite3_stmt* statement, int column)
{
    lua_pushstring(L, sqlite3_column_name(statement, column));
}

// Nil for a column without a declared type.
void push_column_decltype(lua_State* L, sqlite3_stmt* statement, int column)
{
    lua_pushstring(L, sqlite3_column_decltype(statement, column));
}

// Columns 0 .. count - 1 as separate values.
template <column_pusher push>
int push_column_list(lua_State* L, sqlite_vm* vm, int count)
{
    // Every call of a C function has room for LUA_MINSTACK values.
    if (count > LUA_MINSTACK)
        luaL_checkstack(L, count, "too many columns to return as values");
    for (int column = 0; column < count; ++column)
        push(L, live_statement(L, vm), column);
    return count;
}

// Columns 0 .. count - 1 as the array entries 1 .. count of a new table.
template <column_pusher push>
int push_column_array(lua_State* L, sqlite_vm* vm, int count)
{
    lua_createtable(L, count, 0);
    for (int column = 0; column < count; ++column)
    {
        push(L, live_statement(L, vm), column);
        lua_rawseti(L, -2, column + 1);
    }
    return 1;
}

// Pushes the array of the names of the statement's result columns, the one
// kept in the second user value of the statement object at argument 1 while
// the engine has not re-prepared the statement since it was made. An array
// with a name missing (the engine was out of memory) is used once and not kept.
void push_column_names(lua_State* L, sqlite_vm* vm)
{
    const int prepared = sqlite3_stmt_status(live_statement(L, vm), SQLITE_STMTSTATUS_REPREPARE, 0);
    if (lua_getiuservalue(L, 1, 2) == LUA_TTABLE && vm->names_prepared == prepared)
        return;
    lua_pop(L, 1);
    const int count = sqlite3_column_count(vm->statement);
    lua_createtable(L, count, 0);
    bool complete = true;
    for (int column = 0; column < count; ++column)
    {
        const char* name = sqlite3_column_name(live_statement(L, vm), column);
        complete = complete && name != nullptr;
        lua_pushstring(L, name);
        lua_rawseti(L, -2, column + 1);
    }
    if (complete)
    {
        lua_pushvalue(L, -1);
        lua_setiuservalue(L, 1, 2);
        vm->names_prepared = prepared;
    }
}

// Columns 0 .. count - 1 under their names in a new table; a later column of
// the same name replaces an earlier one, and a nil leaves no entry. The names
// stay below the table. A statement released inside the step of its row has
// a row of no columns.
template <column_pusher push>
int push_column_table(lua_State* L, sqlite_vm* vm, int count)
{
    if (count == 0)
    {
        lua_createtable(L, 0, 0);
        return 1;
    }
    push_column_names(L, vm);
    const int names = lua_gettop(L);
    lua_createtable(L, 0, count);
    for (int column = 0; column < count; ++column)
    {
        lua_rawgeti(L, names, column + 1);
        push(L, live_statement(L, vm), column);
        lua_rawset(L, -3);
    }
    return 1;
}

int bind_lua_value(lua_State* L, sqlite3_stmt* statement, int parameter, int index)
{
    switch (lua_type(L, index))
    {
    case LUA_TNONE:
    case LUA_TNIL:
        return sqlite3_bind_null(statement, parameter);
    case LUA_TBOOLEAN:
        return sqlite3_bind_int(statement, parameter, lua_toboolean(L, index));
    case LUA_TNUMBER:
        if (lua_isinteger(L, index))
            return sqlite3_bind_int64(statement, parameter, lua_tointeger(L, index));
        return sqlite3_bind_double(statement, parameter, lua_tonumber(L, index));
    case LUA_TSTRING:
    {
        size_t length = 0;
        const char* text = lua_tolstring(L, index, &length);
        return sqlite3_bind_text64(statement, parameter, text, length, SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    default:
        return luaL_error(L, "index (%d) - invalid data type for bind (%s)", parameter, luaL_typename(L, index));
    }
}

sqlite_vm* get_statement_arg(lua_State* L)
{
    return static_cast<sqlite_vm*>(check_object_type(L, 1, statement_type));
}

// The check by metatable of check_statement_arg; an open statement that
// passes it is remembered.
[[gnu::noinline]] sqlite_vm* check_new_statement_arg(lua_State* L, checked_statement* checked)
{
    sqlite_vm* vm = get_statement_arg(L);
    live_statement(L, vm);
    checked->last = vm;
    return vm;
}

// The open statement object at argument 1. The one that the last check
// accepted is known by its address (checked_statement); any other value takes
// the check by metatable. Inline: it starts every step and every row read.
// RowBench's limit_* paths measured 1.02x to 1.05x the design limit's
// instructions with it and the inlined step bookkeeping, against 1.06x to
// 1.14x with a check by metatable on every call (callgrind, 200 000 rows).
[[gnu::always_inline]] inline sqlite_vm* check_statement_arg(lua_State* L)
{
    auto* checked = static_cast<checked_statement*>(lua_touserdata(L, checked_statement_upvalue));
    void* block = lua_touserdata(L, 1);
    if (block == nullptr || block != checked->last)
        return check_new_statement_arg(L, checked);
    auto* vm = static_cast<sqlite_vm*>(block);
    live_statement(L, vm);
    return vm;
}

void check_row_present(lua_State* L, const sqlite_vm* vm)
{
    if (vm->row_available == 0)
        luaL_error(L, "misuse of function");
}

void check_column_index(lua_State* L, const sqlite_vm* vm, int column)
{
    if (column < 0 || column >= vm->column_count)
        luaL_error(L, "index out of range [0..%d]", vm->column_count - 1);
}

void check_bind_index(lua_State* L, const sqlite_vm* vm, int parameter)
{
    const int count = sqlite3_bind_parameter_count(vm->statement);
    if (parameter < 1 || parameter > count)
        luaL_error(L, "bind index out of range [1..%d]", count);
}

// An index argument read as an integer; one beyond the 32-bit range reads as
// -1, which every index check and the engine refuse as out of range.
int integer_index_arg(lua_State* L, int index)
{
    const lua_Integer value = luaL_checkinteger(L, index);
    return value < INT32_MIN || value > INT32_MAX ? -1 : static_cast<int>(value);
}

// A number argument truncated toward zero; one beyond the 32-bit range reads
// as -1.
int truncated_index_arg(lua_State* L, int index)
{
    const lua_Number number = luaL_checknumber(L, index);
    if (!(number > INT32_MIN - 1.0 && number < INT32_MAX + 1.0))
        return -1;
    return static_cast<int>(number);
}

// SQLite runs a statement that is stepped or reset from inside one of its own
// callbacks again from within itself; and it runs none on the destination of
// a backup.
void check_statement_idle(lua_State* L, const sqlite_vm* vm)
{
    luaL_argcheck(L, vm->running == 0, 1, "attempt to step or reset a running sqlite virtual machine");
    check_not_backup_destination(L, vm->database,
                                 "attempt to use sqlite virtual machine while a backup into its database runs");
}

// Runs `call` (a step or a reset) on the statement of `vm` as an engine call
// of its database. A release of the statement meanwhile, by a callback that
// finalized it or closed its database, is completed here once the call has
// returned.
template <int (*call)(sqlite3_stmt*)>
int run_statement(lua_State* L, sqlite_vm* vm)
{
    check_statement_idle(L, vm);
    sqlite3_stmt* statement = vm->statement;
    sqlite_database* database = vm->database;
    begin_engine_call(database);
    vm->running = 1;
    const int code = call(statement);
    vm->running = 0;
    if (vm->statement == nullptr)
        sqlite3_finalize(statement);
    end_engine_call(L, database);
    return code;
}

int step_statement(lua_State* L, sqlite_vm* vm)
{
    const int code = run_statement<sqlite3_step>(L, vm);
    if (vm->statement != nullptr)
    {
        vm->row_available = code == SQLITE_ROW ? 1 : 0;
        vm->ran = code == SQLITE_ROW || code == SQLITE_DONE ? 1 : 0;
        vm->column_count = sqlite3_data_count(vm->statement);
    }
    return code;
}

int reset_statement(lua_State* L, sqlite_vm* vm)
{
    vm->ran = 0;
    return run_statement<sqlite3_reset>(L, vm);
}

template <column_shape shape>
int next_row(lua_State* L)
{
    sqlite_vm* vm = check_statement_arg(L);
    int code = step_statement(L, vm);
    if (code == SQLITE_ROW)
        return shape(L, vm, vm->column_count);
    // A callback of the step may have released the statement or closed the database.
    live_statement(L, vm);
    // Read before the release: a released statement no longer keeps its
    // database object alive.
    sqlite3* connection = vm->database->handle;
    if (vm->temporary == 1)
        code = release_statement(L, vm);
    else if (code == SQLITE_DONE)
        code = reset_statement(L, vm);
    if (code != SQLITE_OK)
    {
        lua_pushstring(L, sqlite3_errmsg(connection));
        return lua_error(L);
    }
    return 0;
}

template <int iterator_upvalue>
int statement_iterator(lua_State* L)
{
    check_statement_arg(L);
    lua_pushvalue(L, iterator_upvalue);
    lua_pushvalue(L, 1);
    return 2;
}

int statement_isopen(lua_State* L)
{
    lua_pushboolean(L, get_statement_arg(L)->statement != nullptr);
    return 1;
}

int statement_step(lua_State* L)
{
    lua_pushinteger(L, step_statement(L, check_statement_arg(L)));
    return 1;
}

// The result is the database's error code after the reset, or the reset's
// own when a callback of the reset closed the database. After a step that ran
// the statement the two are the same.
int statement_reset(lua_State* L)
{
    sqlite_vm* vm = check_statement_arg(L);
    const sqlite_database* database = vm->database;
    const bool ran = vm->ran != 0;
    const int code = reset_statement(L, vm);
    lua_pushinteger(L, ran || database->handle == nullptr ? code : sqlite3_errcode(database->handle));
    return 1;
}

int statement_finalize(lua_State* L)
{
    lua_pushinteger(L, release_statement(L, check_statement_arg(L)));
    return 1;
}

int statement_columns(lua_State* L)
{
    lua_pushinteger(L, sqlite3_column_count(check_statement_arg(L)->statement));
    return 1;
}

int statement_bind(lua_State* L)
{
    const sqlite_vm* vm = check_statement_arg(L);
    const int parameter = integer_index_arg(L, 2);
    check_bind_index(L, vm, parameter);
    lua_pushinteger(L, bind_lua_value(L, vm->statement, parameter, 3));
    return 1;
}

int statement_bind_values(lua_State* L)
{
    const sqlite_vm* vm = check_statement_arg(L);
    const int given = lua_gettop(L) - 1;
    const int count = sqlite3_bind_parameter_count(vm->statement);
    if (given != count)
        return luaL_error(L, "incorrect number of parameters to bind (%d given, %d to bind)", given, count);
    int code = SQLITE_OK;
    for (int parameter = 1; parameter <= count && code == SQLITE_OK; ++parameter)
        code = bind_lua_value(L, vm->statement, parameter, parameter + 1);
    lua_pushinteger(L, code);
    return 1;
}

// Parameters named ":name" or "$name" take the table's field "name"; every
// other parameter takes the field of its index.
int statement_bind_names(lua_State* L)
{
    const sqlite_vm* vm = check_statement_arg(L);
    const int count = sqlite3_bind_parameter_count(vm->statement);
    luaL_checktype(L, 2, LUA_TTABLE);
    int code = SQLITE_OK;
    for (int parameter = 1; parameter <= count && code == SQLITE_OK; ++parameter)
    {
        const char* name = sqlite3_bind_parameter_name(vm->statement, parameter);
        if (name != nullptr && (name[0] == ':' || name[0] == '$'))
            lua_pushstring(L, name + 1);
        else
            lua_pushinteger(L, parameter);
        lua_gettable(L, 2);
        // An __index metamethod of the table may have finalized the statement.
        vm = check_statement_arg(L);
        code = bind_lua_value(L, vm->statement, parameter, -1);
        lua_pop(L, 1);
    }
    lua_pushinteger(L, code);
    return 1;
}

int statement_bind_blob(lua_State* L)
{
    const sqlite_vm* vm = check_statement_arg(L);
    const int parameter = integer_index_arg(L, 2);
    size_t length = 0;
    const char* bytes = luaL_checklstring(L, 3, &length);
    lua_pushinteger(L, sqlite3_bind_blob64(vm->statement, parameter, bytes, length, SQLITE_TRANSIENT));
    return 1;
}

int statement_bind_parameter_count(lua_State* L)
{
    lua_pushinteger(L, sqlite3_bind_parameter_count(check_statement_arg(L)->statement));
    return 1;
}

int statement_bind_parameter_name(lua_State* L)
{
    const sqlite_vm* vm = check_statement_arg(L);
    const int parameter = truncated_index_arg(L, 2);
    check_bind_index(L, vm, parameter);
    lua_pushstring(L, sqlite3_bind_parameter_name(vm->statement, parameter));
    return 1;
}

int statement_get_value(lua_State* L)
{
    const sqlite_vm* vm = check_statement_arg(L);
    const int column = integer_index_arg(L, 2);
    check_row_present(L, vm);
    check_column_index(L, vm, column);
    push_column_value(L, vm->statement, column);
    return 1;
}

// Shapes the values of the current row.
template <column_shape shape>
int get_row_values(lua_State* L)
{
    sqlite_vm* vm = check_statement_arg(L);
    check_row_present(L, vm);
    return shape(L, vm, vm->column_count);
}

// One column detail by index, checked against the columns of the current row.
template <column_pusher push>
int get_column_detail(lua_State* L)
{
    const sqlite_vm* vm = check_statement_arg(L);
    const int column = truncated_index_arg(L, 2);
    check_column_index(L, vm, column);
    push(L, vm->statement, column);
    return 1;
}

// Shapes a detail of every result column of the statement, whether or not a
// row is current.
template <column_shape shape>
int get_result_columns(lua_State* L)
{
    sqlite_vm* vm = check_statement_arg(L);
    return shape(L, vm, sqlite3_column_count(vm->statement));
}

int statement_last_insert_rowid(lua_State* L)
{
    lua_pushinteger(L, sqlite3_last_insert_rowid(check_statement_arg(L)->database->handle));
    return 1;
}

int statement_tostring(lua_State* L)
{
    const sqlite_vm* vm = get_statement_arg(L);
    if (vm->statement == nullptr)
        lua_pushliteral(L, "sqlite virtual machine (closed)");
    else
        lua_pushfstring(L, "sqlite virtual machine (%p)", static_cast<const void*>(vm));
    return 1;
}

int statement_gc(lua_State* L)
{
    sqlite_vm* vm = get_statement_arg(L);
    if (vm->statement != nullptr)
        release_statement(L, vm);
    return 0;
}

// The finalizer of a statement object's guard. Its block is freed no sooner
// than the next collection, so it is forgotten here, whether open or closed.
int finalize_statement_guard(lua_State* L)
{
    lua_getiuservalue(L, 1, 1);
    auto* vm = static_cast<sqlite_vm*>(lua_touserdata(L, 2));
    auto* checked = static_cast<checked_statement*>(lua_touserdata(L, lua_upvalueindex(1)));
    if (checked->last == vm)
        checked->last = nullptr;
    if (vm != nullptr && vm->statement != nullptr)
        release_statement(L, vm);
    return 0;
}

} // namespace

const luaL_Reg statement_methods[] = {
    {"isopen", statement_isopen},
    {"step", statement_step},
    {"reset", statement_reset},
    {"finalize", statement_finalize},
    {"columns", statement_columns},
    {"bind", statement_bind},
    {"bind_values", statement_bind_values},
    {"bind_names", statement_bind_names},
    {"bind_blob", statement_bind_blob},
    {"bind_parameter_count", statement_bind_parameter_count},
    {"bind_parameter_name", statement_bind_parameter_name},
    {"get_value", statement_get_value},
    {"get_values", get_row_values<push_column_array<push_column_value>>},
    {"get_name", get_column_detail<push_column_name>},
    {"get_names", get_result_columns<push_column_array<push_column_name>>},
    {"get_type", get_column_detail<push_column_decltype>},
    {"get_types", get_result_columns<push_column_array<push_column_decltype>>},
    {"get_uvalues", get_row_values<push_column_list<push_column_value>>},
    {"get_unames", get_result_columns<push_column_list<push_column_name>>},
    {"get_utypes", get_result_columns<push_column_list<push_column_decltype>>},
    {"get_named_values", get_row_values<push_column_table<push_column_value>>},
    {"get_named_types", get_result_columns<push_column_table<push_column_decltype>>},
    {"rows", statement_iterator<row_array_upvalue>},
    {"urows", statement_iterator<row_values_upvalue>},
    {"nrows", statement_iterator<row_named_upvalue>},
    {"last_insert_rowid", statement_last_insert_rowid},
    {"idata", get_row_values<push_column_array<push_column_value>>},
    {"inames", get_result_columns<push_column_array<push_column_name>>},
    {"itypes", get_result_columns<push_column_array<push_column_decltype>>},
    {"data", get_row_values<push_column_table<push_column_value>>},
    {"type", get_result_columns<push_column_table<push_column_decltype>>},
    {"__tostring", statement_tostring},
    {"__gc", statement_gc},
    {nullptr, nullptr},
};

sqlite_vm* new_statement(lua_State* L, sqlite_database* database)
{
    auto* vm = static_cast<sqlite_vm*>(lua_newuserdatauv(L, sizeof(sqlite_vm), 2));
    *vm = sqlite_vm{database, nullptr, 0, 0, 0, 0, 0, -1};
    luaL_setmetatable(L, statement_type);
    attach_finalizer_guard(L, statement_guard_type);
    // A finalizer run by the allocations may have closed the database.
    check_database_arg(L, 1);
    lua_rawgetp(L, LUA_REGISTRYINDEX, database);
    lua_pushvalue(L, 1);
    lua_rawsetp(L, -2, vm);
    lua_pop(L, 1);
    return vm;
}

// The handle is taken from the record before the finalize, which can run Lua
// code: a finalizer then sees the record closed, and the record may even be
// freed before the finalize returns.
int release_statement(lua_State* L, sqlite_vm* vm)
{
    lua_rawgetp(L, LUA_REGISTRYINDEX, vm->database);
    lua_pushnil(L);
    lua_rawsetp(L, -2, vm);
    lua_pop(L, 1);
    vm->column_count = 0;
    vm->row_available = 0;
    sqlite3_stmt* statement = vm->statement;
    if (statement == nullptr)
        return SQLITE_OK;
    vm->statement = nullptr;
    if (vm->running == 1)
        return SQLITE_BUSY;
    sqlite_database* database = vm->database;
    begin_engine_call(database);
    const int code = sqlite3_finalize(statement);
    end_engine_call(L, database);
    return code;
}

void create_statement_registry(lua_State* L, int checked)
{
    create_guard_metatable(L, statement_guard_type, finalize_statement_guard, checked);
}

void push_statement_upvalues(lua_State* L, int statement_type_index)
{
    // The methods hold it as a light user data, which is quicker to read; the
    // registry keeps its block.
    if (lua_getfield(L, LUA_REGISTRYINDEX, checked_statement_key) != LUA_TUSERDATA)
    {
        lua_pop(L, 1);
        auto* checked = static_cast<checked_statement*>(lua_newuserdatauv(L, sizeof(checked_statement), 0));
        checked->last = nullptr;
        lua_pushvalue(L, -1);
        lua_setfield(L, LUA_REGISTRYINDEX, checked_statement_key);
    }
    lua_pushlightuserdata(L, lua_touserdata(L, -1));
    lua_remove(L, -2);
    const int checkedIndex = lua_gettop(L);
    for (const lua_CFunction iterator : {next_row<push_column_list<push_column_value>>,
                                         next_row<push_column_array<push_column_value>>,
                                         next_row<push_column_table<push_column_value>>})
    {
        lua_pushvalue(L, statement_type_index);
        lua_pushvalue(L, checkedIndex);
        lua_pushcclosure(L, iterator, 2);
    }
}

} // namespace Brimtal
