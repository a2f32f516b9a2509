// A memory failure in the middle of a stream load: the load's C++ allocations
// are refused from a chosen one on, and so are those of a Lua state made
// while `LuaAllocations()` is in scope, until the load ends or a handler's
// Lua code starts. A handler is the script's own code, whose work the stream
// does not take back, so memory comes back before one runs: the load must
// then end as it would have with memory all along, once it is loaded again.
#pragma once

#include "../unit_tests/LuaAllocationFailure.h"
#include "../unit_tests/TestAllocator.h"

#include "binding/Sol.h"
#include "core/Allocator.h"

#include <lua.hpp>

#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>

namespace BrimtalFuzz
{

class MemoryFailureInLoad
{
public:
    // While it lives, the Lua states made on this thread allocate through the
    // one Lua allocation function that refuses.
    static sol::state_allocator_scope LuaAllocations() { return {&BrimtalTest::LuaAllocationFailure::Allocate, &Lua()}; }

    // Runs `load` with the C++ allocations refused from the `cxxFrom`-th on
    // and those of the states that LuaAllocations made from the `luaFrom`-th
    // on (0: none refused), L being the state whose handlers the load may
    // run. False when a handler failed for memory all the same, in the
    // moment between its call and its first instruction, which the stack
    // room made beforehand covers only for calls of a few hundred arguments:
    // the call counts as run then, and the run shows nothing.
    template <class Load>
    static bool Run(lua_State* L, size_t cxxFrom, size_t luaFrom, Load&& load)
    {
        MakeCallRoom(L);
        const bool collecting = lua_gc(L, LUA_GCISRUNNING) != 0;
        // A collection step would give the room back; an emergency one, when
        // an allocation is refused, keeps it.
        lua_gc(L, LUA_GCSTOP);
        lua_sethook(L, &GiveMemoryBackInLuaCode, LUA_MASKCALL, 0);
        std::ostringstream handlerLines;
        std::streambuf* const silenced = std::cout.rdbuf(handlerLines.rdbuf());
        std::cout.clear();
        Cxx().First = cxxFrom == 0 ? SIZE_MAX : Cxx().Calls + cxxFrom;
        if (luaFrom != 0)
            Lua().FailFrom(luaFrom);
        {
            Brimtal::AllocatorScope scope(Cxx());
            load();
        }
        GiveMemoryBack(L);
        std::cout.rdbuf(silenced);
        std::cout.setstate(std::ios::badbit);
        if (collecting)
            lua_gc(L, LUA_GCRESTART);
        return handlerLines.str().find(" with not enough memory") == std::string::npos;
    }

private:
    // Both outlive every state and container that allocated through them.
    static BrimtalTest::RefusingFrom& Cxx()
    {
        static BrimtalTest::RefusingFrom refusing(SIZE_MAX);
        return refusing;
    }
    static BrimtalTest::LuaAllocationFailure& Lua()
    {
        static BrimtalTest::LuaAllocationFailure failure;
        return failure;
    }

    static void GiveMemoryBack(lua_State* L) noexcept
    {
        Cxx().RefuseNone();
        Lua().FailNone();
        lua_sethook(L, nullptr, 0, 0);
    }

    // A C function's call is the binding's or the reader's; a Lua function's
    // is a handler's.
    static void GiveMemoryBackInLuaCode(lua_State* L, lua_Debug* call)
    {
        if (lua_getinfo(L, "S", call) != 0 && call->what[0] != 'C')
            GiveMemoryBack(L);
    }

    // Stack room and call frames for a handler's call below the reader's
    // frames, so that starting one allocates nothing: a function that calls
    // itself to a depth of 8, kept in the registry.
    static void MakeCallRoom(lua_State* L)
    {
        static const char* const Key = "fuzz call room";
        if (lua_getfield(L, LUA_REGISTRYINDEX, Key) != LUA_TFUNCTION)
        {
            lua_pop(L, 1);
            if (luaL_dostring(L, "local function deeper(n) if n > 0 then return 1 + deeper(n - 1) end return 0 end "
                                 "return deeper") != LUA_OK)
                std::abort();
            lua_pushvalue(L, -1);
            lua_setfield(L, LUA_REGISTRYINDEX, Key);
        }
        lua_pushinteger(L, 8);
        lua_call(L, 1, 0);
        if (!lua_checkstack(L, 320))
            std::abort();
    }
};

} // namespace BrimtalFuzz
