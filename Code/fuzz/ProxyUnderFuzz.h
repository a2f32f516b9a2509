// A proxy store with the fuzzing types and live proxies, ready to read one
// snapshot after another: thing proxies 1, 2, 3 and 300 and a note proxy 5,
// which every run finds in the id map again. What a run's records build is
// released after it; proxies that handlers keep stay with the script.
//
// Each input is read by two such proxies: by one whole, by the other through
// one reader polling a buffer that grows by pieces of it, with a memory
// failure in one of the loads (see PolledRead.h). Both must end in the same
// state.
#pragma once

#include "FuzzStores.h"
#include "PolledRead.h"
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
    // Reads full snapshots when `full` is set, differential ones otherwise.
    explicit ProxyUnderFuzz(bool full)
        : Store(false), State(*Store.GetNetState()), Context(LoadTypes(Store, MakeTemporaryFolder())), Full(full)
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
    // They are the state's own proxies, which the records of the writer
    // reach. The local ids start again with each run: the objects that
    // handlers made and dropped take them until the collector runs, and it
    // runs at other times in the two proxies.
    void Begin()
    {
        State.ClearObjects();
        State.NextId = 1;
        for (const std::shared_ptr<Brimtal::NetObject>& proxy : Live)
        {
            State.EnterObject(proxy->GetId(), proxy.get());
            State.OwnedObjects.Add(proxy);
        }
    }

    void Load(Brimtal::BitReader& reader)
    {
        if (Full)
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
    std::vector<std::string>& GetErrors() { return Store.Errors; }
    lua_State* GetLuaState() { return Context.GetLua().lua_state(); }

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
    const bool Full;
    std::vector<std::shared_ptr<Brimtal::NetObject>> Live;
    unsigned Runs = 0;
};

// Reads `data` as a full or a differential snapshot, whole and polled. After
// a handler failed for memory, both proxies are made anew.
inline void RunWholeAndPolled(const uint8_t* data, size_t size, bool full)
{
    static std::unique_ptr<ProxyUnderFuzz> whole;
    static std::unique_ptr<ProxyUnderFuzz> polled;
    if (whole == nullptr)
    {
        whole = std::make_unique<ProxyUnderFuzz>(full);
        const sol::state_allocator_scope scope = MemoryFailureInLoad::LuaAllocations();
        polled = std::make_unique<ProxyUnderFuzz>(full);
    }
    whole->Begin();
    polled->Begin();
    switch (ReadWholeAndPolled(data, size, *whole, *polled, true))
    {
    case PolledEnd::Alike:
        whole->End();
        polled->End();
        break;
    case PolledEnd::Apart:
        std::abort();
    case PolledEnd::HandlerOutOfMemory:
        whole.reset();
        polled.reset();
        break;
    }
}

} // namespace BrimtalFuzz
