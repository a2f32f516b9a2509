// References to Lua values: objects, tables and protected functions, and
// the registry references they take and release.
#include "binding/Sol.h"

#include <catch2/catch.hpp>
#include <glm/vec3.hpp>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace
{

// lua_rawlen returns a border of the registry's integer keys. New reference slots past the end
// raise it, and reused slots leave it unchanged, so tests compare it before and after a loop to
// detect leaked references.
lua_Unsigned RegistrySize(lua_State* L)
{
    return lua_rawlen(L, LUA_REGISTRYINDEX);
}

// A string type with an allocator of its own, as the library's text has.
template <class T>
struct OtherAllocator
{
    using value_type = T;
    OtherAllocator() noexcept = default;
    template <class U>
    OtherAllocator(const OtherAllocator<U>&) noexcept
    {
    }
    // Allocation and deallocation both forward to std::allocator, so blocks move freely between
    // instances.
    T* allocate(size_t count) { return std::allocator<T>().allocate(count); }
    void deallocate(T* block, size_t count) noexcept { std::allocator<T>().deallocate(block, count); }
    // The allocator holds no state, so any two instances compare equal, which lets strings using
    // it be copied, moved and swapped.
    template <class U>
    bool operator==(const OtherAllocator<U>&) const noexcept
    {
        return true;
    }
    template <class U>
    bool operator!=(const OtherAllocator<U>&) const noexcept
    {
        return false;
    }
};
using OtherString = std::basic_string<char, std::char_traits<char>, OtherAllocator<char>>;

// A usertype with one integer behind every key: Get ignores the key it is given, and Set converts
// the assigned value to int.
struct Counter
{
    int Value = 0;
    sol::object Get(std::string, sol::this_state state) { return sol::make_object(state, Value); }
    void Set(std::string, sol::stack_object value, sol::this_state) { Value = value.as<int>(); }
};

} // namespace

TEST_CASE("Objects keep their value and their type", "[binding]")
{
    sol::state lua;
    struct Case
    {
        sol::object value;
        sol::type type;
    };
    // The string case has a NUL in its middle, so a length-3 round trip proves that text is not
    // cut at NUL. The last case is a default-constructed reference, which behaves as nil.
    const Case cases[] = {
        {sol::make_object(lua, 42.0), sol::type::number},
        {sol::make_object(lua, true), sol::type::boolean},
        {sol::make_object(lua, std::string("a\0b", 3)), sol::type::string},
        {sol::make_object(lua, sol::lua_nil), sol::type::lua_nil},
        {lua.create_table(), sol::type::table},
        {sol::make_object(lua, glm::vec3(1, 2, 3)), sol::type::userdata},
        {sol::make_object(lua, &RegistrySize), sol::type::function},
        {sol::object(), sol::type::lua_nil},
    };
    for (const auto& c : cases)
    {
        CHECK(c.value.get_type() == c.type);
        // valid() is false exactly for the nil cases, whether the nil was pushed or the reference
        // is empty.
        CHECK(c.value.valid() == (c.type != sol::type::lua_nil));
    }
    CHECK(cases[0].value.as<double>() == 42.0);
    CHECK(cases[0].value.is<double>());
    CHECK_FALSE(cases[0].value.is<std::string>());
    CHECK(cases[2].value.as<std::string>() == std::string("a\0b", 3));
    CHECK(cases[5].value.as<glm::vec3>().z == 3.0f);
    CHECK(lua_gettop(lua) == 0);
}

