/*
 * Tests NetObject instances made from loaded types: ids, replicated and local property storage,
 * the Properties and NetRPCs handles that scripts use, fields that fall back to the type's fields,
 * memory per object, lifetime through handles, OnRep on received values, and when a script write
 * marks a property dirty. An object whose type has replicated properties appears in
 * fixture.State.PendingObjects once created, so several tests find their object there instead of
 * keeping a reference of their own.
 */
#include "ObjectTypeFixture.h"
#include "TestAllocator.h"
#include "script/NetObject.h"
#include "script/NetObjectDefinition.h"

#include <catch2/catch.hpp>

#include <string>
#include <vector>

using namespace Brimtal;
using BrimtalTest::ObjectTypeFixture;

namespace
{

// Health, Name and Open replicate with indices 0, 1 and 2 by byte order of names; Note is local;
// Knock is the only procedure.
const char* const DoorType = R"(
    OBJECT.Properties = {
        Health = {Replicates = true, Default = 100},
        Name = {Replicates = true, Default = 'door'},
        Open = {Replicates = true, Default = false},
        Note = 'local',
    }
    OBJECT.NetRPCs = {Knock = {OnMaster = function() return true end}}
)";

} // namespace

TEST_CASE("An object keeps its first id, and its parent id only until it has one", "[object]")
{
    ObjectTypeFixture fixture;
    const std::shared_ptr<NetObject> object = fixture.Load("door", DoorType).Create();
    CHECK(object->GetId() == 0);
    CHECK_FALSE(object->HasId());
    CHECK(object->GetParentId() == 0xFFFFFFFF);
    CHECK(object->GetOwnerId() == NetObject::NoOwner);

    // An id of 0 counts as none, so this leaves the object without one; then the first nonzero id
    // sticks and 7 is ignored. The parent id, 0xFFFFFFFF at first, changes only before an id is
    // set.
    object->SetId(0);
    CHECK_FALSE(object->HasId());
    CHECK(object->SetParentId(3));
    object->SetId(5);
    object->SetId(7);
    CHECK(object->GetId() == 5);
    CHECK_FALSE(object->SetParentId(4));
    CHECK(object->GetParentId() == 3);
    object->SetOwnerId(2);
    CHECK(object->GetOwnerId() == 2);
}

TEST_CASE("Replicated properties are built in index order and found by name", "[object]")
{
    ObjectTypeFixture fixture;
    const std::shared_ptr<NetObject> object = fixture.Load("door", DoorType).Create();
    NetProperties& properties = object->GetProperties();
    CHECK(object->HasReplicatedProperties());
    // Storage for replicated values is sized exactly to the type's three, with no spare capacity.
    REQUIRE(properties.Replicated.capacity() == 3);
    std::vector<uint32_t> indices;
    properties.ForEach([&indices](const NetProperty* property) { indices.push_back(property->GetIndex()); });
    CHECK(indices == std::vector<uint32_t>{0, 1, 2});
    const NetObjectDefinition& type = *object->GetDefinition();
    CHECK(type.FindProperty("Health")->Replicated);
    CHECK(type.FindProperty("Health")->Index == 0);
    CHECK(type.FindProperty("Open")->Index == 2);
    CHECK_FALSE(type.FindProperty("Note")->Replicated);
    CHECK(type.FindProperty("Missing") == nullptr);
    // Indices past the last replicated one, up to the largest uint32_t, give nullptr.
    CHECK(properties.GetProperty(3) == nullptr);
    CHECK(properties.GetProperty(0xFFFFFFFF) == nullptr);
    // A local property's Index points into LocalValues, which starts with the declared value.
    CHECK(properties.LocalValues.at(type.FindProperty("Note")->Index).as<std::string>() == "local");
}

TEST_CASE("Scripts read and write properties through Properties", "[object]")
{
    ObjectTypeFixture fixture;
    fixture.Load("door", DoorType);
    fixture.Run("door1 = door.new()");
    const std::shared_ptr<NetObject> door1 = fixture.Context.GetLua().get<std::shared_ptr<NetObject>>("door1");
    const NetProperties& properties = door1->GetProperties();
    // A write of the property's own Lua type replaces it and sets dirty only when the value
    // changes, so 100 over 100 and writes of another type leave Health clean. Local Note takes any
    // type, unknown names are ignored, and door1.Health is an object field apart from the Health
    // property.
    struct Case
    {
        const char* Script;
        bool HealthDirty;
        bool NameDirty;
    };
    // Each case runs on the state the previous ones left.
    const Case cases[] = {
        {"door1.Properties.Health = 100 assert(door1.Properties.Health == 100)", false, false},
        {"door1.Properties.Health = 'text' assert(door1.Properties.Health == 100)", false, false},
        {"door1.Properties.Name = false assert(door1.Properties.Name == 'door')", false, false},
        {"door1.Properties.Health = 50 assert(door1.Properties.Health == 50)", true, false},
        {"local p = door1.Properties p.Name = 'gate' assert(door1.Properties.Name == 'gate')", true, true},
        {"door1.Properties.Note = 5 assert(door1.Properties.Note == 5)", true, true},
        {"door1.Properties.Note = {} assert(type(door1.Properties.Note) == 'table')", true, true},
        {"door1.Properties.Missing = 1 assert(door1.Properties.Missing == nil)", true, true},
        {"assert(door1.Health == nil and door1.Properties.Open == false)", true, true},
        {"door1.Health = 1 assert(door1.Health == 1 and door1.Properties.Health == 50)", true, true},
    };
    for (const Case& c : cases)
    {
        INFO(c.Script);
        fixture.Run(c.Script);
        CHECK(properties.Replicated[0].IsDirty() == c.HealthDirty);
        CHECK(properties.Replicated[1].IsDirty() == c.NameDirty);
    }
}

