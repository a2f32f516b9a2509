// Faults at the edges of the layer: long argument and result lists, C++
// exceptions of any type, Lua errors raised by operations that C++ code
// runs on references, and those operations while a coroutine runs.
#include "binding/Sol.h"

#include <catch2/catch.hpp>
#include <glm/vec3.hpp>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

// A state with Lua's libraries and "Vec3".
struct FaultState
{
    // Opens Lua's standard libraries first, because the cases below call pcall, select, coroutine
    // and collectgarbage. It then registers glm::vec3 under the name "Vec3", the name that appears
    // in the "Vec3 expected, got number" messages.
    FaultState()
    {
        luaL_openlibs(lua);
        lua.new_usertype<glm::vec3>("Vec3", sol::constructors<glm::vec3(float, float, float)>());
    }
    sol::state lua;
};

} // namespace

TEST_CASE("Argument and result lists of any length fit on the stack", "[binding]")
{
    FaultState state;
    sol::state& lua = state.lua;
    std::vector<int> values;
    // Returns the vector as separate results, so the Lua caller gets one value per element and an
    // empty vector gives zero results.
    lua.set_function("many", [&values] { return sol::as_args(values); });
    // Held as a protected function, so an argument list that cannot be pushed is reported as a
    // thrown sol::error instead of a Lua error escaping into C++.
    const sol::protected_function count = lua["select"];
    // The sizes cover an empty list, a single value and lists far longer than the few slots a C
    // call may take without growing the stack.
    for (const size_t size : {size_t(0), size_t(1), size_t(1000), size_t(200000)})
    {
        INFO(size);
        values.assign(size, 7);
        // select('#', ...) returns the number of arguments it received, so the count equals size
        // only if every value was pushed. This checks the C++-to-Lua argument path.
        CHECK(count("#", sol::as_args(values)).get<size_t>() == size);
        // The same count over the opposite path: results pushed by a bound C++ function back into
        // Lua.
        CHECK(lua.script("return select('#', many())").get<size_t>() == size);
        // After each size, the host stack must be back to empty, even after 200000 values went
        // through it.
        CHECK(lua_gettop(lua) == 0);
    }
    // More values than a Lua stack can hold: an error, the stack as it was.
    values.assign(2000000, 7);
    CHECK_THROWS_AS(count("#", sol::as_args(values)), sol::error);
    // Inside pcall, the bound function's overflow is a Lua error; select(2, ...) drops pcall's
    // false and keeps the message.
    CHECK_THAT(lua.script("return select(2, pcall(many))").get<std::string>(), Catch::Contains("stack overflow"));
    CHECK(lua_gettop(lua) == 0);
}

TEST_CASE("A C++ exception of any type becomes a Lua error", "[binding]")
{
    // Not derived from std::exception, so it has no what() to take a message from.
    struct NotStandard
    {
    };
    struct Case
    {
        std::function<void()> fail;
        const char* message;
    };
    // Messages for the three cases: a standard exception's own text, and otherwise a fixed text
    // that is the same for an int and for a user type.
    const Case cases[] = {
        {[] { throw std::runtime_error("refused"); }, "refused"},
        {[] { throw 42; }, "sol: a C++ exception of unknown type"},
        {[] { throw NotStandard{}; }, "sol: a C++ exception of unknown type"},
    };
    for (const auto& c : cases)
    {
        INFO(c.message);
        // A fresh state per case, so a failure in one case cannot leave state behind for the next.
        FaultState state;
        sol::state& lua = state.lua;
        lua.set_function("fail", c.fail);
        CHECK(lua.script("return select(2, pcall(fail))").get<std::string>() == c.message);
        // The same exception thrown inside a coroutine: resume must report false and the same
        // message, not unwind through Lua's C code.
        auto resumed = lua.script("local co = coroutine.create(fail) return coroutine.resume(co)");
        CHECK_FALSE(resumed.get<bool>());
        CHECK(resumed.get<std::string>(1) == c.message);
    }
}

