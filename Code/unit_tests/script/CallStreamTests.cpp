/*
 * Checks the client call stream, which a proxy writes from its queued calls and the authoritative
 * store reads. The tests cover exact bytes, which sender's calls are queued, records for removed,
 * unknown or damaged objects, the split of long queues, and calls kept back when memory or buffer
 * space runs out. CallFixture builds on ReplicationFixture. Share creates objects on the master,
 * sends them to the proxy and sets their owner, and SendCalls carries one call stream from proxy
 * to master, keeping both bit positions for the checks.
 */
#include "ReplicationFixture.h"
#include "TestAllocator.h"
#include "core/Allocator.h"
#include "core/Serialization.h"

#include <catch2/catch.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using namespace Brimtal;
using BrimtalTest::FixedStreamFixture;
using BrimtalTest::Hex;
using BrimtalTest::RefusingFrom;
using BrimtalTest::ReplicationFixture;
using BrimtalTest::StreamFixture;

namespace
{

// Procedures a (id 0) and b (id 1); the authoritative handlers record what
// they ran.
const char* const CallType = R"(
OBJECT.Properties = {v = {Replicates = true, Default = 0}}
OBJECT.NetRPCs = {
    a = {OnMaster = function(self, x) ran = (ran or '') .. 'a' .. tostring(x) return true end},
    b = {OnMaster = function(self) ran = (ran or '') .. 'b' return true end},
}
)";

struct CallFixture : ReplicationFixture
{
    CallFixture() : ReplicationFixture(std::vector<BrimtalTest::ObjectType>{{"caller", CallType}}) {}

    // Gives the master `count` objects and the proxy their proxies, each
    // owned by `owner` on the master.
    void Share(int count, uint32_t owner)
    {
        // The Lua table objects keeps every object referenced, so a test can remove one by
        // clearing its slot and collecting garbage.
        RunOnMaster("objects = {} for i = 1, " + std::to_string(count) + " do objects[i] = caller.new() end");
        SendDifferential();
        // The owner is set only on the master after the objects were sent, because the master is
        // where a call's sender is checked against it.
        for (const auto& [id, object] : MasterState.Objects)
            object->SetOwnerId(owner);
    }

    // Writes the proxy's call stream and lets the master read it from `sender`.
    std::vector<uint8_t> SendCalls(uint32_t sender, bool expected = true)
    {
        StreamFixture stream(0);
        CHECK(ProxyState.GenerateCallSnapshot(stream.Writer) == expected);
        // The master reads what the proxy has just written, so its reader sees exactly the written
        // bits.
        MasterState.LoadCallSnapshot(stream.Reader, sender);
        // Both positions are kept so that a test can tell a stream read to its end (ReadTo ==
        // WrittenTo) from one refused unread (ReadTo == 0).
        ReadTo = stream.Reader.GetBitPosition();
        WrittenTo = stream.Writer.GetBitPosition();
        return stream.Written();
    }

    // The id must name an object that the master still holds.
    size_t PendingOnMaster(uint32_t id) { return MasterState.FindObject(id)->GetRPCs().GetPendingCount(); }

    uint64_t ReadTo = 0;
    uint64_t WrittenTo = 0;
};

// Procedure `id` is 0 for a and 1 for b, following their order in CallType.
RpcCall Call(uint32_t id, std::initializer_list<NetValue> args)
{
    RpcCall call;
    call.Id = id;
    call.Args.assign(args.begin(), args.end());
    return call;
}

} // namespace

