// Out of memory in a stream reader never leaves it as an exception nor ends
// the process: each reader's C++ allocations, and the Lua allocations of a
// proxy's readers, are made to fail from each one on in turn, and
// the state it leaves must be whole and keep working once memory is back.
#include "LuaAllocationFailure.h"
#include "ReplicationFixture.h"
#include "TestAllocator.h"

#include "core/Allocator.h"

#include <catch2/catch.hpp>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using namespace Brimtal;
using BrimtalTest::LuaAllocationFailure;
using BrimtalTest::RefusingFrom;
using BrimtalTest::ReplicationFixture;
using BrimtalTest::StreamFixture;

namespace
{

// Many properties, so that a proxy's construction allocates much.
const char* const WideType = R"(
OBJECT.Properties = {
    a = {Replicates = true, Default = 0}, b = {Replicates = true, Default = false},
    c = {Replicates = true, Default = ""}, d = {Replicates = true, Default = 1},
    e = {Replicates = true, Default = "e"}, f = {Replicates = true, Default = true},
}
OBJECT.NetRPCs = {Ping = {OnMaster = function() return true end, OnProxy = function(self, x) pings = (pings or 0) + 1 end}}
)";

struct WideFixture : ReplicationFixture
{
    WideFixture() : ReplicationFixture(std::vector<BrimtalTest::ObjectType>{{"wide", WideType}}) {}

    // Every object the proxy lists is whole: under its id, in the index as
    // in the map, owned once by the state, each owned proxy the id map's
    // entry for its id, and no proxy waits as pending.
    static void CheckProxyState(NetState& proxies)
    {
        CHECK(proxies.PendingObjects.empty());
        CHECK(proxies.GetObjectIndex().Matches(proxies.Objects));
        CHECK(proxies.OwnedObjects.size() == proxies.Objects.size());
        BrimtalTest::CheckOwnedProxies(proxies);
        for (const auto& [id, object] : proxies.Objects)
        {
            CHECK(object->GetId() == id);
            CHECK(std::count_if(proxies.OwnedObjects.begin(), proxies.OwnedObjects.end(),
                                [object = object](const auto& owned) { return owned.get() == object; }) == 1);
        }
    }
    void CheckProxyState() { CheckProxyState(ProxyState); }

    // A store that has loaded nothing yet, for the definitions stream.
    BrimtalTest::CapturingStore Receiver{false};
};

// The objects on both sides after the first differential snapshot.
const char* const Sent = "objects = {} for i = 1, 4 do local o = wide.new() o.Properties.c = 'text' .. i "
                         "o.Properties.a = i objects[i] = o end";
// What the next differential snapshot carries: an update with a call, a
// removal and two creations.
const char* const Changed = "objects[1].Properties.e = 'changed' objects[1].NetRPCs.Ping('x') objects[2] = nil "
                            "collectgarbage() collectgarbage() for i = 5, 6 do objects[i] = wide.new() "
                            "objects[i].Properties.f = false end";

// A memory failure ends a load without a line. The line of a load that an
// error ended names the stream, then the error after a colon; the line of a
// record that could not be resolved (a type whose script did not load, an
// object whose record did not arrive) says "at" that record.
bool ReportsLoadFailure(const std::vector<std::string>& lines)
{
    return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("Stopped reading the ", 0) == 0 && line.find(": ") < line.find(" at ");
    });
}

struct Case
{
    const char* Name;
    // Writes the stream and returns the operation that reads it.
    std::function<std::function<void()>(WideFixture&, StreamFixture&)> Prepare;
    // Checks the state that the same read gives once more with memory back,
    // through the same reader: that of the whole stream.
    std::function<void(WideFixture&)> CheckRetry;
    // Checks that the state keeps working.
    std::function<void(WideFixture&)> Check;
};

} // namespace

