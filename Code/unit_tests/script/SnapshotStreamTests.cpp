/*
 * Drives replication between a master NetState and a proxy NetState through ReplicationFixture:
 * Lua runs on either side, differential, full and call snapshots are written into a stream and
 * read back, and the results are checked against expected bytes, the proxy's property values and
 * its Errors. ThingFixture loads the two object types below into both sides, and RecordWriter
 * writes records by hand for streams that a writer never makes. As the hand records show, a
 * differential creation is 1, the id, a parent id, a namespace, a type and a property count with
 * index and value pairs; an update is 2, the id, a property count and a call count; a full
 * snapshot begins with a record count and drops the leading code. Tests cover id assignment,
 * removal, id wrap, replaced proxies, a proxy's local ids, and readers stopping at records they
 * cannot resolve.
 */
#include "ReplicationFixture.h"
#include "core/Serialization.h"

#include <catch2/catch.hpp>
#include <lua.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace Brimtal;
using BrimtalTest::Hex;
using BrimtalTest::ReplicationFixture;
using BrimtalTest::StreamFixture;

namespace
{

// Type 0: properties a (number), b (boolean), c (string), d (boolean) get the
// indices 0 to 3; the procedures Accept, Drop, Refuse and Touch the ids 0 to
// 3 (Touch changes the object held by the global other).
// Type 1 has no replicated property. The proxy
// handler counts its calls, keeps the object and notes the value of a it sees.
const char* const ThingType = R"(
OBJECT.Properties = {
    a = {Replicates = true, Default = 0},
    b = {Replicates = true, Default = false},
    c = {Replicates = true, Default = ""},
    d = {Replicates = true, Default = false, OnRep = function() reps = (reps or 0) + 1 end},
}
OBJECT.NetRPCs = {
    Accept = {
        OnMaster = function() return true end,
        OnProxy = function(self) calls = (calls or 0) + 1; held = self; seen = self.Properties.a end,
    },
    Drop = {OnMaster = function() objects = nil collectgarbage() collectgarbage() return true end},
    Refuse = {OnMaster = function() return false end},
    Touch = {OnMaster = function() other.Properties.a = other.Properties.a + 1 return true end},
}
)";

// Both sides get thing as type 0 and plain as type 1 of the namespace that the hand records call
// ns; plain has no replicated property.
struct ThingFixture : ReplicationFixture
{
    ThingFixture()
        : ReplicationFixture(std::vector<BrimtalTest::ObjectType>{{"thing", ThingType}, {"plain", "OBJECT.x = 1"}})
    {
    }

    // Reads a global of the proxy side's Lua state, where the handlers leave calls, held and seen.
    sol::object ProxyGlobal(const char* name) { return ProxyContext->GetLua()[name]; }
};

// A stream of hand-written records, for what a writer never produces.
struct RecordWriter
{
    // V, S and D append a varint, a string or a double and return the writer, so a record is
    // written as one chain.
    RecordWriter& V(uint64_t value)
    {
        WriteVarInt(Stream.Writer, value);
        return *this;
    }
    RecordWriter& S(const char* text)
    {
        WriteString(Stream.Writer, String(text));
        return *this;
    }
    RecordWriter& D(double value)
    {
        WriteDouble(Stream.Writer, value);
        return *this;
    }

    StreamFixture Stream{256};
};

bool IsInteger(const sol::object& value)
{
    // as<double> would convert an integer, so the value is pushed to check the Lua subtype, then
    // popped to leave the stack as it was.
    lua_State* L = value.lua_state();
    value.push(L);
    const bool integer = lua_isinteger(L, -1) != 0;
    lua_pop(L, 1);
    return integer;
}

} // namespace

TEST_CASE("Snapshots match the byte examples", "[snapshots]")
{
    struct Case
    {
        const char* Name;
        const char* Sent;
        const char* Changed;
        bool Full;
        std::vector<uint8_t> Bytes;
    };
    // Five pending objects get ids first, last, then second to last and so on: 1, 5, 4, 3, 2, so
    // objects[2] is object 5. Where Sent is null nothing goes before the change.
    const Case cases[] = {
        {"removal of object 5", "objects = {} for i = 1, 5 do objects[i] = thing.new() end",
         "objects[2] = nil collectgarbage() collectgarbage()", false, Hex("03 05 7F")},
        {"creation of object 1", nullptr, "o = thing.new() o.Properties.a = 1", false,
         Hex("01 01 FF FF FF FF 0F 02 6E 73 00 01 00 00 00 00 00 00 00 F0 3F 7F")},
        {"full snapshot of object 1", "o = thing.new() o.Properties.a = 1", "", true,
         Hex("01 01 FF FF FF FF 0F 02 6E 73 00 01 00 00 00 00 00 00 00 F0 3F")},
        {"update of object 2", "o1 = thing.new() o2 = thing.new()", "o2.Properties.d = true", false,
         Hex("02 02 01 00 03 FF 00")},
    };
    for (const Case& c : cases)
    {
        INFO(c.Name);
        ThingFixture replication;
        if (c.Sent != nullptr)
        {
            replication.RunOnMaster(c.Sent);
            replication.SendDifferential();
        }
        replication.RunOnMaster(c.Changed);
        // Full cases compare a full snapshot, the others a differential one; each then checks that
        // the proxy matches the master.
        CHECK((c.Full ? replication.SendFull() : replication.SendDifferential()) == c.Bytes);
        replication.CheckProxyEqualsMaster();
    }
}

