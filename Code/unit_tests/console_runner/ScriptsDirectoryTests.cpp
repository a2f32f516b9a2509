#include "TemporaryFolder.h"
#include "core/BitStream.h"
#include "core/Buffer.h"
#include "script/CapturingStore.h"
#include "script/NetObject.h"
#include "script/NetObjectDefinition.h"
#include "script/NetState.h"
#include "script/NetValue.h"

#include <catch2/catch.hpp>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace Brimtal;
using BrimtalTest::CapturingStore;
using BrimtalTest::TemporaryFolder;
namespace fs = std::filesystem;

namespace
{

std::string Text(const NetValue& value)
{
    std::ostringstream text;
    text.precision(17);
    text << std::boolalpha;
    std::visit([&](const auto& held) { text << held; }, value);
    return text.str();
}

// Each object that a network state knows by id, in id order, with its type
// (and its type id when asked for) and the values of its replicated
// properties.
std::vector<std::string> Objects(const NetState& state, bool withTypeIds)
{
    std::vector<std::pair<uint32_t, std::string>> objects;
    for (const auto& [id, object] : state.Objects)
    {
        const NetObjectDefinition& type = *object->GetDefinition();
        std::string line = "#" + std::to_string(id) + " " + type.GetNamespace().c_str() + " " +
                           type.GetName().c_str() +
                           (withTypeIds ? " type " + std::to_string(type.GetTypeId()) : std::string()) +
                           " parent " + std::to_string(object->GetParentId()) + ":";
        object->GetProperties().ForEach([&](const NetProperty* property) {
            line += " " + std::string(type.GetReplicatedProperty(property->GetIndex()).Name.c_str()) + "=" +
                    Text(MakeNetValue(property->Get()));
        });
        objects.emplace_back(id, line);
    }
    std::sort(objects.begin(), objects.end());
    std::vector<std::string> lines;
    for (const auto& object : objects)
        lines.push_back(object.second);
    return lines;
}

// The object of the type `name`; the scripts make one of each.
NetObject& ObjectOfType(const NetState& state, const char* name)
{
    for (const auto& [id, object] : state.Objects)
    {
        if (object->GetDefinition()->GetName() == name)
            return *object;
    }
    throw std::runtime_error(std::string("no object of the type ") + name);
}

// Every value of an object lives in the Lua state of its type's context.
sol::this_state LuaStateOf(NetObject& object)
{
    return {object.GetProperties().GetProperty(0)->Get().lua_state()};
}

// What a script reads as object.Properties.<key>, as text.
std::string LocalValue(NetObject& object, const char* key)
{
    return Text(MakeNetValue(object.GetProperties().Get(key, LuaStateOf(object))));
}

// What a script reads as object.<key>, as text; "nil" for nothing.
std::string FieldValue(NetObject& object, const char* key)
{
    const sol::object value = object.Get(key, LuaStateOf(object));
    return value.get_type() == sol::type::lua_nil ? "nil" : Text(MakeNetValue(value));
}

// The road of "Script Store Load": the project's scripts directory loaded
// into an authoritative store, one buffer, and the streams read behind the
// writer.
struct ScriptsDirectoryRoad
{
    ScriptsDirectoryRoad()
    {
        fs::copy(BRIMTAL_TEST_SCRIPTS, Folder.Path / "test_scripts", fs::copy_options::recursive);
        Loaded = Master.LoadScripts("test_scripts");
    }

    // Entered, for the folder "db" that loading makes in the working directory.
    TemporaryFolder Folder{true};
    CapturingStore Master{true};
    int Loaded = 0;
    std::shared_ptr<NetState> MasterState = Master.GetNetState();
    Buffer Bytes{1000};
    BitWriter Writer{&Bytes};
    BitReader Reader{&Bytes};
};

} // namespace

TEST_CASE("The proxies of the console runner's scripts receive the master's objects and calls", "[console_runner]")
{
    ScriptsDirectoryRoad road;
    REQUIRE(road.Loaded == 1);
    CHECK(road.Master.Errors.empty());

    CapturingStore firstProxy(false);
    const std::shared_ptr<NetState> firstState = firstProxy.GetNetState();
    road.MasterState->SerializeDefinitions(road.Writer);
    firstState->LoadDefinitions(road.Reader);
    CHECK(firstProxy.Errors.empty());

    REQUIRE(road.MasterState->GenerateDifferentialSnapshot(road.Writer));
    REQUIRE(road.MasterState->GenerateDifferentialSnapshot(road.Writer));
    REQUIRE_FALSE(road.MasterState->GenerateDifferentialSnapshot(road.Writer));
    // The ids follow the order of creation; the type ids the order in which
    // the folder's entries were met, which is the file system's.
    CHECK(Objects(*road.MasterState, false) ==
          std::vector<std::string>{"#1 town door parent 4294967295: Label=north gate Open=true Width=3.5",
                                   "#2 town lamp parent 4294967295: Brightness=0.75 Colour=amber Lit=true"});
    // "OnMaster" ran once, during the second snapshot.
    CHECK(LocalValue(ObjectOfType(*road.MasterState, "door"), "KnocksHeard") == "3");

    // The first snapshot creates the objects; reading the second runs the
    // call's "OnProxy" on the proxy's door.
    firstState->LoadDifferentialSnapshot(road.Reader);
    CHECK(Objects(*firstState, true) == Objects(*road.MasterState, true));
    CHECK(FieldValue(ObjectOfType(*firstState, "door"), "LastKnock") == "nil");
    firstState->LoadDifferentialSnapshot(road.Reader);
    CHECK(Objects(*firstState, true) == Objects(*road.MasterState, true));
    CHECK(LocalValue(ObjectOfType(*firstState, "door"), "KnocksHeard") == "3");
    CHECK(FieldValue(ObjectOfType(*firstState, "door"), "LastKnock") == "loudly");
    CHECK(road.Reader.GetBitPosition() == road.Writer.GetBitPosition());

    // A second proxy gets the same objects from a full snapshot, which
    // carries no call.
    CapturingStore secondProxy(false);
    const std::shared_ptr<NetState> secondState = secondProxy.GetNetState();
    road.MasterState->SerializeDefinitions(road.Writer);
    secondState->LoadDefinitions(road.Reader);
    CHECK(secondProxy.Errors.empty());
    road.MasterState->GenerateFullSnapshot(road.Writer);
    secondState->LoadFullSnapshot(road.Reader);
    CHECK(Objects(*secondState, true) == Objects(*road.MasterState, true));
    CHECK(LocalValue(ObjectOfType(*secondState, "door"), "KnocksHeard") == "0");
    CHECK(FieldValue(ObjectOfType(*secondState, "door"), "LastKnock") == "nil");
    CHECK(road.Reader.GetBitPosition() == road.Writer.GetBitPosition());
}
