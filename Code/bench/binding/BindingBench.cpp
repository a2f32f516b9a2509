// The binding's hot paths beside hand-written Lua C API code doing the same
// work, in one state and one run: a field read and a field write through an
// index handler, a member variable read, and __add of two small value types.
// The fields are compared twice: with a store written for the C API, and
// with hand-written glue around the same handlers. Each measurement runs a
// Lua loop of LoopCount steps, the binding's and the hand-written one in
// turn. Run with --benchmark_repetitions for the spread of the ratios.
#include "bench/LoopComparison.h"
#include "binding/Sol.h"

#include <benchmark/benchmark.h>
#include <glm/vec3.hpp>

#include <new>
#include <string>
#include <unordered_map>

namespace
{

constexpr int LoopCount = 1000;

// Fields kept as references to Lua values, reached through handlers with
// the signatures that the system's usertypes use.
struct BoundFields
{
    sol::object Get(std::string key, sol::this_state state)
    {
        auto found = Values.find(key);
        return found != Values.end() ? found->second : sol::make_object(state, sol::lua_nil);
    }
    void Set(std::string key, sol::stack_object value, sol::this_state) { Values[key] = value; }

    std::unordered_map<std::string, sol::object> Values;
};

// The same store written against the Lua C API: registry references by name.
struct HandFields
{
    std::unordered_map<std::string, int> Refs;
};

const char* const HandFieldsName = "HandFields";
const char* const HandVec3Name = "HandVec3";

int HandFieldsIndex(lua_State* L)
{
    auto* fields = static_cast<HandFields*>(luaL_checkudata(L, 1, HandFieldsName));
    size_t size = 0;
    const char* key = luaL_checklstring(L, 2, &size);
    auto found = fields->Refs.find(std::string(key, size));
    if (found == fields->Refs.end())
        lua_pushnil(L);
    else
        lua_rawgeti(L, LUA_REGISTRYINDEX, found->second);
    return 1;
}

int HandFieldsNewIndex(lua_State* L)
{
    auto* fields = static_cast<HandFields*>(luaL_checkudata(L, 1, HandFieldsName));
    size_t size = 0;
    const char* key = luaL_checklstring(L, 2, &size);
    lua_pushvalue(L, 3);
    const int ref = luaL_ref(L, LUA_REGISTRYINDEX);
    auto [entry, added] = fields->Refs.try_emplace(std::string(key, size), ref);
    if (!added)
    {
        luaL_unref(L, LUA_REGISTRYINDEX, entry->second);
        entry->second = ref;
    }
    return 0;
}

int HandFieldsCollect(lua_State* L)
{
    auto* fields = static_cast<HandFields*>(luaL_checkudata(L, 1, HandFieldsName));
    for (const auto& entry : fields->Refs)
        luaL_unref(L, LUA_REGISTRYINDEX, entry.second);
    fields->~HandFields();
    return 0;
}

// Hand-written glue around the very handlers that the binding calls, so the
// difference is the binding's own cost.
const char* const HandBoundName = "HandBound";

int HandBoundIndex(lua_State* L)
{
    auto* fields = *static_cast<BoundFields**>(luaL_checkudata(L, 1, HandBoundName));
    size_t size = 0;
    const char* key = luaL_checklstring(L, 2, &size);
    fields->Get(std::string(key, size), sol::this_state{L}).push(L);
    return 1;
}

int HandBoundNewIndex(lua_State* L)
{
    auto* fields = *static_cast<BoundFields**>(luaL_checkudata(L, 1, HandBoundName));
    size_t size = 0;
    const char* key = luaL_checklstring(L, 2, &size);
    fields->Set(std::string(key, size), sol::stack_object(L, 3), sol::this_state{L});
    return 0;
}

void PushHandVec3(lua_State* L, const glm::vec3& value)
{
    new (lua_newuserdatauv(L, sizeof(glm::vec3), 0)) glm::vec3(value);
    luaL_setmetatable(L, HandVec3Name);
}

int HandVec3Index(lua_State* L)
{
    const auto* value = static_cast<const glm::vec3*>(luaL_checkudata(L, 1, HandVec3Name));
    size_t size = 0;
    const char* key = luaL_checklstring(L, 2, &size);
    if (size == 1 && key[0] >= 'x' && key[0] <= 'z')
        lua_pushnumber(L, (*value)[key[0] - 'x']);
    else
        lua_pushnil(L);
    return 1;
}

int HandVec3Add(lua_State* L)
{
    const auto* a = static_cast<const glm::vec3*>(luaL_checkudata(L, 1, HandVec3Name));
    const auto* b = static_cast<const glm::vec3*>(luaL_checkudata(L, 2, HandVec3Name));
    PushHandVec3(L, *a + *b);
    return 1;
}

int HandVec3New(lua_State* L)
{
    PushHandVec3(L, glm::vec3(float(luaL_checknumber(L, 1)), float(luaL_checknumber(L, 2)),
                              float(luaL_checknumber(L, 3))));
    return 1;
}

void RegisterHand(lua_State* L)
{
    luaL_newmetatable(L, HandFieldsName);
    const luaL_Reg fieldsMethods[] = {
        {"__index", HandFieldsIndex}, {"__newindex", HandFieldsNewIndex}, {"__gc", HandFieldsCollect}, {}};
    luaL_setfuncs(L, fieldsMethods, 0);
    lua_pop(L, 1);
    luaL_newmetatable(L, HandVec3Name);
    const luaL_Reg vec3Methods[] = {{"__index", HandVec3Index}, {"__add", HandVec3Add}, {}};
    luaL_setfuncs(L, vec3Methods, 0);
    lua_pop(L, 1);
    luaL_newmetatable(L, HandBoundName);
    const luaL_Reg boundMethods[] = {{"__index", HandBoundIndex}, {"__newindex", HandBoundNewIndex}, {}};
    luaL_setfuncs(L, boundMethods, 0);
    lua_pop(L, 1);
    lua_register(L, "HandVec3", HandVec3New);
    new (lua_newuserdatauv(L, sizeof(HandFields), 0)) HandFields();
    luaL_setmetatable(L, HandFieldsName);
    lua_setglobal(L, "hand");
}

void RegisterBound(sol::state& lua, BoundFields& handBound)
{
    *static_cast<BoundFields**>(lua_newuserdatauv(lua, sizeof(BoundFields*), 0)) = &handBound;
    luaL_setmetatable(lua, HandBoundName);
    lua_setglobal(lua, "handBound");
    lua.new_usertype<BoundFields>("BoundFields", sol::no_constructor, sol::meta_function::index, &BoundFields::Get,
                                  sol::meta_function::new_index, &BoundFields::Set);
    auto vec3 = lua.new_usertype<glm::vec3>("Vec3", sol::constructors<glm::vec3(float, float, float)>(),
                                            sol::meta_function::addition,
                                            [](const glm::vec3& a, const glm::vec3& b) { return a + b; });
    vec3["x"] = &glm::vec3::x;
    lua["bound"] = std::make_shared<BoundFields>();
}

// One state with both implementations, and the loops that measure them.
class Fixture
{
public:
    Fixture()
    {
        luaL_openlibs(lua);
        RegisterHand(lua);
        RegisterBound(lua, HandBound);
        lua.script("bound.health = 1 hand.health = 1 handBound.health = 1 vb = Vec3.new(1, 2, 3) "
                   "vh = HandVec3(1, 2, 3)");
    }