TEST_CASE("Snapshots of a state with nothing to send", "[snapshots]")
{
    ThingFixture replication;
    // With nothing created or changed a differential snapshot reports false and writes not a
    // single bit.
    StreamFixture stream(0);
    CHECK_FALSE(replication.MasterState.GenerateDifferentialSnapshot(stream.Writer));
    CHECK(stream.Writer.GetBitPosition() == 0);
    replication.RunOnMaster("o = thing.new()");
    // o is still pending, without an id, so the full snapshot holds only a record count of zero.
    replication.MasterState.GenerateFullSnapshot(stream.Writer);
    CHECK(stream.Written() == std::vector<uint8_t>{0x00});
}

TEST_CASE("Three differential snapshots after objects were made with accepted calls", "[snapshots]")
{
    ThingFixture replication;
    // The first snapshot creates both objects and delivers no call; the calls arrive with the
    // update records of the second.
    replication.RunOnMaster("o1 = thing.new() o2 = thing.new() o1.NetRPCs.Accept() o2.NetRPCs.Accept(1, 'x')");
    const std::vector<uint8_t> creations = replication.SendDifferential();
    CHECK(creations.front() == 0x01);
    CHECK(replication.ProxyGlobal("calls").get_type() == sol::type::lua_nil);
    const std::vector<uint8_t> updates = replication.SendDifferential();
    CHECK(updates.front() == 0x02);
    CHECK(replication.ProxyGlobal("calls").as<int>() == 2);
    replication.SendDifferential(false);
}

TEST_CASE("Pending objects get their ids first, last, second to last", "[snapshots]")
{
    ThingFixture replication;
    replication.RunOnMaster("objects = {} for i = 1, 4 do objects[i] = thing.new() end");
    const std::vector<NetObject*> pending(replication.MasterState.PendingObjects.begin(),
                                          replication.MasterState.PendingObjects.end());
    REQUIRE(pending.size() == 4);
    replication.SendDifferential();
    // The ids go 1 to the first pending object, 2 to the last, 3 to the one before it and 4 to the
    // second, giving 1, 4, 3, 2 in order of creation.
    const std::vector<uint32_t> ids = {pending[0]->GetId(), pending[1]->GetId(), pending[2]->GetId(),
                                       pending[3]->GetId()};
    CHECK(ids == std::vector<uint32_t>{1, 4, 3, 2});
    CHECK(replication.MasterState.PendingObjects.empty());
    CHECK(replication.MasterState.GetObjectCount() == 4);
}

TEST_CASE("What travels and what does not", "[snapshots]")
{
    ThingFixture replication;
    SECTION("an object made and dropped between snapshots is never sent")
    {
        // Made, changed and collected before any snapshot, o never gets an id, so nothing is sent.
        replication.RunOnMaster("o = thing.new() o.Properties.a = 3 o = nil collectgarbage() collectgarbage()");
        replication.SendDifferential(false);
        CHECK(replication.ProxyState.GetObjectCount() == 0);
    }
    SECTION("a change before the creation record travels in it alone")
    {
        // The change to c made before the creation record goes inside it, and the next
        // differential snapshot has nothing left.
        replication.RunOnMaster("o = thing.new() o.Properties.c = 'hi'");
        replication.SendDifferential();
        CHECK(replication.Property(replication.ProxyState, 1, 2).as<std::string>() == "hi");
        replication.SendDifferential(false);
    }
    SECTION("a refused call with no change makes no record")
    {
        replication.RunOnMaster("o = thing.new()");
        replication.SendDifferential();
        replication.RunOnMaster("o.NetRPCs.Refuse()");
        replication.SendDifferential(false);
    }
    SECTION("a number arrives as a float, and a value set back to its default still travels")
    {
        // a is set to the Lua integer 5 on the master; the proxy holds the float 5.0.
        replication.RunOnMaster("o = thing.new() o.Properties.a = 5");
        replication.SendDifferential();
        const sol::object received = replication.Property(replication.ProxyState, 1, 0);
        CHECK(received.as<double>() == 5.0);
        CHECK_FALSE(IsInteger(received));
        replication.RunOnMaster("o.Properties.a = 0");
        replication.SendDifferential();
        // Setting a back to its default still marked it, and the full snapshot carries the value
        // 0.
        CHECK(replication.SendFull() == Hex("01 01 FF FF FF FF 0F 02 6E 73 00 01 00 00 00 00 00 00 00 00 00"));
        CHECK(replication.Property(replication.ProxyState, 1, 0).as<double>() == 0.0);
    }
    SECTION("values dirty at a full snapshot arrive again in the next differential one")
    {
        replication.RunOnMaster("o = thing.new()");
        replication.SendDifferential();
        replication.RunOnMaster("o.Properties.b = true");
        // b is dirty when the full snapshot goes; it stays dirty and goes again in the next
        // differential one.
        replication.SendFull();
        CHECK(replication.Property(replication.ProxyState, 1, 1).as<bool>());
        const std::vector<uint8_t> update = replication.SendDifferential();
        CHECK(update == Hex("02 01 01 00 01 FF 00"));
    }
    SECTION("handlers see the record's values; no change callback runs on a proxy")
    {
        // d is set first so that setting it back to false is a change that would run OnRep if
        // proxies ran it.
        replication.RunOnMaster("o = thing.new() o.Properties.d = true");
        replication.SendDifferential();
        replication.RunOnMaster("o.Properties.a = 3 o.Properties.d = false o.NetRPCs.Accept()");
        replication.SendDifferential();
        CHECK(replication.ProxyGlobal("seen").as<double>() == 3.0);
        // seen is 3 because the call's handler runs after the record's values are in; reps stays
        // nil because OnRep does not run on the proxy.
        CHECK(replication.ProxyGlobal("reps").get_type() == sol::type::lua_nil);
    }
    replication.CheckProxyEqualsMaster();
}

