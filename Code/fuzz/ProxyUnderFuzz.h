// A proxy store with the fuzzing types and live proxies, ready to read one
// snapshot after another: thing proxies 1, 2, 3 and 300 and a note proxy 5,
// which every run finds in the id map again. What a run's records build is
// released after it; proxies that handlers keep stay with the script.
#pragma once

#include "FuzzStores.h"
#include "script/NetObject.h"
#include "script/NetObjectDefinition.h"
#include "script/NetState.h"

#include <lua.hpp>

#include <cstdlib>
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

    // Reads `data` as a full or a differential snapshot and checks the state.
    void Run(const uint8_t* data, size_t size, bool full)
    {
        State.ClearObjects();
        for (const std::shared_ptr<Brimtal::NetObject>& proxy : Live)
            State.EnterObject(proxy->GetId(), proxy.get());

        Brimtal::Buffer bytes(data, size);
        Brimtal::BitReader reader(&bytes);
        if (full)
            State.LoadFullSnapshot(reader);
        else
            State.LoadDifferentialSnapshot(reader);

        for (const auto& [id, object] : State.Objects)
        {
            if (object->GetId() != id)
                std::abort();
        }
        if (!State.GetObjectIndex().Matches(State.Objects))
            std::abort();
        State.ReleaseOwnedObjects();
        State.RemovedIds.clear();
        // The garbage of the handlers, and proxies they let go, are collected now and then.
        if (++Runs % 64 == 0)
            lua_gc(Context.GetLua().lua_state(), LUA_GCCOLLECT);
    }

private:
    SilentStore Store;
    Brimtal::NetState& State;
    Brimtal::ScriptContext& Context;
    std::vector<std::shared_ptr<Brimtal::NetObject>> Live;
    unsigned Runs = 0;
};

} // namespace BrimtalFuzz