    // A function that runs `body` LoopCount times with `o` bound to the global `target`.
    sol::protected_function Loop(const std::string& target, const std::string& body)
    {
        return lua.script("return function() local o = " + target + " for i = 1, " + std::to_string(LoopCount) +
                          " do " + body + " end end");
    }

    sol::state lua;
    BoundFields HandBound; // released before the state closes; its userdata only points to it
};

// The binding's loop against the hand-written one; `target` is the ratio
// that the binding must stay at or below (0: none, the comparison only shows
// the binding's own cost).
void Compare(benchmark::State& state, const char* bindingTarget, const char* handTarget, const char* body,
             double target)
{
    Fixture fixture;
    const sol::protected_function loops[] = {fixture.Loop(bindingTarget, body), fixture.Loop(handTarget, body)};
    BrimtalBench::CompareLoops(state, "binding", loops, LoopCount, target, [] {});
}

} // namespace

// Against the C API with luaL_checkudata, as the targets are set.
BENCHMARK_CAPTURE(Compare, MemberRead, "vb", "vh", "local x = o.x", 0.82)->Apply(BrimtalBench::Spread);
BENCHMARK_CAPTURE(Compare, FieldRead, "bound", "hand", "local v = o.health", 1.1)->Apply(BrimtalBench::Spread);
BENCHMARK_CAPTURE(Compare, FieldWrite, "bound", "hand", "o.health = i", 0.9)->Apply(BrimtalBench::Spread);
BENCHMARK_CAPTURE(Compare, Add, "vb", "vh", "local s = o + o", 1.0)->Apply(BrimtalBench::Spread);
// Against hand-written glue around the same handlers: the binding's own cost.
BENCHMARK_CAPTURE(Compare, FieldReadSameHandler, "bound", "handBound", "local v = o.health", 0)->Apply(BrimtalBench::Spread);
BENCHMARK_CAPTURE(Compare, FieldWriteSameHandler, "bound", "handBound", "o.health = i", 0)->Apply(BrimtalBench::Spread);