TEST_CASE("The update pass writes the objects marked since the last one, in the order they were marked", "[snapshots]")
{
    ThingFixture replication;
    // The ids: o1 1, o3 2, o2 3.
    replication.RunOnMaster("o1, o2, o3 = thing.new(), thing.new(), thing.new()");
    replication.SendDifferential();
    SECTION("objects go out in the order of their first change")
    {
        // o3 was marked before o1, so its record comes first though its id, 2, is higher than
        // o1's.
        replication.RunOnMaster("o3.Properties.b = true o1.Properties.b = true o3.Properties.a = 1");
        const std::vector<uint8_t> update = replication.SendDifferential();
        CHECK(std::vector<uint8_t>(update.begin(), update.begin() + 3) == Hex("02 02 02"));
    }
    SECTION("an object changed and then destroyed leaves only its removal record")
    {
        // o2 is marked and then collected; its update is dropped and only the removal of id 3 goes
        // out.
        replication.RunOnMaster("o2.Properties.a = 9 o2 = nil collectgarbage() collectgarbage()");
        CHECK(replication.SendDifferential() == Hex("03 03 7F"));
    }
    SECTION("a change that a handler makes to an object already written waits for the next snapshot")
    {
        // o1 is written in this pass before Touch, o2's handler, raises o1's a; that change is
        // marked after o1 was written.
        replication.RunOnMaster("other = o1 o1.Properties.c = 'x' o2.NetRPCs.Touch()");
        replication.SendDifferential();
        CHECK(replication.Property(replication.ProxyState, 1, 0).as<double>() == 0.0);
        replication.SendDifferential();
        // a reaches 1 only with the snapshot after.
        CHECK(replication.Property(replication.ProxyState, 1, 0).as<double>() == 1.0);
        replication.SendDifferential(false);
    }
    SECTION("a proxy that another one replaced in the id map is no longer updated")
    {
        replication.RunOnMaster("o1.NetRPCs.Accept()");
        replication.SendDifferential();
        replication.RunOnProxy("held.Properties.a = 42");
        // A record of the id with another parent replaces the proxy; a full
        // snapshot would bring the same proxy up to date.
        RecordWriter records;
        // A creation of object 1 with parent 7, type 0 and no property, which differs from the
        // proxy's parent.
        records.V(1).V(1).V(7).S("ns").V(0).V(0).V(127);
        replication.ProxyState.LoadDifferentialSnapshot(records.Stream.Reader);
        REQUIRE(replication.ProxyState.FindObject(1)->GetParentId() == 7);
        replication.RunOnProxy("held.Properties.b = true");
        StreamFixture stream;
        // held still names the replaced proxy; its change reaches no snapshot, so the proxy side
        // has nothing to write.
        CHECK_FALSE(replication.ProxyState.GenerateDifferentialSnapshot(stream.Writer));
    }
    replication.CheckProxyEqualsMaster();
}

TEST_CASE("Objects that a handler lets go during the update pass are removed in the same snapshot", "[snapshots]")
{
    ThingFixture replication;
    // Some of the objects come after the keeper in the id map's order.
    replication.RunOnMaster("objects = {} for i = 1, 40 do objects[i] = thing.new() end keeper = thing.new()");
    replication.SendDifferential();
    replication.RunOnMaster("keeper.NetRPCs.Drop()");
    replication.SendDifferential();
    // Only the keeper is left, and every removal has already been written, so no removed id waits.
    CHECK(replication.MasterState.GetObjectCount() == 1);
    CHECK(replication.MasterState.RemovedIds.empty());
    replication.CheckProxyEqualsMaster();
}

