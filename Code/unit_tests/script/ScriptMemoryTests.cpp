// Out of memory in a context's Lua state never ends the process: the Lua
// allocations of creating a context, running a file and loading a
// network-object script are made to fail from each one on in turn.
#include "CapturingStore.h"
#include "LuaAllocationFailure.h"
#include "TemporaryFolder.h"
#include "TestAllocator.h"
#include "script/ScriptContext.h"

#include "core/Allocator.h"

#include <catch2/catch.hpp>
#include <lua.hpp>

#include <functional>
#include <new>
#include <vector>
#include <string>

using namespace Brimtal;
using BrimtalTest::CapturingStore;
using BrimtalTest::LuaAllocationFailure;
using BrimtalTest::RefusingFrom;
using BrimtalTest::RunChunk;
using BrimtalTest::TemporaryFolder;
using BrimtalTest::WriteScript;

namespace
{

// A context whose Lua state allocates through `failure`, which must outlive
// the store.
ScriptContext* CreateContextWith(CapturingStore& store, LuaAllocationFailure& failure)
{
    sol::state_allocator_scope scope(&LuaAllocationFailure::Allocate, &failure);
    return store.CreateContext(String("foo"));
}

// A context made with refused allocations, or one that Lua's emergency
// collection saved, still runs scripts once memory is back.
void CheckUsable(ScriptContext& context, LuaAllocationFailure& failure)
{
    // Refusal is turned off first, or the check itself would run into the failure point that the
    // caller set.
    failure.FailNone();
    WriteScript("usable.lua", "print(sqlite3 ~= nil)");
    CHECK(context.ExecuteFile("usable.lua").Success);
    // An empty stack shows that neither the operation before nor this run left values behind on
    // the Lua stack.
    CHECK(lua_gettop(context.GetLua().lua_state()) == 0);
}

} // namespace

TEST_CASE("Creating a context fails cleanly at every allocation failure", "[memory]")
{
    TemporaryFolder folder(true);
    size_t failurePoints = 0;
    // Each pass refuses every Lua allocation from number `first` on. If creating a context takes,
    // say, 300 allocations, passes 1 to 300 each hit a refusal and pass 301 refuses none, which
    // ends the loop.
    for (size_t first = 1;; ++first)
    {
        LuaAllocationFailure failure;
        failure.FailFrom(first);
        CapturingStore store(true);
        ScriptContext* context = CreateContextWith(store, failure);
        // With nothing refused, creation finished below the failure point, so it must have
        // succeeded.
        if (failure.Refused == 0)
        {
            REQUIRE(context != nullptr);
            break;
        }
        ++failurePoints;
        INFO("allocations failing from " << first);
        if (context != nullptr)
            CheckUsable(*context, failure);
        else
        {
            // Nothing of the failed context stays: the namespace is free.
            context = store.CreateContext(String("foo"));
            REQUIRE(context != nullptr);
            CHECK(store.Errors.empty());
        }
    }
    // At least one pass must have hit a refusal, or the allocator never took effect and nothing
    // was tried.
    CHECK(failurePoints > 0);
}

TEST_CASE("Running files and loading network objects fail cleanly at every allocation failure", "[memory]")
{
    using Operation = std::function<bool(ScriptContext&)>;
    // True when the run reports failure, or success with an empty error; a success that still
    // carries error text fails the check.
    const Operation execute = [](ScriptContext& context) {
        const ScriptContext::ExecutionResult result = context.ExecuteFile("chunk.lua");
        return !result.Success || result.Error.empty();
    };
    const Operation load = [](ScriptContext& context) {
        const ScriptContext::LoadResult result = context.LoadNetObject("chunk.lua", "scripts/foo/chunk.lua");
        return result.HasError || result.Error.empty();
    };
    struct Case
    {
        const char* Script;
        const Operation& Run;
    };
    // The cases grow a table of strings, raise an error through an __index function, fail to
    // compile, and declare a network-object type.
    const Case cases[] = {
        {"local t = {} for i = 1, 20 do t[i] = tostring(i) .. 'x' end print(#t)", execute},
        {"local t = setmetatable({}, {__index = function(_, k) return k .. '!' end}) error(t.x .. ' failed')", execute},
        {"x = = 1", execute},
        {"OBJECT.Properties = {Health = {Replicates = true, Default = 1}}", load},
    };
    for (const Case& c : cases)
    {
        TemporaryFolder folder(true);
        WriteScript("chunk.lua", c.Script);
        for (size_t first = 1;; ++first)
        {
            INFO(c.Script << "; allocations failing from " << first);
            LuaAllocationFailure failure;
            CapturingStore store(true);
            // The context is made with refusal off; only the operation under test runs past the
            // failure point, which is set just after.
            ScriptContext* context = CreateContextWith(store, failure);
            REQUIRE(context != nullptr);
            failure.FailFrom(first);
            CHECK(c.Run(*context));
            // Read before CheckUsable turns refusal off, so that the end of the loop depends on
            // the operation alone.
            const size_t refused = failure.Refused;
            CheckUsable(*context, failure);
            // No case may leave OBJECT as a global, whether its load finished or was cut short.
            CHECK(context->GetLua().globals()["OBJECT"].get_type() == sol::type::lua_nil);
            if (refused == 0)
                break;
        }
    }
}

