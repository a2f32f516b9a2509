// Out of memory or of room in the snapshot writers loses no change: every
// C++ allocation of a differential snapshot is made to fail from each one on
// in turn, and its output buffer is made too small to grow at each byte in
// turn; the proxy reads what the snapshot wrote, and snapshots with memory
// back then bring it level with the master, every accepted call run once on
// either side. A full snapshot that does not fit is written not at all. A
// handler that fails and whose report then runs out of memory loses no call
// of the drain it ran in.
#include "AddressChecked.h"
#include "HeapCounter.h"
#include "ReplicationFixture.h"
#include "TestAllocator.h"

#include "core/Allocator.h"

#include <catch2/catch.hpp>

#include <cstdint>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

using namespace Brimtal;
using BrimtalTest::FixedStreamFixture;
using BrimtalTest::RefusingFrom;
using BrimtalTest::ReplicationFixture;
using BrimtalTest::StreamFixture;

namespace
{

// Each call carries a tag, which its handlers count on their side; the
// authoritative handler fails for the tags that begin with "fail".
const char* const CountingType = R"(
OBJECT.Properties = {
    a = {Replicates = true, Default = 0}, b = {Replicates = true, Default = false},
    c = {Replicates = true, Default = ""}, d = {Replicates = true, Default = 1},
}
OBJECT.NetRPCs = {Ping = {
    OnMaster = function(self, tag)
        masterRuns[tag] = (masterRuns[tag] or 0) + 1
        if tag:sub(1, 4) == 'fail' then error(tag) end
        return true
    end,
    OnProxy = function(self, tag) proxyRuns[tag] = (proxyRuns[tag] or 0) + 1 end,
}}
)";

// Loads the differential snapshot that a writer left in `bytes` (`bits`
// long), given alone in a buffer of its own as a connection delivers it;
// true when the load read all of it and it ends with the end mark.
bool LoadsWhole(NetState& proxy, const std::vector<uint8_t>& bytes, uint64_t bits)
{
    Buffer buffer(bytes.data(), bytes.size());
    BitReader reader(&buffer);
    proxy.LoadDifferentialSnapshot(reader);
    BitReader end(&buffer);
    uint64_t skipped = 0;
    uint64_t mark = 0;
    end.Advance(static_cast<size_t>((bits - 8) / 8));
    end.ReadBits(skipped, static_cast<size_t>((bits - 8) % 8));
    return end.ReadBits(mark, 8) && mark == 127 && reader.GetBitPosition() == bits;
}

struct CountingFixture : ReplicationFixture
{
    CountingFixture() : ReplicationFixture(std::vector<BrimtalTest::ObjectType>{{"counting", CountingType}})
    {
        RunOnMaster("masterRuns = {} objects = {} for i = 1, 8 do objects[i] = counting.new() "
                    "objects[i].Properties.a = i end");
        RunOnProxy("proxyRuns = {}");
        SendDifferential();
    }

    // Differential snapshots with memory back until one writes nothing, each
    // loaded whole by the proxy, which then equals the master.
    void CatchUp()
    {
        int passes = 0;
        for (; passes < 4; ++passes)
        {
            StreamFixture next(0);
            if (!MasterState.GenerateDifferentialSnapshot(next.Writer))
                break;
            CHECK(LoadsWhole(ProxyState, next.Written(), next.Writer.GetBitPosition()));
        }
        CHECK(passes < 4);
        CHECK(Proxy.Errors.empty());
        CheckProxyEqualsMaster();
    }
};

// What the pass under test carries: updates of most objects, calls with
// string arguments on some (one object has only calls), a removal, and
// `made` creations, the last with a call that waits for the pass after.
std::string Changes(int made)
{
    const std::string last = std::to_string(8 + made);
    return "for i = 1, 7 do objects[i].Properties.c = 'changed' .. i end "
           "for i = 2, 8, 2 do objects[i].NetRPCs.Ping('call' .. i) objects[i].NetRPCs.Ping('again' .. i) end "
           "objects[3] = nil collectgarbage() collectgarbage() "
           "for i = 9, " + last + " do objects[i] = counting.new() objects[i].Properties.b = true end "
           "objects[" + last + "].NetRPCs.Ping('newest')";
}

// Enough creations that entering them into the id map allocates.
const int ManyMade = 72;
// Few, so that a loop over every byte of the snapshot stays short.
const int FewMade = 4;

// Every tag queued above has run once on the side whose counts are named.
std::string RunOnceCheck(const char* runs)
{
    return std::string("local tags = {'newest'} for i = 2, 8, 2 do tags[#tags + 1] = 'call' .. i "
                       "tags[#tags + 1] = 'again' .. i end for _, tag in ipairs(tags) do if ") +
           runs + "[tag] ~= 1 then error(tag .. ' ran ' .. tostring(" + runs + "[tag]) .. ' times') end end";
}

} // namespace