TEST_CASE("Strings of any allocator are Lua strings", "[binding]")
{
    sol::state lua;
    luaL_openlibs(lua);
    const OtherString bytes("a\0b", 3);
    const sol::object value = sol::make_object(lua, bytes);
    CHECK(value.get_type() == sol::type::string);
    CHECK(value.is<OtherString>());
    CHECK(value.as<OtherString>() == bytes);
    // As a key: the global named by the text, not a userdata key.
    lua[OtherString("door")] = lua.create_table();
    CHECK(lua.script("return type(door)").get<std::string>() == "table");
    CHECK(lua.get<sol::table>(OtherString("door")).valid());
    // A bound function that takes this string type; a non-string argument must get Lua's usual
    // "bad argument" message.
    lua.set_function("twice", [](const OtherString& text) { return text + text; });
    CHECK(lua.script("return twice('ab')").get<OtherString>() == OtherString("abab"));
    CHECK_THAT(lua.script("return select(2, pcall(twice, {}))").get<std::string>(),
               Catch::Contains("bad argument #1 to 'twice' (string expected, got table)"));
}

TEST_CASE("Copies take a reference, moves hand it over, destruction releases it", "[binding]")
{
    sol::state lua;
    const auto exercise = [&lua] {
        sol::object first = sol::make_object(lua, std::string("value"));
        sol::object copy = first;
        // A copy holds its own registry reference, so asking both for their index gives two
        // different slots.
        CHECK(copy.registry_index() != first.registry_index());
        const int ref = first.registry_index();
        // A move hands over the same slot, and the moved-from reference becomes empty.
        sol::object moved = std::move(first);
        CHECK(moved.registry_index() == ref);
        CHECK_FALSE(first.valid());
        copy = moved;
        moved = sol::lua_nil;
        CHECK(copy.as<std::string>() == "value");
    };
    // The first call may grow the registry once. The size is measured after it, so that any
    // further growth across 100 calls reveals a reference that was never released.
    exercise();
    const lua_Unsigned size = RegistrySize(lua);
    for (int i = 0; i < 100; ++i)
        exercise();
    CHECK(RegistrySize(lua) == size);
}

TEST_CASE("A copy keeps its value when the other is written through its slot or released", "[binding]")
{
    // Code that replaces a value in place writes into the reference's
    // registry slot, which copies may have shared until then, and may keep
    // the slot to write into it later, after copies were made; a state with
    // the slot pool behaves as one without it.
    struct Case
    {
        const char* Order;
        bool SlotFirst; // the slot is handed out before the copy is made
        bool Moved;     // the reference is moved out and back before the copy
        int Written;    // the reference whose slot is written
    };
    const Case cases[] = {
        {"copy, then the original's slot", false, false, 0},
        {"copy, then the copy's slot", false, false, 1},
        {"the original's slot, then a copy", true, false, 0},
        {"the original's slot, a move, then a copy", true, true, 0},
    };
    sol::state lua;
    luaL_openlibs(lua);
    // A plain state made directly by Lua, which per the comment above has no slot pool. Every case
    // runs on both states.
    lua_State* withoutPool = luaL_newstate();
    for (lua_State* L : {lua.lua_state(), withoutPool})
    {
        for (const Case& c : cases)
        {
            INFO(c.Order << (L == withoutPool ? ", without the pool" : ""));
            sol::object references[2] = {sol::make_object(L, std::string("first")), {}};
            int slot = LUA_NOREF;
            // In the SlotFirst cases, the original is given its slot before any copy exists.
            if (c.SlotFirst)
                slot = references[0].registry_index();
            if (c.Moved)
                references[0] = sol::object(std::move(references[0]));
            references[1] = references[0];
            // In the other cases, the slot is asked for only after the copy exists, from whichever
            // reference Written names.
            if (!c.SlotFirst)
                slot = references[c.Written].registry_index();
            // Writes directly into the slot through the C API, as code that replaces a value in
            // place does.
            lua_pushstring(L, "second");
            lua_rawseti(L, LUA_REGISTRYINDEX, slot);
            // Only the reference whose slot was written sees "second". The other still reads
            // "first", so a handed-out slot was not shared with the copy.
            CHECK(references[c.Written].as<std::string>() == "second");
            CHECK(references[1 - c.Written].as<std::string>() == "first");
        }
    }
    lua_close(withoutPool);
    // Two full cycles, so the table's __gc finalizer has run before collected is read.
    const auto collected = [&lua] {
        return lua.script("collectgarbage() collectgarbage() return collected == true").get<bool>();
    };
    sol::object copy;
    {
        const sol::object original = lua.script("return setmetatable({}, {__gc = function() collected = true end})");
        // The original is released when the block ends. The copy alone must then keep the table
        // alive, so the first collected() is false.
        copy = original;
    }
    CHECK_FALSE(collected());
    // Dropping the last reference lets the table be collected and its finalizer run.
    copy = sol::lua_nil;
    CHECK(collected());
}

