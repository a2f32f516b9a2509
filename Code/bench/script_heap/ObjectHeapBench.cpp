// What one object of the four-property type costs in memory at 100000
// objects, on an authoritative store (made by scripts and sent) and on a
// proxy (received in a differential snapshot): the C++ heap (the project's
// allocators and operator new, both counted from the stores' construction
// on) and the Lua heap (the collector's count after a full collection), per
// object. With history:1 the stores got there through
// ItemStore::MakeItemsWithHistory, nine objects made, sent and dropped after
// each one that stays. The script's own table of the objects is part of the
// master's Lua figure. A measurement, run once; the counters are the result.
#include "bench/script/ItemStore.h"
#include "core/Allocator.h"

#include <benchmark/benchmark.h>
#include <lua.hpp>
#include <malloc.h>

#include <cstdlib>
#include <new>

namespace
{

// Live bytes of operator new, counted in this program.
size_t NewBytes = 0;

// Live bytes of the blocks it hands out, over the default allocator.
class CountingAllocator final : public Brimtal::Allocator
{
public:
    void* Allocate(size_t size) noexcept override
    {
        void* block = Default->Allocate(size);
        Live += Default->Size(block);
        return block;
    }
    void Free(void* block) noexcept override
    {
        Live -= Default->Size(block);
        Default->Free(block);
    }
    size_t Size(void* block) noexcept override { return Default->Size(block); }

    size_t Live = 0;

private:
    Brimtal::Allocator* Default = Brimtal::Allocator::GetDefault();
};

double LuaBytes(BrimtalBench::ItemStore& store)
{
    lua_State* L = store.Context->GetLua().lua_state();
    lua_gc(L, LUA_GCCOLLECT);
    return lua_gc(L, LUA_GCCOUNT) * 1024.0 + lua_gc(L, LUA_GCCOUNTB);
}

void HeapPerObject(benchmark::State& state)
{
    const auto count = static_cast<size_t>(state.range(0));
    const bool history = state.range(1) != 0;
    for (auto _ : state)
    {
        CountingAllocator counting;
        Brimtal::AllocatorScope scope(counting);
        const auto cppBytes = [&counting] { return double(counting.Live + NewBytes); };
        BrimtalBench::ItemStore master(true);
        BrimtalBench::ItemStore proxy(false);
        // Room for the snapshots before anything is counted.
        Brimtal::Buffer bytes((history ? 512 : 64) * count);

        const double masterCpp = cppBytes();
        const double masterLua = LuaBytes(master);
        Brimtal::BitWriter writer(&bytes);
        size_t snapshots = 1;
        if (history)
            snapshots = master.MakeItemsWithHistory(count, writer);
        else
        {
            master.MakeItems(count);
            master.State.GenerateDifferentialSnapshot(writer);
        }
        state.counters["master_lua_bytes"] = (LuaBytes(master) - masterLua) / double(count);
        state.counters["master_cpp_bytes"] = (cppBytes() - masterCpp) / double(count);

        const double proxyCpp = cppBytes();
        const double proxyLua = LuaBytes(proxy);
        Brimtal::BitReader reader(&bytes);
        proxy.LoadSnapshots(reader, snapshots);
        state.counters["proxy_lua_bytes"] = (LuaBytes(proxy) - proxyLua) / double(count);
        state.counters["proxy_cpp_bytes"] = (cppBytes() - proxyCpp) / double(count);
        if (proxy.State.GetObjectCount() != count)
            std::abort();
    }
}

BENCHMARK(HeapPerObject)
    ->ArgsProduct({{100000}, {0, 1}})
    ->ArgNames({"objects", "history"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size)
{
    if (void* block = std::malloc(size == 0 ? 1 : size))
    {
        NewBytes += malloc_usable_size(block);
        return block;
    }
    throw std::bad_alloc();
}

void operator delete(void* block) noexcept
{
    if (block != nullptr)
        NewBytes -= malloc_usable_size(block);
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept
{
    operator delete(block);
}

#pragma GCC diagnostic pop
