// What the fuzzers of the stream readers share: a store with silent channels
// that keeps its error lines, a temporary folder of the run, and the object types that the snapshot and
// call streams name: namespace "ns", type 0 "thing" with a number, a string, a
// table-valued and a boolean property (indices 0 to 3) and procedures whose
// handlers change properties, make objects, raise and let the collector run;
// type 1 "plain" without replicated properties; type 2 "note" with a string
// property and a change callback.
#pragma once

#include "core/BitStream.h"
#include "core/FileHelpers.h"
#include "script/NetValue.h"
#include "script/ScriptContext.h"
#include "script/ScriptStore.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <variant>
#include <vector>

namespace BrimtalFuzz
{

class SilentStore : public Brimtal::ScriptStore
{
public:
    explicit SilentStore(bool authority) : ScriptStore(authority) {}
    void Print(const std::string&) override {}
    void Info(const std::string&) override {}
    void Error(const std::string& line) override { Errors.push_back(line); }

    // The error lines since the harness last cleared them.
    std::vector<std::string> Errors;
};

// Silences the lines that failed scripts and handlers write past the store's
// channels; the fuzzing engine and the sanitizers write elsewhere.
inline void SilenceStandardStreams()
{
    std::cout.setstate(std::ios::badbit);
    std::cerr.setstate(std::ios::badbit);
}

// A fresh folder below the temporary directory, removed when the run ends.
inline std::filesystem::path MakeTemporaryFolder()
{
    static std::vector<std::filesystem::path> folders;
    std::string pattern = (std::filesystem::temp_directory_path() / "brimtal-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        std::abort();
    if (folders.empty())
        std::atexit([] {
            for (const std::filesystem::path& folder : folders)
                std::filesystem::remove_all(folder);
        });
    folders.push_back(pattern);
    return folders.back();
}

// The values alike, numbers bit for bit: a received NaN equals itself.
inline bool SameValues(const std::vector<Brimtal::NetValue>& left, const std::vector<Brimtal::NetValue>& right)
{
    const auto bits = [](const Brimtal::NetValue& value) {
        uint64_t word = 0;
        if (const double* number = std::get_if<double>(&value))
            std::memcpy(&word, number, sizeof(word));
        return word;
    };
    if (left.size() != right.size())
        return false;
    for (size_t i = 0; i < left.size(); ++i)
    {
        if (left[i].index() != right[i].index() ||
            (std::holds_alternative<double>(left[i]) ? bits(left[i]) != bits(right[i]) : left[i] != right[i]))
            return false;
    }
    return true;
}

constexpr const char* ThingType = R"(
OBJECT.Properties = {
    a1 = {Replicates = true, Default = 0},
    a2 = {Replicates = true, Default = "text"},
    a3 = {Replicates = true, Default = {}},
    a4 = {Replicates = true, Default = false},
    Local = 5,
}
local function handle(self, x, ...)
    count = (count or 0) + 1
    held = self
    local p = self.Properties
    if type(p.a1) == "number" then p.a1 = p.a1 + 1 end
    p.a2 = tostring(x)
    if x == true then error("raised") end
    if type(x) == "string" and #x > 2 then made = thing.new() made.NetRPCs.P(1) end
    if x == 0 then held = nil made = nil collectgarbage() end
    return x ~= false, select("#", ...)
end
OBJECT.NetRPCs = {
    P = {OnMaster = handle, OnProxy = handle},
    Q = {OnMaster = function() return true end},
    R = {OnMaster = function(self) self.NetRPCs.P("again") return 1 end, OnProxy = handle},
}
)";
constexpr const char* PlainType = "OBJECT.Properties = {Local = 1}";
constexpr const char* NoteType = R"(
OBJECT.Properties = {text = {Replicates = true, Default = "", OnRep = function() error("never on proxies") end}}
)";

// Creates the context "ns" and loads the three types into it, from files in
// `folder`.
inline Brimtal::ScriptContext& LoadTypes(Brimtal::ScriptStore& store, const std::filesystem::path& folder)
{
    Brimtal::ScriptContext* context = store.CreateContext(Brimtal::String("ns"));
    if (context == nullptr)
        std::abort();
    const std::pair<const char*, const char*> types[] = {{"thing", ThingType}, {"plain", PlainType}, {"note", NoteType}};
    for (const auto& [name, source] : types)
    {
        const std::filesystem::path file = folder / (std::string(name) + ".lua");
        Brimtal::WriteWholeFile(file, Brimtal::String(source));
        if (!context->LoadNetObject(file, name).Loaded)
            std::abort();
    }
    return *context;
}

} // namespace BrimtalFuzz