TEST_CASE("The reference pool keeps its counts in step with the references", "[binding]")
{
    // References are made, copied, moved, written through their slot (asked
    // for then, or kept from an earlier step) and released in a fixed
    // pseudo-random order; after every step each holds its value, a slot
    // handed out has one holder, and the pool's holder counts, shares and
    // free slots agree.
    sol::state lua;
    lua_State* L = lua;
    // Read directly from the pool's bookkeeping: how many references hold each slot, the count of
    // shared holders, and the list of free slots.
    const sol::detail::ReferencePool& pool = *sol::detail::FindReferencePool(lua);
    constexpr size_t count = 160; // more than the slots a state starts with
    std::vector<sol::object> references(count);
    // Values written are step numbers from 1 up, so 0 never clashes with a real value and means
    // nil.
    std::vector<int> expected(count, 0); // 0: nil
    // LUA_NOREF means this reference has no slot kept from an earlier registry_index call.
    std::vector<int> handedOut(count, LUA_NOREF); // the slot registry_index gave, while the reference holds it
    // Writes straight into the registry slot, so only the target's expected value changes;
    // references that share nothing with it keep theirs.
    const auto write = [L, &expected](size_t target, int slot, int value) {
        lua_pushinteger(L, value);
        lua_rawseti(L, LUA_REGISTRYINDEX, slot);
        expected[target] = value;
    };
    // The holders of all slots, and those beyond the first of each.
    const auto countHolders = [&pool] {
        std::pair<size_t, size_t> counts;
        for (const unsigned holders : pool.Holders)
        {
            counts.first += holders;
            counts.second += holders > 1 ? holders - 1 : 0;
        }
        return counts;
    };
    // Taken before any test reference exists, so later totals can subtract what the state itself
    // holds.
    const size_t stateHeld = countHolders().first; // the state's own tables
    unsigned random = 1;
    // A linear congruential generator with seed 1, so every run takes the same 2000 steps.
    // Shifting right by 8 drops the low bits, which cycle quickly under a power-of-two modulus.
    const auto next = [&random](unsigned bound) {
        random = random * 1103515245u + 12345u;
        return (random >> 8) % bound;
    };
    for (int step = 1; step <= 2000; ++step)
    {
        const size_t target = next(count);
        const size_t source = next(count);
        // Six operations: make, copy, move, ask for a slot and write, write through a kept slot,
        // and (the default case) release.
        switch (next(6))
        {
        case 0:
            // A new value replaces whatever the target held, including any slot it had been
            // handed.
            references[target] = sol::make_object(lua, step);
            expected[target] = step;
            handedOut[target] = LUA_NOREF;
            break;
        case 1:
            // A copy never inherits the source's handed-out slot; only a real copy onto another
            // reference clears the target's kept slot.
            references[target] = references[source];
            expected[target] = expected[source];
            if (target != source) // a copy onto itself changes nothing
                handedOut[target] = LUA_NOREF;
            break;
        case 2:
            if (target != source)
            {
                references[target] = std::move(references[source]);
                // After a move, the source is nil, and its kept slot goes with the reference to
                // the target.
                expected[target] = std::exchange(expected[source], 0);
                handedOut[target] = std::exchange(handedOut[source], LUA_NOREF);
            }
            break;
        case 3:
            // Asking for the index of an empty reference is skipped. Otherwise the slot is kept
            // and written at once.
            if (references[target].valid())
            {
                handedOut[target] = references[target].registry_index();
                write(target, handedOut[target], step);
            }
            break;
        case 4:
            // Writes again through a slot kept from an earlier step. Operations made since then
            // must not have made it shared.
            if (handedOut[target] != LUA_NOREF)
                write(target, handedOut[target], step);
            break;
        default:
            references[target] = sol::lua_nil;
            expected[target] = 0;
            handedOut[target] = LUA_NOREF;
            break;
        }
        INFO("step " << step);
        size_t live = 0;
        for (size_t i = 0; i < count; ++i)
        {
            // REQUIRE, because the value and slot checks below mean nothing once a reference's
            // validity is wrong.
            REQUIRE(references[i].valid() == (expected[i] != 0));
            if (expected[i] != 0)
            {
                CHECK(references[i].as<int>() == expected[i]);
                ++live;
            }
            if (handedOut[i] != LUA_NOREF)
                CHECK(pool.Holders[size_t(handedOut[i])] == 1);
        }
        const auto [held, shares] = countHolders();
        // Each live reference counts as one holder beyond the state's baseline, whether or not it
        // shares its slot.
        CHECK(held == stateHeld + live);
        // The pool's share count must equal the surplus holders counted slot by slot.
        CHECK(shares == pool.Shares);
        CHECK(pool.FreeSlots.size() >= pool.Shares);
        // Marks each free slot as it is seen, so a slot listed twice fails the check.
        std::vector<bool> freed(pool.Holders.size(), false);
        for (const int slot : pool.FreeSlots)
        {
            REQUIRE(size_t(slot) < pool.Holders.size());
            CHECK(pool.Holders[size_t(slot)] == 0);
            CHECK_FALSE(freed[size_t(slot)]);
            freed[size_t(slot)] = true;
            // A free slot must have no holder and must hold a boolean in the registry, not a
            // released value.
            CHECK(lua_rawgeti(L, LUA_REGISTRYINDEX, slot) == LUA_TBOOLEAN);
            lua_pop(L, 1);
        }
    }
}

