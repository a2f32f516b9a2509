// A proxy store with the fuzzing types and live proxies, ready to read one
// snapshot after another: thing proxies 1, 2, 3 and 300 and a note proxy 5,
// which every run finds in the id map again. What a run's records build is
// released after it; proxies that handlers keep stay with the script.
//
// Each input is read by two such proxies: by one whole, by the other through
// one reader in two pieces, cut at a point drawn from the input, the second
// load once the rest has arrived. Both must end in the same state.
#pragma once

#include "FuzzStores.h"
#include "script/NetObject.h"
#include "script/NetObjectDefinition.h"
#include "script/NetState.h"

#include <lua.hpp>

#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

namespace BrimtalFuzz
{

class ProxyUnderFuzz
{
public:
    ProxyUnderFuzz() : Store(false), State(*Store.GetNetState()), Context(LoadTypes(Store, MakeTemporaryFolder()))
    {
        SilenceStandardStreams();
        const std::pair<uint32_t, size_t> proxies[] = {{1, 0}, {2, 0}, {3, 0}, {300, 0}, {5, 2}};
        for (const auto& [id, type] : proxies)
        {
            std::shared_ptr<Brimtal::NetObject> proxy = State.Definitions[Brimtal::String("ns")][type].Definition->Create();
            proxy->SetId(id);
            State.PendingObjects.pop_back();
            Live.push_back(std::move(proxy));
        }
    }

    // The live proxies alone in the id map.
    void Begin()
    {
        State.ClearObjects();
        for (const std::shared_ptr<Brimtal::NetObject>& proxy : Live)
            State.EnterObject(proxy->GetId(), proxy.get());
    }

    void Load(Brimtal::BitReader& reader, bool full)
    {
        if (full)
            State.LoadFullSnapshot(reader);
        else
            State.LoadDifferentialSnapshot(reader);
    }

    // What a load leaves that the two proxies must agree on: every object of
    // the id map with its type, whether the state owns it, and its values;
    // and how often the handlers ran.
    struct Outcome
    {
        std::map<uint32_t, std::vector<Brimtal::NetValue>> Objects;
        double HandlerRuns;

        bool operator==(const Outcome& other) const
        {
            if (Objects.size() != other.Objects.size() || HandlerRuns != other.HandlerRuns)
                return false;
            for (auto mine = Objects.begin(), theirs = other.Objects.begin(); mine != Objects.end(); ++mine, ++theirs)
            {
                if (mine->first != theirs->first || !SameValues(mine->second, theirs->second))
                    return false;
            }
            return true;
        }
    };
    Outcome GetOutcome()
    {
        Outcome outcome;
        for (const auto& [id, object] : State.Objects)
        {
            std::vector<Brimtal::NetValue>& values = outcome.Objects[id];
            values.push_back(static_cast<double>(object->GetDefinition()->GetTypeId()));
            values.push_back(State.OwnedObjects.Contains(object));
            for (const Brimtal::NetProperty& property : object->GetProperties().Replicated)
                values.push_back(Brimtal::MakeNetValue(property.Get()));
        }
        const sol::object count = Context.GetLua()["count"];
        outcome.HandlerRuns = count.get_type() == sol::type::number ? count.as<double>() : 0;
        return outcome;
    }

    // Checks the state, writes the proxy's own differential snapshot, which
    // gives the objects that handlers made their ids, checks it again and
    // releases what the run built.
    void End()
    {
        Check();
        Brimtal::Buffer own;
        Brimtal::BitWriter writer(&own);
        State.GenerateDifferentialSnapshot(writer);
        Check();
        State.ReleaseOwnedObjects();
        State.RemovedIds.clear();
        // The garbage of the handlers, and proxies they let go, are collected now and then.
        if (++Runs % 64 == 0)
            lua_gc(Context.GetLua().lua_state(), LUA_GCCOLLECT);
    }

private:
    // Every key of the id map is its object's id, the index holds what the
    // map holds, and every owned proxy knows its slot and is the id map's
    // entry for its id.
    void Check()
    {
        for (const auto& [id, object] : State.Objects)
        {
            if (object->GetId() != id)
                std::abort();
        }
        if (!State.GetObjectIndex().Matches(State.Objects))
            std::abort();
        for (size_t slot = 0; slot < State.OwnedObjects.size(); ++slot)
        {
            Brimtal::NetObject* proxy = State.OwnedObjects[slot].get();
            const auto entry = State.Objects.find(proxy->GetId());
            if (State.OwnedObjects.Find(proxy) != &State.OwnedObjects[slot] || entry == State.Objects.end() ||
                entry->second != proxy)
                std::abort();
        }
    }

    SilentStore Store;
    Brimtal::NetState& State;
    Brimtal::ScriptContext& Context;
    std::vector<std::shared_ptr<Brimtal::NetObject>> Live;
    unsigned Runs = 0;
};

// Reads `data` as a full or a differential snapshot, whole and in two pieces.
inline void RunWholeAndResumed(const uint8_t* data, size_t size, bool full)
{
    static ProxyUnderFuzz whole;
    static ProxyUnderFuzz resumed;
    whole.Begin();
    resumed.Begin();
    if (!ReadWholeAndInPieces(
            data, size, [full](Brimtal::BitReader& reader) { whole.Load(reader, full); },
            [full](Brimtal::BitReader& reader) { resumed.Load(reader, full); }) ||
        !(whole.GetOutcome() == resumed.GetOutcome()))
        std::abort();
    whole.End();
    resumed.End();
}

} // namespace BrimtalFuzz
