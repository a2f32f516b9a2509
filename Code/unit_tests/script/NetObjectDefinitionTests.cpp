/*
 * Tests that load object-type scripts through ObjectTypeFixture and check the NetObjectDefinition
 * that each OBJECT declaration table yields. Properties entries split into replicated ones,
 * indexed by the byte order of their names, and local ones. NetRPCs entries with an OnMaster
 * become procedures numbered the same way, with a handler picked by the fixture's side. Other
 * string keys stay as fields that every object reads through __index. Names and Procedures flatten
 * definitions into string lists so a whole result compares in one CHECK, and later tests reach
 * into fixture.State and fixture.Context for the per-namespace registry and creation by name.
 */
#include "ObjectTypeFixture.h"
#include "script/NetObject.h"
#include "script/NetObjectDefinition.h"

#include <catch2/catch.hpp>

#include <algorithm>
#include <string>
#include <vector>

using namespace Brimtal;
using BrimtalTest::ObjectTypeFixture;

namespace
{

// Keeps the order the definition returns, so position i of a replicated list holds the property
// that GetReplicatedProperty(i) returns.
std::vector<std::string> Names(const Vector<PropertyDefinition>& properties)
{
    std::vector<std::string> names;
    for (const PropertyDefinition& property : properties)
        names.push_back(ToStdString(property.Name));
    return names;
}

// Procedure name to id, and whether this side has a handler.
std::vector<std::string> Procedures(const NetObjectDefinition& type)
{
    std::vector<std::string> procedures;
    // Each entry reads like "b=2", or "B=0 no handler" when the record's Function is not valid;
    // the sort makes the list independent of the order GetRpcs yields.
    for (const auto& entry : type.GetRpcs())
        procedures.push_back(entry.first + "=" + std::to_string(entry.second.Id) +
                             (entry.second.Function.valid() ? "" : " no handler"));
    std::sort(procedures.begin(), procedures.end());
    return procedures;
}

using Strings = std::vector<std::string>;

} // namespace

// Byte order puts the empty name first and uppercase before lowercase: "" < "B" < "a" < "ab" < "b"
// < "\xE9", whose byte is above every ASCII byte.
TEST_CASE("Replicated properties take their index from the byte order of their names", "[type]")
{
    ObjectTypeFixture fixture;
    NetObjectDefinition& type = fixture.Load("door", R"(
        local function replicated(value) return {Replicates = true, Default = value} end
        OBJECT.Properties = {b = replicated(1), B = replicated(2), a = replicated(3), ab = replicated(4),
                             ["\xE9"] = replicated(5), [""] = replicated(6)}
    )");
    CHECK(Names(type.GetReplicatedProperties()) == Strings{"", "B", "a", "ab", "b", "\xE9"});
    CHECK(type.GetReplicatedProperty(1).Default.as<int>() == 2);
    CHECK(type.GetName() == "door");
    // The fixture loads into namespace "test", the full name joins namespace and name with "::",
    // and the first type of a namespace gets id 0.
    CHECK(type.GetNamespace() == "test");
    CHECK(type.GetFullName() == "test::door");
    CHECK(type.GetTypeId() == 0);
}

// Presence of both keys decides, not their values: Off is replicated although Replicates is false,
// while NilDefault is local because a nil Default leaves no key in the table. Names with two
// leading underscores and the number key become neither kind, while one underscore is kept.
TEST_CASE("A property declaration is replicated when it has both Replicates and Default", "[type]")
{
    ObjectTypeFixture fixture;
    NetObjectDefinition& type = fixture.Load("door", R"(
        local callable = setmetatable({}, {__call = function() end})
        OBJECT.Properties = {
            Off = {Replicates = false, Default = false, OnRep = function() end},
            NoDefault = {Replicates = true},
            NilDefault = {Replicates = true, Default = nil},
            CallableOnRep = {Replicates = true, Default = 0, OnRep = callable},
            Plain = 5,
            _Single = 'one underscore',
            __Double = {Replicates = true, Default = 1},
            __plain = 2,
            [7] = {Replicates = true, Default = 1},
        }
    )");
    CHECK(Names(type.GetReplicatedProperties()) == Strings{"CallableOnRep", "Off"});
    // Off sorts after CallableOnRep, so it is index 1 and keeps its function OnRep, while the
    // callable table of index 0 is not kept as OnRep.
    CHECK(type.GetReplicatedProperty(1).Default.as<bool>() == false);
    CHECK(type.GetReplicatedProperty(1).OnRep.valid());
    CHECK_FALSE(type.GetReplicatedProperty(0).OnRep.valid());
    Strings local = Names(type.GetLocalProperties());
    std::sort(local.begin(), local.end());
    CHECK(local == Strings{"NilDefault", "NoDefault", "Plain", "_Single"});
    for (const PropertyDefinition& property : type.GetLocalProperties())
    {
        // A local property's Default is its declared value as a whole, here NoDefault's table.
        if (property.Name == "NoDefault")
            CHECK(property.Default.get_type() == sol::type::table);
    }
}