TEST_CASE("Client call streams match the byte examples", "[calls]")
{
    struct Case
    {
        uint32_t Id;
        std::vector<RpcCall> Calls;
        std::vector<uint8_t> Bytes;
    };
    // Each stream opens a record with operation 2, the object id as a VarInt and the call count,
    // and ends with 127, the layout the splitting test reads back. Id 300 takes two bytes, AC 02:
    // its low seven bits 0x2C with the continuation bit set, then 300 >> 7 = 2.
    const Case cases[] = {
        {5, {Call(0, {1.0})}, Hex("02 05 01 00 01 00 00 00 00 00 00 00 F0 3F 7F")},
        {5, {Call(0, {true})}, Hex("02 05 01 00 01 01 FF 00")},
        {300, {Call(1, {}), Call(0, {std::string("hi")})}, Hex("02 AC 02 02 01 00 00 01 02 02 68 69 7F")},
    };
    for (const Case& c : cases)
    {
        CallFixture replication;
        StreamFixture full;
        // A hand-written full snapshot gives the proxy one object with the case's id and no master
        // behind it, so a record can carry any id, such as 300.
        WriteVarInt(full.Writer, 1);
        WriteVarInt(full.Writer, c.Id);
        WriteVarInt(full.Writer, NetObject::NoParent);
        WriteString(full.Writer, String("ns"));
        WriteVarInt(full.Writer, 0);
        WriteVarInt(full.Writer, 0);
        replication.ProxyState.LoadFullSnapshot(full.Reader);
        NetObject* proxy = replication.ProxyState.FindObject(c.Id);
        REQUIRE(proxy != nullptr);
        for (const RpcCall& call : c.Calls)
            proxy->GetRPCs().Queue(call);

        StreamFixture stream(0);
        CHECK(replication.ProxyState.GenerateCallSnapshot(stream.Writer));
        CHECK(stream.Written() == c.Bytes);
        // Writing the stream empties the proxy's queue.
        CHECK(proxy->GetRPCs().GetPendingCount() == 0);
    }
}

TEST_CASE("Calls are queued where the sender owns the object and read in any case", "[calls]")
{
    CallFixture replication;
    replication.Share(2, 7);
    // Object 2's call is queued between object 1's two, so only the order within one object is
    // fixed on the wire.
    replication.ProxyState.FindObject(1)->GetRPCs().Queue(Call(0, {1.0}));
    replication.ProxyState.FindObject(2)->GetRPCs().Queue(Call(1, {}));
    replication.ProxyState.FindObject(1)->GetRPCs().Queue(Call(1, {}));
    SECTION("from the owner, in the order the proxy queued them")
    {
        replication.SendCalls(7);
        CHECK(replication.PendingOnMaster(1) == 2);
        CHECK(replication.PendingOnMaster(2) == 1);
        // The master runs its queued calls on the next differential step, and the handlers fill
        // ran.
        replication.SendDifferential();
        const std::string ran = replication.MasterContext.GetLua()["ran"];
        // The two objects may run in either order, but object 1's a, shown with its argument 1.0,
        // always comes before its b.
        CHECK((ran == "a1.0bb" || ran == "ba1.0b"));
    }
    SECTION("from another sender: nothing queued, the whole stream read")
    {
        replication.SendCalls(8);
        CHECK(replication.PendingOnMaster(1) == 0);
        CHECK(replication.PendingOnMaster(2) == 0);
        // Calls from a sender that does not own the object are still parsed, so the reader ends
        // where the writer did.
        CHECK(replication.ReadTo == replication.WrittenTo);
    }
    SECTION("from the id that means no owner, on objects nobody owns: refused unread")
    {
        for (const auto& [id, object] : replication.MasterState.Objects)
            object->SetOwnerId(NetObject::NoOwner);
        // The no-owner id is refused before any bit is read, even though it equals the objects'
        // owner.
        replication.SendCalls(NetObject::NoOwner);
        CHECK(replication.PendingOnMaster(1) == 0);
        CHECK(replication.ReadTo == 0);
    }
}

