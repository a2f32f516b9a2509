// What scripts can do to the lifetime of objects, their types and the network
// state. The faults these catch are use-after-free and leaks: the sanitizer
// build, with the leak checker on, is where they show.
#include "ObjectTypeFixture.h"
#include "StreamFixture.h"
#include "script/NetObject.h"
#include "script/NetObjectDefinition.h"

#include <catch2/catch.hpp>
#include <lua.hpp>

#include <functional>
#include <memory>
#include <string>

using namespace Brimtal;
using BrimtalTest::ObjectTypeFixture;

namespace
{

// Knock called with a true argument sets self and the global object to nil and collects twice.
// This lets an object lose its last Lua reference during its own call. The handler then returns
// true.
const char* const DoorType = R"(
    OBJECT.Properties = {Health = {Replicates = true, Default = 100}}
    OBJECT.NetRPCs = {Knock = {OnMaster = function(self, drop)
        if drop then self, object = nil, nil collectgarbage() collectgarbage() end
        return true
    end}}
)";

} // namespace

TEST_CASE("A finalizer that runs while its context closes makes no object or handle", "[object][lifetime]")
{
    // Each entry is what the finalizer tries to make while the context closes: a new object, or
    // the properties, RPC table or RPC callable of an object it kept.
    const char* const made[] = {"door.new()", "kept.Properties", "kept.NetRPCs", "keptProcedures.Knock"};
    for (const char* value : made)
    {
        INFO(value);
        // The fixture sits in a unique_ptr so the test can destroy it partway. The state is held
        // apart so that it outlives the fixture for the checks.
        auto fixture = std::make_unique<ObjectTypeFixture>();
        const std::shared_ptr<NetState> state = fixture->Store.GetNetState();
        fixture->Load("door", DoorType);
        // The finalizer's table is made after the object, so it is finalized
        // first and still finds the object alive.
        fixture->Run(std::string("kept = door.new() keptProcedures = kept.NetRPCs "
                                 "made = setmetatable({}, {__gc = function() made = ") +
                     value + " end})");
        CHECK(state->PendingObjects.size() == 1);

        // Destroying the fixture closes the Lua context, which runs the __gc of made. Anything
        // that finalizer made would stay pending or keep a definition alive.
        fixture.reset();

        CHECK(state->PendingObjects.empty());
        CHECK(state->Definitions.empty());
    }
}

TEST_CASE("A handler that drops the last reference to its own object leaves the drain going", "[object][lifetime]")
{
    ObjectTypeFixture fixture;
    fixture.Load("door", DoorType);
    // Both calls are queued. The first one clears the global object, which holds the last Lua
    // reference.
    fixture.Run("object = door.new() object.NetRPCs.Knock(true) object.NetRPCs.Knock(false)");
    NetObject* object = fixture.State.PendingObjects.at(0);

    // DrainCalls must keep going after the first handler lets its own object go, so both calls are
    // forwarded.
    const size_t forwarded = object->GetRPCs().DrainCalls();

    CHECK(forwarded == 2);
    // Once the drain is over, collecting frees the object and it leaves the pending list.
    fixture.Run("collectgarbage() collectgarbage()");
    CHECK(fixture.State.PendingObjects.empty());
}

TEST_CASE("A script that replaces its type's global table leaves the type working", "[object][lifetime]")
{
    ObjectTypeFixture fixture;
    NetObjectDefinition& type = fixture.Load("door", DoorType);
    // The new door table's finalizer makes an object while the type is still loaded, so leftover
    // is set. second is made through the saved new, after the global table is gone.
    fixture.Run(R"(
        local new = door.new
        door = setmetatable({new = new}, {__gc = function(t) leftover = t.new() end})
        first = door.new()
        door = nil
        collectgarbage() collectgarbage()
        assert(leftover ~= nil)
        second = new()
    )");
    // Three objects: first, leftover and second.
    CHECK(fixture.State.PendingObjects.size() == 3);
    CHECK(type.CreateFromScript() != nullptr);
    // CreateObject by name gives nothing once the script has cleared that name, even though the
    // type itself still makes objects.
    CHECK(fixture.Context.CreateObject(String("door")) == nullptr);
}

TEST_CASE("A store releases every object that Lua holds, with its handles and callables", "[object][lifetime]")
{
    // Objects are held in every way a script can: directly, by a properties handle, by an RPC
    // table, and by a callable with a queued call. The script also makes a cycle through Self and
    // stores a callable in the shared __index table.
    const char* const script = R"(
        held = door.new()
        properties = door.new().Properties
        procedures = door.new().NetRPCs
        callable = door.new().NetRPCs.Knock
        callable(1)
        held.Self = held
        held.__index.Shared = held.NetRPCs.Knock
    )";
    auto fixture = std::make_unique<ObjectTypeFixture>(true);
    const std::shared_ptr<NetState> state = fixture->Store.GetNetState();
    fixture->Load("door", DoorType);
    fixture->Run(script);
    // The four objects are held, plus three more that are reachable only through their handles.
    REQUIRE(state->PendingObjects.size() == 4);

    SECTION("reset")
    {
        // Reset must free all of them, the cycle too. A new context then loads the type again and
        // the same script makes four objects again.
        fixture->Store.Reset();
        CHECK(state->PendingObjects.empty());
        CHECK(state->Definitions.empty());
        ScriptContext* context = fixture->Store.CreateContext(String("test"));
        REQUIRE(context != nullptr);
        BrimtalTest::WriteScript("door.lua", DoorType);
        REQUIRE(context->LoadNetObject("door.lua", "door").Loaded);
        REQUIRE(BrimtalTest::RunChunk(*context, script).Success);
        CHECK(state->PendingObjects.size() == 4);
    }
    SECTION("destruction")
    {
        fixture.reset();
        CHECK(state->PendingObjects.empty());
        CHECK(state->Definitions.empty());
        // After destruction, the test's copy is the only reference left to the state.
        CHECK(state.use_count() == 1);
    }
}