TEST_CASE("Every C++ allocation failure of a differential snapshot leaves its changes for the next one", "[memory]")
{
    size_t failurePoints = 0;
    for (size_t first = 1;; ++first)
    {
        INFO("C++ allocations failing from " << first);
        // The stores' lists and maps allocate through it too, so that their
        // growth in the pass can fail. It outlives the fixture, and refuses
        // nothing once the pass is over.
        RefusingFrom refusing(SIZE_MAX);
        std::optional<CountingFixture> fixture;
        {
            AllocatorScope scope(refusing);
            fixture.emplace();
            fixture->RunOnMaster(Changes(ManyMade));
        }
        CountingFixture& replication = *fixture;
        StreamFixture stream(0);
        refusing.First = refusing.Calls + first;
        {
            AllocatorScope scope(refusing);
            CHECK_NOTHROW(replication.MasterState.GenerateDifferentialSnapshot(stream.Writer));
        }
        refusing.RefuseNone();
        // What the pass wrote is a whole snapshot: the proxy reads all of it.
        replication.ProxyState.LoadDifferentialSnapshot(stream.Reader);
        CHECK(stream.Reader.GetBitPosition() == stream.Writer.GetBitPosition());
        replication.CatchUp();
        replication.RunOnMaster(RunOnceCheck("masterRuns"));
        replication.RunOnProxy(RunOnceCheck("proxyRuns"));
        if (refusing.Refused == 0)
            break;
        ++failurePoints;
    }
    CHECK(failurePoints > 0);
}

TEST_CASE("An object dropped while memory runs out still leaves its removal record", "[memory]")
{
    RefusingFrom refusing(SIZE_MAX);
    std::optional<CountingFixture> fixture;
    {
        AllocatorScope scope(refusing);
        fixture.emplace();
    }
    CountingFixture& replication = *fixture;
    // Every C++ allocation from here on is refused while the objects go.
    refusing.First = refusing.Calls + 1;
    {
        AllocatorScope scope(refusing);
        replication.RunOnMaster("for i = 1, 8 do objects[i] = nil end collectgarbage() collectgarbage()");
    }
    refusing.RefuseNone();
    CHECK(replication.MasterState.RemovedIds.size() == 8);
    replication.SendDifferential();
    CHECK(replication.ProxyState.GetObjectCount() == 0);
    replication.CheckProxyEqualsMaster();
}

TEST_CASE("A differential snapshot that its buffer cannot hold whole leaves the rest for the next one", "[memory]")
{
    size_t whole = 0;
    {
        CountingFixture replication;
        replication.RunOnMaster(Changes(FewMade));
        StreamFixture stream(0);
        REQUIRE(replication.MasterState.GenerateDifferentialSnapshot(stream.Writer));
        whole = stream.Writer.GetSize();
    }
    for (size_t size = 0; size <= whole; ++size)
    {
        INFO("a buffer of " << size << " of " << whole << " bytes");
        CountingFixture replication;
        replication.RunOnMaster(Changes(FewMade));
        FixedStreamFixture stream(size);
        BitWriter& writer = stream.Writer();
        if (replication.MasterState.GenerateDifferentialSnapshot(writer))
            CHECK(LoadsWhole(replication.ProxyState, stream.Written(), writer.GetBitPosition()));
        else
            CHECK(writer.GetBitPosition() == 0);
        CHECK(writer.HasFailed() == (size < whole));
        replication.CatchUp();
        replication.RunOnMaster(RunOnceCheck("masterRuns"));
        replication.RunOnProxy(RunOnceCheck("proxyRuns"));
    }
}

TEST_CASE("A full snapshot or definitions stream that its buffer cannot hold whole is not written", "[memory]")
{
    CountingFixture replication;
    replication.RunOnMaster(Changes(FewMade));
    replication.SendDifferential();
    replication.SendDifferential();
    struct Case
    {
        const char* Stream;
        std::function<void(BitWriter&)> Write;
    };
    const Case cases[] = {
        {"full snapshot", [&](BitWriter& writer) { replication.MasterState.GenerateFullSnapshot(writer); }},
        {"definitions", [&](BitWriter& writer) { replication.MasterState.SerializeDefinitions(writer); }},
    };
    for (const Case& c : cases)
    {
        StreamFixture reference(0);
        c.Write(reference.Writer);
        const std::vector<uint8_t> whole = reference.Written();
        for (size_t size = 0; size <= whole.size(); ++size)
        {
            INFO(c.Stream << " in a buffer of " << size << " of " << whole.size() << " bytes");
            FixedStreamFixture stream(size);
            c.Write(stream.Writer());
            const bool fits = size == whole.size();
            CHECK(stream.Writer().HasFailed() == !fits);
            CHECK(stream.Written() == (fits ? whole : std::vector<uint8_t>()));
        }
    }
    // Nothing became due or was taken for sent.
    replication.SendDifferential(false);
}