TEST_CASE("Operations on references throw sol::error instead of raising outside a protected call", "[binding]")
{
    FaultState state;
    sol::state& lua = state.lua;
    // error(..., 0) adds no position prefix, so the messages match the expected texts exactly.
    const sol::table guarded = lua.script("return setmetatable({}, {__index = function() error('no read', 0) end, "
                                          "__newindex = function() error('no write', 0) end})");
    // Raises a table instead of a string; the thrown sol::error must still carry text, here the
    // fixed description checked below.
    const sol::table tableError = lua.script("return setmetatable({}, {__index = function() error({}) end})");
    const sol::object number = sol::make_object(lua, 3);
    struct Case
    {
        std::function<void()> operation;
        const char* message;
    };
    // Each form of reading or writing through a reference that can run __index or __newindex. In
    // guarded["x"]["y"], the first lookup already fails.
    const Case cases[] = {
        {[&] { guarded.get<int>("x"); }, "no read"},
        {[&] { guarded["x"].get<sol::object>(); }, "no read"},
        {[&] { guarded["x"].is<int>(); }, "no read"},
        {[&] { guarded["x"].get_type(); }, "no read"},
        {[&] { guarded["x"].valid(); }, "no read"},
        {[&] { [[maybe_unused]] const int value = guarded["x"]; }, "no read"},
        {[&] { guarded["x"]["y"].get<int>(); }, "no read"},
        {[&] { guarded.set("x", 1); }, "no write"},
        {[&] { guarded["x"] = 1; }, "no write"},
        {[&] { guarded.set("a", 1, "x", 2); }, "no write"},
        {[&] { guarded["x"].set_function([] {}); }, "no write"},
        {[&] { guarded.set_function("f", [] {}); }, "no write"},
        {[&] { tableError.get<int>("x"); }, "(error object is a table value)"},
        {[&] { number.as<glm::vec3&>(); }, "Vec3 expected, got number"},
        {[&] { lua.script("return 1").get<glm::vec3&>(); }, "Vec3 expected, got number"},
    };
    for (const auto& c : cases)
    {
        INFO(c.message);
        // Each operation must throw with the metamethod's message and leave the stack empty, even
        // though it failed halfway.
        CHECK_THROWS_WITH(c.operation(), c.message);
        CHECK(lua_gettop(lua) == 0);
    }
    // Raw access takes no metamethod.
    guarded.raw_set("x", 5);
    CHECK(guarded.raw_get<int>("x") == 5);
    CHECK(guarded.get<int>("x") == 5);
}

TEST_CASE("A bound function that fails on a reference raises its own error", "[binding]")
{
    FaultState state;
    sol::state& lua = state.lua;
    sol::object number = sol::make_object(lua, 3);
    // The failed conversion happens inside a call made from Lua. The error must reach the script's
    // pcall as an ordinary Lua error with the conversion's message.
    lua.set_function("vector", [&number] { return number.as<glm::vec3&>().x; });
    CHECK(lua.script("return select(2, pcall(vector))").get<std::string>() == "Vec3 expected, got number");
}

