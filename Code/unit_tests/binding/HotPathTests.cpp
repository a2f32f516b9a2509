// The paths scripts hit every frame allocate nothing on the C++ heap: a
// field read and write through handlers, a method call, a member variable,
// a metamethod. (Lua's own allocations go through its allocator, not here.)
// The address checker replaces operator new itself, so the count is taken in
// the normal build only.
#include "AddressChecked.h"
#ifndef BRIMTAL_ADDRESS_CHECKED

#include "FieldStore.h"
#include "HeapCounter.h"
#include "binding/Sol.h"

#include <catch2/catch.hpp>
#include <glm/vec3.hpp>

#include <string>

using BrimtalTest::FieldStore;

TEST_CASE("The hot paths make no C++ heap allocation", "[binding]")
{
    sol::state lua;
    luaL_openlibs(lua);
    auto vec3 = lua.new_usertype<glm::vec3>("Vec3", sol::constructors<glm::vec3(float, float, float)>(),
                                            sol::meta_function::addition,
                                            [](const glm::vec3& a, const glm::vec3& b) { return a + b; });
    vec3["x"] = &glm::vec3::x;
    lua.new_usertype<FieldStore>("Store", sol::no_constructor, sol::meta_function::index, &FieldStore::Get,
                            sol::meta_function::new_index, &FieldStore::Set, "Twice", &FieldStore::Twice);
    lua["store"] = std::make_shared<FieldStore>();
    const char* const paths[] = {
        "store.health = 1 for i = 1, 1000 do store.health = i end",
        "for i = 1, 1000 do local v = store.health end",
        "for i = 1, 1000 do local v = store:Twice(i) end",
        "local v = Vec3.new(1, 2, 3) for i = 1, 1000 do local x = v.x v.x = i end",
        "local v = Vec3.new(1, 2, 3) for i = 1, 1000 do local s = v + v end",
    };
    const auto allocationsOf = [&lua](const std::string& path) {
        const sol::protected_function run = lua.script("return function() " + path + " end");
        REQUIRE(run().valid()); // the first run may size the reference slots
        const auto [allocations, ran] = BrimtalTest::CountAllocations([&run] { return run().valid(); });
        CHECK(ran);
        return allocations;
    };
    for (const char* path : paths)
    {
        INFO(path);
        CHECK(allocationsOf(path) == 0);
    }
    // A key too long for the string's own buffer is the handler's argument allocating.
    CHECK(allocationsOf("for i = 1, 10 do local v = store.a_key_longer_than_fifteen end") == 10);
}

#endif
