// Usertypes: construction from Lua, members, metamethods, handlers, lifetime.
#include "FieldStore.h"
#include "binding/Sol.h"

#include <catch2/catch.hpp>
#include <glm/vec3.hpp>

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

using BrimtalTest::FieldStore;

namespace
{

// Cases below use this very pointer, so the comparison of c.result with NoMatch is a pointer
// comparison and picks the error branch only for these cases.
const char* const NoMatch = "sol: no matching function call takes this number of arguments and the specified types";

void RegisterVec3(sol::state& lua)
{
    // Three constructor overloads are chosen by argument count and type: no arguments, three
    // floats, or a copy of another Vec3.
    auto vec3 = lua.new_usertype<glm::vec3>(
        "Vec3", sol::constructors<glm::vec3(), glm::vec3(float, float, float), glm::vec3(const glm::vec3&)>(),
        sol::meta_function::addition, [](const glm::vec3& a, const glm::vec3& b) { return a + b; },
        sol::meta_function::subtraction, [](const glm::vec3& a, const glm::vec3& b) { return a - b; },
        sol::meta_function::multiplication, [](const glm::vec3& a, const glm::vec3& b) { return a * b; },
        sol::meta_function::to_string,
        [](const glm::vec3& v) {
            // If the text were longer, snprintf would truncate it to fit the buffer.
            char text[128];
            std::snprintf(text, sizeof(text), "x: %f y: %f z: %f", double(v.x), double(v.y), double(v.z));
            return std::string(text);
        },
        "length", &glm::vec3::length);
    // Fields added through the usertype handle after creation become readable and writable
    // properties.
    vec3["x"] = &glm::vec3::x;
    vec3["y"] = &glm::vec3::y;
    vec3["z"] = &glm::vec3::z;
}

// A state with the base and string libraries and "Vec3".
struct Vec3State
{
    Vec3State()
    {
        // With its last argument set to 1, luaL_requiref stores each library as a global and
        // leaves it on the stack; the two pops that follow clear both.
        luaL_requiref(lua, "_G", luaopen_base, 1);
        luaL_requiref(lua, "string", luaopen_string, 1);
        lua_pop(lua, 2);
        RegisterVec3(lua);
    }
    // The error text of running `code` in protected mode, or "" when it ran.
    std::string ErrorOf(const std::string& code)
    {
        // The code becomes the body of a function run under pcall, so it must be valid statements;
        // a successful run returns '' and a failure returns pcall's message.
        return lua.script("local ok, message = pcall(function() " + code + " end) return ok and '' or message")
            .get<std::string>();
    }
    sol::state lua;
};

// Counts destructor calls of values held by Lua.
struct Tracked
{
    // The counter is shared by all tests, so each test that reads it resets it first.
    static inline int Destroyed = 0;
    ~Tracked() { ++Destroyed; }
    int Value = 7;
    int Read() const { return Value; }
};

// Owns a FieldStore; a "Fields" handle shares the owner's ownership.
struct Owner : std::enable_shared_from_this<Owner>
{
    static inline int Destroyed = 0;
    ~Owner() { ++Destroyed; }
    // This is the index handler: the key "Fields" yields a handle, and any other key yields nil.
    sol::object Get(std::string key, sol::this_state state)
    {
        if (key == "Fields")
            return sol::make_object(state, std::shared_ptr<FieldStore>(shared_from_this(), &Own));
        return sol::make_object(state, sol::lua_nil);
    }
    FieldStore Own;
};

void RegisterHandlers(sol::state& lua)
{
    // With no constructor, new is refused; reads and writes of keys that are not members go to
    // FieldStore's Get and Set.
    lua.new_usertype<FieldStore>("Fields", sol::no_constructor, sol::meta_function::index, &FieldStore::Get,
                                 sol::meta_function::new_index, &FieldStore::Set);
    lua.new_usertype<Owner>("Owner", sol::no_constructor, sol::meta_function::index, &Owner::Get);
}

// A state with the libraries, "Fields" and "Owner", and the global "fields".
struct HandlerState
{
    HandlerState()
    {
        luaL_openlibs(lua);
        RegisterHandlers(lua);
        // Lua gets a copy of the shared_ptr, so scripts and the test reach the same FieldStore
        // through the global and through Fields.
        lua["fields"] = Fields;
    }
    sol::state lua;
    std::shared_ptr<FieldStore> Fields = std::make_shared<FieldStore>();
};

} // namespace