TEST_CASE("A removal record releases only the store's reference to a proxy", "[snapshots]")
{
    ThingFixture replication;
    replication.RunOnMaster("o = thing.new() other = thing.new()");
    replication.SendDifferential();
    replication.RunOnMaster("o.NetRPCs.Accept()");
    replication.SendDifferential();
    REQUIRE(replication.ProxyGlobal("held").get_type() == sol::type::userdata);
    // Watches the proxy that the Accept handler stored in held.
    const std::weak_ptr<NetObject> held = replication.ProxyState.FindObject(1)->weak_from_this();

    replication.RunOnMaster("o = nil collectgarbage() collectgarbage()");
    CHECK(replication.SendDifferential() == Hex("03 01 7F"));
    // The only owned proxy left is other's; held is kept alive by the script alone.
    CHECK(replication.ProxyState.OwnedObjects.size() == 1);
    CHECK_FALSE(held.expired());
    // The authoritative side has no object 1 any more: the proxy that the
    // script holds is out of the id map, and its calls go nowhere, while
    // those of the living object still go out.
    CHECK(replication.ProxyState.FindObject(1) == nullptr);
    // held's call is queued on an object outside the id map and is never written.
    replication.RunOnProxy("held.NetRPCs.Accept()");
    RpcCall call;
    // A call queued on object 2 shows that call snapshots still go out for proxies in the id map.
    replication.ProxyState.FindObject(2)->GetRPCs().Queue(call);
    StreamFixture calls(0);
    CHECK(replication.ProxyState.GenerateCallSnapshot(calls.Writer));
    CHECK(calls.Written() == Hex("02 02 01 00 00 7F"));

    // A proxy writes no removal records, so it keeps no removed ids.
    replication.RunOnProxy("held = nil collectgarbage() collectgarbage()");
    // Releasing the script's reference ends the old proxy.
    CHECK(held.expired());
    replication.RunOnMaster("other = nil collectgarbage() collectgarbage()");
    CHECK(replication.SendDifferential() == Hex("03 02 7F"));
    CHECK(replication.ProxyState.OwnedObjects.empty());
    CHECK(replication.ProxyState.GetObjectCount() == 0);
    // The proxy side never writes removal records, so it keeps no removed ids.
    CHECK(replication.ProxyState.RemovedIds.empty());
}

TEST_CASE("A creation record for an id the proxy has leaves one proxy for it", "[snapshots]")
{
    ThingFixture replication;
    // The first differential snapshot makes the three proxies; the second delivers the call that
    // sets held.
    replication.RunOnMaster("objects = {thing.new(), thing.new(), thing.new()} objects[1].NetRPCs.Accept()");
    replication.SendDifferential();
    replication.SendDifferential();
    NetObject* const first = replication.ProxyState.FindObject(1);
    REQUIRE(first != nullptr);
    replication.RunOnProxy("assert(held.Properties.a == 0)");

    SECTION("full snapshots again bring the held proxy up to date")
    {
        replication.RunOnMaster("objects[1].Properties.a = 5");
        // Three full snapshots in a row still leave one proxy for each id, the same object as
        // before.
        for (int i = 0; i < 3; ++i)
            replication.SendFull();
        CHECK(replication.ProxyState.OwnedObjects.size() == 3);
        CHECK(replication.ProxyState.GetObjectCount() == 3);
        CHECK(replication.ProxyState.FindObject(1) == first);
        replication.RunOnProxy("assert(held.Properties.a == 5)");
        replication.CheckProxyEqualsMaster();

        replication.RunOnMaster("objects = nil collectgarbage() collectgarbage()");
        replication.SendDifferential();
        CHECK(replication.ProxyState.OwnedObjects.empty());
        CHECK(replication.ProxyState.GetObjectCount() == 0);
    }
    SECTION("a record of the same type and parent sets what it does not carry back to the default")
    {
        replication.RunOnMaster("objects[1].Properties.a = 4");
        replication.SendDifferential();
        RecordWriter records;
        // Same type and parent as the proxy's record, carrying only property 2 as "x", so a, at 4
        // before, goes back to its default 0.
        records.V(1).V(1).V(0xFFFFFFFF).S("ns").V(0).V(1).V(2).S("x").V(127);
        replication.ProxyState.LoadDifferentialSnapshot(records.Stream.Reader);
        CHECK(replication.ProxyState.FindObject(1) == first);
        replication.RunOnProxy("assert(held.Properties.a == 0 and held.Properties.c == 'x')");
    }
    SECTION("a record of another parent replaces the proxy")
    {
        RecordWriter records;
        // Parent 7 where the proxy has another, which makes a new proxy for id 1.
        records.V(1).V(1).V(7).S("ns").V(0).V(0).V(127);
        replication.ProxyState.LoadDifferentialSnapshot(records.Stream.Reader);
        NetObject* const second = replication.ProxyState.FindObject(1);
        REQUIRE(second != nullptr);
        CHECK(second != first);
        CHECK(second->GetParentId() == 7);
        CHECK(replication.ProxyState.OwnedObjects.size() == 3);
        // The earlier proxy, which the script holds, leaves the new one's entry alone.
        replication.RunOnProxy("held = nil collectgarbage() collectgarbage()");
        CHECK(replication.ProxyState.FindObject(1) == second);
    }
}

