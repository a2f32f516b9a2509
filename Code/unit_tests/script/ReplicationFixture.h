// An authoritative store and a proxy store with the same object types of the
// namespace "ns", and of any further namespaces named: the types load on the
// authoritative side and reach the proxy through the definitions stream.
// Helpers run Lua on either side and carry snapshots and call streams between
// them.
#pragma once

#include "CapturingStore.h"
#include "StreamFixture.h"
#include "TemporaryDirectoryScope.h"
#include "TemporaryFolder.h"
#include "script/NetObject.h"
#include "script/NetObjectDefinition.h"
#include "script/NetState.h"

#include <catch2/catch.hpp>

#include <string>
#include <utility>
#include <vector>

namespace BrimtalTest
{

// Bytes written as hexadecimal pairs separated by blanks.
inline std::vector<uint8_t> Hex(const std::string& text)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 3)
        bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Every proxy of the state's OwnedObjects knows its slot there and is the id
// map's entry for its id: one proxy per sent id, each reached by its id.
inline void CheckOwnedProxies(const Brimtal::NetState& state)
{
    for (size_t slot = 0; slot < state.OwnedObjects.size(); ++slot)
    {
        const Brimtal::NetObject* proxy = state.OwnedObjects[slot].get();
        INFO("owned proxy " << proxy->GetId() << " in slot " << slot);
        CHECK(state.OwnedObjects.Find(proxy) == &state.OwnedObjects[slot]);
        const auto entry = state.Objects.find(proxy->GetId());
        CHECK((entry != state.Objects.end() && entry->second == proxy));
    }
}

struct ObjectType
{
    std::string Name;
    std::string Source;
};

class ReplicationFixture
{
public:
    explicit ReplicationFixture(const std::vector<ObjectType>& types, const std::vector<std::string>& more = {})
        : Folder(true), Master(true), Proxy(false), MasterState(*Master.GetNetState()),
          ProxyState(*Proxy.GetNetState()), MasterContext(*Master.CreateContext(Brimtal::String("ns")))
    {
        for (const ObjectType& type : types)
            WriteScript("net_objects/" + type.Name + ".lua", type.Source);
        std::vector<Brimtal::ScriptContext*> contexts{&MasterContext};
        for (const std::string& ns : more)
            contexts.push_back(Master.CreateContext(Brimtal::String(ns.c_str())));
        for (Brimtal::ScriptContext* context : contexts)
        {
            for (const ObjectType& type : types)
            {
                const auto result = context->LoadNetObject("net_objects/" + type.Name + ".lua", type.Name);
                INFO(result.Error.c_str());
                REQUIRE(result.Loaded);
            }
        }
        StreamFixture definitions(0);
        MasterState.SerializeDefinitions(definitions.Writer);
        ProxyState.LoadDefinitions(definitions.Reader);
        REQUIRE(Proxy.Errors.empty());
        ProxyContext = Proxy.CreateContext(Brimtal::String("ns"));
        Proxy.Errors.clear();
    }

    void RunOnMaster(const std::string& text) { Run(MasterContext, text); }
    void RunOnProxy(const std::string& text) { Run(*ProxyContext, text); }

    // The master's differential snapshot, loaded by the proxy; its bytes.
    std::vector<uint8_t> SendDifferential(bool expected = true)
    {
        StreamFixture stream(0);
        CHECK(MasterState.GenerateDifferentialSnapshot(stream.Writer) == expected);
        ProxyState.LoadDifferentialSnapshot(stream.Reader);
        return stream.Written();
    }

    std::vector<uint8_t> SendFull()
    {
        StreamFixture stream(0);
        MasterState.GenerateFullSnapshot(stream.Writer);
        ProxyState.LoadFullSnapshot(stream.Reader);
        return stream.Written();
    }

    // The proxy lists as many objects as the master, each master object's
    // proxy among them.
    void CheckProxyEqualsMaster()
    {
        CHECK(ProxyState.GetObjectCount() == MasterState.GetObjectCount());
        CheckMasterObjectsIn(ProxyState);
    }

    // Every object of the master has its proxy in `proxies`, of the same type
    // and with the same values.
    void CheckMasterObjectsIn(Brimtal::NetState& proxies)
    {
        for (const auto& [id, object] : MasterState.Objects)
        {
            INFO("object " << id);
            Brimtal::NetObject* proxy = proxies.FindObject(id);
            REQUIRE(proxy != nullptr);
            CHECK(proxy->GetDefinition()->GetTypeId() == object->GetDefinition()->GetTypeId());
            const auto& mine = object->GetProperties().Replicated;
            const auto& theirs = proxy->GetProperties().Replicated;
            REQUIRE(mine.size() == theirs.size());
            for (size_t i = 0; i < mine.size(); ++i)
                CHECK(Brimtal::MakeNetValue(mine[i].Get()) == Brimtal::MakeNetValue(theirs[i].Get()));
        }
    }

    // The value of a replicated property of an object of `state`.
    static sol::object Property(Brimtal::NetState& state, uint32_t id, uint32_t index)
    {
        Brimtal::NetObject* object = state.FindObject(id);
        REQUIRE(object != nullptr);
        Brimtal::NetProperty* property = object->GetProperties().GetProperty(index);
        REQUIRE(property != nullptr);
        return property->Get();
    }

    TemporaryFolder Folder;
    TemporaryDirectoryScope Temporary;
    CapturingStore Master;
    CapturingStore Proxy;
    Brimtal::NetState& MasterState;
    Brimtal::NetState& ProxyState;
    Brimtal::ScriptContext& MasterContext;
    Brimtal::ScriptContext* ProxyContext = nullptr;

private:
    static void Run(Brimtal::ScriptContext& context, const std::string& text)
    {
        const Brimtal::ScriptContext::ExecutionResult result = RunChunk(context, text);
        INFO(result.Error.c_str());
        REQUIRE(result.Success);
    }
};

} // namespace BrimtalTest
