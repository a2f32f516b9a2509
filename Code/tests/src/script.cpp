// Test cases of bare Lua states: a chunk hands back its result, and the
// module "sqlite3" serves an embedded script through an in-memory database.
#include "binding/Sol.h"
#include "sqlite_module/LuaSqlite3.h"

#include <catch2/catch.hpp>
#include <iostream>
#include <string>

void TestBasicScript();
void TestSQLite3();
void SqliteTestFunction();
static void OpenBaseAndPackage(sol::state& lua);
TEST_CASE("Basic script", "[script.basic]") { TestBasicScript(); }
// A chunk that fails throws sol::error, which the framework reports as a failed test case.
void TestBasicScript()
{
    sol::state lua;
    OpenBaseAndPackage(lua);
    int value = lua.script("return 54");
    REQUIRE(value == 54);
}

TEST_CASE("SQLite3", "[script.db]") { TestSQLite3(); }
void TestSQLite3()
{
    sol::state lua;
    OpenBaseAndPackage(lua);
    sol::object result = lua.require("sqlite3", luaopen_sqlite3);
    REQUIRE(result.valid());

    // The module table is its own metatable, whose "__newindex" refuses new
    // keys: "test" is added while the table has no metatable, and the table
    // becomes its own metatable again.
    sol::table module = lua["sqlite3"];
    module[sol::metatable_key] = sol::lua_nil;
    module.set_function("test", &SqliteTestFunction);
    module[sol::metatable_key] = module;

    // Writes "TEST" once through the function added above, fills a table of an
    // in-memory database and sums its column col2; "nrows" finalizes its
    // statement when the loop ends. Each exec returns a result code, which
    // assert accepts whatever it is: the sum is what is checked.
    const std::string script = R"lua(
    local sqlite3 = require("sqlite3")
    local db = sqlite3.open_memory()

    sqlite3.test()

    assert(db:exec "CREATE TABLE test (col1, col2)")

    assert(db:exec "INSERT INTO test VALUES (1, 2)")
    assert(db:exec "INSERT INTO test VALUES (2, 4)")
    assert(db:exec "INSERT INTO test VALUES (3, 6)")
    assert(db:exec "INSERT INTO test VALUES (4, 8)")
    assert(db:exec "INSERT INTO test VALUES (5, 10)")

    local sum = 0
    for row in db:nrows("SELECT * FROM test") do
        sum = sum + row.col2
    end

    return sum
                )lua";

    REQUIRE(lua.script(script).get<int>() == 30);
}

// Bound as the module's "test": shows that the script reached a function
// added from C++.
void SqliteTestFunction()
{
    std::cout << "TEST" << std::endl;
}

// Base, then package, each with its global set, as luaL_requiref opens them.
static void OpenBaseAndPackage(sol::state& lua)
{
    lua.require("_G", luaopen_base);
    lua.require("package", luaopen_package);
}