TEST_CASE("A constructor list resolves by arity and Lua type", "[binding]")
{
    struct Case
    {
        const char* call;
        const char* result; // components, or the error text
    };
    // A colon call passes the Vec3 table as the first argument, and each constructor accepts both
    // forms. So Vec3.new(Vec3) counts as a colon call with no arguments and gives a zero vector.
    const Case cases[] = {
        {"Vec3.new()", "0 0 0"},
        {"Vec3:new()", "0 0 0"},
        {"Vec3.new(1, 2.5, -3)", "1 2.5 -3"},
        {"Vec3:new(1, 2.5, -3)", "1 2.5 -3"},
        {"Vec3.new(Vec3.new(4, 5, 6))", "4 5 6"},
        {"Vec3:new(Vec3.new(4, 5, 6))", "4 5 6"},
        {"Vec3.new(1, 2)", NoMatch},
        {"Vec3.new('1', 2, 3)", NoMatch},
        {"Vec3.new(1, 2, 3, 4)", NoMatch},
        {"Vec3.new({})", NoMatch},
        {"Vec3.new(Vec3)", "0 0 0"}, // the type table first is a colon call
    };
    Vec3State state;
    for (const auto& c : cases)
    {
        INFO(c.call);
        // The call stands on line 2 and is no tail call, so the error names its position.
        const std::string code = std::string("local ok, v = pcall(function()\nlocal v = ") + c.call +
                                 " return v end) return ok and string.format('%g %g %g', v.x, v.y, v.z) or v";
        const std::string result = state.lua.script(code).get<std::string>();
        if (c.result == NoMatch)
            CHECK_THAT(result, Catch::StartsWith("[string \"local ok, v = pcall(function()...\"]:2: ") &&
                                   Catch::EndsWith(std::string(":2: ") + NoMatch));
        else
            CHECK(result == c.result);
    }
}

TEST_CASE("A copy made by the constructor is independent", "[binding]")
{
    Vec3State state;
    // Vec3.new(a) uses the copy constructor, so b is a separate value; plain assignment instead
    // makes b name the same userdata, so writing b.x changes a.
    CHECK(state.lua.script("local a = Vec3.new(1, 2, 3) local b = Vec3.new(a) b.x = 9 return a.x").get<double>() == 1.0);
    CHECK(state.lua.script("local a = Vec3.new(1, 2, 3) local b = a b.x = 9 return a.x").get<double>() == 9.0);
}

TEST_CASE("A type without constructor refuses new", "[binding]")
{
    sol::state lua;
    // Only the base library is loaded, which is enough for pcall and select.
    luaL_requiref(lua, "_G", luaopen_base, 1);
    lua_pop(lua, 1);
    RegisterHandlers(lua);
    for (const char* type : {"Fields", "Owner"})
    {
        // select(2, pcall(...)) keeps only the error message.
        auto result = lua.script(std::string("return select(2, pcall(function()\nlocal v = ") + type +
                                 ".new() return v end))");
        CHECK_THAT(result.get<std::string>(),
                   Catch::StartsWith("[string \"return select(2, pcall(function()...\"]:2: ") &&
                       Catch::EndsWith(":2: sol: cannot call this constructor (tagged as non-constructible)"));
    }
}

