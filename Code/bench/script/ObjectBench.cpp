// Scripts touch properties all the time. Each path of a network object runs
// here beside hand-written Lua C API code that does the same work into the
// same kind of C++ containers, in one state and one run: a replicated
// property written and read through a held "Properties" handle and through a
// fresh handle each time, a field read and written on the object, and a call
// with two arguments queued through a held "NetRPCs" handle and through a
// held callable. Each measurement runs a Lua loop of LoopCount steps, the
// object's and the hand-written one in turn. Run with --benchmark_repetitions
// for the spread of the ratios.
#include "bench/LoopComparison.h"
#include "core/Containers.h"
#include "script/NetObject.h"
#include "script/NetState.h"
#include "script/ScriptContext.h"
#include "script/ScriptStore.h"

#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

namespace
{

using namespace Brimtal;

constexpr int LoopCount = 1000;

// One replicated property: its value's registry slot, its Lua type and
// whether it changed.
struct HandProperty
{
    int Ref;
    int Type;
    bool Dirty;
};

struct HandCall
{
    uint32_t Id;
    Vector<NetValue> Args;
};

// The object as a C API programmer would keep it.
struct HandObject
{
    Vector<HandProperty> Replicated;
    Map<std::string, HandProperty*> ReplicatedIndex;
    Map<std::string, int> Fields;
    Map<std::string, uint32_t> Procedures;
    Vector<HandCall> Pending;
};

// Userdata blocks: a shared owner of the object, and a callable's procedure.
struct HandHandle
{
    std::shared_ptr<HandObject> Object;
};

struct HandCallable
{
    std::shared_ptr<HandObject> Object;
    uint32_t Id;
};

const char* const HandObjectName = "HandObject";
const char* const HandPropertiesName = "HandProperties";
const char* const HandProceduresName = "HandProcedures";
const char* const HandCallableName = "HandCallable";

template <class Block>
Block& CheckBlock(lua_State* L, int index, const char* name)
{
    return *static_cast<Block*>(luaL_checkudata(L, index, name));
}

template <class Block>
int CollectBlock(lua_State* L)
{
    static_cast<Block*>(lua_touserdata(L, 1))->~Block();
    return 0;
}

template <class Block, class... Args>
void PushBlock(lua_State* L, const char* name, Args&&... args)
{
    new (lua_newuserdatauv(L, sizeof(Block), 0)) Block{std::forward<Args>(args)...};
    luaL_setmetatable(L, name);
}

std::string KeyOf(lua_State* L)
{
    size_t size = 0;
    const char* key = luaL_checklstring(L, 2, &size);
    return std::string(key, size);
}

int HandPropertiesIndex(lua_State* L)
{
    HandObject& object = *CheckBlock<HandHandle>(L, 1, HandPropertiesName).Object;
    auto found = object.ReplicatedIndex.find(KeyOf(L));
    if (found == object.ReplicatedIndex.end())
        lua_pushnil(L);
    else
        lua_rawgeti(L, LUA_REGISTRYINDEX, found->second->Ref);
    return 1;
}

int HandPropertiesNewIndex(lua_State* L)
{
    HandObject& object = *CheckBlock<HandHandle>(L, 1, HandPropertiesName).Object;
    auto found = object.ReplicatedIndex.find(KeyOf(L));
    if (found == object.ReplicatedIndex.end())
        return 0;
    HandProperty& property = *found->second;
    if (lua_type(L, 3) != property.Type)
        return 0;
    lua_rawgeti(L, LUA_REGISTRYINDEX, property.Ref);
    if (!lua_compare(L, 3, -1, LUA_OPEQ))
        property.Dirty = true;
    lua_pop(L, 1);
    lua_pushvalue(L, 3);
    lua_rawseti(L, LUA_REGISTRYINDEX, property.Ref);
    return 0;
}

int HandObjectIndex(lua_State* L)
{
    HandHandle& handle = CheckBlock<HandHandle>(L, 1, HandObjectName);
    const std::string key = KeyOf(L);
    if (key == "Properties")
        PushBlock<HandHandle>(L, HandPropertiesName, handle.Object);
    else if (key == "NetRPCs")
        PushBlock<HandHandle>(L, HandProceduresName, handle.Object);
    else if (auto found = handle.Object->Fields.find(key); found != handle.Object->Fields.end())
        lua_rawgeti(L, LUA_REGISTRYINDEX, found->second);
    else
        lua_pushnil(L);
    return 1;
}

int HandObjectNewIndex(lua_State* L)
{
    HandHandle& handle = CheckBlock<HandHandle>(L, 1, HandObjectName);
    std::string key = KeyOf(L);
    if (key == "Properties" || key == "NetRPCs")
        return 0;
    lua_pushvalue(L, 3);
    auto found = handle.Object->Fields.find(key);
    if (found != handle.Object->Fields.end())
        lua_rawseti(L, LUA_REGISTRYINDEX, found->second);
    else
        handle.Object->Fields.emplace(std::move(key), luaL_ref(L, LUA_REGISTRYINDEX));
    return 0;
}

int HandProceduresIndex(lua_State* L)
{
    HandHandle& handle = CheckBlock<HandHandle>(L, 1, HandProceduresName);
    auto found = handle.Object->Procedures.find(KeyOf(L));
    if (found == handle.Object->Procedures.end())
        lua_pushnil(L);
    else
        PushBlock<HandCallable>(L, HandCallableName, handle.Object, found->second);
    return 1;
}

int HandCallableCall(lua_State* L)
{
    HandCallable& callable = CheckBlock<HandCallable>(L, 1, HandCallableName);
    HandCall call{callable.Id, {}};
    for (int index = 2; index <= lua_gettop(L); ++index)
    {
        switch (lua_type(L, index))
        {
        case LUA_TBOOLEAN:
            call.Args.emplace_back(std::in_place_type<bool>, lua_toboolean(L, index) != 0);
            break;
        case LUA_TNUMBER:
            call.Args.emplace_back(std::in_place_type<double>, lua_tonumber(L, index));
            break;
        case LUA_TSTRING:
        {
            size_t size = 0;
            const char* text = lua_tolstring(L, index, &size);
            call.Args.emplace_back(std::in_place_type<std::string>, text, size);
            break;
        }
        default:
            break;
        }
    }
    callable.Object->Pending.push_back(std::move(call));
    return 0;
}

// Hand-written glue around the very handlers of "NetProperties": beside the
// held-handle paths it splits their cost into the binding's dispatch and the
// handlers' own work.
const char* const GluedPropertiesName = "GluedProperties";

int GluedPropertiesIndex(lua_State* L)
{
    const NetProperties& properties = *CheckBlock<NetProperties*>(L, 1, GluedPropertiesName);
    properties.Get(KeyOf(L), sol::this_state{L}).push(L);
    return 1;
}

int GluedPropertiesNewIndex(lua_State* L)
{
    NetProperties& properties = *CheckBlock<NetProperties*>(L, 1, GluedPropertiesName);
    properties.Set(KeyOf(L), sol::stack_object(L, 3), sol::this_state{L});
    return 0;
}

std::shared_ptr<HandObject> RegisterHand(lua_State* L)
{
    const struct
    {
        const char* Name;
        luaL_Reg Methods[4];
    } types[] = {
        {HandObjectName, {{"__index", HandObjectIndex}, {"__newindex", HandObjectNewIndex},
                          {"__gc", CollectBlock<HandHandle>}, {}}},
        {HandPropertiesName, {{"__index", HandPropertiesIndex}, {"__newindex", HandPropertiesNewIndex},
                              {"__gc", CollectBlock<HandHandle>}, {}}},
        {HandProceduresName, {{"__index", HandProceduresIndex}, {"__gc", CollectBlock<HandHandle>}, {}, {}}},
        {HandCallableName, {{"__call", HandCallableCall}, {"__gc", CollectBlock<HandCallable>}, {}, {}}},
        {GluedPropertiesName, {{"__index", GluedPropertiesIndex}, {"__newindex", GluedPropertiesNewIndex}, {}, {}}},
    };
    for (const auto& type : types)
    {
        luaL_newmetatable(L, type.Name);
        luaL_setfuncs(L, type.Methods, 0);
        lua_pop(L, 1);
    }
    auto object = std::make_shared<HandObject>();
    object->Replicated.reserve(1);
    lua_pushinteger(L, 100);
    object->Replicated.push_back({luaL_ref(L, LUA_REGISTRYINDEX), LUA_TNUMBER, false});
    object->ReplicatedIndex.emplace("Health", &object->Replicated[0]);
    object->Procedures.emplace("Knock", 0);
    PushBlock<HandHandle>(L, HandObjectName, object);
    lua_setglobal(L, "hand");
    return object;
}

const char* const DoorType = R"(
    OBJECT.Properties = {Health = {Replicates = true, Default = 100}}
    OBJECT.NetRPCs = {Knock = {OnMaster = function() return true end}}
)";

