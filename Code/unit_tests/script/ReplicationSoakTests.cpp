#include "ReplicationFixture.h"
#include "TestAllocator.h"

#include <catch2/catch.hpp>
#include <lua.hpp>

#include <vector>

using namespace Brimtal;
using BrimtalTest::ReplicationFixture;

namespace
{

const char* const CounterType = R"(
OBJECT.Properties = {
    a = {Replicates = true, Default = 0},
    b = {Replicates = true, Default = false},
    c = {Replicates = true, Default = ""},
}
OBJECT.NetRPCs = {
    Ping = {
        OnMaster = function(self, i)
            if i % 10 == 0 then return false end
            accepted = (accepted or 0) + 1
            return true
        end,
        OnProxy = function() pings = (pings or 0) + 1 end,
    },
}
)";

// One cycle of the authoritative scripts: a slot gets a new object, drops its
// object, or changes its properties and now and then calls it.
const char* const Step = R"(
objects = {}
function step(i)
    local k = i % 16 + 1
    local o = objects[k]
    if o == nil then objects[k] = counter.new() return end
    if i % 97 == 0 then objects[k] = nil return end
    local p = o.Properties
    p.a = i
    p.b = i % 2 == 0
    p.c = tostring(i % 10)
    if i % 5 == 0 then o.NetRPCs.Ping(i) end
end
)";

// What the state holds alive: a cycle runs the finalizers of the userdata it
// finds dead, and only the next one frees them.
size_t LuaKilobytes(ScriptContext& context)
{
    lua_State* L = context.GetLua().lua_state();
    lua_gc(L, LUA_GCCOLLECT);
    lua_gc(L, LUA_GCCOLLECT);
    return static_cast<size_t>(lua_gc(L, LUA_GCCOUNT));
}

} // namespace

TEST_CASE("A million differential snapshot cycles keep the proxy equal to the master in bounded memory", "[soak]")
{
    BrimtalTest::CountingAllocator counting;
    AllocatorScope scope(counting);
    ReplicationFixture replication(std::vector<BrimtalTest::ObjectType>{{"counter", CounterType}});
    replication.RunOnMaster(Step);
    sol::protected_function step = replication.MasterContext.GetLua()["step"];
    Buffer bytes;
    BitWriter writer(&bytes);
    BitReader reader(&bytes);

    int failedSteps = 0;
    auto cycle = [&](int i) {
        if (i >= 0 && !step(i).valid())
            ++failedSteps;
        writer.Reset();
        if (replication.MasterState.GenerateDifferentialSnapshot(writer))
        {
            reader.Reset();
            replication.ProxyState.LoadDifferentialSnapshot(reader);
        }
    };
    // Every dropped object is collected and its removal sent; the proxies
    // that handlers were given live until the proxy's collector runs.
    auto settle = [&] {
        lua_gc(replication.MasterContext.GetLua().lua_state(), LUA_GCCOLLECT);
        cycle(-1);
        lua_gc(replication.ProxyContext->GetLua().lua_state(), LUA_GCCOLLECT);
        CHECK(replication.ProxyState.RemovedIds.empty());
        replication.CheckProxyEqualsMaster();
    };

    // Lua's tables reach their sizes within the first cycles; a leak of one
    // reference or block per cycle would add megabytes after them.
    constexpr int Warmup = 100000;
    constexpr int Cycles = 1000000;
    for (int i = 0; i < Warmup; ++i)
        cycle(i);
    settle();
    const int blocks = counting.Allocations - counting.Frees;
    const size_t bytesInUse = counting.LiveBytes;
    const size_t masterLua = LuaKilobytes(replication.MasterContext);
    const size_t proxyLua = LuaKilobytes(*replication.ProxyContext);

    for (int i = Warmup; i < Cycles; ++i)
    {
        cycle(i);
        if (i % Warmup == 0)
            settle();
    }
    settle();
    CHECK(failedSteps == 0);
    CHECK(replication.ProxyContext->GetLua()["pings"].get<int>() ==
          replication.MasterContext.GetLua()["accepted"].get<int>());
    CHECK(counting.Allocations - counting.Frees <= blocks + 16);
    // The lists and maps may reach a larger size once, when the collector
    // lets many dropped objects linger; a leak of a byte every few cycles
    // would pass this bound.
    CHECK(counting.LiveBytes <= bytesInUse + 128 * 1024);
    // The registry keeps the room of its largest number of live references,
    // which depends on when the collector lets dropped objects go; one
    // reference leaked every fifty cycles would break this bound.
    CHECK(LuaKilobytes(replication.MasterContext) <= masterLua + 256);
    CHECK(LuaKilobytes(*replication.ProxyContext) <= proxyLua + 256);
}
