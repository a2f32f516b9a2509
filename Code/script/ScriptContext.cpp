#include "script/ScriptContext.h"

#include "core/FileHelpers.h"
#include "script/NetObject.h"
#include "script/NetObjectDefinition.h"
#include "script/NetState.h"
#include "sqlite_module/LuaSqlite3.h"

#include <lua.hpp>

#include <exception>
#include <string>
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
           ToString(std::to_string(definition.GetReplicatedProperties().size())) +
           " replicated properties; at most " +
           ToString(std::to_string(NetObjectDefinition::MaxReplicatedProperties)) + " are allowed";
}

} // namespace

ScriptContext::ScriptContext(String ns, bool authority, std::shared_ptr<NetState> state)
    : State(std::move(state)), Authority(authority), Namespace(std::move(ns))
{
    RegisterNetTypes();
    RegisterIsAuthority();
    OpenLibraries();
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

int ScriptContext::ReleaseObjectTypes(lua_State* L)
{
    const ScriptContext* context = *static_cast<ScriptContext**>(lua_touserdata(L, 1));
    context->State->ReleaseDefinitions(context->Namespace);
    return 0;
}

ScriptContext::ExecutionResult ScriptContext::ExecuteFile(const std::filesystem::path& file) noexcept
{
    try
    {
        sol::protected_function_result result =
            Lua.script_file(file.string(), sol::script_default_on_error, sol::load_mode::any);
        if (result.valid())
            return {true, String()};
        const std::string text = result.get<std::string>();
        return {false, String(text.data(), text.size())};
    }
    catch (const std::exception& error)
    {
        return {false, String(error.what())};
    }
}

ScriptContext::LoadResult ScriptContext::LoadNetObject(const std::filesystem::path& file, const std::string& path)
{
    String typeName = ToString(file.stem().string());
    sol::table declaration = Lua.create_table();
    declaration["__index"] = declaration;
    // Raw writes: a metamethod that a script put on the globals table would
    // run outside any protected call here, and its error would end the process.
    const sol::table globals = Lua.globals();
    globals.raw_set("OBJECT", declaration);
    ExecutionResult result = ExecuteFile(file);
    globals.raw_set("OBJECT", sol::lua_nil);
    if (!result.Success)
        return {true, false, std::move(result.Error)};
    const auto typeId = static_cast<uint32_t>(State->Definitions[Namespace].size());
    UniquePointer<NetObjectDefinition> definition =
        MakeUnique<NetObjectDefinition>(this, declaration, std::move(typeName), State, typeId);
    if (!definition)
        return {true, false, String("Out of memory for the object type")};
    if (definition->IsRefused())
        return {true, false, TooManyProperties(*definition)};
    // Looked up again: the type's construction ran Lua code.
    Vector<DefinitionEntry>& entries = State->Definitions[Namespace];
    entries.push_back(DefinitionEntry{ToString(path), String(), std::move(definition)});
    entries.back().Source = ReadWholeFile(file);
    return {false, true, String()};
}

std::shared_ptr<NetObject> ScriptContext::CreateObject(const String& typeName)
{
    try
    {
        const sol::object type = Lua.globals().get<sol::object>(typeName);
        if (type.get_type() != sol::type::table)
            return {};
        const sol::object create = sol::table(type).get<sol::object>("new");
        if (create.get_type() != sol::type::function)
            return {};
        sol::protected_function_result result = sol::protected_function(create)();
        if (!result.valid())
        {
            sol::script_default_on_error(Lua.lua_state(), std::move(result));
            return {};
        }
        return FirstObject(result);
    }
    catch (const sol::error&)
    {
        // A metamethod of the globals or of the type's table raised.
        return {};
    }
}

} // namespace Brimtal