// One store with the type "door", an object of it and its hand-written twin.
class Fixture
{
public:
    Fixture() : Store(true), Context(*Store.CreateContext(String("bench")))
    {
        const std::filesystem::path folder =
            std::filesystem::temp_directory_path() / ("brimtal-bench-" + std::to_string(getpid()));
        std::filesystem::create_directory(folder);
        std::ofstream(folder / "door.lua") << DoorType;
        Context.LoadNetObject(folder / "door.lua", "door");
        std::filesystem::remove_all(folder);
        Hand = RegisterHand(Context.GetLua());
        Context.GetLua().script("real = door.new() real.Label = 1 hand.Label = 1");
        Object = Context.GetLua().get<std::shared_ptr<NetObject>>("real");
        lua_State* L = Context.GetLua().lua_state();
        PushBlock<NetProperties*>(L, GluedPropertiesName, &Object->GetProperties());
        lua_setglobal(L, "glued");
    }

    // A function that runs `body` LoopCount times with `o` bound to `target`.
    sol::protected_function Loop(const std::string& target, const std::string& body)
    {
        return Context.GetLua().script("return function() local o = " + target + " for i = 1, " +
                                       std::to_string(LoopCount) + " do " + body + " end end");
    }

    // Queued calls are dropped between runs, so every run queues into the same room.
    void DropCalls()
    {
        Object->GetRPCs().Pending.clear();
        Hand->Pending.clear();
    }

