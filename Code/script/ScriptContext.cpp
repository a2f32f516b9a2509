#include "script/ScriptContext.h"

#include "binding/ProtectedOperations.h"
#include "core/FileHelpers.h"
#include "core/Serialization.h"
#include "script/NetObject.h"
#include "script/NetObjectDefinition.h"
#include "script/NetState.h"
#include "script/ScriptSandbox.h"
#include "script/StreamLoad.h"
#include "sqlite_module/LuaSqlite3.h"

#include <lua.hpp>

#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace Brimtal
{

namespace
{

// Answers the registry function "IsAuthority" with the context's flag at call
// time, whatever it is called with.
struct IsAuthorityFunction
{
    const ScriptContext* Context;

    bool operator()() const { return Context->IsAuthority(); }
};

// The key of the registry entry that anchors the object-type release.
const char ObjectTypeReleaseKey = 0;
// The key of the registry entry that is true while the state closes.
const char ClosingKey = 0;

// Object records count their properties in 16 bits.
String TooManyProperties(const NetObjectDefinition& definition)
{
    return String("The object type ") + definition.GetName() + " declares " +
           String(UpToFirstNul(std::to_string(definition.GetReplicatedProperties().size()))) +
           " replicated properties; at most " +
           String(UpToFirstNul(std::to_string(NetObjectDefinition::MaxReplicatedProperties))) + " are allowed";
}

// The definitions stream carries each script's path and text in a string;
// `what` names the one that is too long.
String TooLongToSend(const String& typeName, const char* what)
{
    return String("The ") + what + " of the object type " + typeName + " is longer than " +
           String(UpToFirstNul(std::to_string(MaxStringSize))) + " bytes, more than the definitions stream carries";
}

// A failure's text, or an empty one when even that cannot be had.
String TextOrEmpty(const char* text) noexcept
{
    try
    {
        return String(text);
    }
    catch (const std::bad_alloc&)
    {
        return String();
    }
}

// The result of a load that an error ended before its type was recorded.
// A failed allocation may pass once memory is back.
ScriptContext::LoadResult FailedLoad(const std::exception& error) noexcept
{
    const auto* lua = dynamic_cast<const sol::error*>(&error);
    const bool memory =
        dynamic_cast<const std::bad_alloc*>(&error) != nullptr || (lua != nullptr && IsMemoryFailure(*lua));
    return {true, false, TextOrEmpty(error.what()), memory};
}

// Sets the global "OBJECT" to nil with a raw write. While the global holds a
// value, its key string and slot exist and the write allocates nothing; a
// write that runs out of memory finds the global nil already. Only the call
// itself may run out of stack memory, and the global stays set then.
int ClearObjectGlobal(lua_State* L)
{
    lua_pushglobaltable(L);
    lua_pushliteral(L, "OBJECT");
    lua_pushnil(L);
    lua_rawset(L, -3);
    return 0;
}

} // namespace

ScriptContext::ScriptContext(String ns, bool authority, std::shared_ptr<NetState> state)
    : State(std::move(state)), Authority(authority), Namespace(std::move(ns))
{
    sol::detail::RunProtected(Lua.lua_state(), [this] { SetUpState(); });
}

void ScriptContext::SetUpState()
{
    // The closing mark's slot exists from the start, so that the destructor
    // writes the mark without allocating.
    lua_State* L = Lua.lua_state();
    lua_pushboolean(L, 0);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &ClosingKey);
    RegisterNetTypes();
    RegisterIsAuthority();
    OpenLibraries();
    RestrictLibraries(Lua.lua_state());
    AnchorObjectTypeRelease();
}

ScriptContext::~ScriptContext()
{
    lua_State* L = Lua.lua_state();
    lua_pushboolean(L, 1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &ClosingKey);
}

bool ScriptContext::IsClosing(lua_State* L) noexcept
{
    lua_rawgetp(L, LUA_REGISTRYINDEX, &ClosingKey);
    const bool closing = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
    return closing;
}

void ScriptContext::RegisterNetTypes()
{
    // Only NetProperties::Set runs Lua code (an "__eq"), and it keeps its
    // object alive meanwhile; the other handlers run none: a reference taken
    // or released runs no collector step, and NetRPCs::Get gives a callable
    // that owns the object.
    Lua.new_usertype<NetProperties>("NetProperties", sol::no_constructor, sol::meta_function::index,
                                    &NetProperties::Get, sol::meta_function::new_index, &NetProperties::Set);
    Lua.new_usertype<NetRPCs>("NetRPCs", sol::no_constructor, sol::meta_function::index, &NetRPCs::Get);
    Lua.new_usertype<NetObject>("NetObject", sol::no_constructor, sol::meta_function::index, &NetObject::Get,
                                sol::meta_function::new_index, &NetObject::Set);
}

void ScriptContext::RegisterIsAuthority()
{
    Lua.registry()["IsAuthority"] = IsAuthorityFunction{this};
}

// "os", "io" and "debug" stay closed: without "debug" scripts cannot reach
// the registry, whose entries are for native code.
void ScriptContext::OpenLibraries()
{
    const luaL_Reg libraries[] = {
        {"base", luaopen_base},     {"coroutine", luaopen_coroutine}, {"string", luaopen_string},
        {"math", luaopen_math},     {"table", luaopen_table},         {"package", luaopen_package},
        {"utf8", luaopen_utf8},     {"sqlite3", luaopen_sqlite3},
    };
    lua_State* L = Lua.lua_state();
    for (const luaL_Reg& library : libraries)
    {
        luaL_requiref(L, library.name, library.func, 1);
        lua_pop(L, 1);
    }
}

