// An embedder's loop: each side appends its streams to one buffer with one
// writer, and the other side polls that buffer with one reader every tick,
// idle ticks included, when nothing new has arrived.
#include "ReplicationFixture.h"

#include "core/Serialization.h"

#include <catch2/catch.hpp>

#include <algorithm>
#include <cstring>
#include <optional>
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
    // Carry hands the polling side everything the writer has put into Sent so far.
    void Carry() { CarryUpTo(Writer.GetSize()); }
    // Only the first `size` bytes have arrived.
    void CarryUpTo(size_t size)
    {
        // Received is resized to the arrived length and refilled from the start of Sent. The bytes
        // already there keep their values, so a reader's position into them stays valid.
        REQUIRE(Received.Resize(size));
        // An empty carry copies nothing, so memcpy never gets the data of a buffer that holds
        // nothing yet.
        if (size != 0)
            std::memcpy(Received.GetWriteData(), Sent.GetData(), size);
    }

    // Hand-written records, for what a writer never produces.
    Link& V(uint64_t value)
    {
        // V and D return the link so that a whole hand-written record can be chained in one
        // expression.
        WriteVarInt(Writer, value);
        return *this;
    }
    Link& D(double value)
    {
        WriteDouble(Writer, value);
        return *this;
    }
    // An update record of object `id` that sets the number property n.
    Link& SetN(uint32_t id, double n) { return V(2).V(id).V(1).V(0).V(0).D(n); }

    // Sent is declared before Writer, and Received before Reader, so each buffer exists when its
    // writer or reader is built from its address.
    Buffer Sent;
    BitWriter Writer{&Sent};
    Buffer Received;
    BitReader Reader{&Received};
};

// A replication pair whose only object type is the counter, loaded as "counter".
struct PolledFixture : ReplicationFixture
{
    PolledFixture() : ReplicationFixture(std::vector<BrimtalTest::ObjectType>{{"counter", CounterType}}) {}

    // Property index 0 is the number n here: after a tick that sets n, the test reads the new
    // value back through this.
    double ProxyValue(uint32_t id) { return Property(ProxyState, id, 0).as<double>(); }
};

} // namespace

TEST_CASE("Readers polling a growing buffer read every stream appended after idle ticks", "[snapshots][calls]")
{
    PolledFixture replication;
    // Three counters are made on the authoritative side.
    replication.RunOnMaster("objects = {} for i = 1, 3 do objects[i] = counter.new() end");
    // The ids are handed out before the proxy joins.
    BrimtalTest::StreamFixture elsewhere(0);
    // This stream is thrown away, so the full snapshot below is the first thing the proxy learns
    // of these objects.
    replication.MasterState.GenerateDifferentialSnapshot(elsewhere.Writer);

    SECTION("a full snapshot, then differential ones")
    {
        Link link;
        // This poll comes before any byte has arrived; it must consume nothing, or the real
        // snapshot carried next would be read from the wrong place.
        replication.ProxyState.LoadFullSnapshot(link.Reader);
        replication.MasterState.GenerateFullSnapshot(link.Writer);
        link.Carry();
        replication.ProxyState.LoadFullSnapshot(link.Reader);
        CHECK(replication.ProxyState.GetObjectCount() == 3);
        for (int tick = 1; tick <= 8; ++tick)
        {
            INFO("tick " << tick);
            // Ticks 3 and 6 are idle: nothing changes, so generation reports no change and the
            // proxy's poll must find nothing new.
            const bool idle = tick % 3 == 0;
            if (!idle)
                replication.RunOnMaster("objects[1].Properties.n = " + std::to_string(tick) +
                                        " objects[1].Properties.on = not objects[1].Properties.on");
            CHECK(replication.MasterState.GenerateDifferentialSnapshot(link.Writer) == !idle);
            link.Carry();
            replication.ProxyState.LoadDifferentialSnapshot(link.Reader);
            // On an idle tick n keeps the last value sent. At tick 3 it stays 2, and at tick 6 it
            // stays 5.
            CHECK(replication.ProxyValue(1) == (idle ? tick - 1 : tick));
        }
        // After eight ticks the reader has consumed exactly the bits written, so no stream was
        // skipped or read twice.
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
                // Each busy tick queues one call with a boolean argument on proxy 1.
                replication.ProxyState.FindObject(1)->GetRPCs().Queue(call);
                ++sent;
            }
            CHECK(replication.ProxyState.GenerateCallSnapshot(link.Writer) == !idle);
            link.Carry();
            replication.MasterState.LoadCallSnapshot(link.Reader, 7);
            // Nothing here runs the pending calls, so the count only accumulates. It is 2 after
            // tick 3, and 6 after tick 8 (ticks 1, 2, 4, 5, 7 and 8).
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
    // Polled before any definition bytes have arrived.
    proxy.GetNetState()->LoadDefinitions(link.Reader);
    replication.MasterState.SerializeDefinitions(link.Writer);
    link.Carry();
    proxy.GetNetState()->LoadDefinitions(link.Reader);
    // A second poll after the whole stream was read must load nothing more: still one definition
    // and no error.
    proxy.GetNetState()->LoadDefinitions(link.Reader);
    CHECK(proxy.Errors.empty());
    CHECK(proxy.GetNetState()->Definitions[String("ns")].size() == 1);
}

