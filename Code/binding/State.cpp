#include "binding/State.h"

#include "binding/ProtectedOperations.h"
#include "binding/StateAllocation.h"

#include <new>

namespace sol
{
namespace
{

const char* ModeText(load_mode mode) noexcept
{
    switch (mode)
    {
    case load_mode::text: return "t";
    case load_mode::binary: return "b";
    case load_mode::any: break;
    }
    return "bt";
}

// Calls the chunk on top of the stack, under the default message handler
// when the state has one.
protected_function_result CallChunk(lua_State* L)
{
    const bool hasHandler = lua_rawgetp(L, LUA_REGISTRYINDEX, &detail::DefaultHandlerKey) != LUA_TNIL;
    if (hasHandler)
        lua_rotate(L, -2, 1);
    else
        lua_pop(L, 1);
    return detail::CallProtected(L, 0, hasHandler);
}

protected_function_result LoadedChunk(lua_State* L, int status)
{
    if (status != LUA_OK)
        return protected_function_result(L, lua_gettop(L), 1, static_cast<call_status>(status));
    return CallChunk(L);
}

struct FileLoad
{
    const char* Path;
    const char* Mode;
};

struct TextLoad
{
    std::string_view Code;
    const char* ChunkName;
    const char* Mode;
};

// The loaders build chunk names and messages on the Lua heap, so they run in
// a protected call; the status is the second result.
int LoadFile(lua_State* L)
{
    const auto* load = static_cast<const FileLoad*>(lua_touserdata(L, 1));
    lua_pushinteger(L, luaL_loadfilex(L, load->Path, load->Mode));
    return 2;
}

int LoadText(lua_State* L)
{
    const auto* load = static_cast<const TextLoad*>(lua_touserdata(L, 1));
    lua_pushinteger(L, luaL_loadbufferx(L, load->Code.data(), load->Code.size(), load->ChunkName, load->Mode));
    return 2;
}

// Runs `loader` with `load` in a protected call, then calls the chunk it left.
protected_function_result RunLoaded(lua_State* L, lua_CFunction loader, void* load)
{
    detail::ReserveStack(L, 3);
    lua_pushcfunction(L, loader);
    lua_pushlightuserdata(L, load);
    const int status = lua_pcall(L, 1, 2, 0);
    if (status != LUA_OK)
        return LoadedChunk(L, status);
    const auto loadStatus = static_cast<int>(lua_tointeger(L, -1));
    lua_pop(L, 1);
    return LoadedChunk(L, loadStatus);
}

// The allocator of new states on this thread; none gives the one of
// luaL_newstate.
thread_local lua_Alloc StateAllocator = nullptr;
thread_local void* StateAllocatorData = nullptr;

// A new state whose allocation function is AllocateForState over
// `allocation`, which then forwards to the scope's allocator, or to the one
// that luaL_newstate installed, with the datum it was installed with.
lua_State* NewState(detail::StateAllocation& allocation, lua_CFunction panic)
{
    lua_State* L = nullptr;
    if (StateAllocator != nullptr)
    {
        allocation.Forward = StateAllocator;
        allocation.ForwardData = StateAllocatorData;
        L = lua_newstate(&detail::AllocateForState, &allocation);
    }
    else
    {
        L = luaL_newstate();
        if (L != nullptr)
        {
            allocation.Forward = lua_getallocf(L, &allocation.ForwardData);
            lua_setallocf(L, &detail::AllocateForState, &allocation);
        }
    }
    if (L == nullptr)
        throw std::bad_alloc();
    allocation.Pool.MainThread = L;
    lua_atpanic(L, panic);
    return L;
}

} // namespace

state_view::state_view(lua_State* state)
{
    Bind(state);
}

void state_view::Bind(lua_State* state)
{
    L = state;
    Registry = table(L, LUA_REGISTRYINDEX);
    lua_pushglobaltable(L);
    Globals = table(L, -1);
    lua_pop(L, 1);
}

table state_view::create_table(int arrayCount, int recordCount) const
{
    lua_createtable(L, arrayCount, recordCount);
    table result(L, -1);
    lua_pop(L, 1);
    return result;
}

protected_function_result state_view::script(const std::string& code)
{
    protected_function_result result =
        LoadedChunk(L, luaL_loadbufferx(L, code.data(), code.size(), code.c_str(), "bt"));
    if (!result.valid())
    {
        const protected_function_result handled = script_default_on_error(L, std::move(result));
        throw error(handled.get<std::string>());
    }
    return result;
}

protected_function_result state_view::RunFile(const std::string& path, load_mode mode)
{
    FileLoad load{path.c_str(), ModeText(mode)};
    return RunLoaded(L, &LoadFile, &load);
}

protected_function_result state_view::RunText(std::string_view code, const std::string& chunkname, load_mode mode)
{
    TextLoad load{code, chunkname.c_str(), ModeText(mode)};
    return RunLoaded(L, &LoadText, &load);
}

object state_view::require(const std::string& name, lua_CFunction open, bool createGlobal)
{
    luaL_requiref(L, name.c_str(), open, createGlobal ? 1 : 0);
    object module(L, -1);
    lua_pop(L, 1);
    return module;
}

state_allocator_scope::state_allocator_scope(lua_Alloc function, void* data) noexcept
    : SavedFunction(StateAllocator), SavedData(StateAllocatorData)
{
    StateAllocator = function;
    StateAllocatorData = data;
}

state_allocator_scope::~state_allocator_scope()
{
    StateAllocator = SavedFunction;
    StateAllocatorData = SavedData;
}

state::state(lua_CFunction panic) : Allocation(std::make_unique<detail::StateAllocation>())
{
    L = NewState(*Allocation, panic);
    try
    {
        detail::RunProtected(L, [this] {
            detail::ReserveFirstSlots(L, Allocation->Pool);
            lua_pushcfunction(L, &default_traceback_error_handler);
            lua_rawsetp(L, LUA_REGISTRYINDEX, &detail::DefaultHandlerKey);
            Bind(L);
        });
    }
    catch (...)
    {
        Close();
        throw;
    }
}

state::~state()
{
    Close();
}

void state::Close() noexcept
{
    Registry = table();
    Globals = table();
    lua_close(L);
}

} // namespace sol
