#include "script/NetObject.h"
#include "script/NetState.h"
#include "script/ScriptStore.h"

#include <catch2/catch.hpp>

#include <memory>
#include <vector>

using namespace Brimtal;

namespace
{

// Objects as their network state sees them: with replicated properties or
// without, and with an id once sent.
struct Objects
{
    explicit Objects(size_t count, bool replicated = true) : List(count)
    {
        for (NetObject& object : List)
        {
            if (replicated)
                object.Properties.Replicated.emplace_back(0, sol::object());
        }
    }

    std::vector<NetObject*> Pointers(std::initializer_list<size_t> indices)
    {
        std::vector<NetObject*> pointers;
        for (size_t index : indices)
            pointers.push_back(&List[index]);
        return pointers;
    }

    std::vector<NetObject> List;
};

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
        ScriptStore store(true);
        NetState& state = *store.GetNetState();
        Objects objects(4);
        for (NetObject& object : objects.List)
            state.AddObject(&object);

        state.RemoveObject(&objects.List[c.Removed]);

        CHECK(Pending(state) == objects.Pointers(c.Left));
        CHECK(state.RemovedIds.empty());
        CHECK(state.GetObjectCount() == 0);
    }
}

TEST_CASE("Objects without replicated properties are never listed", "[netstate]")
{
    ScriptStore store(true);
    NetState& state = *store.GetNetState();
    Objects plain(2, false);
    Objects replicated(1);
    state.AddObject(&plain.List[0]);
    state.AddObject(&replicated.List[0]);
    plain.List[1].Id = 4;
    state.Objects[4] = &plain.List[1];

    state.RemoveObject(&plain.List[0]);
    state.RemoveObject(&plain.List[1]);

    CHECK(Pending(state) == replicated.Pointers({0}));
    CHECK(state.FindObject(4) == &plain.List[1]);
    CHECK(state.RemovedIds.empty());
}

TEST_CASE("A sent object leaves its id for the removal pass", "[netstate]")
{
    ScriptStore store(true);
    NetState& state = *store.GetNetState();
    Objects objects(3);
    for (uint32_t id : {1u, 2u})
    {
        objects.List[id].Id = id;
        state.Objects[id] = &objects.List[id];
    }
    state.AddObject(&objects.List[0]);

    CHECK(state.GetObjectCount() == 2);
    CHECK(state.FindObject(0) == nullptr);
    CHECK(state.FindObject(2) == &objects.List[2]);
    CHECK(state.FindObject(3) == nullptr);

    state.RemoveObject(&objects.List[2]);
    state.RemoveObject(&objects.List[1]);
    state.RemoveObject(&objects.List[1]);

    CHECK(Removed(state) == std::vector<uint32_t>{2, 1});
    CHECK(state.GetObjectCount() == 0);
    CHECK(Pending(state) == objects.Pointers({0}));
}

TEST_CASE("Object ids start at 1 and start again after a reset", "[netstate]")
{
    ScriptStore store(false);
    NetState& state = *store.GetNetState();
    CHECK_FALSE(state.IsAuthority());
    CHECK(state.NextObjectId() == 1);
    CHECK(state.NextObjectId() == 2);
    Objects objects(2);
    state.AddObject(&objects.List[0]);
    objects.List[1].Id = 7;
    state.Objects[7] = &objects.List[1];
    state.RemovedIds.push_back(3);
    state.Definitions[String("foo")].push_back(DefinitionEntry{String("foo"), String("source"), {}});
    state.OwnedObjects.push_back(std::make_shared<NetObject>());
    const std::weak_ptr<NetObject> proxy = state.OwnedObjects.back();

    state.Reset();

    CHECK(proxy.expired());
    CHECK(state.NextObjectId() == 1);
    CHECK(state.PendingObjects.empty());
    CHECK(state.Objects.empty());
    CHECK(state.RemovedIds.empty());
    CHECK(state.Definitions.empty());
}