TEST_CASE("Every C++ allocation failure of a stream reader stops it with a whole state", "[memory]")
{
    const Case cases[] = {
        {"full snapshot",
         [](WideFixture& f, StreamFixture& stream) -> std::function<void()> {
             f.RunOnMaster(Sent);
             StreamFixture elsewhere(0);
             f.MasterState.GenerateDifferentialSnapshot(elsewhere.Writer);
             f.MasterState.GenerateFullSnapshot(stream.Writer);
             return [&f, &stream] { f.ProxyState.LoadFullSnapshot(stream.Reader); };
         },
         [](WideFixture& f) { f.CheckProxyEqualsMaster(); },
         [](WideFixture& f) {
             f.SendFull();
             f.CheckProxyEqualsMaster();
         }},
        {"differential snapshot",
         [](WideFixture& f, StreamFixture& stream) -> std::function<void()> {
             f.RunOnMaster(Sent);
             f.SendDifferential();
             f.RunOnMaster(Changed);
             f.MasterState.GenerateDifferentialSnapshot(stream.Writer);
             return [&f, &stream] { f.ProxyState.LoadDifferentialSnapshot(stream.Reader); };
         },
         [](WideFixture& f) {
             f.CheckProxyEqualsMaster();
             CHECK(f.ProxyContext->GetLua()["pings"].get<int>() == 1);
         },
         [](WideFixture& f) {
             f.SendFull();
             f.RunOnMaster("objects[3].Properties.a = 30");
             f.SendDifferential();
             CHECK(f.Property(f.ProxyState, f.MasterState.Objects.begin()->first, 0).get_type() == sol::type::number);
         }},
        {"client calls",
         [](WideFixture& f, StreamFixture& stream) -> std::function<void()> {
             f.RunOnMaster(Sent);
             f.SendDifferential();
             for (const auto& [id, object] : f.MasterState.Objects)
                 object->SetOwnerId(7);
             const std::initializer_list<NetValue> arguments = {std::string("argument"), 1.0};
             for (const auto& [id, proxy] : f.ProxyState.Objects)
             {
                 RpcCall call;
                 call.Args.assign(arguments.begin(), arguments.end());
                 proxy->GetRPCs().Queue(call);
                 proxy->GetRPCs().Queue(call);
             }
             f.ProxyState.GenerateCallSnapshot(stream.Writer);
             return [&f, &stream] { f.MasterState.LoadCallSnapshot(stream.Reader, 7); };
         },
         [](WideFixture& f) {
             for (const auto& [id, object] : f.MasterState.Objects)
                 CHECK(object->GetRPCs().GetPendingCount() == 2);
         },
         [](WideFixture& f) { f.SendDifferential(); }},
        {"definitions",
         [](WideFixture& f, StreamFixture& stream) -> std::function<void()> {
             f.MasterState.SerializeDefinitions(stream.Writer);
             return [&f, &stream] { f.Receiver.GetNetState()->LoadDefinitions(stream.Reader); };
         },
         [](WideFixture& f) {
             const auto& definitions = f.Receiver.GetNetState()->Definitions;
             REQUIRE(definitions.size() == 1);
             const auto& entries = definitions.begin()->second;
             REQUIRE(entries.size() == 1);
             CHECK(entries[0].Definition != nullptr);
             CHECK(f.Receiver.Errors.empty());
         },
         [](WideFixture& f) { CHECK_FALSE(std::filesystem::exists(f.Temporary.Working())); }},
    };
    for (const Case& c : cases)
    {
        size_t failurePoints = 0;
        for (size_t first = 1;; ++first)
        {
            INFO(c.Name << "; C++ allocations failing from " << first);
            // Blocks taken through it are returned to it later: it outlives the
            // fixture, and refuses nothing once the read is over.
            RefusingFrom refusing(first);
            WideFixture replication;
            StreamFixture stream(0);
            const std::function<void()> read = c.Prepare(replication, stream);
            // The buffer holds the stream alone, as one that a connection filled.
            REQUIRE(stream.Bytes.Resize(stream.Writer.GetSize()));
            {
                AllocatorScope scope(refusing);
                CHECK_NOTHROW(read());
            }
            refusing.RefuseNone();
            CHECK_FALSE(ReportsLoadFailure(replication.Master.Errors));
            CHECK_FALSE(ReportsLoadFailure(replication.Proxy.Errors));
            CHECK_FALSE(ReportsLoadFailure(replication.Receiver.Errors));
            replication.CheckProxyState();
            CHECK_NOTHROW(read());
            CHECK(replication.Proxy.Errors.empty());
            c.CheckRetry(replication);
            c.Check(replication);
            if (refusing.Refused == 0)
                break;
            ++failurePoints;
        }
        INFO(c.Name);
        CHECK(failurePoints > 0);
    }
}