TEST_CASE("Fields belong to each object; Properties and NetRPCs cannot be replaced", "[object]")
{
    ObjectTypeFixture fixture;
    fixture.Load("door", DoorType);
    // Assigning Properties or NetRPCs is ignored: both still read back as the handles whose
    // metatables report those names.
    fixture.Run(R"(
        local a, b = door.new(), door.new()
        a.Label = 'a'
        assert(a.Label == 'a' and b.Label == nil)
        a.Label = nil
        assert(a.Label == nil)
        a.Properties = 1
        a.NetRPCs = 1
        assert(getmetatable(a.Properties) == 'NetProperties')
        assert(getmetatable(a.NetRPCs) == 'NetRPCs')
        assert(a.Missing == nil)
    )");
}

TEST_CASE("An object reads its type's fields until it writes one, and keeps the others then", "[object]")
{
    ObjectTypeFixture fixture;
    fixture.Load("door", R"(
        OBJECT.Properties = {Open = {Replicates = true, Default = false}}
        OBJECT.Kind = 'door'
        function OBJECT:Name() return self.Kind end
    )");
    // Kind written on a shadows the type's value for a only. Setting b.Name to nil hides the
    // method for b, which then reads nil, while b still reads Kind from the type and new objects
    // keep Name.
    fixture.Run(R"(
        local a, b = door.new(), door.new()
        a.Kind = 'gate'
        assert(a:Name() == 'gate' and b:Name() == 'door')
        b.Name = nil
        assert(b.Name == nil and b.Kind == 'door' and a:Name() == 'gate')
        assert(door.new():Name() == 'door')
    )");
}

TEST_CASE("Objects share their type's name lookups and fields: one of four properties takes under 1 KB", "[object]")
{
    ObjectTypeFixture fixture;
    NetObjectDefinition& type = fixture.Load("item", R"(
        OBJECT.Properties = {a = {Replicates = true, Default = 0}, b = {Replicates = true, Default = false},
                             c = {Replicates = true, Default = ''}, d = {Replicates = true, Default = 0}}
        function OBJECT:Method() end
    )");
    BrimtalTest::CountingAllocator counting;
    std::vector<std::shared_ptr<NetObject>> objects(100);
    {
        AllocatorScope scope(counting);
        for (std::shared_ptr<NetObject>& object : objects)
            object = type.Create();
    }
    // Integer division over the hundred objects, so the check means fewer than 102400 live bytes
    // in all.
    CHECK(counting.LiveBytes / objects.size() < 1024);
    objects.clear();
}

TEST_CASE("Handles of properties and procedures keep their object alive", "[object]")
{
    ObjectTypeFixture fixture;
    fixture.Load("door", DoorType);
    // Two collections in a row let a finalizer run and its object then be freed. The object
    // outlives its local while properties, procedures or knock holds it, and a write through the
    // properties handle reaches it.
    fixture.Run(R"(
        local object = door.new()
        properties, procedures = object.Properties, object.NetRPCs
        knock = procedures.Knock
        object = nil
        collectgarbage() collectgarbage()
        properties.Health = 7
    )");
    REQUIRE(fixture.State.PendingObjects.size() == 1);
    // Used only while knock still holds the object.
    NetObject& object = *fixture.State.PendingObjects[0];
    CHECK(object.GetProperties().GetProperty(0)->Get().as<int>() == 7);
    fixture.Run("properties = nil procedures = nil collectgarbage() collectgarbage() knock()");
    REQUIRE(fixture.State.PendingObjects.size() == 1);
    // The call through knock queued one pending call after the other handles were collected.
    CHECK(object.GetRPCs().GetPendingCount() == 1);
    fixture.Run("knock = nil collectgarbage() collectgarbage()");
    // PendingObjects itself does not keep an object alive: once knock is collected the list is
    // empty.
    CHECK(fixture.State.PendingObjects.empty());
}

TEST_CASE("Objects of a type without replicated properties are not announced", "[object]")
{
    ObjectTypeFixture fixture;
    NetObjectDefinition& type = fixture.Load("note", BrimtalTest::PlainType);
    const std::shared_ptr<NetObject> object = type.Create();
    CHECK_FALSE(object->HasReplicatedProperties());
    // A type without replicated properties leaves PendingObjects empty.
    CHECK(fixture.State.PendingObjects.empty());
}