TEST_CASE("States not made by sol::state hold references too", "[binding]")
{
    // One with Lua's own allocator, one with an allocator whose datum is its
    // own, one with Lua's own allocator put back with another datum, after
    // the binding has made a state of its own: none has the binding's slot
    // pool.
    struct Heap
    {
        // Follows Lua's allocator protocol: size 0 frees the block and returns null, and otherwise
        // realloc both allocates (block null) and resizes. Each call is counted on the Heap passed
        // as the datum.
        static void* Allocate(void* datum, void* block, size_t, size_t size)
        {
            ++static_cast<Heap*>(datum)->Calls;
            if (size == 0)
            {
                std::free(block);
                return nullptr;
            }
            return std::realloc(block, size);
        }
        int Calls = 0;
    };
    Heap heap;
    // The binding has made a state of its own before the three states below are created.
    const sol::state made;
    lua_State* reinstalled = luaL_newstate();
    // Puts back the state's own allocation function with a different datum. The allocator is the
    // usual one, but the datum no longer matches the one the state was created with.
    lua_setallocf(reinstalled, lua_getallocf(reinstalled, nullptr), &heap);
    for (lua_State* L : {luaL_newstate(), lua_newstate(&Heap::Allocate, &heap), reinstalled})
    {
        REQUIRE(L != nullptr);
        // One reference is copied and then released; the copy must keep its value without a pool
        // to share slots from.
        const auto exercise = [L] {
            sol::object value = sol::make_object(L, std::string("value"));
            const sol::object copy = value;
            value = sol::lua_nil;
            CHECK(copy.as<std::string>() == "value");
        };
        exercise();
        const lua_Unsigned size = RegistrySize(L);
        for (int i = 0; i < 100; ++i)
            exercise();
        CHECK(RegistrySize(L) == size);
        // Each state is closed at the end of its own iteration, after its references have gone out
        // of scope in the lambda.
        lua_close(L);
    }
    // Shows that the state made with Heap::Allocate really allocated through it.
    CHECK(heap.Calls > 0);
}