TEST_CASE("Vec3 members and metamethods", "[binding]")
{
    struct Case
    {
        const char* code;
        const char* result;
    };
    const Case cases[] = {
        {"return tostring(Vec3.new(1, 2, 3) + Vec3.new(4, 5, 6))", "x: 5.000000 y: 7.000000 z: 9.000000"},
        {"return tostring(Vec3.new(1, 2, 3) - Vec3.new(4, 5, 6))", "x: -3.000000 y: -3.000000 z: -3.000000"},
        {"return tostring(Vec3.new(1, 2, 3) * Vec3.new(4, 5, 6))", "x: 4.000000 y: 10.000000 z: 18.000000"},
        {"return tostring(Vec3.new(1, 2.5, -3))", "x: 1.000000 y: 2.500000 z: -3.000000"},
        {"return string.format('%.17g', Vec3.new(0.1, 0, 0).x)", "0.10000000149011612"},
        {"local v = Vec3.new() v.y = 2 return tostring(v.y)", "2.0"},
        {"return tostring(Vec3.new(3, 4, 0):length())", "3"},
        {"return tostring(Vec3.length())", "3"},
        {"return tostring(Vec3.new(1, 2, 3) == Vec3.new(1, 2, 3))", "true"},
        {"return tostring(Vec3.new(1, 2, 3) == Vec3.new(1, 2, 4))", "false"},
        {"local v = Vec3.new() return tostring(v == v)", "true"},
        {"return tostring(Vec3.new().w)", "nil"},
    };
    Vec3State state;
    for (const auto& c : cases)
    {
        INFO(c.code);
        CHECK(state.lua.script(c.code).get<std::string>() == c.result);
    }
}

TEST_CASE("Wrong operands and member writes raise argument errors", "[binding]")
{
    struct Case
    {
        const char* code;
        const char* error;
    };
    const Case cases[] = {
        {"return Vec3.new(1, 2, 3) * 2", "bad argument #2"},
        {"return Vec3.new(1, 2, 3) + {}", "bad argument #2"},
        {"return 1 - Vec3.new(1, 2, 3)", "bad argument #1"},
        {"Vec3.new().x = 'a'", "bad argument #3"},
        {"Vec3.new().x = nil", "bad argument #3"},
        {"Vec3.new().w = 1", "sol: cannot set the key 'w'"},
    };
    Vec3State state;
    for (const auto& c : cases)
    {
        INFO(c.code);
        const std::string error = state.ErrorOf(c.code);
        CHECK(error.find(c.error) != std::string::npos);
    }
}

TEST_CASE("is checks the exact usertype", "[binding]")
{
    Vec3State state;
    state.lua.new_usertype<Tracked>("Tracked", sol::constructors<Tracked()>());
    const sol::object vector = state.lua.script("return Vec3.new(1, 2, 3)");
    const sol::object tracked = state.lua.script("return Tracked.new()");
    const sol::object number = sol::make_object(state.lua, 3.5);
    // is accepts only the exact registered type. as with a pointer type gives nullptr for a value
    // that does not match, rather than throwing.
    CHECK(vector.is<glm::vec3>());
    CHECK_FALSE(vector.is<Tracked>());
    CHECK(tracked.is<Tracked>());
    CHECK_FALSE(number.is<glm::vec3>());
    CHECK(vector.as<glm::vec3&>().y == 2.0f);
    CHECK(tracked.as<Tracked*>()->Value == 7);
    CHECK(number.as<Tracked*>() == nullptr);
}