// Only table entries with a valid OnMaster become procedures: a (no OnMaster), Bad (a string),
// NotATable and the number key are dropped, while ab counts through its callable table. Ids follow
// byte order on both sides: B=0, ab=1, b=2.
TEST_CASE("A procedure exists on both sides when it declares OnMaster, with equal ids", "[type]")
{
    const char* script = R"(
        local callable = setmetatable({}, {__call = function() return true end})
        OBJECT.NetRPCs = {
            b = {OnMaster = function() end, OnProxy = function() end},
            B = {OnMaster = function() end},
            a = {OnProxy = function() end},
            ab = {OnMaster = callable, OnProxy = 5},
            Bad = {OnMaster = 'text', OnProxy = function() end},
            NotATable = function() end,
            [1] = {OnMaster = function() end},
        }
    )";
    ObjectTypeFixture authority(true);
    // With true the handler comes from OnMaster, so all three have one.
    CHECK(Procedures(authority.Load("door", script)) == Strings{"B=0", "ab=1", "b=2"});
    ObjectTypeFixture proxy(false);
    // With false it comes from OnProxy, which only b gives as a function; ab's OnProxy of 5 gives
    // no handler, yet ab keeps id 1.
    CHECK(Procedures(proxy.Load("door", script)) == Strings{"B=0 no handler", "ab=1 no handler", "b=2"});
}

TEST_CASE("Loading leaves the declaration table without its declarations, as the fields of every object", "[type]")
{
    ObjectTypeFixture fixture;
    NetObjectDefinition& type = fixture.Load("door", R"(
        OBJECT.Properties = {Open = {Replicates = true, Default = false}}
        OBJECT.NetRPCs = {Knock = {OnMaster = function() return true end}}
        OBJECT.Shared = {count = 0}
        OBJECT.__hidden = 'kept'
        OBJECT[1] = 'number key'
        function OBJECT:Name() return 'door' end
        declaration = OBJECT
    )");
    Strings fields;
    for (const auto& entry : type.GetFields())
        fields.push_back(entry.first);
    std::sort(fields.begin(), fields.end());
    // Properties, NetRPCs and the number key are gone; __hidden stays although such names are
    // skipped as properties, and __index is added to point objects back at the declaration table.
    CHECK(fields == Strings{"Name", "Shared", "__hidden", "__index"});
    // Objects read Shared through __index from the one declaration table, so a change inside it
    // shows in both until an object assigns its own. The global door ends with a single key.
    fixture.Run(R"(
        assert(declaration.Properties == nil and declaration.NetRPCs == nil)
        local first, second = door.new(), door.new()
        assert(first.__index == declaration and first:Name() == 'door')
        first.Shared.count = 1
        assert(second.Shared.count == 1)
        first.Shared = {count = 5}
        assert(second.Shared.count == 1 and first.Shared.count == 5)
        local count = 0
        for key in pairs(door) do count = count + 1 end
        assert(count == 1)
    )");
}

TEST_CASE("new makes one object whatever it is called with", "[type]")
{
    ObjectTypeFixture fixture;
    fixture.Load("door", BrimtalTest::ReplicatedType);
    // new ignores its arguments, a colon call's self included, and returns exactly one value.
    for (const char* call : {"door.new()", "door:new()", "door.new(1, 2, 3)", "door.new(nil, nil)"})
    {
        INFO(call);
        fixture.Run(std::string("local results = table.pack(") + call + ") "
                    "assert(results.n == 1 and getmetatable(results[1]) == 'NetObject')");
    }
}

TEST_CASE("CreateFromScript and CreateObject give an object only when new gives one", "[type]")
{
    ObjectTypeFixture fixture;
    NetObjectDefinition& type = fixture.Load("door", BrimtalTest::ReplicatedType);
    const auto created = type.CreateFromScript();
    REQUIRE(created != nullptr);
    CHECK(created->GetDefinition() == &type);
    CHECK(fixture.Context.CreateObject(String("door"))->GetDefinition() == &type);
    // Each replacement runs on the state the previous ones left and breaks new another way: a
    // non-object result, nil first of two values, a raised error, another userdata, a new that is
    // no function, a raising lookup, no global door. Both paths then return nullptr instead of
    // raising.
    const char* const replacements[] = {"door.new = function() return 5 end",
                                        "door.new = function() return nil, door end",
                                        "door.new = function() error('no door') end",
                                        "door.new = function() return Vec3.new(1, 2, 3) end", "door.new = 5",
                                        "door.new = nil setmetatable(door, {__index = function() error('no') end})",
                                        "door = nil"};
    for (const char* replacement : replacements)
    {
        INFO(replacement);
        fixture.Run(replacement);
        CHECK(type.CreateFromScript() == nullptr);
        CHECK(fixture.Context.CreateObject(String("door")) == nullptr);
    }
    // A missing global, or a global that is not a type such as print, gives nullptr as well.
    CHECK(fixture.Context.CreateObject(String("nothing")) == nullptr);
    CHECK(fixture.Context.CreateObject(String("print")) == nullptr);
}

