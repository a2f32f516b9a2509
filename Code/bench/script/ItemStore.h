// A store whose context "bench" has the type item, four replicated properties
// (a number, a boolean, a short string and a number), for the benchmarks of
// the snapshot streams and of what their objects cost.
#pragma once

#include "core/FileHelpers.h"
#include "script/NetObject.h"
#include "script/NetState.h"
#include "script/ScriptContext.h"
#include "script/ScriptStore.h"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace BrimtalBench
{

inline const char* const ItemType = R"(
OBJECT.Properties = {
    a = {Replicates = true, Default = 0},
    b = {Replicates = true, Default = false},
    c = {Replicates = true, Default = ""},
    d = {Replicates = true, Default = 0},
}
)";

constexpr size_t ItemPropertyCount = 4;

// The type script, written once; the type is named after the file's stem.
inline const std::filesystem::path& ItemScript()
{
    static const std::filesystem::path script = [] {
        const std::filesystem::path folder = std::filesystem::temp_directory_path() / "brimtal-bench";
        std::filesystem::create_directories(folder);
        Brimtal::WriteWholeFile(folder / "item.lua", Brimtal::String(ItemType));
        return folder / "item.lua";
    }();
    return script;
}

struct ItemStore
{
    explicit ItemStore(bool authority) : Store(authority), State(*Store.GetNetState())
    {
        Context = Store.CreateContext(Brimtal::String("bench"));
        if (Context == nullptr || !Context->LoadNetObject(ItemScript(), "item").Loaded)
            std::abort();
    }
    ~ItemStore() { Store.Reset(); }

    // Makes `count` objects held by the global table items, every property
    // changed from its default, and their "Properties" handles in props.
    void MakeItems(size_t count)
    {
        const std::string make = "items, props = {}, {} for i = 1, " + std::to_string(count) +
                                 " do local o = item.new() local p = o.Properties p.a = i p.b = i % 2 == 0 "
                                 "p.c = 's' .. (i % 100) p.d = i * 0.5 items[i] = o props[i] = p end";
        if (!Context->GetLua().script(make).valid())
            std::abort();
    }

    Brimtal::ScriptStore Store;
    Brimtal::NetState& State;
    Brimtal::ScriptContext* Context;
};

} // namespace BrimtalBench