TEST_CASE("Userdata made elsewhere are no usertype, whatever their bytes", "[binding]")
{
    Vec3State state;
    lua_State* L = state.lua;
    // Pushing the Vec3 puts it at index 1; its metatable goes to index 2 just after.
    state.lua.script("return Vec3.new(1, 2, 3)").get<sol::object>().push();
    void* vector = lua_touserdata(L, 1);
    const size_t size = lua_rawlen(L, 1);
    lua_getmetatable(L, 1);
    lua_pushlightuserdata(L, vector);                  // 3: a light userdata at a real Vec3
    lua_newuserdatauv(L, 1, 0);                        // 4: too short for a header
    std::memset(lua_newuserdatauv(L, 256, 0), 0, 256); // 5: zeroed
    // 6: a Vec3's bytes without the type key in front, with the Vec3 metatable
    void* copy = lua_newuserdatauv(L, size, 0);
    std::memcpy(copy, vector, size);
    // Clearing the leading pointer-sized bytes removes the type key, so the check must fail even
    // though the copy carries the real Vec3 metatable.
    std::memset(copy, 0, sizeof(void*));
    lua_pushvalue(L, 2);
    lua_setmetatable(L, -2);
    // Indices 3 to 6 must each be rejected in three places: by is, by as, and as the second
    // operand of the addition metamethod.
    for (int index = 3; index <= 6; ++index)
    {
        INFO(index);
        const sol::object foreign(L, index);
        CHECK_FALSE(foreign.is<glm::vec3>());
        CHECK(foreign.as<glm::vec3*>() == nullptr);
        lua_pushvalue(L, index);
        lua_setglobal(L, "foreign");
        CHECK_THAT(state.ErrorOf("return Vec3.new(1, 2, 3) + foreign"), Catch::Contains("bad argument #2"));
    }
    // After the loop, foreign holds the copy from index 6. It has the Vec3 metatable, so reading x
    // reaches the member getter, which rejects it as argument 1.
    CHECK_THAT(state.ErrorOf("return foreign.x"), Catch::Contains("bad argument #1"));
    // Clearing the stack drops the objects pushed by hand.
    lua_settop(L, 0);
}

TEST_CASE("__gc runs the destructor exactly once", "[binding]")
{
    // Reset first, since other tests also create Tracked values.
    Tracked::Destroyed = 0;
    {
        sol::state lua;
        luaL_openlibs(lua);
        lua.new_usertype<Tracked>("Tracked", sol::constructors<Tracked()>(), "Read", &Tracked::Read);
        lua.script("local t = Tracked.new() t = nil collectgarbage() collectgarbage()");
        CHECK(Tracked::Destroyed == 1);
        // Native code (here the debug library) can reach __gc itself: the object dies once and is gone for
        // methods.
        lua.script("destroyed = Tracked.new() local gc = debug.getmetatable(destroyed).__gc gc(destroyed) "
                   "gc(destroyed)");
        CHECK(Tracked::Destroyed == 2);
        // Both ways of calling Read must fail with the destroyed message; the function that
        // reports it, 'index' or 'Read', depends on the path taken.
        for (const char* use : {"destroyed.Read(destroyed)", "Tracked.Read(destroyed)"})
        {
            const std::string error =
                lua.script(std::string("return select(2, pcall(function() return ") + use + " end))")
                    .get<std::string>();
            CHECK_THAT(error, Catch::EndsWith("bad argument #1 to 'index' (the object has been destroyed)") ||
                                  Catch::EndsWith("bad argument #1 to 'Read' (the object has been destroyed)"));
        }
        // Later collections must not run the destructor a second time for the object that was
        // already destroyed by hand.
        lua.script("collectgarbage() collectgarbage()");
        CHECK(Tracked::Destroyed == 2);
        // Two Tracked values are still referenced when the state closes: the one made here, and
        // any other the scripts still held.
        lua.script("destroyed = nil kept = Tracked.new()");
    }
    CHECK(Tracked::Destroyed == 3); // closing the state collects what scripts still held
}