// Growing's __index adds a hundred entries mid-traversal and then raises; Guarded raises on any
// read. Neither they nor the added entries become properties, Kept stays, and the raising
// __newindex on OBJECT and _G does not stop the load.
TEST_CASE("A declaration whose metamethods raise loses the entries they guard, not the type", "[type]")
{
    ObjectTypeFixture fixture;
    NetObjectDefinition& type = fixture.Load("door", R"(
        local function raising() error('no') end
        local properties = {Kept = {Replicates = true, Default = 1}}
        -- Reading this entry's "Default" adds entries to the table being read.
        properties.Growing = setmetatable({Replicates = true}, {__index = function()
            for i = 1, 100 do properties['added' .. i] = i end
            error('no')
        end})
        properties.Guarded = setmetatable({}, {__index = raising})
        OBJECT.Properties = properties
        OBJECT.NetRPCs = {Guarded = setmetatable({}, {__index = raising}), Kept = {OnMaster = print}}
        setmetatable(OBJECT, {__newindex = raising})
        setmetatable(_G, {__newindex = raising})
    )");
    CHECK(Names(type.GetReplicatedProperties()) == Strings{"Kept"});
    CHECK(type.GetLocalProperties().empty());
    CHECK(Procedures(type) == Strings{"Kept=0"});
    // _G's __newindex keeps the global door from being set, yet the definition was built and still
    // creates objects.
    fixture.Run("assert(door == nil)");
    CHECK(type.Create() != nullptr);
}

TEST_CASE("Types of one namespace are numbered in load order; the global belongs to the last", "[type]")
{
    ObjectTypeFixture fixture;
    NetObjectDefinition& first = fixture.Load("door", "OBJECT.Properties = {A = {Replicates = true, Default = 1}}");
    BrimtalTest::WriteScript("sub/door.lua", "OBJECT.Properties = {B = {Replicates = true, Default = 2}}");
    // The name argument is 20 bytes, "sub/door.lua", a NUL and "ignored", yet the type is still
    // named door, second in namespace test.
    REQUIRE(fixture.Context.LoadNetObject("sub/door.lua", std::string("sub/door.lua\0ignored", 20)).Loaded);
    const Vector<DefinitionEntry>& entries = fixture.State.Definitions[String("test")];
    REQUIRE(entries.size() == 2);
    CHECK(first.GetTypeId() == 0);
    CHECK(entries[1].Definition->GetTypeId() == 1);
    CHECK(entries[1].Definition->GetName() == "door");
    CHECK(entries[0].Path == "door");
    CHECK(entries[1].Path == "sub/door.lua");
    CHECK(entries[1].Source == "OBJECT.Properties = {B = {Replicates = true, Default = 2}}");
    // Creation by name now follows the last-loaded door.
    CHECK(fixture.Context.CreateObject(String("door"))->GetDefinition() == entries[1].Definition.get());
}

// Each count gets a fresh fixture: 65535 replicated properties load, while 65536 fail with an
// error, no registry entry and no global.
TEST_CASE("A type with more replicated properties than a record can count is refused", "[type]")
{
    struct Case
    {
        int Count;
        bool Loaded;
    };
    for (const Case c : {Case{65535, true}, Case{65536, false}})
    {
        ObjectTypeFixture fixture;
        BrimtalTest::WriteScript("wide.lua", "OBJECT.Properties = {} for i = 1, " + std::to_string(c.Count) +
                                                 " do OBJECT.Properties['p' .. i] = {Replicates = true, Default = i} end");
        const ScriptContext::LoadResult result = fixture.Context.LoadNetObject("wide.lua", "wide");
        CHECK(result.Loaded == c.Loaded);
        CHECK(result.HasError != c.Loaded);
        CHECK(fixture.State.Definitions[String("test")].size() == (c.Loaded ? 1 : 0));
        fixture.Run(std::string("assert((wide ~= nil) == ") + (c.Loaded ? "true" : "false") + ")");
        if (!c.Loaded)
            CHECK(result.Error == "The object type wide declares 65536 replicated properties; at most 65535 are allowed");
    }
}

// The first script fills the table the loader put in OBJECT and only then replaces OBJECT, so X is
// kept; the second replaces OBJECT first, leaving the loader's table empty. Either way OBJECT is
// gone from the globals afterwards.
TEST_CASE("A type is built from the declaration table that the load made, whatever OBJECT holds at the end", "[type]")
{
    struct Case
    {
        const char* Script;
        size_t Replicated;
    };
    const Case cases[] = {
        {"OBJECT.Properties = {X = {Replicates = true, Default = 1}} OBJECT = {}", 1},
        {"OBJECT = {Properties = {X = {Replicates = true, Default = 1}}}", 0},
    };
    for (const Case& c : cases)
    {
        INFO(c.Script);
        ObjectTypeFixture fixture;
        CHECK(fixture.Load("door", c.Script).GetReplicatedProperties().size() == c.Replicated);
        fixture.Run("assert(OBJECT == nil)");
    }
}