TEST_CASE("A reference made on a coroutine outlives it", "[binding]")
{
    sol::state lua;
    luaL_openlibs(lua);
    sol::object kept;
    lua.set_function("keep", [&kept](sol::stack_object value) { kept = value; });
    lua.script("local co = coroutine.create(function() keep({answer = 42}) end) coroutine.resume(co)");
    lua.script("collectgarbage() collectgarbage()");
    // The reference was taken while a coroutine ran, but it reports the main state, so it still
    // works after the coroutine is collected.
    CHECK(kept.lua_state() == lua.lua_state());
    CHECK(kept.as<sol::table>().get<int>("answer") == 42);
}

TEST_CASE("Tables read and write, ordinary and raw", "[binding]")
{
    sol::state lua;
    luaL_openlibs(lua);
    // __index answers every absent key with "meta " plus the key, and __newindex stores
    // assignments in a hidden table, so the proxy itself stays empty.
    sol::table proxied = lua.script("local store = {} "
                                    "return setmetatable({}, {__index = function(_, k) return 'meta ' .. k end, "
                                    "__newindex = function(_, k, v) store[k] = v end})");
    proxied.set("a", 1);
    // set went through __newindex into the hidden table, so the read finds no raw "a" and __index
    // answers.
    CHECK(proxied.get<std::string>("a") == "meta a");
    CHECK(proxied.raw_get<sol::object>("a").get_type() == sol::type::lua_nil);
    proxied.raw_set("b", 2);
    CHECK(proxied.get<int>("b") == 2);
    CHECK(proxied.raw_get<int>("b") == 2);
    // A read-only table made writable by taking its metatable away, then restored.
    sol::table locked = lua.script("local t = {} return setmetatable(t, {__newindex = function() error('readonly') end})");
    // Saves the metatable, removes it so the write below is a plain one, then restores it so the
    // table is read-only again.
    const sol::table metatable = locked.get<sol::table>(sol::metatable_key);
    locked[sol::metatable_key] = sol::lua_nil;
    locked["test"] = [] { return 5; };
    locked[sol::metatable_key] = metatable;
    // A script that returns the empty vararg gives zero results.
    CHECK(lua.script("return ...").return_count() == 0);
    lua["locked"] = locked;
    CHECK(lua.script("return locked.test()").get<int>() == 5);
    // locked.other is absent, so __newindex raises and pcall returns false.
    CHECK(lua.script("return pcall(function() locked.other = 1 end)").get<bool>() == false);
    CHECK(lua_gettop(lua) == 0);
}

TEST_CASE("Table traversal follows next", "[binding]")
{
    sol::state lua;
    luaL_openlibs(lua);
    sol::table t = lua.script("return {10, 20, 30, x = 'y'}");
    std::vector<std::string> expected;
    lua["t"] = t;
    // Lua's own traversal order through next, recorded as "key=value" texts for comparison.
    lua.script("order = {} for k, v in next, t do order[#order + 1] = tostring(k) .. '=' .. tostring(v) end");
    sol::table order = lua["order"];
    for (int i = 1; i <= 4; ++i)
        expected.push_back(order.get<std::string>(i));
    std::vector<std::string> visited;
    // for_each must visit the same pairs in the same order.
    t.for_each([&](const sol::object& key, const sol::object& value) {
        visited.push_back(lua["tostring"].get<sol::protected_function>()(key).get<std::string>() + "=" +
                          lua["tostring"].get<sol::protected_function>()(value).get<std::string>());
    });
    CHECK(visited == expected);
    int count = 0;
    for (auto& [key, value] : t)
        count += key.valid() && value.valid();
    CHECK(count == 4);
    CHECK(lua_gettop(lua) == 0);
}