TEST_CASE("Scripts get the type's name in place of a usertype's metatable", "[binding]")
{
    struct Unregistered
    {
        int Value = 1;
    };
    Tracked::Destroyed = 0;
    HandlerState state;
    sol::state& lua = state.lua;
    RegisterVec3(lua);
    lua.new_usertype<Tracked>("Tracked", sol::constructors<Tracked()>());
    lua["owner"] = std::make_shared<Owner>();
    // This value has no usertype, so its name shows as the generic "userdata".
    lua["unregistered"] = Unregistered{};
    struct Case
    {
        const char* value;
        const char* name;
    };
    const Case cases[] = {
        {"Vec3.new(1, 2, 3)", "Vec3"}, {"fields", "Fields"},     {"owner", "Owner"},
        {"owner.Fields", "Fields"},    {"Tracked.new()", "Tracked"}, {"unregistered", "userdata"},
    };
    for (const auto& c : cases)
    {
        INFO(c.value);
        lua.script(std::string("value = ") + c.value);
        // getmetatable gives back the type's name as a string, so scripts never hold the real
        // metatable, and reading __gc through that string finds nothing.
        CHECK(lua.script("return getmetatable(value)").get<std::string>() == c.name);
        CHECK(lua.script("return getmetatable(value).__gc").get_type() == sol::type::lua_nil);
        // Under pcall, each attempt must fail: writing through the returned name, replacing the
        // metatable, and reusing it on a table.
        for (const char* refused :
             {"getmetatable(value).__gc = print", "setmetatable(value, {})", "setmetatable({}, getmetatable(value))"})
        {
            INFO(refused);
            CHECK_FALSE(lua.script(std::string("return pcall(function() ") + refused + " end)").get<bool>());
        }
    }
    // The finalizer stayed in place: the dropped value is destroyed.
    lua.script("value = nil collectgarbage() collectgarbage()");
    // The only Tracked made here is the one from the Tracked.new() case, and it is dropped once
    // value changes and then becomes nil.
    CHECK(Tracked::Destroyed == 1);
}

TEST_CASE("Index and new-index handlers reach the object", "[binding]")
{
    HandlerState state;
    sol::state& lua = state.lua;
    const auto& fields = state.Fields;
    // get<double> reads the first of the three results, the number 80; the missing key gives nil
    // as the third.
    CHECK(lua.script("fields.health = 80 fields.name = 'door' return fields.health, fields.name, fields.missing")
              .get<double>() == 80.0);
    CHECK(fields->Values.at("name").as<std::string>() == "door");
    // Reading the global back gives the same shared_ptr, and as a reference it names the same
    // object.
    CHECK(lua["fields"].get<sol::object>().as<std::shared_ptr<FieldStore>>() == fields);
    CHECK(&lua["fields"].get<FieldStore&>() == fields.get());
}

TEST_CASE("Members come before the handlers, also those added later", "[binding]")
{
    // Counted derives from FieldStore, so FieldStore's Get and Set can serve as its handlers.
    struct Counted : FieldStore
    {
        int Count = 0;
        int Thrice(int value) const { return 3 * value; }
    };
    sol::state lua;
    luaL_openlibs(lua);
    auto type = lua.new_usertype<Counted>("Counted", sol::no_constructor, sol::meta_function::index,
                                          &FieldStore::Get, sol::meta_function::new_index, &FieldStore::Set);
    auto counted = std::make_shared<Counted>();
    lua["counted"] = counted;
    lua.script("counted.Count = 1 counted.Thrice = 2");
    CHECK(counted->Values.size() == 2); // no members yet: both went to the handler
    type["Count"] = &Counted::Count;
    type["Thrice"] = &Counted::Thrice;
    // Now Count is written to the member and Thrice is called as a method, so other is 5 + 3 * 3 =
    // 14; name is not a member and still goes to the handler.
    lua.script("counted.Count = 5 other = counted.Count + counted:Thrice(3) counted.name = 'x'");
    CHECK(counted->Count == 5);
    CHECK(lua["other"].get<int>() == 14);
    CHECK(counted->Values.at("name").as<std::string>() == "x");
}

TEST_CASE("A key that is no string reads nil and is not assigned through handlers", "[binding]")
{
    HandlerState state;
    sol::state& lua = state.lua;
    lua["owner"] = std::make_shared<Owner>();
    // Each script runs unprotected: an error would throw.
    const char* const accesses[] = {
        "fields[{}] = 1 fields[true] = 2 fields[print] = 3",
        "assert(fields[{}] == nil and fields[true] == nil and fields[fields] == nil)",
        "assert(owner[{}] == nil and owner[false] == nil)",
        "fields[1] = 'one' fields[2.5] = 'half' assert(fields['1'] == 'one' and fields[1] == 'one')",
    };
    for (const char* access : accesses)
    {
        INFO(access);
        CHECK_NOTHROW(lua.script(access));
    }
    CHECK(state.Fields->Values.size() == 2);
    CHECK(state.Fields->Values.at("2.5").as<std::string>() == "half");
    // A handler that is no member function takes the object first, then the key.
    struct Echo
    {
    };
    // The lambda turns echo[7] into the key "7", while a table key gives nil without calling the
    // handler.
    lua.new_usertype<Echo>("Echo", sol::no_constructor, sol::meta_function::index,
                           [](const Echo&, std::string_view key) { return "key " + std::string(key); });
    lua["echo"] = Echo{};
    CHECK(lua.script("return echo.a .. ' ' .. echo[7] .. ' ' .. tostring(echo[{}])").get<std::string>() ==
          "key a key 7 nil");
}

