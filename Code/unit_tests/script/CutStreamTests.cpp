// A connection delivers a stream in pieces: every stream kind is cut after
// each of its bytes, loaded, completed and loaded again through the same
// reader. The first load may apply only whole records, and after the second
// the state must be the one that the uncut stream gives, every call run or
// queued exactly once.
#include "ReplicationFixture.h"

#include <catch2/catch.hpp>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace Brimtal;
using BrimtalTest::ReplicationFixture;
using BrimtalTest::StreamFixture;

namespace
{

// A number (index 0), a boolean (index 1) and a string (index 2); the proxy
// handler counts its runs.
const char* const CutType = R"(
OBJECT.Properties = {
    n = {Replicates = true, Default = 0},
    on = {Replicates = true, Default = false},
    s = {Replicates = true, Default = "text"},
}
OBJECT.NetRPCs = {
    Ping = {OnMaster = function() return true end, OnProxy = function() pings = (pings or 0) + 1 end},
}
)";

struct CutFixture : ReplicationFixture
{
    CutFixture() : ReplicationFixture(std::vector<BrimtalTest::ObjectType>{{"cut", CutType}}) {}

    int Pings()
    {
        const sol::object pings = ProxyContext->GetLua()["pings"];
        return pings.valid() ? pings.as<int>() : 0;
    }
};

// The property values of every object of a state, by id.
using Values = std::map<uint32_t, std::vector<NetValue>>;

Values ValuesOf(const NetState& state)
{
    Values values;
    for (const auto& [id, object] : state.Objects)
    {
        for (const NetProperty& property : object->GetProperties().Replicated)
            values[id].push_back(MakeNetValue(property.Get()));
    }
    return values;
}

// Each object of `now` holds the values it had `before` or those it has
// `after`, never a mix of them nor any other value.
void CheckWholeRecords(const Values& now, const Values& before, const Values& after)
{
    for (const auto& [id, values] : now)
    {
        INFO("object " << id);
        const auto old = before.find(id);
        const auto sent = after.find(id);
        CHECK(((old != before.end() && old->second == values) || (sent != after.end() && sent->second == values)));
    }
}

// Loads the first `cut` bytes of `stream` through one reader, runs `between`,
// then appends the rest to the same buffer and loads again; true when the
// reader ended at the stream's end.
bool LoadInTwoPieces(const std::vector<uint8_t>& stream, uint64_t bits, size_t cut,
                     const std::function<void(BitReader&)>& load, const std::function<void()>& between)
{
    Buffer received(stream.data(), cut);
    BitReader reader(&received);
    load(reader);
    between();
    REQUIRE(received.Resize(stream.size()));
    std::memcpy(received.GetWriteData(), stream.data(), stream.size());
    load(reader);
    return reader.GetBitPosition() == bits;
}

struct SnapshotCase
{
    const char* Name;
    // Sent to the proxy before the stream.
    const char* Sent;
    // Run on the master, then sent to nobody: its ids are handed out.
    const char* Elsewhere;
    // Run on the master before the stream is written.
    const char* Changed;
    bool Full;
    int Pings;
};

} // namespace

TEST_CASE("Snapshots cut after any byte end, once the rest arrives, in the uncut stream's state",
          "[snapshots][polled]")
{
    const SnapshotCase cases[] = {
        {"a number and a string changed", "o = cut.new()", "", "o.Properties.n = 12.5 o.Properties.s = 'changed'",
         false, 0},
        {"updates with calls, a removal and creations",
         "objects = {} for i = 1, 3 do objects[i] = cut.new() objects[i].Properties.n = i end", "",
         "objects[1].Properties.s = 'x' objects[1].NetRPCs.Ping('a', 2) objects[1].NetRPCs.Ping(true) "
         "objects[3].Properties.on = true objects[3].NetRPCs.Ping() objects[2] = nil collectgarbage() "
         "collectgarbage() for i = 4, 5 do local o = cut.new() o.Properties.n = i o.Properties.on = true "
         "o.Properties.s = 'new' .. i objects[i] = o end",
         false, 3},
        {"a full snapshot over proxies that are behind",
         "objects = {} for i = 1, 2 do objects[i] = cut.new() objects[i].Properties.n = i end",
         "for i = 3, 4 do objects[i] = cut.new() end",
         "for i, o in ipairs(objects) do o.Properties.n = i * 1.5 o.Properties.s = ('s'):rep(i) "
         "o.Properties.on = i % 2 == 0 end",
         true, 0},
        {"a full snapshot into a proxy that has none", "",
         "objects = {} for i = 1, 3 do local o = cut.new() o.Properties.s = 'text ' .. i objects[i] = o end "
         "objects[2].Properties.n = -1",
         "", true, 0},
    };
    for (const SnapshotCase& c : cases)
    {
        size_t cuts = 0;
        for (size_t cut = 0;; ++cut)
        {
            INFO(c.Name << ", cut after " << cut << " bytes");
            CutFixture replication;
            if (*c.Sent != '\0')
            {
                replication.RunOnMaster(c.Sent);
                replication.SendDifferential();
            }
            replication.RunOnMaster(c.Elsewhere);
            StreamFixture elsewhere(0);
            replication.MasterState.GenerateDifferentialSnapshot(elsewhere.Writer);
            replication.RunOnMaster(c.Changed);
            StreamFixture whole(0);
            if (c.Full)
                replication.MasterState.GenerateFullSnapshot(whole.Writer);
            else
                replication.MasterState.GenerateDifferentialSnapshot(whole.Writer);
            const std::vector<uint8_t> stream = whole.Written();
            if (cut == stream.size())
                break;
            ++cuts;

            NetState& proxy = replication.ProxyState;
            const Values before = ValuesOf(proxy);
            const Values after = ValuesOf(replication.MasterState);
            const auto load = [&](BitReader& reader) {
                if (c.Full)
                    proxy.LoadFullSnapshot(reader);
                else
                    proxy.LoadDifferentialSnapshot(reader);
            };
            const bool ended = LoadInTwoPieces(stream, whole.Writer.GetBitPosition(), cut, load, [&] {
                CheckWholeRecords(ValuesOf(proxy), before, after);
                CHECK(replication.Pings() <= c.Pings);
            });
            CHECK(ended);
            replication.CheckProxyEqualsMaster();
            CHECK(proxy.OwnedObjects.size() == proxy.Objects.size());
            CHECK(replication.Pings() == c.Pings);
            CHECK(replication.Proxy.Errors.empty());
        }
        INFO(c.Name);
        CHECK(cuts > 20);
    }
}