TEST_CASE("A proxy's own objects never take the ids of sent proxies", "[snapshots]")
{
    ThingFixture replication;
    replication.RunOnMaster("objects = {thing.new(), thing.new()}");
    replication.SendDifferential();
    NetObject* const first = replication.ProxyState.FindObject(1);
    REQUIRE(first != nullptr);
    // The embedding program may write differential snapshots on any store.
    replication.RunOnProxy("mine = thing.new() mine.Properties.a = 9 other = thing.new()");
    // Writing a differential snapshot on the proxy side gives mine and other their local ids.
    StreamFixture elsewhere(0);
    CHECK(replication.ProxyState.GenerateDifferentialSnapshot(elsewhere.Writer));
    CHECK(replication.ProxyState.FindObject(1) == first);
    CHECK(replication.ProxyState.GetObjectCount() == 4);
    // The two local objects took ids counting down from 0xFFFFFFFE and have no owner.
    for (const uint32_t local : {0xFFFFFFFEu, 0xFFFFFFFDu})
    {
        NetObject* const mine = replication.ProxyState.FindObject(local);
        REQUIRE(mine != nullptr);
        CHECK(mine->GetOwnerId() == NetObject::NoOwner);
    }
    BrimtalTest::CheckOwnedProxies(replication.ProxyState);

    replication.RunOnMaster("objects[1].NetRPCs.Accept()");
    replication.SendDifferential();
    replication.RunOnProxy("assert(calls == 1 and held.Properties.a == 0 and mine.Properties.a == 9)");
    replication.RunOnProxy("held = nil");
    replication.RunOnMaster("objects[1] = nil collectgarbage() collectgarbage()");
    replication.SendDifferential();
    CHECK(replication.ProxyState.FindObject(1) == nullptr);
    CHECK(replication.ProxyState.OwnedObjects.size() == 1);

    // A sent proxy takes the entry of a local object whose id it meets, and
    // the local object moves to a fresh local id, whole: its values, and
    // its calls, which go out in the next call snapshot.
    replication.RunOnProxy("mine.NetRPCs.Accept()");
    RecordWriter records;
    // A creation record for 0xFFFFFFFE, the local id that mine holds.
    records.V(1).V(0xFFFFFFFE).V(0xFFFFFFFF).S("ns").V(0).V(0).V(127);
    replication.ProxyState.LoadDifferentialSnapshot(records.Stream.Reader);
    CHECK(replication.ProxyState.OwnedObjects.size() == 2);
    BrimtalTest::CheckOwnedProxies(replication.ProxyState);
    NetObject* moved = nullptr;
    // The moved object is the one outside OwnedObjects whose property 0 is 9.
    for (const auto& [id, object] : replication.ProxyState.Objects)
    {
        if (!replication.ProxyState.OwnedObjects.Contains(object) &&
            object->GetProperties().GetProperty(0)->Get().as<double>() == 9)
            moved = object;
    }
    REQUIRE(moved != nullptr);
    CHECK(moved->GetId() != 0xFFFFFFFE);
    CHECK(moved->GetProperties().GetProperty(0)->Get().as<double>() == 9);
    // The id index still agrees with the id map after the move.
    CHECK(replication.ProxyState.GetObjectIndex().Matches(replication.ProxyState.Objects));
    StreamFixture calls(0);
    CHECK(replication.ProxyState.GenerateCallSnapshot(calls.Writer));
    // Writing the call snapshot empties the calls that mine had queued before the move.
    CHECK(moved->GetRPCs().GetPendingCount() == 0);

    // An update of the writer's names a local id as an unknown object's.
    RecordWriter update;
    // An update of property 0 to 5 for mine's new local id; the proxy treats that id as unknown
    // and stops reading.
    update.V(2).V(moved->GetId()).V(1).V(0).V(0).D(5).V(127);
    replication.ProxyState.LoadDifferentialSnapshot(update.Stream.Reader);
    CHECK(moved->GetProperties().GetProperty(0)->Get().as<double>() == 9);
    CHECK(replication.Proxy.Errors == std::vector<std::string>{"Stopped reading the differential snapshot at the "
                                                               "update of the unknown object " +
                                                               std::to_string(moved->GetId())});
    replication.RunOnProxy("mine = nil collectgarbage() collectgarbage()");
    // Once mine is gone, 0xFFFFFFFE is held by the sent proxy, the second entry of OwnedObjects.
    CHECK(replication.ProxyState.FindObject(0xFFFFFFFE) == replication.ProxyState.OwnedObjects[1].get());
}

TEST_CASE("A random walk of sent and local objects keeps one owned proxy per sent id", "[snapshots]")
{
    ThingFixture replication;
    replication.RunOnMaster("objects = {}");
    replication.RunOnProxy("mine = {}");
    // A fixed seed makes the 400 steps the same on every run.
    std::mt19937 random(24);
    for (int step = 0; step < 400; ++step)
    {
        INFO("step " << step);
        // Drawn at every step, used or not, so the walk follows from the seed alone.
        const std::string pick = std::to_string(random());
        switch (random() % 4)
        {
        case 0:
            replication.RunOnMaster("objects[#objects + 1] = thing.new()");
            break;
        case 1:
            // Removes a random element: with 4 objects and pick 10, 10 % 4 + 1 removes element 3.
            replication.RunOnMaster("if #objects > 0 then table.remove(objects, " + pick +
                                    " % #objects + 1) end collectgarbage() collectgarbage()");
            break;
        case 2:
        {
            replication.RunOnProxy("mine[#mine + 1] = thing.new()");
            StreamFixture elsewhere(0);
            // Gives the proxy's new local object its local id, as the embedding program might.
            replication.ProxyState.GenerateDifferentialSnapshot(elsewhere.Writer);
            break;
        }
        default:
            replication.RunOnProxy("if #mine > 0 then table.remove(mine, " + pick +
                                   " % #mine + 1) end collectgarbage() collectgarbage()");
            break;
        }
        StreamFixture stream(0);
        replication.MasterState.GenerateDifferentialSnapshot(stream.Writer);
        replication.ProxyState.LoadDifferentialSnapshot(stream.Reader);
        BrimtalTest::CheckOwnedProxies(replication.ProxyState);
        // After each step the proxy owns exactly one proxy per object that the master has.
        CHECK(replication.ProxyState.OwnedObjects.size() == replication.MasterState.GetObjectCount());
    }
    replication.CheckMasterObjectsIn(replication.ProxyState);
    CHECK(replication.Proxy.Errors.empty());
}

