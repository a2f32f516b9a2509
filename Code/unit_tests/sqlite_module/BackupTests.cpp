#include "ModuleState.h"
#include "sqlite_module/SqliteBackup.h"

#include <catch2/catch.hpp>
#include <sqlite3.h>

using BrimtalTest::ModuleState;

namespace
{

// Sets the global `name` to a backup object of the databases in the globals
// "source" and "target", as only native code can make one.
void SetBackupGlobal(lua_State* L, const char* name)
{
    lua_getglobal(L, "target");
    lua_getglobal(L, "source");
    auto* target = static_cast<sqlite3*>(lua_touserdata(L, -2));
    auto* source = static_cast<sqlite3*>(lua_touserdata(L, -1));
    lua_pop(L, 2);
    auto* backup = static_cast<Brimtal::sqlite_backup*>(lua_newuserdatauv(L, sizeof(Brimtal::sqlite_backup), 0));
    backup->handle = sqlite3_backup_init(target, "main", source, "main");
    REQUIRE(backup->handle != nullptr);
    luaL_setmetatable(L, ":sqlite3:bu");
    lua_setglobal(L, name);
}

} // namespace

TEST_CASE("Backup objects copy, report and finish once", "[sqlite.backup]")
{
    ModuleState state;
    REQUIRE(state.Run(R"lua(
        from, to = sqlite3.open_memory(), sqlite3.open_memory()
        from:exec("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2)")
        source, target = from:get_ptr(), to:get_ptr())lua") == "");
    SetBackupGlobal(state.L, "backup");
    CHECK(state.Run(R"lua(
        check(backup:step(1), sqlite3.OK)
        local pages = backup:pagecount()
        assert(pages > 1, pages)
        check(backup:remaining(), pages - 1)
        check(backup:step(-1), sqlite3.DONE)
        check(backup:remaining(), 0)
        check(backup:finish(), sqlite3.OK)
        for _, method in ipairs({"step", "remaining", "pagecount", "finish"}) do
            raises("bad argument #1 to '?' (attempt to use closed sqlite database backup)", backup[method], backup, 1)
        end
        raises(":sqlite3:bu expected, got table", backup.finish, {})
        local count
        to:exec("SELECT count(*) FROM t", function(_, _, values) count = values[1] return 0 end)
        check(count, "2"))lua") == "");
    SetBackupGlobal(state.L, "dropped");
    CHECK(state.Run(R"lua(
        raises("bad argument #2 to '?' (number expected, got string)", dropped.step, dropped, "x")
        check(dropped:step(1), sqlite3.OK)
        dropped = nil
        collectgarbage()
        collectgarbage()
        -- A backup still running would keep its target from closing.
        check(to:close(), sqlite3.OK)
        to = sqlite3.open_memory()
        target = to:get_ptr())lua") == "");
    SetBackupGlobal(state.L, "finished");
    CHECK(state.Run(R"lua(
        check(finished:finish(), sqlite3.OK)
        finished.__gc(finished)
        finished = nil
        collectgarbage()
        check(to:close(), sqlite3.OK))lua") == "");
}
