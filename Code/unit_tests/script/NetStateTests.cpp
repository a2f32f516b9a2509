#include "ObjectTypeFixture.h"
#include "StreamFixture.h"
#include "TestAllocator.h"
#include "script/NetObject.h"
#include "script/NetState.h"

#include "core/Allocator.h"

#include <catch2/catch.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

using namespace Brimtal;

namespace
{

using BrimtalTest::ObjectTypeFixture;
using BrimtalTest::StreamFixture;

// Objects made from one type, with replicated properties or without; each
// announces itself to the network state when made.
struct Objects
{
    Objects(ObjectTypeFixture& fixture, size_t count, bool replicated = true)
    {
        NetObjectDefinition& type =
            fixture.Load(replicated ? "replicated" : "plain", replicated ? BrimtalTest::ReplicatedType : BrimtalTest::PlainType);
        for (size_t i = 0; i < count; ++i)
            List.push_back(type.Create());
    }

    std::vector<NetObject*> Pointers(std::initializer_list<size_t> indices)
    {
        std::vector<NetObject*> pointers;
        for (size_t index : indices)
            pointers.push_back(List[index].get());
        return pointers;
    }

    std::vector<std::shared_ptr<NetObject>> List;
};

// What the creation pass does to an object that it sends.
void Send(NetState& state, NetObject& object, uint32_t id)
{
    object.SetId(id);
    state.EnterObject(id, &object);
    state.PendingObjects.erase(std::find(state.PendingObjects.begin(), state.PendingObjects.end(), &object));
}

std::vector<NetObject*> Pending(const NetState& state)
{
    return std::vector<NetObject*>(state.PendingObjects.begin(), state.PendingObjects.end());
}

std::vector<uint32_t> Removed(const NetState& state)
{
    return std::vector<uint32_t>(state.RemovedIds.begin(), state.RemovedIds.end());
}

} // namespace

TEST_CASE("Removing a pending object moves the last one into its place", "[netstate]")
{
    struct Case
    {
        size_t Removed;
        std::initializer_list<size_t> Left;
    };
    const Case cases[] = {{0, {3, 1, 2}}, {1, {0, 3, 2}}, {3, {0, 1, 2}}};
    for (const Case& c : cases)
    {
        ObjectTypeFixture fixture;
        Objects objects(fixture, 4);
        CHECK(Pending(fixture.State) == objects.Pointers({0, 1, 2, 3}));
        const std::vector<NetObject*> left = objects.Pointers(c.Left);

        objects.List[c.Removed].reset();

        CHECK(Pending(fixture.State) == left);
        CHECK(fixture.State.RemovedIds.empty());
        CHECK(fixture.State.GetObjectCount() == 0);
    }
}

TEST_CASE("Objects without replicated properties are never listed", "[netstate]")
{
    ObjectTypeFixture fixture;
    NetState& state = fixture.State;
    Objects plain(fixture, 2, false);
    Objects replicated(fixture, 1);
    CHECK(Pending(state) == replicated.Pointers({0}));
    plain.List[1]->SetId(4);
    state.EnterObject(4, plain.List[1].get());

    state.RemoveObject(plain.List[0].get());
    state.RemoveObject(plain.List[1].get());

    CHECK(Pending(state) == replicated.Pointers({0}));
    CHECK(state.FindObject(4) == plain.List[1].get());
    CHECK(state.RemovedIds.empty());
    state.ClearObjects();
}

TEST_CASE("A sent object leaves its id for the removal pass", "[netstate]")
{
    ObjectTypeFixture fixture;
    NetState& state = fixture.State;
    Objects objects(fixture, 3);
    for (uint32_t id : {1u, 2u})
        Send(state, *objects.List[id], id);

    CHECK(state.GetObjectCount() == 2);
    CHECK(state.FindObject(0) == nullptr);
    CHECK(state.FindObject(2) == objects.List[2].get());
    CHECK(state.FindObject(3) == nullptr);

    objects.List[2].reset();
    state.RemoveObject(objects.List[1].get());
    objects.List[1].reset();

    CHECK(Removed(state) == std::vector<uint32_t>{2, 1});
    CHECK(state.GetObjectCount() == 0);
    CHECK(Pending(state) == objects.Pointers({0}));
}

TEST_CASE("A destroyed object takes only its own entries out of the lists", "[netstate]")
{
    ObjectTypeFixture fixture;
    NetState& state = fixture.State;
    Objects objects(fixture, 4);
    Send(state, *objects.List[0], 7);
    Send(state, *objects.List[1], 8);
    // Entries that hold other objects: under 0, and under a destroyed
    // object's id, as when a proxy replaced it.
    state.EnterObject(0, objects.List[0].get());
    state.EnterObject(8, objects.List[0].get());

    objects.List[2].reset();
    objects.List[1].reset();

    CHECK(Pending(state) == objects.Pointers({3}));
    CHECK(state.FindObject(0) == objects.List[0].get());
    CHECK(state.FindObject(8) == objects.List[0].get());
    CHECK(state.RemovedIds.empty());
    state.ClearObjects();
}