TEST_CASE("Readers stop at a record they cannot resolve", "[snapshots]")
{
    struct Case
    {
        const char* Name;
        std::function<void(RecordWriter&)> Record;
        // Where the error line says the snapshot stopped; none for a record
        // that waits for the rest of its bytes.
        const char* Where;
    };
    const Case cases[] = {
        {"an update of an unknown object", [](RecordWriter& w) { w.V(2).V(99).V(0).V(0); },
         "the update of the unknown object 99"},
        {"the code 4", [](RecordWriter& w) { w.V(4); }, "the unknown operation 4"},
        {"a property index out of range", [](RecordWriter& w) { w.V(2).V(1).V(1).V(0).V(9).D(2.0); },
         "the update of object 1: its type has no property 9"},
        {"an unknown namespace", [](RecordWriter& w) { w.V(1).V(2).V(0xFFFFFFFF).S("xx").V(0).V(0); },
         "the creation of object 2: the namespace \"xx\" has no type 0"},
        {"a type id out of range", [](RecordWriter& w) { w.V(1).V(2).V(0xFFFFFFFF).S("ns").V(2).V(0); },
         "the creation of object 2: the namespace \"ns\" has no type 2"},
        {"a type without replicated properties", [](RecordWriter& w) { w.V(1).V(2).V(0xFFFFFFFF).S("ns").V(1).V(0); },
         "the creation of object 2: its type 1 has no replicated property"},
        {"a creation record with the id 0", [](RecordWriter& w) { w.V(1).V(0).V(0xFFFFFFFF).S("ns").V(0).V(0); },
         "the creation of object 0: no object has the id 0"},
        {"a creation record with more properties than a record counts",
         [](RecordWriter& w) { w.V(1).V(2).V(0xFFFFFFFF).S("ns").V(0).V(65536); },
         "the creation of object 2: it announces 65536 properties"},
        {"an update with more calls than a record counts", [](RecordWriter& w) { w.V(2).V(1).V(0).V(70000); },
         "the update of object 1: it announces 0 properties and 70000 calls"},
        {"more properties than the bytes can hold", [](RecordWriter& w) { w.V(2).V(1).V(1000).V(0); }, nullptr},
        {"more calls than the bytes can hold", [](RecordWriter& w) { w.V(2).V(1).V(0).V(1000); }, nullptr},
        {"a call with more arguments than the bytes can hold", [](RecordWriter& w) { w.V(2).V(1).V(0).V(1).V(0).V(99); },
         nullptr},
    };
    for (const Case& c : cases)
    {
        INFO(c.Name);
        ThingFixture replication;
        replication.RunOnMaster("o = thing.new()");
        replication.SendDifferential();
        RecordWriter records;
        // Each case sits between two updates of object 1's property 0, to 1.0 before and to 2.0
        // after; 1.0 at the end shows that reading stopped at the case's record.
        records.V(2).V(1).V(1).V(0).V(0).D(1.0);
        c.Record(records);
        records.V(2).V(1).V(1).V(0).V(0).D(2.0).V(127);
        replication.ProxyState.LoadDifferentialSnapshot(records.Stream.Reader);
        // One object remains, so no failing creation record left a proxy behind.
        CHECK(replication.Property(replication.ProxyState, 1, 0).as<double>() == 1.0);
        CHECK(replication.ProxyState.GetObjectCount() == 1);
        if (c.Where != nullptr)
            CHECK(replication.Proxy.Errors ==
                  std::vector<std::string>{std::string("Stopped reading the differential snapshot at ") + c.Where});
        else
            CHECK(replication.Proxy.Errors.empty());
    }
}

TEST_CASE("A full snapshot stops at a record it cannot resolve with one error line", "[snapshots]")
{
    ThingFixture replication;
    RecordWriter records;
    // A count of 2, then object 1 with property 0 set to 3.0.
    records.V(2).V(1).V(0xFFFFFFFF).S("ns").V(0).V(1).V(0).D(3.0);
    // Object 2 names property 7, which type 0 lacks, so the reader stops there with object 1
    // already built.
    records.V(2).V(0xFFFFFFFF).S("ns").V(0).V(1).V(7).D(4.0);
    replication.ProxyState.LoadFullSnapshot(records.Stream.Reader);
    CHECK(replication.Property(replication.ProxyState, 1, 0).as<double>() == 3.0);
    CHECK(replication.ProxyState.GetObjectCount() == 1);
    CHECK(replication.Proxy.Errors ==
          std::vector<std::string>{"Stopped reading the full snapshot at the record of object 2: its type has no property 7"});
}

