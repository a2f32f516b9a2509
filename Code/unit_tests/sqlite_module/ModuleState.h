// A bare Lua state with the standard libraries and the module "sqlite3", for
// tests written as Lua chunks. Chunks get two global helpers:
//   check(actual, expected, what)  raises unless actual == expected
//   raises(text, f, ...)           calls f protected, raises unless it failed
//                                  with an error containing text; returns it
#pragma once

#include "TemporaryFolder.h"
#include "sqlite_module/LuaSqlite3.h"

#include <catch2/catch.hpp>

#include <filesystem>
#include <string>

namespace BrimtalTest
{

class ModuleState
{
public:
    // With a namespace, the registry entry "PLUGIN_NAME" is set to it.
    explicit ModuleState(const char* pluginName = nullptr)
        : L(luaL_newstate())
    {
        luaL_openlibs(L);
        luaL_requiref(L, "sqlite3", luaopen_sqlite3, 1);
        lua_pop(L, 1);
        if (pluginName != nullptr)
            SetPluginName(std::string(pluginName));
        Run(R"lua(
            function check(actual, expected, what)
                if actual ~= expected then
                    error((what or "value") .. ": got " .. tostring(actual) .. ", expected " .. tostring(expected), 2)
                end
            end
            function raises(text, f, ...)
                local ok, message = pcall(f, ...)
                if ok then error("no error, expected: " .. text, 2) end
                if not string.find(tostring(message), text, 1, true) then
                    error("error \"" .. tostring(message) .. "\", expected: " .. text, 2)
                end
                return message
            end)lua");
    }
    ~ModuleState() { lua_close(L); }

    ModuleState(const ModuleState&) = delete;
    ModuleState& operator=(const ModuleState&) = delete;

    void SetPluginName(const std::string& name)
    {
        lua_pushlstring(L, name.data(), name.size());
        lua_setfield(L, LUA_REGISTRYINDEX, "PLUGIN_NAME");
    }

    // Runs the chunk; the error text when it fails, empty when it succeeds.
    std::string Run(const char* chunk)
    {
        std::string error;
        if (luaL_loadstring(L, chunk) != LUA_OK || lua_pcall(L, 0, 0, 0) != LUA_OK)
        {
            const char* message = lua_tostring(L, -1);
            error = message != nullptr ? message : "(error without text)";
            lua_pop(L, 1);
        }
        return error;
    }

    lua_State* const L;
};

// One named Lua chunk that asserts its own outcome.
struct ChunkCase
{
    const char* Name;
    const char* Chunk;
};

// Runs each chunk in a fresh state with the namespace "ns", inside a fresh
// working directory that holds an empty folder "db". `prepare`, when given,
// adds to each state what its chunk needs from native code. The state is
// closed before the folder goes.
template <size_t N>
void RunChunkCases(const ChunkCase (&cases)[N], void (*prepare)(lua_State*) = nullptr)
{
    for (const ChunkCase& entry : cases)
    {
        TemporaryFolder folder(true);
        std::filesystem::create_directory("db");
        std::string error;
        {
            ModuleState state("ns");
            if (prepare != nullptr)
                prepare(state.L);
            error = state.Run(entry.Chunk);
        }
        INFO(entry.Name);
        CHECK(error == "");
    }
}

} // namespace BrimtalTest
