// A store in a temporary working folder with one context of namespace "test",
// and a helper that loads a network-object script from Lua text.
#pragma once

#include "CapturingStore.h"
#include "TemporaryFolder.h"
#include "script/NetObject.h"
#include "script/NetObjectDefinition.h"
#include "script/NetState.h"

#include <catch2/catch.hpp>

#include <string>

namespace BrimtalTest
{

struct ObjectTypeFixture
{
    explicit ObjectTypeFixture(bool authority = true)
        : Folder(true), Store(authority), State(*Store.GetNetState()), Context(*Store.CreateContext(Brimtal::String("test")))
    {
    }

    // Loads `text` as the network-object script <name>.lua; the new type.
    Brimtal::NetObjectDefinition& Load(const std::string& name, const std::string& text)
    {
        WriteScript(name + ".lua", text);
        const Brimtal::ScriptContext::LoadResult result = Context.LoadNetObject(name + ".lua", name);
        INFO(result.Error.c_str());
        REQUIRE(result.Loaded);
        return *State.Definitions[Brimtal::String("test")].back().Definition;
    }

    // Runs a chunk in the context, requiring success.
    void Run(const std::string& text)
    {
        const Brimtal::ScriptContext::ExecutionResult result = RunChunk(Context, text);
        INFO(result.Error.c_str());
        REQUIRE(result.Success);
    }

    TemporaryFolder Folder;
    CapturingStore Store;
    Brimtal::NetState& State;
    Brimtal::ScriptContext& Context;
};

// A type with one replicated property and one without any.
constexpr const char* ReplicatedType = "OBJECT.Properties = {Health = {Replicates = true, Default = 100}}";
constexpr const char* PlainType = "OBJECT.Properties = {Note = 'local'}";

} // namespace BrimtalTest