TEST_CASE("A full snapshot carries every object, whatever its id", "[snapshots]")
{
    // Two batches of objects, each sent with the ids from its first: ids that
    // follow on from 1, and ids far past what the number of objects can
    // cover, which the id map holds without its index.
    struct Case
    {
        uint32_t First;
        uint32_t Second;
    };
    // Ids that follow on from 1, a second batch far above them, and both batches far above.
    const Case cases[] = {{1, 6}, {1, 4000000000}, {4000000000, 4000000005}};
    for (const Case& c : cases)
    {
        INFO("ids from " << c.First << " and " << c.Second);
        ThingFixture replication;
        StreamFixture creations(0);
        for (const uint32_t first : {c.First, c.Second})
        {
            // Sets where the next batch's ids start before the objects are made.
            replication.MasterState.NextId = first;
            replication.RunOnMaster("objects = objects or {} for i = 1, 5 do local o = thing.new() o.Properties.a = i "
                                    "objects[#objects + 1] = o end");
            // These differential snapshots only give the objects their ids; the proxy never reads
            // them and gets everything from the full snapshot.
            replication.MasterState.GenerateDifferentialSnapshot(creations.Writer);
        }
        // The proxy learns all ten objects from this full snapshot alone.
        replication.SendFull();
        CHECK(replication.MasterState.GetObjectCount() == 10);
        replication.CheckProxyEqualsMaster();
    }
}

TEST_CASE("Once the ids wrap, the creation pass passes over 0 and the ids still in use", "[snapshots]")
{
    ThingFixture replication;
    // The ids 1 to 3, one snapshot each; the object of id 2 goes before the
    // wrap, its removal record due in the same snapshot as the new objects.
    for (int i = 0; i < 3; ++i)
    {
        replication.RunOnMaster("kept = kept or {} kept[#kept + 1] = thing.new()");
        replication.SendDifferential();
    }
    // The four new objects take 0xFFFFFFFE and 0xFFFFFFFF, then pass 0, 1 in use, 2 whose removal
    // goes in this same snapshot, and 3 in use, to take 4 and 5.
    replication.MasterState.NextId = 0xFFFFFFFE;
    replication.RunOnMaster("kept[2] = nil collectgarbage() collectgarbage() "
                            "fresh = {} for i = 1, 4 do fresh[i] = thing.new() fresh[i].Properties.a = i end");
    replication.SendDifferential();
    std::vector<uint32_t> ids;
    for (const auto& entry : replication.MasterState.Objects)
        ids.push_back(entry.first);
    std::sort(ids.begin(), ids.end());
    // Sorted, the ids in use are 1, 3, 4, 5, 0xFFFFFFFE and 0xFFFFFFFF.
    CHECK(ids == std::vector<uint32_t>{1, 3, 4, 5, 0xFFFFFFFE, 0xFFFFFFFF});
    CHECK(replication.ProxyState.FindObject(2) == nullptr);
    replication.CheckProxyEqualsMaster();
    CHECK(replication.Proxy.Errors.empty());

    // Once its removal has gone out, an id is free again.
    replication.MasterState.NextId = 2;
    // The two new objects take 2 and then, passing 3 to 5 still in use, 6.
    replication.RunOnMaster("fresh[5] = thing.new() fresh[5].Properties.a = 5 fresh[6] = thing.new()");
    replication.SendDifferential();
    CHECK(replication.MasterState.FindObject(2) != nullptr);
    CHECK(replication.MasterState.FindObject(6) != nullptr);
    replication.CheckProxyEqualsMaster();
}

TEST_CASE("A full snapshot whose count the bytes cannot hold builds the records they hold and waits", "[snapshots]")
{
    ThingFixture replication;
    RecordWriter records;
    // The count says 1000 while only one record follows.
    records.V(1000).V(1).V(0xFFFFFFFF).S("ns").V(0).V(0);
    // Cuts the buffer to the bytes written, so the reader runs out after that record.
    REQUIRE(records.Stream.Bytes.Resize(records.Stream.Writer.GetSize()));
    replication.ProxyState.LoadFullSnapshot(records.Stream.Reader);
    CHECK(replication.ProxyState.GetObjectCount() == 1);
    CHECK(replication.Proxy.Errors.empty());
    // The reader has not stopped: it waits for the rest of the records rather than failing.
    CHECK_FALSE(records.Stream.Reader.HasStopped());
}