TEST_CASE("Object ids start at 1 and start again after a reset", "[netstate]")
{
    ObjectTypeFixture fixture(false);
    NetState& state = fixture.State;
    CHECK_FALSE(state.IsAuthority());
    CHECK(state.NextObjectId() == 1);
    CHECK(state.NextObjectId() == 2);
    // The objects' type is kept out of the state, so that it outlives the reset.
    fixture.Load("replicated", BrimtalTest::ReplicatedType);
    const UniquePointer<NetObjectDefinition> type = std::move(state.Definitions[String("test")].back().Definition);
    std::vector<std::shared_ptr<NetObject>> objects = {type->Create(), type->Create()};
    Send(state, *objects[1], 7);
    state.RemovedIds.push_back(3);
    state.OwnedObjects.Add(type->Create());
    const std::weak_ptr<NetObject> proxy = state.OwnedObjects[0];

    state.Reset();

    CHECK(proxy.expired());
    CHECK(state.NextObjectId() == 1);
    CHECK(state.PendingObjects.empty());
    CHECK(state.Objects.empty());
    CHECK(state.RemovedIds.empty());
    CHECK(state.Definitions.empty());
    objects.clear();
    CHECK(state.RemovedIds.empty());
}

TEST_CASE("Local ids count down past 0 and 4294967295", "[netstate]")
{
    ObjectTypeFixture fixture(false);
    NetState& state = fixture.State;
    Objects objects(fixture, 1);
    Send(state, *objects.List[0], 0xFFFFFFFE);
    state.NextId = 0xFFFFFFFE;
    CHECK(state.NextLocalId() == 1);
    CHECK(state.NextLocalId() == 0xFFFFFFFD);
    state.ClearObjects();
}

TEST_CASE("The id map finds every object it holds, under any id", "[netstate]")
{
    ObjectTypeFixture fixture;
    NetState& state = fixture.State;
    Objects objects(fixture, 300);
    // Ids past what the objects can cover first, then ids in order, which
    // widen the index over some of the earlier ones, and the largest id.
    std::vector<uint32_t> ids = {500, 5000, 1000};
    for (uint32_t id = 1; ids.size() + 1 < objects.List.size(); ++id)
        ids.push_back(id);
    ids.push_back(UINT32_MAX);
    for (size_t i = 0; i < ids.size(); ++i)
    {
        objects.List[i]->SetId(ids[i]);
        state.EnterObject(ids[i], objects.List[i].get());
    }
    state.PendingObjects.clear();

    for (size_t i = 0; i < ids.size(); ++i)
        CHECK(state.FindObject(ids[i]) == objects.List[i].get());
    CHECK(state.FindObject(298) == nullptr);
    CHECK(state.FindObject(4999) == nullptr);
    // No id sizes the index beyond a few entries per object.
    CHECK(state.GetObjectIndex().GetSlotCount() <= 4 * objects.List.size());

    // A destroyed object leaves both; an id entered again finds the new one.
    objects.List[3].reset();
    objects.List[0].reset();
    CHECK(state.FindObject(ids[3]) == nullptr);
    CHECK(state.FindObject(500) == nullptr);
    state.EnterObject(500, objects.List[4].get());
    CHECK(state.FindObject(500) == objects.List[4].get());
    state.ClearObjects();
    CHECK(state.FindObject(ids[5]) == nullptr);
}

TEST_CASE("After a peak, the id map and its index follow the objects left", "[netstate]")
{
    ObjectTypeFixture fixture;
    NetState& state = fixture.State;
    Objects objects(fixture, 5000);
    for (size_t i = 0; i < objects.List.size(); ++i)
        Send(state, *objects.List[i], static_cast<uint32_t>(i + 1));
    const size_t peakBuckets = state.Objects.bucket_count();

    objects.List.resize(10);

    // What a pass over either walks is a few slots per object left, not the
    // peak's.
    CHECK(state.GetObjectIndex().GetSlotCount() <= 16 * objects.List.size());
    CHECK(state.Objects.bucket_count() <= 16 * objects.List.size());
    CHECK(state.Objects.bucket_count() < peakBuckets);
    CHECK(state.GetObjectIndex().Matches(state.Objects));
    for (size_t i = 0; i < objects.List.size(); ++i)
        CHECK(state.FindObject(static_cast<uint32_t>(i + 1)) == objects.List[i].get());
    state.ClearObjects();
}

TEST_CASE("An update pass cut short lists its objects again without memory, also those the id map lost", "[netstate]")
{
    // Objects listed for updates stay listed when the id map is cleared; as
    // many again are entered and marked after it, so the lists hold more
    // objects than the id map ever did. A call queued on the first makes the
    // pass need memory at once, and none is left: the pass ends there and
    // lists every object again.
    BrimtalTest::RefusingFrom refusing(SIZE_MAX);
    std::optional<ObjectTypeFixture> fixture;
    std::optional<Objects> objects;
    {
        AllocatorScope scope(refusing);
        fixture.emplace();
        objects.emplace(*fixture, 16);
    }
    NetState& state = fixture->State;
    const auto send = [&](size_t first, size_t last) {
        AllocatorScope scope(refusing);
        for (size_t i = first; i < last; ++i)
        {
            Send(state, *objects->List[i], static_cast<uint32_t>(i + 1));
            state.MarkChanged(objects->List[i].get());
        }
    };
    send(0, 8);
    objects->List[0]->GetRPCs().Queue(RpcCall{});
    state.ClearObjects();
    send(8, 16);

    StreamFixture stream(0);
    refusing.First = refusing.Calls + 1;
    {
        AllocatorScope scope(refusing);
        CHECK_FALSE(state.GenerateDifferentialSnapshot(stream.Writer));
    }
    refusing.RefuseNone();
    CHECK(refusing.Refused > 0);
    for (const std::shared_ptr<NetObject>& object : objects->List)
        CHECK(state.Changed.Contains(object.get()));
    state.ClearObjects();
}