TEST_CASE("Protected calls return their status and results", "[binding]")
{
    sol::state lua;
    luaL_openlibs(lua);
    lua.script("function pair(a, b) return b, a end function fail() error('no', 0) end");
    {
        sol::protected_function pair = lua["pair"];
        // pair swaps its two arguments, so the first result is "two" and the second is 1.
        auto result = pair(1, "two");
        CHECK(result.valid());
        CHECK(result.status() == sol::call_status::ok);
        REQUIRE(result.return_count() == 2);
        CHECK(result.get<std::string>() == "two");
        CHECK(result.get<int>(1) == 1);
        const std::vector<sol::object> arguments{sol::make_object(lua, 3), sol::make_object(lua, "four")};
        // as_args spreads the vector as separate arguments; the results are swapped just like the
        // direct call's.
        auto listed = pair(sol::as_args(arguments));
        CHECK(listed.get<std::string>() == "four");
        CHECK(listed.get<int>(1) == 3);
    }
    CHECK(lua_gettop(lua) == 0);
    struct Case
    {
        sol::protected_function function;
        sol::call_status status;
        const char* message;
    };
    // fail runs with an error handler that raises in turn, so the call ends with handler status
    // instead of runtime.
    sol::protected_function failingHandler(lua["fail"].get<sol::object>(),
                                           lua.script("return function() error('again') end").get<sol::object>());
    // The default handler's message includes a traceback after the error text. Calling nil fails
    // with Lua's own message. A failing handler's message is not checked: an empty text matches
    // anything.
    const Case cases[] = {
        {lua["fail"], sol::call_status::runtime, "no\nstack traceback:"},
        {lua["missing"], sol::call_status::runtime, "attempt to call a nil value"},
        {failingHandler, sol::call_status::handler, ""},
    };
    for (const auto& c : cases)
    {
        auto result = c.function();
        CHECK_FALSE(result.valid());
        CHECK(result.status() == c.status);
        CHECK(result.get<std::string>().find(c.message) != std::string::npos);
    }
    CHECK(lua_gettop(lua) == 0);
}

TEST_CASE("A variant is pushed as the alternative it holds", "[binding]")
{
    using Value = std::variant<bool, std::string, double>;
    sol::state lua;
    luaL_openlibs(lua);
    const sol::protected_function types = lua.script(
        "return function(...) local t = {} for i = 1, select('#', ...) do local v = select(i, ...) "
        "t[i] = type(v) .. '=' .. tostring(v) end return table.concat(t, ' ') end");
    const std::vector<Value> values{Value(false), Value(std::string("s")), Value(2.5)};
    const char* const expected = "boolean=false string=s number=2.5";
    // Each variant is pushed as its held type, whether passed one by one or spread through
    // as_args.
    CHECK(types(values[0], values[1], values[2]).get<std::string>() == expected);
    CHECK(types(sol::as_args(values)).get<std::string>() == expected);
    CHECK(sol::make_object(lua, Value(true)).get_type() == sol::type::boolean);
    CHECK(lua_gettop(lua) == 0);
}

TEST_CASE("A result tells the Lua type of each of its values", "[binding]")
{
    sol::state lua;
    luaL_openlibs(lua);
    const sol::protected_function two = lua.script("return function() return 1, 'a' end");
    auto result = two();
    CHECK(result.get_type() == sol::type::number);
    CHECK(result.get_type(1) == sol::type::string);
    // An index past the last result reports none, not nil.
    CHECK(result.get_type(2) == sol::type::none);
    // A failed call's value at index 0 is its error message, a string.
    auto failed = lua["error"].get<sol::protected_function>()("no");
    CHECK(failed.get_type() == sol::type::string);
    CHECK(lua.script("return").get_type() == sol::type::none);
}