TEST_CASE("A network object whose load runs out of C++ memory leaves no type behind its global", "[memory]")
{
    TemporaryFolder folder(true);
    WriteScript("door.lua", "OBJECT.Properties = {Health = {Replicates = true, Default = 1}, Note = 2}\n"
                            "OBJECT.NetRPCs = {Knock = {OnMaster = print}}");
    for (size_t first = 1;; ++first)
    {
        INFO("C++ allocations failing from " << first);
        // Blocks taken through it are returned to it later: it outlives the store.
        RefusingFrom refusing(first);
        CapturingStore store(true);
        ScriptContext* context = store.CreateContext(String("foo"));
        REQUIRE(context != nullptr);
        {
            // The refusing allocator is in force only inside this block, so the store and the
            // context above are made normally.
            AllocatorScope scope(refusing);
            // A refused block shows up as std::bad_alloc, which is let go: what is checked is the
            // state that the cut-short load leaves.
            try
            {
                context->LoadNetObject("door.lua", "scripts/foo/door.lua");
            }
            catch (const std::bad_alloc&)
            {
            }
        }
        // Whatever the load left reachable from Lua must still be alive.
        CHECK(RunChunk(*context, "if door and door.new then door.new().Properties.Health = 3 end "
                                 "collectgarbage()").Success);
        if (refusing.Refused == 0)
            break;
    }
}

TEST_CASE("A script that allocates until memory runs out fails with a memory error", "[memory]")
{
    TemporaryFolder folder(true);
    LuaAllocationFailure failure;
    CapturingStore store(true);
    ScriptContext* context = CreateContextWith(store, failure);
    REQUIRE(context != nullptr);
    // From here on CapAbove limits Lua's allocations at 1 << 20, that is 1048576, so the endless
    // loop below reaches the limit quickly.
    failure.CapAbove(1 << 20);

    const ScriptContext::ExecutionResult result = RunChunk(*context, "local t = {} while true do t[#t + 1] = {} end");

    CHECK_FALSE(result.Success);
    // The error comes back as sol's memory-error text, not as a runtime error with a traceback.
    CHECK(ToStdString(result.Error) == "sol: memory error: not enough memory");
    CheckUsable(*context, failure);
}

// Run by the test command under an address-space limit (normal build only).
TEST_CASE("A script that fills the address space fails with a memory error", "[.address-space]")
{
    TemporaryFolder folder(true);
    CapturingStore store(true);
    ScriptContext* context = store.CreateContext(String("foo"));
    REQUIRE(context != nullptr);

    const ScriptContext::ExecutionResult result =
        RunChunk(*context, "local t = {} while true do t[#t + 1] = string.rep('x', 4096) .. #t end");

    CHECK_FALSE(result.Success);
    CHECK(ToStdString(result.Error) == "sol: memory error: not enough memory");
    // The same state still runs a chunk after the memory error, and the count of a live state is
    // above zero.
    CHECK(RunChunk(*context, "print(collectgarbage('count') > 0)").Success);
    // The filling script printed nothing, so the check chunk's line is the only one.
    CHECK(store.Printed == std::vector<std::string>{"[script:foo] true"});
}
