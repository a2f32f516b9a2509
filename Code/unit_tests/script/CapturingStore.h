// A script store whose three channels are collected line by line, and helpers
// that write script files and run a chunk of Lua text in a context.
#pragma once

#include "script/ScriptContext.h"
#include "script/ScriptStore.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace BrimtalTest
{

// `Store` is ScriptStore or a test's class derived from it. The class is
// final, so that a test may destroy it through a unique_ptr: a store has no
// virtual destructor.
template <class Store>
class Capturing final : public Store
{
public:
    using Store::Store;

    void Print(const std::string& text) override { Printed.push_back(text); }
    void Info(const std::string& text) override { Informed.push_back(text); }
    void Error(const std::string& text) override { Errors.push_back(text); }

    std::vector<std::string> Printed;
    std::vector<std::string> Informed;
    std::vector<std::string> Errors;
};

using CapturingStore = Capturing<Brimtal::ScriptStore>;

inline void WriteScript(const std::filesystem::path& file, const std::string& text)
{
    if (file.has_parent_path())
        std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Runs the text as the file chunk.lua of the working directory.
inline Brimtal::ScriptContext::ExecutionResult RunChunk(Brimtal::ScriptContext& context, const std::string& text)
{
    WriteScript("chunk.lua", text);
    return context.ExecuteFile("chunk.lua");
}

} // namespace BrimtalTest