TEST_CASE("A member function is bound to an object", "[binding]")
{
    struct Adder
    {
        int Base = 10;
        int Add(int value) const { return Base + value; }
    };
    sol::state lua;
    luaL_openlibs(lua);
    Adder adder;
    const sol::table functions = lua.create_table();
    // Bound with a pointer, the call reads the object itself; bound with the object by value, it
    // reads the copy taken at binding time. Base changes afterwards to show the difference.
    functions.set_function("pointer", &Adder::Add, &adder);
    functions.set_function("copy", &Adder::Add, adder);
    lua.set_function("global", &Adder::Add, &adder);
    lua["functions"] = functions;
    adder.Base = 20;
    CHECK(lua.script("return functions.pointer(1)").get<int>() == 21); // the object itself
    CHECK(lua.script("return functions.copy(1)").get<int>() == 11);    // the copy taken when bound
    // Extra Lua arguments beyond the bound function's parameters are ignored.
    CHECK(lua.script("return global(2, 'ignored')").get<int>() == 22);
}

TEST_CASE("A userdata's metatable is read and its fields through it", "[binding]")
{
    sol::state lua;
    luaL_openlibs(lua);
    lua.new_usertype<Counter>("Counter", sol::no_constructor, sol::meta_function::index, &Counter::Get,
                              sol::meta_function::new_index, &Counter::Set);
    const sol::object counter = sol::make_object(lua, std::make_shared<Counter>());
    // A raw userdata with no metatable, referenced once and then popped to keep the stack
    // balanced.
    lua_newuserdatauv(lua, 1, 0);
    const sol::object bare(lua, -1);
    lua_pop(lua, 1);
    CHECK(counter.is<sol::userdata>());
    CHECK_FALSE(sol::object(lua.create_table()).is<sol::userdata>());
    const sol::userdata handle = counter;
    const sol::table metatable = handle[sol::metatable_key];
    // The usertype's metatable carries its registered name under "__name".
    CHECK(metatable.raw_get<std::string>("__name") == "Counter");
    CHECK(handle.get<sol::table>(sol::metatable_key)["__index"].get_type() == sol::type::function);
    handle["value"] = 4;
    // Written under "value" and read back under any key, because Counter's Get and Set ignore the
    // key.
    CHECK(handle.get<int>("anything") == 4);
    CHECK_FALSE(bare.as<sol::userdata>()[sol::metatable_key].valid());
    CHECK(lua_gettop(lua) == 0);
}

TEST_CASE("A reference is true when it holds a value other than nil", "[binding]")
{
    sol::state lua;
    CHECK_FALSE(sol::object());
    CHECK_FALSE(sol::make_object(lua, sol::lua_nil));
    // Truth here means "holds a non-nil value", so a reference to Lua's false is true.
    CHECK(sol::make_object(lua, false)); // a value, although Lua's false
    CHECK(lua.create_table());
    CHECK_FALSE(lua["missing"].get<sol::table>());
    // The conversion to bool is explicit only: conditions and CHECK may use it, but assignment to
    // a bool may not.
    STATIC_REQUIRE_FALSE(std::is_convertible_v<sol::object, bool>);
}

TEST_CASE("Bound functions convert arguments and results", "[binding]")
{
    sol::state lua;
    luaL_openlibs(lua);
    lua.set_function("join", [](const std::string& a, int b, bool c) { return a + std::to_string(b) + (c ? "!" : "?"); });
    lua.set_function("fail", []() -> int { throw std::runtime_error("refused"); });
    lua.set_function("state", [](sol::this_state state, int value) { return state.lua_state() != nullptr ? value : 0; });
    // A function stored in the registry is callable through it but is not visible as a global.
    lua.registry().set_function("hidden", [] { return 1; });
    CHECK(lua.script("return join('a', 2, true)").get<std::string>() == "a2!");
    CHECK(lua.script("return select(2, pcall(join, 1, 2, true))").get<std::string>().find("bad argument #1") !=
          std::string::npos);
    CHECK(lua.script("return select(2, pcall(fail))").get<std::string>() == "refused");
    CHECK(lua.script("return state(9)").get<int>() == 9);
    CHECK(lua["hidden"].get_type() == sol::type::lua_nil);
    CHECK(lua.registry().get<sol::protected_function>("hidden")().get<int>() == 1);
}

