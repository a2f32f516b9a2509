// Test cases of the replication road: a scripts directory loaded into an
// authoritative store and sent to two proxy stores through one buffer, network
// values in their untagged wire form, and the change tracking of a property.
#include "core/BitStream.h"
#include "core/Buffer.h"
#include "script/NetProperty.h"
#include "script/NetState.h"
#include "script/NetValue.h"
#include "script/ScriptContext.h"
#include "script/ScriptStore.h"

#include <catch2/catch.hpp>
#include <memory>
#include <string>

using namespace Brimtal;
TEST_CASE("Script Store Load", "[replication.store]")
{
    ScriptStore masterStore(true);
    // The build's copy of Code/tests/test_scripts, seen from build/run/console.
    uint32_t loadedScripts = masterStore.LoadScripts("../../test_scripts");

    REQUIRE(loadedScripts == 1);
    REQUIRE(masterStore.IsAuthority() == true);

    GIVEN("The script should load one net object")
    {
        std::shared_ptr<NetState> netState = masterStore.GetNetState();

        // One buffer carries every stream: the reader follows the writer
        // through it, and the writer grows it as it needs.
        Buffer buffer(1000);
        BitWriter writer(&buffer);
        BitReader reader(&buffer);

        THEN(" serialize the definitions")
        {
            netState->SerializeDefinitions(writer);

            THEN(" load the definitions")
            {
                ScriptStore firstProxyStore(false);
                firstProxyStore.GetNetState()->LoadDefinitions(reader);

                THEN(" serialize the objects")
                {
                    // The creation of the objects that the scripts hold.
                    REQUIRE(netState->GenerateDifferentialSnapshot(writer));
                    // The call queued while the scripts loaded, which "OnMaster" accepts.
                    REQUIRE(netState->GenerateDifferentialSnapshot(writer));
                    // Nothing has happened since.
                    REQUIRE(!netState->GenerateDifferentialSnapshot(writer));

                    // Both go to the first proxy; reading the second runs the
                    // "OnProxy" of the call it carries.
                    firstProxyStore.GetNetState()->LoadDifferentialSnapshot(reader);
                    firstProxyStore.GetNetState()->LoadDifferentialSnapshot(reader);

                    THEN(" attempt a full snapshot")
                    {
                        ScriptStore secondProxyStore(false);
                        netState->SerializeDefinitions(writer);
                        secondProxyStore.GetNetState()->LoadDefinitions(reader);
                        // Every object sent so far with its changed properties;
                        // whether it wrote anything is not what this case checks.
                        netState->GenerateFullSnapshot(writer);

                        THEN(" load the objects")
                        {
                            secondProxyStore.GetNetState()->LoadFullSnapshot(reader);
                        }
                    }
                }
            }
        }
    }
}

// Each value is read back right where the writer put it, by a target of its kind.
TEST_CASE("Net Values", "[replication.value]")
{
    Buffer buffer(1000);
    BitWriter writer(&buffer);
    BitReader reader(&buffer);

    {
        // Eight bytes from bit 0: 00 00 00 00 00 00 54 40.
        SerializeValue(NetValue(80.0), writer);

        NetValue val(0.0);
        DeserializeValue(val, reader);

        REQUIRE(std::get<double>(val) == 80.f);
    }

    {
        // The length 4 as a VarInt, then the four bytes of "test".
        SerializeValue(NetValue(std::string("test")), writer);

        NetValue val(std::string{});
        DeserializeValue(val, reader);

        REQUIRE(std::get<std::string>(val) == "test");
    }

    {
        // One bit, bit 0 of the byte after the string.
        SerializeValue(NetValue(true), writer);

        NetValue val(false);
        DeserializeValue(val, reader);

        REQUIRE(std::get<bool>(val) == true);
    }
}

TEST_CASE("Properties", "[replication.properties]")
{
    // The Lua state of a real context; no script is loaded.
    ScriptStore store(true);
    sol::state& lua = store.CreateContext("test")->GetLua();

    sol::object number = sol::make_object(lua, 42.0);
    NetProperty property(0, number);

    sol::object storedObj = property.Get();
    REQUIRE(storedObj.get_type() == sol::type::number);
    REQUIRE(storedObj.as<double>() == 42.0);
    REQUIRE(property.IsDirty() == false);
    REQUIRE(property.IsNotDefault() == false);

    // A number like the current value replaces it; without an owner no "OnRep" runs.
    property.Apply(NetValue(43.0), nullptr);
    storedObj = property.Get();
    REQUIRE(storedObj.get_type() == sol::type::number);
    REQUIRE(storedObj.as<double>() == 43.0);

    property.SetDirty(false);

    // A boolean is not a number: the property keeps its value and its type.
    property.Apply(NetValue(true), nullptr);
    storedObj = property.Get();

    REQUIRE(storedObj.get_type() == sol::type::number);
    REQUIRE(storedObj.as<double>() == 43.0);

    // An unequal number of the same type replaces the value and marks the property.
    property.Set(sol::make_object(lua, 45.0));
    storedObj = property.Get();
    REQUIRE(storedObj.get_type() == sol::type::number);
    REQUIRE(storedObj.as<double>() == 45.0);

    // A Lua number becomes the double alternative.
    NetValue v;
    AssignFromObject(v, storedObj);
    REQUIRE(std::get<double>(v) == 45.0);
}
