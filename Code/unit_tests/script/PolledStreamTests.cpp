// An embedder's loop: each side appends its streams to one buffer with one
// writer, and the other side polls that buffer with one reader every tick,
// idle ticks included, when nothing new has arrived.
#include "ReplicationFixture.h"

#include <catch2/catch.hpp>

#include <cstring>
#include <string>
#include <vector>

using namespace Brimtal;
using BrimtalTest::ReplicationFixture;

namespace
{

// A boolean takes one bit, so that streams end inside a byte and the next one
// begins there.
const char* const CounterType = R"(
OBJECT.Properties = {n = {Replicates = true, Default = 0}, on = {Replicates = true, Default = false}}
OBJECT.NetRPCs = {Bump = {OnMaster = function(self) bumps = (bumps or 0) + 1 return true end}}
)";

// The bytes one side wrote so far, carried into the buffer the other side
// polls, which only grows.
struct Link
{
    void Carry()
    {
        const size_t size = Writer.GetSize();
        REQUIRE(Received.Resize(size));
        if (size != 0)
            std::memcpy(Received.GetWriteData(), Sent.GetData(), size);
    }

    Buffer Sent;
    BitWriter Writer{&Sent};
    Buffer Received;
    BitReader Reader{&Received};
};

struct PolledFixture : ReplicationFixture
{
    PolledFixture() : ReplicationFixture(std::vector<BrimtalTest::ObjectType>{{"counter", CounterType}}) {}

    double ProxyValue(uint32_t id) { return Property(ProxyState, id, 0).as<double>(); }
};

} // namespace

TEST_CASE("Readers polling a growing buffer read every stream appended after idle ticks", "[snapshots][calls]")
{
    PolledFixture replication;
    replication.RunOnMaster("objects = {} for i = 1, 3 do objects[i] = counter.new() end");
    // The ids are handed out before the proxy joins.
    BrimtalTest::StreamFixture elsewhere(0);
    replication.MasterState.GenerateDifferentialSnapshot(elsewhere.Writer);

    SECTION("a full snapshot, then differential ones")
    {
        Link link;
        replication.ProxyState.LoadFullSnapshot(link.Reader);
        replication.MasterState.GenerateFullSnapshot(link.Writer);
        link.Carry();
        replication.ProxyState.LoadFullSnapshot(link.Reader);
        CHECK(replication.ProxyState.GetObjectCount() == 3);
        for (int tick = 1; tick <= 8; ++tick)
        {
            INFO("tick " << tick);
            const bool idle = tick % 3 == 0;
            if (!idle)
                replication.RunOnMaster("objects[1].Properties.n = " + std::to_string(tick) +
                                        " objects[1].Properties.on = not objects[1].Properties.on");
            CHECK(replication.MasterState.GenerateDifferentialSnapshot(link.Writer) == !idle);
            link.Carry();
            replication.ProxyState.LoadDifferentialSnapshot(link.Reader);
            CHECK(replication.ProxyValue(1) == (idle ? tick - 1 : tick));
        }
        CHECK(link.Reader.GetBitPosition() == link.Writer.GetBitPosition());
    }
    SECTION("client calls")
    {
        replication.SendFull();
        for (const auto& [id, object] : replication.MasterState.Objects)
            object->SetOwnerId(7);
        Link link;
        size_t sent = 0;
        for (int tick = 1; tick <= 8; ++tick)
        {
            INFO("tick " << tick);
            const bool idle = tick % 3 == 0;
            if (!idle)
            {
                RpcCall call;
                call.Args.push_back(true);
                replication.ProxyState.FindObject(1)->GetRPCs().Queue(call);
                ++sent;
            }
            CHECK(replication.ProxyState.GenerateCallSnapshot(link.Writer) == !idle);
            link.Carry();
            replication.MasterState.LoadCallSnapshot(link.Reader, 7);
            CHECK(replication.MasterState.FindObject(1)->GetRPCs().GetPendingCount() == sent);
        }
        CHECK(link.Reader.GetBitPosition() == link.Writer.GetBitPosition());
    }
}

TEST_CASE("A definitions reader polled before the stream arrived loads it when it does", "[definitions]")
{
    PolledFixture replication;
    BrimtalTest::CapturingStore proxy(false);
    Link link;
    proxy.GetNetState()->LoadDefinitions(link.Reader);
    replication.MasterState.SerializeDefinitions(link.Writer);
    link.Carry();
    proxy.GetNetState()->LoadDefinitions(link.Reader);
    proxy.GetNetState()->LoadDefinitions(link.Reader);
    CHECK(proxy.Errors.empty());
    CHECK(proxy.GetNetState()->Definitions[String("ns")].size() == 1);
}