TEST_CASE("A property write keeps its object alive while the equality it runs lets the object go", "[object][lifetime]")
{
    ObjectTypeFixture fixture;
    fixture.Load("box", "OBJECT.Properties = {Held = {Replicates = true, Default = {}}}");
    // After the collection, the properties handle is the only thing that keeps the box alive.
    fixture.Run("handle = box.new().Properties collectgarbage() collectgarbage()");
    const std::weak_ptr<NetObject> object = fixture.State.PendingObjects.at(0)->weak_from_this();
    // The finalizer of the handles, taken with the C API, where scripts
    // cannot reach it.
    lua_State* L = fixture.Context.GetLua().lua_state();
    // Copy __gc from the handle's metatable into the global finalize.
    lua_getglobal(L, "handle");
    REQUIRE(lua_getmetatable(L, -1));
    lua_getfield(L, -1, "__gc");
    lua_setglobal(L, "finalize");
    lua_pop(L, 2);
    // alive reports through a weak_ptr whether the object still exists.
    fixture.Context.GetLua().set_function("alive", [&object] { return !object.expired(); });

    // The write compares the held table with the new one, and __eq runs the handle's finalizer and
    // collects in the middle of the write. The write itself must keep the object alive until it
    // returns, and the object must be gone once it has.
    fixture.Run(R"(
        local p = handle
        handle = nil
        local during
        p.Held = setmetatable({}, {__eq = function()
            finalize(p)
            collectgarbage()
            during = alive()
            return false
        end})
        assert(during, 'the object died during the write')
        assert(not alive(), 'the object outlived the write')
    )");
    CHECK(fixture.State.PendingObjects.empty());
}

TEST_CASE("An object held in C++ past its type is detached, and its destruction touches no store", "[object][lifetime]")
{
    using Make = std::function<std::shared_ptr<NetObject>(ScriptContext&, NetObjectDefinition&)>;
    struct Maker
    {
        const char* Name;
        Make Create;
    };
    // Each way of making an object is followed once by a reset and once by the store's
    // destruction.
    const Maker makers[] = {
        {"CreateObject", [](ScriptContext& context, NetObjectDefinition&) { return context.CreateObject(String("door")); }},
        {"Create", [](ScriptContext&, NetObjectDefinition& type) { return type.Create(); }},
        {"CreateFromScript", [](ScriptContext&, NetObjectDefinition& type) { return type.CreateFromScript(); }},
    };
    for (const Maker& maker : makers)
    {
        for (const bool reset : {true, false})
        {
            INFO(maker.Name << (reset ? ", then a reset" : ", then the store's destruction"));
            // Declared before the store, so that it outlives it.
            std::shared_ptr<NetObject> door;
            auto fixture = std::make_unique<ObjectTypeFixture>();
            const std::shared_ptr<NetState> state = fixture->Store.GetNetState();
            door = maker.Create(fixture->Context, fixture->Load("door", DoorType));
            REQUIRE(door != nullptr);
            // A queued call and a snapshot give the object the id 1, its fields and pending RPC
            // state, which detachment must clear.
            door->GetRPCs().Queue(RpcCall());
            BrimtalTest::StreamFixture sent(0);
            REQUIRE(state->GenerateDifferentialSnapshot(sent.Writer));
            REQUIRE(door->GetId() == 1);
            REQUIRE_FALSE(door->GetFields().empty());

            std::shared_ptr<NetObject> next;
            if (reset)
            {
                fixture->Store.Reset();
                // A new type and object of the state, which takes the id 1 again.
                ScriptContext* context = fixture->Store.CreateContext(String("test"));
                REQUIRE(context != nullptr);
                BrimtalTest::WriteScript("door.lua", DoorType);
                REQUIRE(context->LoadNetObject("door.lua", "door").Loaded);
                next = context->CreateObject(String("door"));
                BrimtalTest::StreamFixture again(0);
                REQUIRE(state->GenerateDifferentialSnapshot(again.Writer));
                REQUIRE(next->GetId() == 1);
            }
            else
                fixture.reset();

            // Once detached, the object keeps its id but loses its definition, fields and queued
            // calls. A new Queue on it adds nothing.
            CHECK(door->GetDefinition() == nullptr);
            CHECK(door->GetId() == 1);
            CHECK(door->GetFields().empty());
            CHECK_FALSE(door->HasReplicatedProperties());
            CHECK(door->GetRPCs().GetPendingCount() == 0);
            door->GetRPCs().Queue(RpcCall());
            CHECK(door->GetRPCs().GetPendingCount() == 0);

            // Destroying the detached object must leave the state alone: after a reset, the new
            // object with the same id is still found and no removal is recorded.
            door.reset();

            if (reset)
            {
                CHECK(state->FindObject(1) == next.get());
                CHECK(state->RemovedIds.empty());
            }
        }
    }
}

TEST_CASE("A \"new\" that a script keeps past its type raises instead of making an object", "[object][lifetime]")
{
    ObjectTypeFixture fixture;
    fixture.Load("door", DoorType);
    fixture.Run("keptNew = door.new");

    // Only the network state is reset, which drops its definitions while the Lua context and
    // keptNew stay.
    fixture.State.Reset();

    // The kept new raises an error that pcall catches, and no object is made.
    fixture.Run("local made, message = pcall(keptNew) "
                "assert(not made and message:find('this object type no longer exists', 1, true), message)");
    CHECK(fixture.State.PendingObjects.empty());
}
