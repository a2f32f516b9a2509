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
        const std::string make =
            "items, props = {}, {} for i = 1, " + std::to_string(count) + " do " + MakeItem + " end";
        if (!Context->GetLua().script(make).valid())
            std::abort();
    }

    // Makes `count` items as MakeItems does, each followed by nine objects
    // that are dropped. After every item a differential snapshot goes to
    // `writer`; every thousand items the dropped objects are collected and a
    // snapshot sends their removals. The living ids then spread over ten
    // times the count, and the heap has held the dropped objects. Returns how
    // many snapshots were written, for a proxy to load in turn.
    size_t MakeItemsWithHistory(size_t count, Brimtal::BitWriter& writer)
    {
        sol::state_view lua = Context->GetLua();
        const std::string functions = std::string("items, props, dropped = {}, {}, {} function grow(i) ") +
                                      MakeItem + " for j = 1, 9 do dropped[#dropped + 1] = item.new() end end "
                                      "function drop() dropped = {} collectgarbage() end";
        if (!lua.script(functions).valid())
            std::abort();
        const sol::protected_function grow = lua["grow"];
        const sol::protected_function drop = lua["drop"];
        size_t snapshots = 0;
        for (size_t i = 1; i <= count; ++i)
        {
            if (!grow(i).valid())
                std::abort();
            snapshots += State.GenerateDifferentialSnapshot(writer) ? 1 : 0;
            if (i % 1000 != 0 && i != count)
                continue;
            if (!drop().valid())
                std::abort();
            snapshots += State.GenerateDifferentialSnapshot(writer) ? 1 : 0;
        }
        return snapshots;
    }

    // Loads `count` differential snapshots, one after the other.
    void LoadSnapshots(Brimtal::BitReader& reader, size_t count)
    {
        for (size_t i = 0; i < count; ++i)
            State.LoadDifferentialSnapshot(reader);
    }

    // The Lua code that makes the item i of MakeItems.
    static constexpr const char* MakeItem =
        "local o = item.new() local p = o.Properties p.a = i p.b = i % 2 == 0 "
        "p.c = 's' .. (i % 100) p.d = i * 0.5 items[i] = o props[i] = p";

    Brimtal::ScriptStore Store;
    Brimtal::NetState& State;
    Brimtal::ScriptContext* Context;
};

} // namespace BrimtalBench