TEST_CASE("Every Lua allocation failure of a proxy's stream readers stops them with a whole state", "[memory]")
{
    // The streams a late joiner reads in turn; the one that fails is read
    // again through the same reader once memory is back.
    enum Stage
    {
        Definitions,
        Full,
        Differential,
    };
    for (const Stage failing : {Definitions, Full, Differential})
    {
        size_t failurePoints = 0;
        for (size_t first = 1;; ++first)
        {
            INFO("stream " << failing << "; Lua allocations failing from " << first);
            // The receiver's Lua state allocates through it: it outlives the fixture.
            LuaAllocationFailure failure;
            WideFixture replication;
            StreamFixture streams[3] = {StreamFixture(0), StreamFixture(0), StreamFixture(0)};
            replication.MasterState.SerializeDefinitions(streams[Definitions].Writer);
            replication.RunOnMaster(Sent);
            StreamFixture elsewhere(0);
            replication.MasterState.GenerateDifferentialSnapshot(elsewhere.Writer);
            replication.MasterState.GenerateFullSnapshot(streams[Full].Writer);
            replication.RunOnMaster(Changed);
            replication.MasterState.GenerateDifferentialSnapshot(streams[Differential].Writer);
            for (StreamFixture& stream : streams)
                REQUIRE(stream.Bytes.Resize(stream.Writer.GetSize()));

            NetState& receiver = *replication.Receiver.GetNetState();
            const auto load = [&](Stage stage) {
                switch (stage)
                {
                case Definitions:
                    receiver.LoadDefinitions(streams[stage].Reader);
                    break;
                case Full:
                    receiver.LoadFullSnapshot(streams[stage].Reader);
                    break;
                case Differential:
                    receiver.LoadDifferentialSnapshot(streams[stage].Reader);
                    break;
                }
            };
            // The receiver's Lua state is made while definitions load.
            sol::state_allocator_scope scope(&LuaAllocationFailure::Allocate, &failure);
            for (Stage stage = Definitions; stage < failing; stage = Stage(stage + 1))
                load(stage);
            failure.FailFrom(first);
            CHECK_NOTHROW(load(failing));
            const size_t refused = failure.Refused;
            failure.FailNone();
            CHECK_FALSE(ReportsLoadFailure(replication.Receiver.Errors));
            WideFixture::CheckProxyState(receiver);

            // A received script that runs out of memory itself fails as a
            // script that raises does, with its line, and is not loaded again.
            const bool scriptFailed = failing == Definitions && !replication.Receiver.Errors.empty();
            if (!scriptFailed)
            {
                for (Stage stage = failing; stage <= Differential; stage = Stage(stage + 1))
                    load(stage);
                CHECK(replication.Receiver.Errors.empty());
                WideFixture::CheckProxyState(receiver);
                CHECK(receiver.GetObjectCount() == replication.MasterState.GetObjectCount());
                replication.CheckMasterObjectsIn(receiver);
                // The call of the update record ran once.
                lua_State* L = receiver.Definitions.begin()->second[0].Definition->GetLuaState();
                lua_getglobal(L, "pings");
                CHECK(lua_tointeger(L, -1) == 1);
                lua_pop(L, 1);
            }
            else
                CHECK(replication.Receiver.Errors == std::vector<std::string>{"not enough memory"});
            if (refused == 0)
                break;
            ++failurePoints;
        }
        CHECK(failurePoints > 0);
    }
}