TEST_CASE("A full snapshot whose records change namespaces builds each proxy in its own", "[snapshots]")
{
    // A fixture with the thing type and a second namespace, two.
    ReplicationFixture replication({{"thing", ThingType}}, {"two"});
    const char* const spaces[] = {"ns", "two", "two", "ns"};
    // Writes a record for the given id in its namespace from spaces, with property 0 equal to the
    // id, so object 3 in two holds 3.0.
    const auto record = [&](RecordWriter& w, uint64_t id) {
        w.V(id).V(0xFFFFFFFF).S(spaces[id - 1]).V(0).V(1).V(0).D(double(id));
    };
    RecordWriter records;
    records.V(4);
    for (uint64_t id = 1; id <= 3; ++id)
        record(records, id);
    SECTION("every record is built")
    {
        record(records, 4);
        replication.ProxyState.LoadFullSnapshot(records.Stream.Reader);
        REQUIRE(replication.ProxyState.GetObjectCount() == 4);
        for (uint32_t id = 1; id <= 4; ++id)
        {
            INFO("object " << id);
            CHECK(replication.ProxyState.FindObject(id)->GetDefinition()->GetNamespace() == spaces[id - 1]);
            CHECK(replication.Property(replication.ProxyState, id, 0).as<double>() == double(id));
        }
    }
    SECTION("a record that cannot be resolved keeps those before it")
    {
        // The fourth record names type 7, which cannot be resolved, so only the first three
        // objects are built.
        records.V(4).V(0xFFFFFFFF).S("ns").V(7).V(0);
        replication.ProxyState.LoadFullSnapshot(records.Stream.Reader);
        CHECK(replication.ProxyState.GetObjectCount() == 3);
        CHECK(replication.Property(replication.ProxyState, 3, 0).as<double>() == 3.0);
    }
}

TEST_CASE("An object with more than 65535 kept calls goes out in several update records", "[snapshots]")
{
    ThingFixture replication;
    replication.RunOnMaster("o = thing.new()");
    replication.SendDifferential();
    // One property change and 65537 calls on one object.
    replication.RunOnMaster("o.Properties.a = 4 for i = 1, 65537 do o.NetRPCs.Accept() end");
    std::vector<uint8_t> bytes = replication.SendDifferential();
    CHECK(replication.ProxyGlobal("calls").as<int>() == 65537);

    Buffer buffer(bytes.data(), bytes.size());
    BitReader reader(&buffer);
    // The first update carries property a and 65535 calls, the second no property and the 2 calls
    // left; both start with 2 and the id 1.
    for (uint64_t calls : {65535, 2})
    {
        CHECK(ReadVarInt(reader) == 2);
        CHECK(ReadVarInt(reader) == 1);
        const uint64_t properties = ReadVarInt(reader);
        CHECK(properties == (calls == 2 ? 0 : 1));
        CHECK(ReadVarInt(reader) == calls);
        for (uint64_t i = 0; i < properties; ++i)
        {
            ReadVarInt(reader);
            ReadDouble(reader);
        }
        for (uint64_t i = 0; i < calls; ++i)
        {
            RpcCall call;
            REQUIRE(call.Deserialize(reader));
        }
    }
    // The snapshot ends with 127, and no read went past the bytes.
    CHECK(ReadVarInt(reader) == 127);
    CHECK_FALSE(reader.HasFailed());
}

TEST_CASE("A direct reset of a network state leaves the objects that scripts hold inert", "[snapshots][lifetime]")
{
    ThingFixture replication;
    replication.RunOnMaster("o = thing.new() o.Label = 'door' o.NetRPCs.Accept()");
    replication.SendDifferential();
    replication.SendDifferential();
    REQUIRE(replication.ProxyGlobal("held").get_type() == sol::type::userdata);
    // After the reset the object's properties and labels read nil and ignore writes, its call
    // table is empty, a kept call function does nothing, and thing.new raises an error.
    const char* const afterwards = R"(
        local object, properties, callable = ...
        assert(object.Properties.a == nil and properties.a == nil and object.Label == nil)
        object.Properties.a = 1
        properties.c = 'x'
        object.Label = 'again'
        assert(object.Properties.a == nil and properties.c == nil and object.Label == nil)
        assert(object.NetRPCs.Accept == nil)
        callable(1)
        assert(not pcall(thing.new))
    )";

    SECTION("on the proxy, whose handler keeps its proxy")
    {
        // Keeps the call function and the property table before the reset, to try them afterwards.
        replication.RunOnProxy("callable = held.NetRPCs.Accept properties = held.Properties");
        // A direct reset of the proxy's state drops every owned proxy and the id map.
        replication.ProxyState.Reset();
        CHECK(replication.ProxyState.OwnedObjects.empty());
        CHECK(replication.ProxyState.GetObjectCount() == 0);
        replication.RunOnProxy(std::string("(function(...) ") + afterwards +
                               " end)(held, properties, callable) "
                               "held, properties, callable = nil, nil, nil collectgarbage() collectgarbage()");
        StreamFixture calls(0);
        // callable(1) after the reset queued nothing, so there is no call snapshot to write.
        CHECK_FALSE(replication.ProxyState.GenerateCallSnapshot(calls.Writer));
    }
    SECTION("on the authoritative side")
    {
        // The same references are kept on the master before its state is reset.
        replication.RunOnMaster("callable = o.NetRPCs.Accept properties = o.Properties");
        replication.MasterState.Reset();
        replication.RunOnMaster(std::string("(function(...) ") + afterwards +
                                " end)(o, properties, callable) "
                                "o, properties, callable = nil, nil, nil collectgarbage() collectgarbage()");
        StreamFixture stream(0);
        // The reset object's writes mark nothing, and no removal record is due for it.
        CHECK_FALSE(replication.MasterState.GenerateDifferentialSnapshot(stream.Writer));
        CHECK(replication.MasterState.RemovedIds.empty());
    }
}