TEST_CASE("Apply runs the OnRep of the owner's type with the owner", "[object][netproperty]")
{
    ObjectTypeFixture fixture;
    fixture.Load("door", R"(
        OBJECT.Properties = {
            Health = {Replicates = true, Default = 100, OnRep = function(self)
                seen = (seen or '') .. tostring(self == door1) .. self.Properties.Health .. ' ' end},
            Open = {Replicates = true, Default = false, OnRep = function() error('raised') end},
        }
    )");
    NetObjectDefinition& other = fixture.Load("note", "OBJECT.Properties = {A = {Replicates = true, Default = 1}}");
    fixture.Run("door1 = door.new()");
    const auto door1 = fixture.Context.GetLua().get<std::shared_ptr<NetObject>>("door1");
    const auto note = other.Create();
    NetProperty& health = *door1->GetProperties().GetProperty(0);
    NetProperty& open = *door1->GetProperties().GetProperty(1);
    lua_State* L = fixture.Context.GetLua().lua_state();
    const int top = lua_gettop(L);

    // Each call with door1 as owner runs the type's OnRep, even when 42.0 arrives a second time; a
    // boolean for the number Health runs nothing, and a null owner runs no OnRep. Open's OnRep
    // raises, and the last call passes an owner of another type.
    health.Apply(42.0, door1);
    health.Apply(42.0, door1);
    health.Apply(true, door1);
    health.Apply(43.0, nullptr);
    open.Apply(true, door1);
    open.Apply(false, note);

    // The raising OnRep leaves the Lua stack as it found it.
    CHECK(lua_gettop(L) == top);
    // Two entries, both with door1 as self and Health at 42.0, shown as a float.
    fixture.Run("assert(seen == 'true42.0 true42.0 ', seen)");
    CHECK(open.Get().as<bool>() == false);
    // Received values do not mark a property dirty.
    CHECK_FALSE(health.IsDirty());
}

TEST_CASE("A write through Properties marks the property only when Lua's equality tells the values apart", "[object]")
{
    struct Case
    {
        const char* Default;
        const char* Written;
        bool Dirty;
        const char* Stored; // a condition on the value read back as v
    };
    // Each case takes a fresh fixture, since shared and same must exist before Load evaluates the
    // Default. Lua's == decides: 1 == 1.0, equal strings, the same table or function, and tables
    // whose __eq says true leave the property clean, yet the written value is stored, as the
    // integer type and v.n == 2 show; 0/0 never equals itself, so it marks.
    const Case cases[] = {
        {"1.0", "1", false, "math.type(v) == 'integer'"},
        {"0/0", "0/0", true, "v ~= v"},
        {"'ab'", "'a' .. 'b'", false, "v == 'ab'"},
        {"true", "false", true, "v == false"},
        {"shared", "shared", false, "v == shared"},
        {"shared", "{}", true, "v ~= shared"},
        {"same(1)", "same(2)", false, "v.n == 2"},
        {"print", "print", false, "v == print"},
    };
    for (const Case& c : cases)
    {
        INFO(c.Default << " <- " << c.Written);
        ObjectTypeFixture fixture;
        fixture.Run("shared = {} local eq = {__eq = function() return true end} "
                    "function same(n) return setmetatable({n = n}, eq) end");
        fixture.Load("door", std::string("OBJECT.Properties = {P = {Replicates = true, Default = ") + c.Default + "}}");
        fixture.Run(std::string("properties = door.new().Properties properties.P = ") + c.Written +
                    " local v = properties.P assert(" + c.Stored + ")");
        // The object door.new() made is the only pending one.
        const NetProperty* property = fixture.State.PendingObjects.at(0)->GetProperties().GetProperty(0);
        CHECK(property->IsDirty() == c.Dirty);
    }
}

TEST_CASE("A write whose __eq raises fails in the script and leaves the property", "[object]")
{
    ObjectTypeFixture fixture;
    fixture.Run("local eq = {__eq = function() error('no compare') end} "
                "function raising(n) return setmetatable({n = n}, eq) end");
    fixture.Load("door", "OBJECT.Properties = {P = {Replicates = true, Default = raising(1)}}");
    // pcall catches the error from __eq; the property keeps raising(1) and is not even marked as
    // not default.
    fixture.Run("properties = door.new().Properties "
                "local ok, message = pcall(function() properties.P = raising(2) end) "
                "assert(not ok and message:find('no compare') and properties.P.n == 1)");
    CHECK_FALSE(fixture.State.PendingObjects.at(0)->GetProperties().GetProperty(0)->IsNotDefault());
}

TEST_CASE("Keys that are not strings read nil and write nothing on objects, properties and procedures", "[object]")
{
    ObjectTypeFixture fixture;
    fixture.Load("door", DoorType);
    // true, a table and 1 read nil on all three handles, and writes with such keys change nothing.
    fixture.Run(R"(
        local object = door.new()
        for _, value in ipairs({object, object.Properties, object.NetRPCs}) do
            assert(value[true] == nil and value[{}] == nil and value[1] == nil)
        end
        object[true] = 1
        object.Properties[{}] = 1
        assert(object[true] == nil and object.Properties.Health == 100)
    )");
}