TEST_CASE("Calls for an object the authoritative side removed are dropped, later records still count", "[calls]")
{
    CallFixture replication;
    SECTION("a proxy that called every object before it read one's removal")
    {
        replication.Share(20, 7);
        for (const auto& [id, proxy] : replication.ProxyState.Objects)
            proxy->GetRPCs().Queue(Call(0, {1.0}));
        // Object 7 is removed on the master only; the proxy still holds all 20 objects and called
        // each of them.
        replication.RunOnMaster("objects[7] = nil collectgarbage() collectgarbage()");
        REQUIRE(replication.MasterState.GetObjectCount() == 19);
        replication.SendCalls(7);
        size_t queued = 0;
        for (const auto& [id, object] : replication.MasterState.Objects)
            queued += object->GetRPCs().GetPendingCount();
        // Twenty records arrive; only the removed object's record is dropped, so 19 calls are
        // queued.
        CHECK(queued == 19);
    }
    SECTION("an unknown id between two records")
    {
        replication.Share(2, 7);
        StreamFixture stream;
        // Id 99 names no object; its two calls must be skipped whole so that the record for 2
        // after it is still found.
        for (uint64_t id : {1, 99, 2})
        {
            WriteVarInt(stream.Writer, 2);
            WriteVarInt(stream.Writer, id);
            WriteVarInt(stream.Writer, 2);
            Call(1, {}).Serialize(stream.Writer);
            Call(0, {std::string("x")}).Serialize(stream.Writer);
        }
        WriteVarInt(stream.Writer, 127);
        replication.MasterState.LoadCallSnapshot(stream.Reader, 7);
        CHECK(stream.Reader.GetBitPosition() == stream.Writer.GetBitPosition());
        CHECK(replication.PendingOnMaster(1) == 2);
        CHECK(replication.PendingOnMaster(2) == 2);
        // Skipped on purpose: nothing to report.
        CHECK(replication.Master.Errors.empty());
    }
}

TEST_CASE("The call reader says where it stopped", "[calls]")
{
    struct Case
    {
        const char* Name;
        uint64_t Operation;
        uint64_t Count;
        const char* Where;
    };
    // The first case puts operation 3 where the next record would start; the second announces
    // 65536 calls, one more than the 65535 a record carries in the splitting test.
    const Case cases[] = {
        {"an unknown operation", 3, 0, "the unknown operation 3"},
        {"more calls than a record counts", 2, 65536, "the calls of object 2: it announces 65536 calls"},
    };
    for (const Case& c : cases)
    {
        INFO(c.Name);
        CallFixture replication;
        replication.Share(2, 7);
        StreamFixture stream;
        WriteVarInt(stream.Writer, 2);
        WriteVarInt(stream.Writer, 1);
        WriteVarInt(stream.Writer, 1);
        Call(1, {}).Serialize(stream.Writer);
        WriteVarInt(stream.Writer, c.Operation);
        WriteVarInt(stream.Writer, 2);
        WriteVarInt(stream.Writer, c.Count);
        replication.MasterState.LoadCallSnapshot(stream.Reader, 7);
        // The record read before the fault stays queued.
        CHECK(replication.PendingOnMaster(1) == 1);
        CHECK(replication.Master.Errors ==
              std::vector<std::string>{std::string("Stopped reading the client call stream at ") + c.Where});
    }
}

TEST_CASE("The call reader stops at a damaged record", "[calls]")
{
    CallFixture replication;
    replication.Share(2, 7);
    StreamFixture stream;
    auto record = [&stream](uint64_t id, uint64_t count) {
        WriteVarInt(stream.Writer, 2);
        WriteVarInt(stream.Writer, id);
        WriteVarInt(stream.Writer, count);
    };
    // The count of 100 claims more calls than the remaining bytes hold; in the next section the
    // call names procedure 0 and 60 arguments, and none are written.
    SECTION("a call count that the bytes cannot hold")
    {
        record(1, 1);
        Call(1, {}).Serialize(stream.Writer);
        record(2, 100);
        Call(1, {}).Serialize(stream.Writer);
        replication.MasterState.LoadCallSnapshot(stream.Reader, 7);
    }
    SECTION("an argument count that the bytes cannot hold")
    {
        record(1, 1);
        Call(1, {}).Serialize(stream.Writer);
        record(2, 1);
        WriteVarInt(stream.Writer, 0);
        WriteVarInt(stream.Writer, 60);
        replication.MasterState.LoadCallSnapshot(stream.Reader, 7);
    }
    // In both cases the damaged record is dropped whole, and the complete record before it for
    // object 1 stays queued.
    CHECK(replication.PendingOnMaster(1) == 1);
    CHECK(replication.PendingOnMaster(2) == 0);
}

