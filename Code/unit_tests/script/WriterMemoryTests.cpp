// Out of memory in the differential snapshot writer loses no change: every
// C++ allocation of a pass is made to fail from each one on in turn, the
// proxy reads what the pass wrote, and passes with memory back then bring
// it level with the master, every accepted call run once on either side.
#include "ReplicationFixture.h"
#include "TestAllocator.h"

#include "core/Allocator.h"

#include <catch2/catch.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using namespace Brimtal;
using BrimtalTest::RefusingFrom;
using BrimtalTest::ReplicationFixture;
using BrimtalTest::StreamFixture;

namespace
{

// Each call carries a tag, which its handlers count on their side.
const char* const CountingType = R"(
OBJECT.Properties = {
    a = {Replicates = true, Default = 0}, b = {Replicates = true, Default = false},
    c = {Replicates = true, Default = ""}, d = {Replicates = true, Default = 1},
}
OBJECT.NetRPCs = {Ping = {
    OnMaster = function(self, tag) masterRuns[tag] = (masterRuns[tag] or 0) + 1 return true end,
    OnProxy = function(self, tag) proxyRuns[tag] = (proxyRuns[tag] or 0) + 1 end,
}}
)";

struct CountingFixture : ReplicationFixture
{
    CountingFixture() : ReplicationFixture(std::vector<BrimtalTest::ObjectType>{{"counting", CountingType}})
    {
        RunOnMaster("masterRuns = {} objects = {} for i = 1, 8 do objects[i] = counting.new() "
                    "objects[i].Properties.a = i end");
        RunOnProxy("proxyRuns = {}");
        SendDifferential();
    }
};

// What the pass under test carries: updates of most objects, calls with
// string arguments on some (one object has only calls), a removal, and
// enough creations that entering them into the id map allocates, the last
// with a call that waits for the pass after.
const char* const Changes = R"(
for i = 1, 7 do objects[i].Properties.c = 'changed' .. i end
for i = 2, 8, 2 do objects[i].NetRPCs.Ping('call' .. i) objects[i].NetRPCs.Ping('again' .. i) end
objects[3] = nil collectgarbage() collectgarbage()
for i = 9, 80 do objects[i] = counting.new() objects[i].Properties.b = true end
objects[80].NetRPCs.Ping('new80')
)";

// Every tag queued above has run once on the side whose counts are named.
std::string RunOnceCheck(const char* runs)
{
    return std::string("local tags = {'new80'} for i = 2, 8, 2 do tags[#tags + 1] = 'call' .. i "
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
            fixture->RunOnMaster(Changes);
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
        int passes = 0;
        for (; passes < 4; ++passes)
        {
            StreamFixture next(0);
            if (!replication.MasterState.GenerateDifferentialSnapshot(next.Writer))
                break;
            replication.ProxyState.LoadDifferentialSnapshot(next.Reader);
        }
        CHECK(passes < 4);
        replication.CheckProxyEqualsMaster();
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
