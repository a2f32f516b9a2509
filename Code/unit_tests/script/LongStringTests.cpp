// A wire string carries its length modulo 65536: a longer text is refused
// where it would enter what is sent (property values, call arguments,
// network-object scripts), so that nothing arrives cut.
#include "LuaStateFixture.h"
#include "ObjectTypeFixture.h"
#include "StreamFixture.h"
#include "TemporaryDirectoryScope.h"
#include "script/NetProperty.h"
#include "script/NetValue.h"
#include "script/RpcCall.h"

#include <catch2/catch.hpp>

#include <functional>
#include <string>
#include <vector>

using namespace Brimtal;
using BrimtalTest::LuaStateFixture;
using BrimtalTest::ObjectTypeFixture;

namespace
{

// Two replicated properties, the string Label and the number Count, a local Note, and one
// procedure Knock handled on the master.
const char* const DoorType = R"(
OBJECT.Properties = {Label = {Replicates = true, Default = 'door'}, Count = {Replicates = true, Default = 0},
                     Note = 'local'}
OBJECT.NetRPCs = {Knock = {OnMaster = function() return true end}}
)";

// A network-object script of exactly `size` bytes that declares one
// replicated property.
std::string ScriptOfSize(size_t size)
{
    // The trailing -- opens a Lua comment, so padding with x to any size at least as long as the
    // header keeps the script valid.
    std::string text = "OBJECT.Properties = {v = {Replicates = true, Default = 0}}\n--";
    text.resize(size, 'x');
    return text;
}

} // namespace

// Each statement runs under pcall on a fresh object; the case then checks the message, a Lua
// condition, whether Label is dirty and how many calls are queued.
TEST_CASE("Scripts cannot give a replicated value or a call argument more than a string carries", "[object][rpc]")
{
    struct Case
    {
        const char* Statement;
        // The error message, empty when the statement succeeds.
        const char* Error;
        const char* Holds;
        bool LabelDirty;
        size_t Pending;
    };
    // 65535 bytes fit and 65536 are refused; 'a\0' .. long is 65538 bytes but only one byte
    // travels, so it is kept; Count and Note take no text limit.
    const Case cases[] = {
        {"o.Properties.Label = fits", "", "#o.Properties.Label == 65535", true, 0},
        {"o.Properties.Label = long", "cannot set the property Label to a string longer than 65535 bytes",
         "o.Properties.Label == 'door'", false, 0},
        // Texts travel up to their first NUL byte.
        {"o.Properties.Label = 'a\\0' .. long", "", "#o.Properties.Label == 65538", true, 0},
        {"o.Properties.Count = long", "", "o.Properties.Count == 0", false, 0},
        {"o.Properties.Note = long", "", "o.Properties.Note == long", false, 0},
        {"o.NetRPCs.Knock(true, fits)", "", "true", false, 1},
        {"o.NetRPCs.Knock(1, long)",
         "cannot call the procedure Knock with a string longer than 65535 bytes (argument 2)", "true", false, 0},
        {"o.NetRPCs:Knock(long)",
         "cannot call the procedure Knock with a string longer than 65535 bytes (argument 2)", "true", false, 0},
    };
    for (const Case& c : cases)
    {
        INFO(c.Statement);
        ObjectTypeFixture fixture;
        fixture.Load("door", DoorType);
        // fits is the longest text a wire string carries, and long is one byte more.
        fixture.Run("o = door.new() fits = ('x'):rep(65535) long = ('x'):rep(65536)");
        // failure is '' after a successful statement, else the message pcall caught.
        fixture.Run(std::string("local ok, message = pcall(function() ") + c.Statement +
                    " end) failure = ok and '' or message");
        CHECK(fixture.Context.GetLua()["failure"].get<std::string>() == c.Error);
        fixture.Run(std::string("assert(") + c.Holds + ")");
        // The object door.new() made is the first pending object of the state.
        NetObject* object = fixture.State.PendingObjects.at(0);
        CHECK(object->GetRPCs().GetPendingCount() == c.Pending);
        // Replicated properties are numbered by name: Count 0, Label 1.
        CHECK(object->GetProperties().GetProperty(1)->IsDirty() == c.LabelDirty);
    }
}