TEST_CASE("A proxy writes no call stream when no call is due", "[calls]")
{
    CallFixture replication;
    StreamFixture stream(0);
    SECTION("no pending calls")
    {
        replication.Share(1, 7);
        CHECK_FALSE(replication.ProxyState.GenerateCallSnapshot(stream.Writer));
    }
    // An object made by the proxy's script lives only in PendingObjects, so its call stays queued
    // instead of going out under an id the master does not know.
    SECTION("calls on an object the proxy's own script made, which is not in the id map")
    {
        replication.RunOnProxy("mine = caller.new() mine.NetRPCs.a(1)");
        CHECK_FALSE(replication.ProxyState.GenerateCallSnapshot(stream.Writer));
        CHECK(replication.ProxyState.PendingObjects.front()->GetRPCs().GetPendingCount() == 1);
    }
    SECTION("an authoritative store")
    {
        replication.Share(1, 7);
        replication.MasterState.FindObject(1)->GetRPCs().Queue(Call(0, {}));
        CHECK_FALSE(replication.MasterState.GenerateCallSnapshot(stream.Writer));
        CHECK(replication.PendingOnMaster(1) == 1);
    }
    // This check runs after every section, so the last section reads a stream that holds nothing.
    CHECK(stream.Writer.GetBitPosition() == 0);
    SECTION("an empty buffer read queues nothing")
    {
        replication.Share(1, 7);
        replication.MasterState.LoadCallSnapshot(stream.Reader, 7);
        CHECK(replication.PendingOnMaster(1) == 0);
    }
}

TEST_CASE("More than 65535 calls of one object go out in several client records", "[calls]")
{
    CallFixture replication;
    replication.Share(1, 7);
    // 65537 = 65535 + 2, so one record is at the limit and a second carries the rest.
    for (int i = 0; i < 65537; ++i)
        replication.ProxyState.FindObject(1)->GetRPCs().Queue(Call(1, {}));
    const std::vector<uint8_t> bytes = replication.SendCalls(7);
    CHECK(replication.PendingOnMaster(1) == 65537);

    Buffer buffer(bytes.data(), bytes.size());
    BitReader reader(&buffer);
    for (uint64_t count : {65535, 2})
    {
        CHECK(ReadVarInt(reader) == 2);
        CHECK(ReadVarInt(reader) == 1);
        CHECK(ReadVarInt(reader) == count);
        // Each Call(1, {}) is two one-byte VarInts, procedure 1 and an argument count of 0, and
        // every field here is byte-aligned, so count * 2 bytes skips the record's calls.
        reader.Advance(static_cast<size_t>(count) * 2);
    }
    CHECK(ReadVarInt(reader) == 127);
}