TEST_CASE("A stream that stopped stays stopped until its reader is started again", "[snapshots]")
{
    struct Case
    {
        const char* Name;
        // Writes the stream that stops, into the link.
        void (*Write)(Link&);
        const char* Line;
    };
    const Case cases[] = {
        {"an update of an unknown object before a whole record",
         [](Link& link) { link.V(2).V(99).V(0).V(0).SetN(1, 5).V(127); },
         "Stopped reading the differential snapshot at the update of the unknown object 99"},
        // The bytes where the value of the unknown index would be hold a
        // whole update record.
        {"an unknown property index whose value bytes hold a record",
         [](Link& link) { link.V(2).V(1).V(1).V(0).V(5).SetN(1, 666).V(127); },
         "Stopped reading the differential snapshot at the update of object 1: its type has no property 5"},
    };
    for (const Case& c : cases)
    {
        INFO(c.Name);
        PolledFixture replication;
        // The proxy starts with object 1 at n = 1. Every check below compares against that value.
        replication.RunOnMaster("object = counter.new() object.Properties.n = 1");
        replication.SendDifferential();
        Link link;
        c.Write(link);
        link.Carry();
        replication.ProxyState.LoadDifferentialSnapshot(link.Reader);
        CHECK(link.Reader.HasStopped());
        CHECK(replication.Proxy.Errors == std::vector<std::string>{c.Line});
        // The next stream arrives; the reader reads none of it, nor what the
        // stopped one left.
        link.SetN(1, 7).V(127);
        // The appended update sits after the stopped stream. Two more polls leave n at 1 and add
        // no second error line.
        link.Carry();
        replication.ProxyState.LoadDifferentialSnapshot(link.Reader);
        replication.ProxyState.LoadDifferentialSnapshot(link.Reader);
        CHECK(replication.ProxyValue(1) == 1);
        CHECK(replication.Proxy.Errors.size() == 1);

        // Started again on a stream of its own, the reader reads it.
        Link fresh;
        fresh.SetN(1, 8).V(127);
        fresh.Carry();
        // Reset clears the stop. The fresh stream is then read through a new reader over its own
        // buffer, and its update sets n to 8.
        link.Reader.Reset();
        CHECK_FALSE(link.Reader.HasStopped());
        BitReader again(&fresh.Received);
        replication.ProxyState.LoadDifferentialSnapshot(again);
        CHECK(replication.ProxyValue(1) == 8);
    }
}

TEST_CASE("A stream damaged after the cut it arrived with stops at the damage at every cut", "[snapshots]")
{
    Link whole;
    // This copy is built only to measure the stream's length. Every cut from 0 bytes to the whole
    // length is tried.
    whole.SetN(1, 5).V(2).V(99).V(0).V(0).SetN(1, 666).V(127);
    const size_t size = whole.Writer.GetSize();
    for (size_t cut = 0; cut <= size; ++cut)
    {
        INFO("cut after " << cut << " of " << size << " bytes");
        PolledFixture replication;
        replication.RunOnMaster("object = counter.new() object.Properties.n = 1");
        replication.SendDifferential();
        Link link;
        link.SetN(1, 5).V(2).V(99).V(0).V(0).SetN(1, 666).V(127);
        // Only the first `cut` bytes arrive for the first poll. At cut 0 nothing arrives, and the
        // whole stream comes with the second poll.
        link.CarryUpTo(cut);
        replication.ProxyState.LoadDifferentialSnapshot(link.Reader);
        link.Carry();
        replication.ProxyState.LoadDifferentialSnapshot(link.Reader);
        link.SetN(1, 7).V(127);
        link.Carry();
        replication.ProxyState.LoadDifferentialSnapshot(link.Reader);
        // Whatever the cut, the update to 5 applies once. Both the update to 666 behind the
        // unknown object and the later update to 7 are never read, and exactly one error line is
        // reported.
        CHECK(replication.ProxyValue(1) == 5);
        CHECK(link.Reader.HasStopped());
        CHECK(replication.Proxy.Errors ==
              std::vector<std::string>{"Stopped reading the differential snapshot at the update of the unknown object 99"});
    }
}