TEST_CASE("Tuples give several results, optionals nil or their value", "[binding]")
{
    sol::state lua;
    luaL_openlibs(lua);
    lua.set_function("three", [] { return std::make_tuple(1, std::string("two"), std::optional<bool>(true)); });
    lua.set_function("none", [] { return std::tuple<>(); });
    lua.set_function("maybe", [](int value) { return value > 0 ? std::optional<int>(value) : std::nullopt; });
    struct Case
    {
        const char* code;
        const char* result;
    };
    // maybe(0) returns one nil result, not zero results, so select('#') gives 1.
    const Case cases[] = {
        {"return select('#', three())", "3"},
        {"local a, b, c = three() return math.type(a) .. ' ' .. b .. ' ' .. tostring(c)", "integer two true"},
        {"return select('#', none())", "0"},
        {"return select('#', maybe(0)) .. ' ' .. tostring(maybe(0))", "1 nil"},
        {"return tostring(maybe(4))", "4"},
    };
    for (const auto& c : cases)
    {
        INFO(c.code);
        CHECK(lua.script(c.code).get<std::string>() == c.result);
    }
}

TEST_CASE("A bound function may not return a reference or pointer to a usertype", "[binding]")
{
    // Lua would hold a copy that is not the object, or a pointer to an object
    // whose life it does not know: such functions do not compile.
    STATIC_REQUIRE(sol::detail::RefersToUsertype<glm::vec3&>);
    STATIC_REQUIRE(sol::detail::RefersToUsertype<const glm::vec3&>);
    STATIC_REQUIRE(sol::detail::RefersToUsertype<glm::vec3*>);
    STATIC_REQUIRE_FALSE(sol::detail::RefersToUsertype<glm::vec3>);
    STATIC_REQUIRE_FALSE(sol::detail::RefersToUsertype<std::shared_ptr<glm::vec3>>);
    STATIC_REQUIRE_FALSE(sol::detail::RefersToUsertype<const std::string&>);
    STATIC_REQUIRE_FALSE(sol::detail::RefersToUsertype<const char*>);
    STATIC_REQUIRE_FALSE(sol::detail::RefersToUsertype<sol::object&>);
}

TEST_CASE("The registry stays flat under a loop of temporaries", "[binding]")
{
    sol::state lua;
    luaL_openlibs(lua);
    lua.new_usertype<Counter>("Counter", sol::no_constructor, sol::meta_function::index, &Counter::Get,
                              sol::meta_function::new_index, &Counter::Set);
    lua.new_usertype<glm::vec3>("Vec3", sol::constructors<glm::vec3(float, float, float)>(),
                                sol::meta_function::addition,
                                [](const glm::vec3& a, const glm::vec3& b) { return a + b; });
    lua["counter"] = std::make_shared<Counter>();
    const char* loop = "for i = 1, 1000000 do counter.value = i local v = counter.value "
                       "local w = Vec3.new(i, 0, 0) + Vec3.new(1, 1, 1) end";
    // The first run may grow the registry once. The size is measured only after it, before a
    // second run and a million C++ temporaries, each released at the end of its iteration.
    lua.script(loop);
    const lua_Unsigned before = RegistrySize(lua);
    lua.script(loop);
    for (int i = 0; i < 1000000; ++i)
        sol::object temporary = sol::make_object(lua, i);
    CHECK(RegistrySize(lua) == before);
}