// Lua finalizes objects in the reverse order in which they were marked for
// finalization, also when it closes the state. This anchor is marked when the
// context is made, before any script runs, so it is finalized after every
// object that scripts created: the object types of the namespace are
// destroyed then, with no object left to reach them and while the state that
// their Lua references belong to is still open.
void ScriptContext::AnchorObjectTypeRelease()
{
    lua_State* L = Lua.lua_state();
    *static_cast<ScriptContext**>(lua_newuserdatauv(L, sizeof(ScriptContext*), 0)) = this;
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, &ScriptContext::ReleaseObjectTypes);
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &ObjectTypeReleaseKey);
}

void ScriptContext::ClearDeclaration() noexcept
{
    lua_State* L = Lua.lua_state();
    if (lua_checkstack(L, 1))
    {
        lua_pushcfunction(L, &ClearObjectGlobal);
        if (lua_pcall(L, 0, 0, 0) != LUA_OK)
            lua_pop(L, 1);
    }
}

int ScriptContext::ReleaseObjectTypes(lua_State* L)
{
    const ScriptContext* context = *static_cast<ScriptContext**>(lua_touserdata(L, 1));
    context->State->ReleaseDefinitions(context->Namespace);
    return 0;
}

ScriptContext::ExecutionResult ScriptContext::ExecuteFile(const std::filesystem::path& file) noexcept
{
    return Execute([&] { return Lua.script_file(file.string(), sol::script_default_on_error, sol::load_mode::text); });
}

ScriptContext::ExecutionResult ScriptContext::ExecuteText(const String& source,
                                                          const std::filesystem::path& file) noexcept
{
    return Execute([&] {
        return Lua.script(std::string_view(source.data(), source.size()), sol::script_default_on_error,
                          "@" + file.string(), sol::load_mode::text);
    });
}

template <class Run>
ScriptContext::ExecutionResult ScriptContext::Execute(Run&& run) noexcept
{
    try
    {
        // Source text only: received scripts run through here, and Lua does
        // not verify precompiled chunks.
        sol::protected_function_result result = run();
        if (result.valid())
            return {true, String()};
        // What the failed script left fills the heap until the collector's
        // next cycle: free it now, so that the program's own next
        // allocations do not fail too.
        if (result.status() == sol::call_status::memory)
            lua_gc(Lua.lua_state(), LUA_GCCOLLECT);
        const std::string text = result.get<std::string>();
        return {false, String(text.data(), text.size())};
    }
    catch (const std::exception& error)
    {
        return {false, TextOrEmpty(error.what())};
    }
}

ScriptContext::LoadResult ScriptContext::LoadNetObject(const std::filesystem::path& file, const std::string& path)
{
    return LoadDeclaration(file, path, nullptr);
}

ScriptContext::LoadResult ScriptContext::LoadNetObject(const String& source, const std::filesystem::path& file,
                                                       const std::string& path)
{
    return LoadDeclaration(file, path, &source);
}

ScriptContext::LoadResult ScriptContext::LoadDeclaration(const std::filesystem::path& file, const std::string& path,
                                                         const String* source)
{
    String typeName(UpToFirstNul(file.stem().string()));
    sol::table declaration;
    try
    {
        // Raw writes: a metamethod that a script put on the globals table
        // would otherwise run here.
        sol::detail::RunProtected(Lua.lua_state(), [&] {
            declaration = Lua.create_table();
            declaration.raw_set("__index", declaration);
            Lua.globals().raw_set("OBJECT", declaration);
        });
    }
    catch (const std::exception& error)
    {
        return FailedLoad(error);
    }
    ExecutionResult result = source != nullptr ? ExecuteText(*source, file) : ExecuteFile(file);
    ClearDeclaration();
    if (!result.Success)
        return {true, false, std::move(result.Error)};
    // The entry's room, its path and its text are made before the type
    // exists: once built, the type is reachable from Lua through its "new",
    // so a failed allocation afterwards would free it under the script.
    Vector<DefinitionEntry>& namespaceEntries = State->Definitions[Namespace];
    namespaceEntries.reserve(namespaceEntries.size() + 1);
    String entryPath(UpToFirstNul(path));
    String entrySource = source != nullptr ? *source : ReadWholeFile(file);
    // Type ids are positions in the namespace's list, which the definitions
    // stream carries whole or not at all: a script it would cut gets no type
    // here, so that the ids stay the same on every proxy.
    if (!FitsInString(entryPath) || !FitsInString(entrySource))
        return {true, false, TooLongToSend(typeName, FitsInString(entryPath) ? "script" : "path")};
    const auto typeId = static_cast<uint32_t>(namespaceEntries.size());
    UniquePointer<NetObjectDefinition> definition;
    try
    {
        // The type's construction works on the Lua state.
        sol::detail::RunProtected(Lua.lua_state(), [&] {
            definition = MakeUnique<NetObjectDefinition>(this, declaration, std::move(typeName), State, typeId);
        });
    }
    catch (const std::exception& error)
    {
        return FailedLoad(error);
    }
    if (!definition)
        return {true, false, String("Out of memory for the object type"), true};
    if (definition->IsRefused())
        return {true, false, TooManyProperties(*definition)};
    // Looked up again: the type's construction ran Lua code.
    Vector<DefinitionEntry>& entries = State->Definitions[Namespace];
    entries.push_back(DefinitionEntry{std::move(entryPath), std::move(entrySource), std::move(definition)});
    return {false, true, String()};
}

std::shared_ptr<NetObject> ScriptContext::CreateObject(const String& typeName)
{
    try
    {
        return NewFromClassTable(Lua.globals().get<sol::object>(typeName));
    }
    catch (const sol::error&)
    {
        // A metamethod of the globals raised.
        return {};
    }
}

} // namespace Brimtal
