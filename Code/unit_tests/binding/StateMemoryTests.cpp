// A state's allocator and its failures: a state made in an allocator scope
// keeps that allocator and has its reference pool like any other, one whose
// set-up runs out of memory is closed with std::bad_alloc or sol::error,
// never left to the panic function, and the pool stays the state's own
// whatever allocator is installed on it later.
#include "LuaAllocationFailure.h"
#include "TemporaryFolder.h"
#include "binding/Sol.h"

#include <catch2/catch.hpp>

#include <exception>
#include <fstream>
#include <memory>

using BrimtalTest::LuaAllocationFailure;
using BrimtalTest::TemporaryFolder;

TEST_CASE("A state keeps the allocator of the scope it was made in", "[binding]")
{
    LuaAllocationFailure outer;
    LuaAllocationFailure inner;
    std::unique_ptr<sol::state> made;
    {
        sol::state_allocator_scope outerScope(&LuaAllocationFailure::Allocate, &outer);
        {
            sol::state_allocator_scope innerScope(&LuaAllocationFailure::Allocate, &inner);
        }
        made = std::make_unique<sol::state>();
    }
    CHECK(inner.Requests == 0);
    const sol::detail::ReferencePool* pool = sol::detail::FindReferencePool(*made);
    REQUIRE(pool != nullptr);
    CHECK(pool->MainThread == made->lua_state());
    const size_t requests = outer.Requests;
    CHECK(requests > 0);
    made->script("t = {1, 2, 3}");
    CHECK(outer.Requests > requests);
    made.reset();
    CHECK(outer.InUse == 0);
}

TEST_CASE("A state that runs out of memory while it is set up, or loads a file, fails cleanly", "[binding]")
{
    TemporaryFolder folder(true);
    std::ofstream("chunk.lua") << "return 1";
    for (size_t first = 1;; ++first)
    {
        INFO("allocations failing from " << first);
        LuaAllocationFailure failure;
        failure.FailFrom(first);
        std::unique_ptr<sol::state> lua;
        try
        {
            sol::state_allocator_scope scope(&LuaAllocationFailure::Allocate, &failure);
            lua = std::make_unique<sol::state>();
        }
        catch (const std::exception&)
        {
            CHECK(failure.InUse == 0);
            continue;
        }
        CHECK(sol::detail::FindReferencePool(*lua) != nullptr);
        bool loaded = false;
        try
        {
            loaded = lua->script_file("chunk.lua", sol::script_default_on_error).valid();
        }
        catch (const sol::error&)
        {
        }
        CHECK(lua_gettop(lua->lua_state()) == 0);
        if (failure.Refused == 0)
        {
            CHECK(loaded);
            break;
        }
    }
}

TEST_CASE("A state's reference pool is its own whatever allocator is installed on it later", "[binding]")
{
    // The allocator of luaL_newstate ignores its datum: an embedder may put it
    // back with a datum of its own.
    lua_State* plain = luaL_newstate();
    REQUIRE(plain != nullptr);
    const lua_Alloc luaAllocator = lua_getallocf(plain, nullptr);
    lua_close(plain);
    int datum = 0;
    {
        sol::state lua;
        const sol::object pooled = sol::make_object(lua, 1);
        lua_setallocf(lua, luaAllocator, &datum);
        CHECK(sol::detail::FindReferencePool(lua) == nullptr);
        sol::object unpooled = sol::make_object(lua, 2);
        const sol::object copy = unpooled;
        unpooled = sol::lua_nil;
        CHECK(pooled.as<int>() == 1);
        CHECK(copy.as<int>() == 2);
    }
    CHECK(datum == 0);
}