    ScriptStore Store;
    ScriptContext& Context;
    std::shared_ptr<NetObject> Object;
    std::shared_ptr<HandObject> Hand;
};

// The object's loop against the hand-written one; `target` is the ratio that
// the object's path must stay at or below (0: none, measured only).
void Compare(benchmark::State& state, const char* target, const char* handTarget, const char* body, double limit)
{
    Fixture fixture;
    const sol::protected_function loops[] = {fixture.Loop(target, body), fixture.Loop(handTarget, body)};
    BrimtalBench::CompareLoops(state, "object", loops, LoopCount, limit, [&fixture] { fixture.DropCalls(); });
}

struct Path
{
    const char* Name;
    const char* Target;
    const char* HandTarget;
    const char* Body;
    double Limit;
};

const Path Paths[] = {
    // The held-handle paths, with their target.
    {"PropertyWriteHeld", "real.Properties", "hand.Properties", "o.Health = i", 1.2},
    {"PropertyReadHeld", "real.Properties", "hand.Properties", "local v = o.Health", 1.2},
    // The same against glue around the same handlers, and that glue against
    // the hand-written code: the binding's dispatch and the handlers' work.
    {"PropertyWriteHeldSameHandler", "real.Properties", "glued", "o.Health = i", 0},
    {"PropertyReadHeldSameHandler", "real.Properties", "glued", "local v = o.Health", 0},
    {"PropertyWriteGlueOverHand", "glued", "hand.Properties", "o.Health = i", 0},
    {"PropertyReadGlueOverHand", "glued", "hand.Properties", "local v = o.Health", 0},
    // A fresh handle each time, fields, and queued calls: measured only.
    {"PropertyWriteFresh", "real", "hand", "o.Properties.Health = i", 0},
    {"PropertyReadFresh", "real", "hand", "local v = o.Properties.Health", 0},
    {"FieldWrite", "real", "hand", "o.Label = i", 0},
    {"FieldRead", "real", "hand", "local v = o.Label", 0},
    {"QueueHeldProcedures", "real.NetRPCs", "hand.NetRPCs", "o.Knock(i, true)", 0},
    {"QueueHeldCallable", "real.NetRPCs.Knock", "hand.NetRPCs.Knock", "o(i, true)", 0},
};

const bool Registered = [] {
    for (const Path& path : Paths)
    {
        benchmark::RegisterBenchmark(path.Name, [path](benchmark::State& state) {
            Compare(state, path.Target, path.HandTarget, path.Body, path.Limit);
        })->Apply(BrimtalBench::Spread);
    }
    return true;
}();

} // namespace