TEST_CASE("C++ setters leave their target as it was for a text longer than a string carries", "[netproperty][netvalue][rpc]")
{
    // Each setter stores `text` into a target of its own; true when the
    // target holds it afterwards.
    struct Setter
    {
        const char* Name;
        std::function<bool(const std::string& text)> Stores;
    };
    LuaStateFixture lua;
    const Setter setters[] = {
        {"NetProperty::Set",
         [&lua](const std::string& text) {
             // The property starts as 'old'; a refused Set must leave both the value and the dirty
             // flag unchanged, so accepted, stored and dirty agree.
             NetProperty property(0, lua.Eval("'old'"));
             const bool accepted = property.Set(sol::make_object(lua.L, text));
             const bool stored = property.Get().as<std::string>() == text;
             CHECK(accepted == stored);
             CHECK(property.IsDirty() == stored);
             return stored;
         }},
        {"NetProperty::Apply",
         [&lua](const std::string& text) {
             NetProperty property(0, lua.Eval("'old'"));
             // A refused text leaves 'old' in place, which the comparison then reports as not
             // stored.
             property.Apply(NetValue(text), nullptr);
             return property.Get().as<std::string>() == text;
         }},
        {"AssignFromObject",
         [&lua](const std::string& text) {
             // value starts as the number 1.0, so it equals the text only if the assignment took
             // place.
             NetValue value = 1.0;
             AssignFromObject(value, sol::make_object(lua.L, text));
             return value == NetValue(text);
         }},
        {"NetRPCs::Queue",
         [](const std::string& text) {
             ObjectTypeFixture fixture;
             fixture.Load("door", DoorType);
             fixture.Run("o = door.new()");
             NetRPCs& rpcs = fixture.State.PendingObjects.at(0)->GetRPCs();
             RpcCall call;
             // The text is argument 2, after true, as in the Lua cases.
             call.Args = {NetValue(true), NetValue(text)};
             rpcs.Queue(call);
             return rpcs.GetPendingCount() == 1;
         }},
    };
    struct Text
    {
        const char* Name;
        std::string Bytes;
        bool Stored;
    };
    // With a NUL at byte 1, only one byte travels, so the 65538-byte text is stored.
    const Text texts[] = {
        {"65535 bytes", std::string(65535, 'x'), true},
        {"65536 bytes", std::string(65536, 'x'), false},
        {"a NUL before 65536 bytes", std::string("a\0", 2) + std::string(65536, 'x'), true},
    };
    for (const Setter& setter : setters)
    {
        for (const Text& text : texts)
        {
            INFO(setter.Name << " of " << text.Name);
            CHECK(setter.Stores(text.Bytes) == text.Stored);
        }
    }
}

// A source or path over 65535 bytes makes LoadNetObject fail with the given message and leaves no
// definition and no global table.
TEST_CASE("A network-object script that the definitions stream would cut gets no type", "[context][definitions]")
{
    struct Case
    {
        size_t SourceSize;
        size_t PathSize;
        const char* Error;
    };
    const Case cases[] = {
        {65535, 10, ""},
        {65536, 10, "The script of the object type big is longer than 65535 bytes, more than the definitions stream carries"},
        {100, 65536, "The path of the object type big is longer than 65535 bytes, more than the definitions stream carries"},
    };
    for (const Case& c : cases)
    {
        INFO(c.SourceSize << " bytes at a path of " << c.PathSize);
        ObjectTypeFixture fixture;
        BrimtalTest::WriteScript("big.lua", ScriptOfSize(c.SourceSize));
        const ScriptContext::LoadResult result =
            fixture.Context.LoadNetObject("big.lua", std::string(c.PathSize, 'p'));
        CHECK(result.Error == c.Error);
        // An empty expected message marks the case that must load.
        CHECK(result.Loaded == (c.Error[0] == '\0'));
        CHECK(fixture.State.Definitions[String("test")].size() == (result.Loaded ? 1 : 0));
        CHECK(fixture.Context.GetLua()["big"].get_type() == (result.Loaded ? sol::type::table : sol::type::lua_nil));
    }
}

// The master refuses big.lua at 70000 bytes while ns.lua still runs; the refused script takes no
// number, so small gets type id 0 on the master and on the proxy fed its stream.
TEST_CASE("A store loads the scripts around a too long one, and its proxies number them alike", "[store][definitions]")
{
    BrimtalTest::TemporaryFolder folder(true);
    BrimtalTest::TemporaryDirectoryScope temporary;
    BrimtalTest::WriteScript("scripts/ns/net_objects/big.lua", ScriptOfSize(70000));
    BrimtalTest::WriteScript("scripts/ns/net_objects/small.lua", ScriptOfSize(100));
    BrimtalTest::WriteScript("scripts/ns.lua", "assert(big == nil) made = small.new()");
    BrimtalTest::CapturingStore master(true);
    CHECK(master.LoadScripts("scripts") == 1);
    CHECK(master.Errors == std::vector<std::string>{
                               "Failed to load network object \"scripts/ns/net_objects/big.lua\"\nThe script of the "
                               "object type big is longer than 65535 bytes, more than the definitions stream carries"});

    BrimtalTest::StreamFixture stream(0);
    master.GetNetState()->SerializeDefinitions(stream.Writer);
    BrimtalTest::CapturingStore proxy(false);
    proxy.GetNetState()->LoadDefinitions(stream.Reader);
    CHECK(proxy.Errors.empty());
    // Both sides must hold the same single entry, so that the ids they exchange refer to the same
    // type.
    for (BrimtalTest::CapturingStore* store : {&master, &proxy})
    {
        const Vector<DefinitionEntry>& entries = store->GetNetState()->Definitions[String("ns")];
        REQUIRE(entries.size() == 1);
        CHECK(entries[0].Definition->GetName() == "small");
        CHECK(entries[0].Definition->GetTypeId() == 0);
    }
}