TEST_CASE("The stream writers add nothing to a writer whose failure mark is set", "[memory]")
{
    CountingFixture replication;
    replication.RunOnMaster(Changes(FewMade));
    RpcCall call;
    call.Id = 0;
    call.Args.emplace_back(std::in_place_type<std::string>, "fromProxy");
    replication.ProxyState.FindObject(1)->GetRPCs().Queue(call);
    struct Case
    {
        const char* Stream;
        std::function<bool(BitWriter&)> Write;
    };
    const Case cases[] = {
        {"definitions", [&](BitWriter& writer) { replication.MasterState.SerializeDefinitions(writer); return false; }},
        {"full snapshot", [&](BitWriter& writer) { replication.MasterState.GenerateFullSnapshot(writer); return false; }},
        {"differential snapshot",
         [&](BitWriter& writer) { return replication.MasterState.GenerateDifferentialSnapshot(writer); }},
        {"client call stream", [&](BitWriter& writer) { return replication.ProxyState.GenerateCallSnapshot(writer); }},
    };
    for (const Case& c : cases)
    {
        INFO(c.Stream);
        FixedStreamFixture stream(64);
        const uint8_t run[65] = {};
        REQUIRE_FALSE(stream.Writer().WriteBytes(run, sizeof(run)));
        CHECK_FALSE(c.Write(stream.Writer()));
        CHECK(stream.Writer().GetBitPosition() == 0);
    }
    // All of it is still due.
    StreamFixture calls(0);
    CHECK(replication.ProxyState.GenerateCallSnapshot(calls.Writer));
    replication.MasterState.FindObject(1)->SetOwnerId(7);
    replication.MasterState.LoadCallSnapshot(calls.Reader, 7);
    replication.SendDifferential();
    replication.SendDifferential();
    replication.SendDifferential(false);
    CHECK(replication.Proxy.Errors.empty());
    replication.CheckProxyEqualsMaster();
    replication.RunOnMaster(RunOnceCheck("masterRuns") + " assert(masterRuns.fromProxy == 1)");
    replication.RunOnProxy(RunOnceCheck("proxyRuns") + " assert(proxyRuns.fromProxy == 1)");
}

#ifndef BRIMTAL_ADDRESS_CHECKED
namespace
{

// Standard output goes nowhere while it lives, through a buffer that takes
// no memory: the reports of failed handlers are written there.
class DroppedOutput : std::streambuf
{
public:
    DroppedOutput() : Saved(std::cout.rdbuf(this)) {}
    ~DroppedOutput() override
    {
        std::cout.rdbuf(Saved);
        std::cout.clear();
    }

private:
    int overflow(int c) override { return traits_type::not_eof(c); }

    std::streambuf* Saved;
};

} // namespace

TEST_CASE("A failed handler whose report runs out of memory loses no call of its drain", "[memory]")
{
    DroppedOutput dropped;
    const char* const calls = "for i = 2, 8, 2 do for _, tag in ipairs({'call', 'fail', 'again'}) do "
                              "objects[i].NetRPCs.Ping(tag .. i) end end";
    int failurePoints = 0;
    for (int first = 1;; ++first)
    {
        INFO("C++ heap allocations refused from " << first);
        CountingFixture replication;
        replication.RunOnMaster(calls);
        StreamFixture stream(0);
        int refused = 0;
        CHECK_NOTHROW(refused = BrimtalTest::RefusingNewFrom(
                          first, [&] { replication.MasterState.GenerateDifferentialSnapshot(stream.Writer); }));
        replication.ProxyState.LoadDifferentialSnapshot(stream.Reader);
        replication.CatchUp();
        // Every handler ran once; the failed ones' calls were not sent.
        replication.RunOnMaster("for i = 2, 8, 2 do for _, tag in ipairs({'call', 'fail', 'again'}) do "
                                "assert(masterRuns[tag .. i] == 1, tag .. i) end end");
        replication.RunOnProxy("for i = 2, 8, 2 do assert(proxyRuns['call' .. i] == 1, i) "
                               "assert(proxyRuns['again' .. i] == 1, i) assert(proxyRuns['fail' .. i] == nil, i) end");
        if (refused == 0)
            break;
        ++failurePoints;
    }
    CHECK(failurePoints > 0);
}
#endif