TEST_CASE("Values of a type without operator== are equal when they hold one object", "[binding]")
{
    HandlerState state;
    sol::state& lua = state.lua;
    lua.new_usertype<Tracked>("Tracked", sol::constructors<Tracked()>());
    lua["a"] = state.Fields;
    lua["b"] = state.Fields;
    lua["other"] = std::make_shared<FieldStore>();
    lua["owner"] = std::make_shared<Owner>();
    struct Case
    {
        const char* comparison;
        bool equal;
    };
    // Values are equal when they point at the same object: two handles made separately by
    // owner.Fields hold one FieldStore and compare equal, while two new Tracked values are
    // different objects.
    const Case cases[] = {
        {"a == b", true},
        {"a == a", true},
        {"a == other", false},
        {"owner.Fields == owner.Fields", true},      // two handles made afresh
        {"owner.Fields == a", false},
        {"Tracked.new() == Tracked.new()", false},   // values of their own
        {"a == Tracked.new()", false},               // another type
        {"a == {}", false},
    };
    for (const auto& c : cases)
    {
        INFO(c.comparison);
        CHECK(lua.script(std::string("return ") + c.comparison).get<bool>() == c.equal);
    }
    // Comparing sol::object values in C++ follows the same rule as == in Lua.
    CHECK(lua["a"].get<sol::object>() == lua["b"].get<sol::object>());
    CHECK(lua["a"].get<sol::object>() != lua["other"].get<sol::object>());
}

TEST_CASE("A shared handle keeps its owner alive", "[binding]")
{
    Owner::Destroyed = 0;
    sol::state lua;
    luaL_openlibs(lua);
    RegisterHandlers(lua);
    lua["owner"] = std::make_shared<Owner>();
    // Through its aliasing shared_ptr, the handle keeps the Owner alive after the global owner is
    // cleared and collected.
    lua.script("handle = owner.Fields owner = nil collectgarbage() collectgarbage() handle.x = 5");
    CHECK(Owner::Destroyed == 0);
    std::shared_ptr<FieldStore> shared;
    {
        const sol::object handle = lua["handle"];
        CHECK(handle.is<FieldStore>());
        CHECK_FALSE(handle.is<Owner>());
        // The extracted shared_ptr shares that aliased ownership, so it keeps the Owner alive
        // after Lua drops the handle.
        shared = handle.as<std::shared_ptr<FieldStore>>();
        CHECK(&handle.as<FieldStore&>() == shared.get());
    }
    CHECK(shared->Values.at("x").as<int>() == 5);
    lua.script("handle = nil collectgarbage() collectgarbage()");
    CHECK(Owner::Destroyed == 0); // `shared` still owns it
    shared.reset();
    CHECK(Owner::Destroyed == 1);
}