TEST_CASE("A full snapshot delivered in pieces applies each record once", "[snapshots]")
{
    PolledFixture replication;
    // Forty objects make the full snapshot long enough to split into many pieces.
    replication.RunOnMaster("objects = {} for i = 1, 40 do objects[i] = counter.new() objects[i].Properties.n = i "
                            "objects[i].Properties.on = i % 2 == 0 end");
    BrimtalTest::StreamFixture elsewhere(0);
    replication.MasterState.GenerateDifferentialSnapshot(elsewhere.Writer);
    for (const size_t piece : {size_t{1}, size_t{7}, size_t{100}})
    {
        INFO("pieces of " << piece << " bytes");
        BrimtalTest::CapturingStore late(false);
        NetState& joiner = *late.GetNetState();
        BrimtalTest::StreamFixture definitions(0);
        replication.MasterState.SerializeDefinitions(definitions.Writer);
        // The late joiner gets its types through a separate definitions stream before any snapshot
        // piece.
        joiner.LoadDefinitions(definitions.Reader);
        Link link;
        replication.MasterState.GenerateFullSnapshot(link.Writer);
        const size_t size = link.Writer.GetSize();
        NetObject* first = nullptr;
        for (size_t arrived = 0; arrived < size;)
        {
            // The last piece is clipped to the stream's end. With pieces of 100 bytes and a
            // 250-byte stream, the arrived counts would be 100, 200 and 250.
            arrived = std::min(size, arrived + piece);
            link.CarryUpTo(arrived);
            joiner.LoadFullSnapshot(link.Reader);
            // A proxy's own script changes the first proxy once it is there:
            // a record applied again would set it back.
            if (first == nullptr && !joiner.Objects.empty())
            {
                first = joiner.Objects.begin()->second;
                // The first proxy's property 0 is changed locally right after it appears. Any
                // later piece that applied its record again would overwrite the 1000.
                first->GetProperties().GetProperty(0)->Apply(1000.0, nullptr);
            }
        }
        CHECK(late.Errors.empty());
        CHECK(link.Reader.GetBitPosition() == link.Writer.GetBitPosition());
        REQUIRE(joiner.GetObjectCount() == 40);
        REQUIRE(first != nullptr);
        // The same pointer is still listed under its id, so the object was not made again by a
        // later piece.
        CHECK(joiner.FindObject(first->GetId()) == first);
        CHECK(first->GetProperties().GetProperty(0)->Get().as<double>() == 1000);
        for (const auto& [id, object] : joiner.Objects)
        {
            // Every other proxy must carry the master's value for property 0.
            if (object != first)
                CHECK(object->GetProperties().GetProperty(0)->Get().as<double>() ==
                      replication.Property(replication.MasterState, id, 0).as<double>());
        }
    }
}

TEST_CASE("A full snapshot goes on only through the reader it was cut in", "[snapshots]")
{
    PolledFixture replication;
    replication.RunOnMaster("objects = {} for i = 1, 3 do objects[i] = counter.new() objects[i].Properties.n = i end");
    BrimtalTest::StreamFixture elsewhere(0);
    replication.MasterState.GenerateDifferentialSnapshot(elsewhere.Writer);
    Link cut;
    replication.MasterState.GenerateFullSnapshot(cut.Writer);
    // The count and a part of the first record.
    cut.CarryUpTo(2);
    std::optional<BitReader> reader;
    reader.emplace(&cut.Received);
    replication.ProxyState.LoadFullSnapshot(*reader);
    // The reader has stopped partway into the first record. A nonzero position shows the partial
    // read consumed bytes.
    const uint64_t position = reader->GetBitPosition();
    REQUIRE(position != 0);
    // The reader that held the cut state is destroyed here.
    reader.reset();

    // Another reader in the same place, at the same position of a buffer
    // where a full snapshot of one object begins there.
    Link other;
    for (uint64_t byte = 0; byte < position / 8; ++byte)
        other.V(0);
    // Objects 2 and 3 are dropped, and the differential snapshot carries the removal, so this full
    // snapshot describes one object.
    replication.RunOnMaster("objects[2] = nil objects[3] = nil collectgarbage() collectgarbage()");
    replication.SendDifferential();
    replication.MasterState.GenerateFullSnapshot(other.Writer);
    other.Carry();
    reader.emplace(&other.Received);
    reader->Advance(position / 8);
    // The new reader starts clean: it reads the whole new snapshot, reports no error and doesn't
    // stop. The partial record left by the destroyed reader plays no part.
    replication.ProxyState.LoadFullSnapshot(*reader);
    CHECK(replication.Proxy.Errors.empty());
    CHECK(reader->GetBitPosition() == other.Writer.GetBitPosition());
    CHECK_FALSE(reader->HasStopped());
}