TEST_CASE("References compare with Lua's equality, also while a coroutine runs", "[binding]")
{
    FaultState state;
    sol::state& lua = state.lua;
    sol::object left;
    sol::object right;
    // stack_object parameters are views of the caller's stack; assigning them to the sol::object
    // variables takes lasting references.
    lua.set_function("keep", [&](sol::stack_object a, sol::stack_object b) {
        left = a;
        right = b;
    });
    lua.set_function("same", [&] { return left == right; });
    lua.set_function("differ", [&] { return left != right; });
    lua.set_function("read", [&] { return left.as<sol::table>().get<int>("x"); });
    struct Case
    {
        const char* values;
        const char* code;
        const char* result; // the results of resume, as text
    };
    // Each case gives the values to keep, the call to make and the expected result text. 1 and 1.0
    // are equal in Lua, NaN is not equal to itself, and two distinct tables are unequal unless
    // __eq says otherwise. An __eq that errors or yields must fail only the coroutine.
    const Case cases[] = {
        {"1, 1.0", "same()", "true true"},
        {"0/0, 0/0", "same()", "true false"},
        {"'a', 'b'", "differ()", "true true"},
        {"{}, {}", "same()", "true false"},
        {"setmetatable({}, {__eq = function() return true end}), {}", "same()", "true true"},
        {"setmetatable({}, {__eq = function() error('no comparison', 0) end}), {}", "same()", "false no comparison"},
        {"setmetatable({}, {__eq = function() coroutine.yield() end}), {}", "same()",
         "false attempt to yield from outside a coroutine"},
        {"setmetatable({}, {__index = function() error('no read', 0) end}), nil", "read()", "false no read"},
    };
    for (const auto& c : cases)
    {
        INFO(c.values << " " << c.code);
        // keep(...) stores the two values into left and right before the comparison runs.
        lua.script(std::string("keep(") + c.values + ")");
        // Runs the call as a coroutine body and returns resume's status and first value joined as
        // text, e.g. "true false" when same() returns false.
        const std::string code = std::string("local co = coroutine.create(function() return ") + c.code +
                                 " end) local ok, value = coroutine.resume(co) return tostring(ok) .. ' ' .. "
                                 "tostring(value)";
        CHECK(lua.script(code).get<std::string>() == c.result);
        // The state goes on working on every thread.
        CHECK(lua.script("local co = coroutine.wrap(function() return 1 + coroutine.yield(1) end) co() "
                         "return co(2)")
                  .get<int>() == 3);
        CHECK(lua_gettop(lua) == 0);
    }
    // Two empty references are equal, and an empty reference equals one that holds nil, but not
    // one that holds a value.
    CHECK(sol::object() == sol::object());
    CHECK(sol::object() == sol::make_object(lua, sol::lua_nil));
    CHECK(sol::make_object(lua, 2) != sol::object());
}

TEST_CASE("A value that a finalizer brings back after its C++ object died is refused", "[binding]")
{
    struct Plain
    {
        int Value = 3;
    };
    // `keeper` is finalized in the same cycle as the value it holds and stores
    // it again, after the value's own finalizer ran.
    const char* const resurrect = "local keeper = setmetatable({value}, {__gc = function(t) saved = t[1] end}) "
                                  "value = nil keeper = nil collectgarbage() collectgarbage()";
    struct Case
    {
        std::function<void(sol::state&)> bind;
        const char* use;
    };
    // One case is a shared_ptr held by a Plain userdata; the other is a bound function whose
    // closure owns a std::string.
    const Case cases[] = {
        {[](sol::state& lua) {
             lua.new_usertype<Plain>("Plain", sol::no_constructor, "Value", &Plain::Value);
             lua["value"] = std::make_shared<Plain>();
         },
         "return saved.Value"},
        {[](sol::state& lua) { lua.set_function("value", [text = std::string(40, 'x')] { return text; }); },
         "return saved()"},
    };
    for (const auto& c : cases)
    {
        INFO(c.use);
        FaultState state;
        c.bind(state.lua);
        // Two full collections: the first runs both finalizers, and keeper's finalizer stores the
        // value in the global saved after the value's own C++ object was destroyed.
        state.lua.script(resurrect);
        // Stops here if the resurrection did not happen; otherwise the error check below would
        // prove nothing.
        REQUIRE(state.lua["saved"].get_type() != sol::type::lua_nil);
        // Using the resurrected value must raise a catchable error that mentions "destroyed", not
        // touch the destroyed object.
        const std::string error =
            state.lua.script(std::string("return select(2, pcall(function() ") + c.use + " end))").get<std::string>();
        CHECK_THAT(error, Catch::Contains("destroyed"));
    }
}