TEST_CASE("A call snapshot that runs out of memory keeps the calls it did not write", "[calls][memory]")
{
    size_t failurePoints = 0;
    // Allocation number `first` of the generation and every allocation after it are refused. The
    // loop stops on the first pass where the generation never reaches a refused allocation.
    for (size_t first = 1;; ++first)
    {
        INFO("C++ allocations failing from " << first);
        // The proxy's queues and lists allocate through it too.
        RefusingFrom refusing(SIZE_MAX);
        std::optional<CallFixture> fixture;
        {
            AllocatorScope scope(refusing);
            fixture.emplace();
            fixture->Share(4, 7);
            for (uint32_t id = 1; id <= 4; ++id)
            {
                for (int i = 0; i < 3; ++i)
                    fixture->ProxyState.FindObject(id)->GetRPCs().Queue(Call(0, {std::string(40, 'x')}));
            }
        }
        CallFixture& replication = *fixture;
        bool written = false;
        refusing.First = refusing.Calls + first;
        std::optional<StreamFixture> stream;
        {
            // The stream's buffer grows through it as well.
            AllocatorScope scope(refusing);
            stream.emplace(0);
            CHECK_NOTHROW(written = replication.ProxyState.GenerateCallSnapshot(stream->Writer));
        }
        refusing.RefuseNone();
        // A stream is delivered only when the writer reports one, as a connection would deliver
        // it.
        if (written)
            replication.MasterState.LoadCallSnapshot(stream->Reader, 7);
        // Later streams, written with memory available, must carry what the failed pass kept back;
        // the bound stops the loop if the proxy keeps reporting calls.
        for (int passes = 0; passes < 4; ++passes)
        {
            StreamFixture next(0);
            if (!replication.ProxyState.GenerateCallSnapshot(next.Writer))
                break;
            replication.MasterState.LoadCallSnapshot(next.Reader, 7);
        }
        for (uint32_t id = 1; id <= 4; ++id)
            CHECK(replication.PendingOnMaster(id) == 3);
        if (refusing.Refused == 0)
            break;
        ++failurePoints;
    }
    // Fails if no allocation of the generation went through the refusing allocator.
    CHECK(failurePoints > 0);
}

TEST_CASE("A call snapshot that its buffer cannot hold whole keeps the calls it did not write, in order",
          "[calls][memory]")
{
    // Three calls on each of four proxies, each with an argument of its own.
    const auto queueCalls = [](CallFixture& replication) {
        replication.Share(4, 7);
        for (uint32_t id = 1; id <= 4; ++id)
        {
            for (int i = 0; i < 3; ++i)
                replication.ProxyState.FindObject(id)->GetRPCs().Queue(Call(0, {10.0 * id + i}));
        }
    };
    size_t whole = 0;
    {
        CallFixture replication;
        queueCalls(replication);
        // The size of the uncut stream sets the range of buffer sizes tried, from 0 up to whole.
        whole = replication.SendCalls(7).size();
    }
    for (size_t size = 0; size <= whole; ++size)
    {
        INFO("a buffer of " << size << " of " << whole << " bytes");
        CallFixture replication;
        queueCalls(replication);
        FixedStreamFixture stream(size);
        BitWriter& writer = stream.Writer();
        const bool written = replication.ProxyState.GenerateCallSnapshot(writer);
        // Only a buffer smaller than the whole stream makes the writer fail.
        CHECK(writer.HasFailed() == (size < whole));
        // The result is true exactly when some bits were written, even if the write then failed.
        CHECK(written == (writer.GetBitPosition() != 0));
        // Given alone, as a connection delivers it, it is read to its end.
        const std::vector<uint8_t> bytes = stream.Written();
        Buffer delivered(bytes.data(), bytes.size());
        BitReader reader(&delivered);
        replication.MasterState.LoadCallSnapshot(reader, 7);
        CHECK(reader.GetBitPosition() == writer.GetBitPosition());
        int passes = 0;
        for (; passes < 4; ++passes)
        {
            StreamFixture next(0);
            if (!replication.ProxyState.GenerateCallSnapshot(next.Writer))
                break;
            replication.MasterState.LoadCallSnapshot(next.Reader, 7);
        }
        // The proxy must run out of calls to send within four passes.
        CHECK(passes < 4);
        CHECK(replication.Master.Errors.empty());
        for (uint32_t id = 1; id <= 4; ++id)
        {
            const Vector<RpcCall>& queued = replication.MasterState.FindObject(id)->GetRPCs().Pending;
            REQUIRE(queued.size() == 3);
            for (int i = 0; i < 3; ++i)
                CHECK(queued[static_cast<size_t>(i)].Args == Vector<NetValue>{10.0 * id + i});
        }
    }
}