TEST_CASE("A client call stream cut after any byte queues every call once the rest arrives", "[calls][polled]")
{
    // What the proxy queues on its objects 1 and 3, and what the master must
    // hold afterwards.
    const std::vector<std::vector<NetValue>> first = {{std::string("one"), 1.0}, {true}};
    const std::vector<std::vector<NetValue>> third = {{}};
    size_t cuts = 0;
    for (size_t cut = 0;; ++cut)
    {
        INFO("cut after " << cut << " bytes");
        CutFixture replication;
        replication.RunOnMaster("objects = {} for i = 1, 3 do objects[i] = cut.new() end");
        replication.SendDifferential();
        for (const auto& [id, object] : replication.MasterState.Objects)
            object->SetOwnerId(7);
        for (const auto& [id, calls] : {std::make_pair(1u, first), std::make_pair(3u, third)})
        {
            for (const std::vector<NetValue>& args : calls)
            {
                RpcCall call;
                call.Args.assign(args.begin(), args.end());
                replication.ProxyState.FindObject(id)->GetRPCs().Queue(call);
            }
        }
        StreamFixture whole(0);
        REQUIRE(replication.ProxyState.GenerateCallSnapshot(whole.Writer));
        const std::vector<uint8_t> stream = whole.Written();
        if (cut == stream.size())
            break;
        ++cuts;

        NetState& master = replication.MasterState;
        const auto queued = [&master](uint32_t id) {
            std::vector<std::vector<NetValue>> calls;
            for (const RpcCall& call : master.FindObject(id)->GetRPCs().Pending)
                calls.emplace_back(call.Args.begin(), call.Args.end());
            return calls;
        };
        const bool ended = LoadInTwoPieces(
            stream, whole.Writer.GetBitPosition(), cut, [&](BitReader& reader) { master.LoadCallSnapshot(reader, 7); },
            [&] {
                CHECK((queued(1).empty() || queued(1) == first));
                CHECK((queued(3).empty() || queued(3) == third));
            });
        CHECK(ended);
        CHECK(queued(1) == first);
        CHECK(queued(2).empty());
        CHECK(queued(3) == third);
        CHECK(replication.Master.Errors.empty());
    }
    CHECK(cuts > 10);
}

TEST_CASE("A definitions stream cut after any byte loads nothing until the rest arrives", "[definitions][polled]")
{
    const char* const second = "OBJECT.Properties = {v = {Replicates = true, Default = 'v'}}";
    CutFixture replication;
    BrimtalTest::WriteScript("net_objects/other.lua", second);
    REQUIRE(replication.MasterContext.LoadNetObject("net_objects/other.lua", "other").Loaded);
    StreamFixture whole(0);
    replication.MasterState.SerializeDefinitions(whole.Writer);
    const std::vector<uint8_t> stream = whole.Written();
    for (size_t cut = 0; cut < stream.size(); ++cut)
    {
        INFO("cut after " << cut << " bytes");
        BrimtalTest::CapturingStore receiver(false);
        NetState& state = *receiver.GetNetState();
        const bool ended = LoadInTwoPieces(
            stream, whole.Writer.GetBitPosition(), cut, [&](BitReader& reader) { state.LoadDefinitions(reader); },
            [&] {
                CHECK(state.Definitions.empty());
                CHECK_FALSE(std::filesystem::exists(replication.Temporary.Working()));
            });
        CHECK(ended);
        REQUIRE(state.Definitions[String("ns")].size() == 2);
        CHECK(state.Definitions[String("ns")][1].Path == String("other"));
        CHECK(receiver.Errors.empty());
    }
}