TEST_CASE("A Lua error inside an index handler unwinds the C++ frames", "[binding]")
{
    // Each run of the destructor adds one to the count, which shows that the C++ frame of Get was
    // unwound.
    struct Guard
    {
        int& Count;
        ~Guard() { ++Count; }
    };
    struct Failing
    {
        int Unwound = 0;
        sol::object Get(std::string key, sol::this_state state)
        {
            Guard guard{Unwound};
            if (key == "lua")
                luaL_error(state, "lua failure in %s", key.c_str());
            // The exception becomes a Lua error whose message is exactly what() returns, with no
            // position in front.
            throw std::runtime_error("c++ failure in " + key);
        }
    };
    sol::state lua;
    luaL_openlibs(lua);
    lua.new_usertype<Failing>("Failing", sol::no_constructor, sol::meta_function::index, &Failing::Get);
    auto failing = std::make_shared<Failing>();
    lua["failing"] = failing;
    const std::string luaFailure =
        lua.script("return select(2, pcall(function() return failing.lua end))").get<std::string>();
    CHECK_THAT(luaFailure, Catch::EndsWith(":1: lua failure in lua"));
    CHECK(failing->Unwound == 1);
    CHECK(lua.script("return select(2, pcall(function() return failing.cpp end))").get<std::string>() ==
          "c++ failure in cpp");
    CHECK(failing->Unwound == 2);
}

TEST_CASE("A value with a call operator is a callable userdata", "[binding]")
{
    struct Callable
    {
        std::shared_ptr<int> Calls;
        std::shared_ptr<std::string> Seen;
        // Each call first clears Seen and then records one Lua type code per argument, so Seen
        // shows only the last call.
        void operator()(sol::variadic_args args)
        {
            ++*Calls;
            Seen->clear();
            for (auto argument : args)
                *Seen += std::to_string(static_cast<int>(argument.get_type()));
        }
    };
    sol::state lua;
    luaL_openlibs(lua);
    auto calls = std::make_shared<int>(0);
    auto seen = std::make_shared<std::string>();
    // make_object stores a copy of Callable, so Lua holds its own references to both counters.
    lua["call"] = sol::make_object(lua, Callable{calls, seen});
    CHECK(lua["call"].get_type() == sol::type::userdata);
    lua.script("call(1, nil, 'x') local t = {f = call} t:f(true)");
    CHECK(*calls == 2);
    CHECK(*seen == "51"); // the table that the colon passed, then true
    lua.script("call() call = nil collectgarbage() collectgarbage()");
    CHECK(*calls == 3);
    CHECK(seen->empty());
    // Once the userdata has been collected, its copy has released calls, so only the test's
    // pointer remains.
    CHECK(calls.use_count() == 1); // the collected callable released its copy
}

TEST_CASE("A shared owner of a plain type is released with its userdata", "[binding]")
{
    struct Plain
    {
        int Value = 3;
    };
    sol::state lua;
    luaL_openlibs(lua);
    lua.new_usertype<Plain>("Plain", sol::no_constructor, "Value", &Plain::Value);
    auto plain = std::make_shared<Plain>();
    lua["plain"] = plain;
    // Lua holds a copy of the shared_ptr, which makes two owners.
    CHECK(plain.use_count() == 2);
    lua.script("plain.Value = plain.Value + 1");
    CHECK(plain->Value == 4);
    CHECK(lua["plain"].get<sol::object>().as<std::shared_ptr<Plain>>() == plain);
    CHECK(lua["plain"].is<Plain>());
    lua.script("plain = nil collectgarbage() collectgarbage()");
    // Collecting the userdata releases Lua's copy.
    CHECK(plain.use_count() == 1);
}

TEST_CASE("Members and metamethods added after registration", "[binding]")
{
    sol::state lua;
    luaL_openlibs(lua);
    // This registration has only the three-float constructor; a member, a metamethod and a
    // function are added afterwards.
    auto vec3 = lua.new_usertype<glm::vec3>("Vec3", sol::constructors<glm::vec3(float, float, float)>());
    vec3["z"] = &glm::vec3::z;
    vec3[sol::meta_function::subtraction] = [](const glm::vec3& a, const glm::vec3& b) { return a - b; };
    vec3.set("Sum", [](const glm::vec3& v) { return v.x + v.y + v.z; });
    // The difference of (1,2,3) and (1,1,1) is (0,1,2), so z is 2 and Sum is 3, which totals 5.
    CHECK(lua.script("local v = Vec3.new(1, 2, 3) - Vec3.new(1, 1, 1) return v.z + v:Sum()").get<double>() == 5.0);
}
