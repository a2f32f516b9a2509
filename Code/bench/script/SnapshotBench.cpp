// The cost per object of the snapshot streams beside their design limit, for
// 1000, 10000 and 100000 objects of the four-property type: the differential
// snapshot with a tenth of the objects changed and with all changed, the full
// snapshot, and a proxy's loads of each. Each runs on fresh stores (ids 1 to
// the count) and on stores with a history (history:1,
// ItemStore::MakeItemsWithHistory): after each object that stays, nine were
// made, sent and dropped, and their removals sent. The limit is hand-written Lua C API
// code over a plain array of the objects' ids and registry slots: its writers
// read each value from the registry slot where the property keeps it and write
// the same bytes with the same bit writer; its readers read by the slot's
// current Lua type and store each value as a new Lua value into the slot. Ours
// and the limit run in turn, in one process (each iteration swaps which goes
// first), and each benchmark reports the time per object of both and their
// ratio; run with --benchmark_repetitions=7 for the median, min and max. Both
// writers' bytes are compared before anything is timed.
//
// A late joiner over a slow connection: the full snapshot, and the
// differential snapshot with all objects changed, delivered to one reader in
// pieces of 1400 bytes (its buffer grows by a piece, then a load runs, as an
// embedding program polls) against one load of the whole stream, for 10000
// and 100000 objects. Only the loads are timed: the growth of the buffer is
// the embedding program's work. The ratio, pieces over whole, has the target
// 2: a stream delivered in pieces costs about what one whole load costs.
#include "bench/LoopComparison.h"
#include "bench/script/ItemStore.h"
#include "core/Serialization.h"

#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using namespace Brimtal;
using BrimtalBench::ItemPropertyCount;
using BrimtalBench::ItemStore;

namespace
{

// mimalloc hands pages that stayed free for 25 ms back to the system, so a
// timed load after the proxies' release would pay, by the runs' timing, for
// touching fresh pages again. The allocator reads its options when it is
// loaded, on the first allocation, after this.
const bool FreedPagesStay = [] { return setenv("MIMALLOC_ALLOW_DECOMMIT", "0", 0) == 0; }();

constexpr uint32_t NoParent = 0xFFFFFFFF;

// One object as the limit keeps it.
struct LimitObject
{
    uint32_t Id;
    int Slots[ItemPropertyCount];
    bool Dirty;
};

void WriteLimitValue(BitWriter& writer, lua_State* L, int slot)
{
    lua_rawgeti(L, LUA_REGISTRYINDEX, slot);
    switch (lua_type(L, -1))
    {
    case LUA_TNUMBER:
        WriteDouble(writer, lua_tonumber(L, -1));
        break;
    case LUA_TSTRING:
    {
        size_t size = 0;
        const char* text = lua_tolstring(L, -1, &size);
        WriteText(writer, std::string_view(text, size));
        break;
    }
    default:
        WriteBool(writer, lua_toboolean(L, -1) != 0);
        break;
    }
    lua_pop(L, 1);
}

void WriteLimitProperties(BitWriter& writer, lua_State* L, const LimitObject& object)
{
    for (size_t index = 0; index < ItemPropertyCount; ++index)
    {
        WriteVarInt(writer, index);
        WriteLimitValue(writer, L, object.Slots[index]);
    }
}

void WriteDifferentialLimit(BitWriter& writer, lua_State* L, std::vector<LimitObject>& objects)
{
    for (LimitObject& object : objects)
    {
        if (!object.Dirty)
            continue;
        WriteVarInt(writer, 2);
        WriteVarInt(writer, object.Id);
        WriteVarInt(writer, ItemPropertyCount);
        WriteVarInt(writer, 0);
        WriteLimitProperties(writer, L, object);
        object.Dirty = false;
    }
    WriteVarInt(writer, 127);
}

void WriteFullLimit(BitWriter& writer, lua_State* L, const std::vector<LimitObject>& objects)
{
    WriteVarInt(writer, objects.size());
    for (const LimitObject& object : objects)
    {
        WriteVarInt(writer, object.Id);
        WriteVarInt(writer, NoParent);
        WriteText(writer, "bench");
        WriteVarInt(writer, 0);
        WriteVarInt(writer, ItemPropertyCount);
        WriteLimitProperties(writer, L, object);
    }
}

void ReadLimitValue(BitReader& reader, lua_State* L, int slot)
{
    lua_rawgeti(L, LUA_REGISTRYINDEX, slot);
    const int type = lua_type(L, -1);
    lua_pop(L, 1);
    switch (type)
    {
    case LUA_TNUMBER:
        lua_pushnumber(L, ReadDouble(reader));
        break;
    case LUA_TSTRING:
    {
        const String text = ReadString(reader);
        lua_pushlstring(L, text.data(), text.size());
        break;
    }
    default:
        lua_pushboolean(L, ReadBool(reader));
        break;
    }
    lua_rawseti(L, LUA_REGISTRYINDEX, slot);
}

// False at a property index the type does not have.
bool ReadLimitProperties(BitReader& reader, lua_State* L, const LimitObject& object)
{
    const uint64_t count = ReadVarInt(reader);
    for (uint64_t i = 0; i < count; ++i)
    {
        const uint64_t index = ReadVarInt(reader);
        if (index >= ItemPropertyCount)
            return false;
        ReadLimitValue(reader, L, object.Slots[index]);
    }
    return true;
}

void ReadDifferentialLimit(BitReader& reader, lua_State* L, const std::vector<LimitObject>& objects,
                           const std::vector<uint32_t>& indexOfId)
{
    while (ReadVarInt(reader) == 2)
    {
        const uint64_t id = ReadVarInt(reader);
        if (id >= indexOfId.size())
            return;
        const LimitObject& object = objects[indexOfId[id]];
        const uint64_t properties = ReadVarInt(reader);
        ReadVarInt(reader);
        for (uint64_t i = 0; i < properties; ++i)
        {
            const uint64_t index = ReadVarInt(reader);
            if (index >= ItemPropertyCount)
                return;
            ReadLimitValue(reader, L, object.Slots[index]);
        }
    }
}

// Into objects whose slots are taken already.
void ReadFullLimit(BitReader& reader, lua_State* L, std::vector<LimitObject>& objects)
{
    const uint64_t count = ReadVarInt(reader);
    for (uint64_t i = 0; i < count && i < objects.size(); ++i)
    {
        LimitObject& object = objects[i];
        object.Id = static_cast<uint32_t>(ReadVarInt(reader));
        ReadVarInt(reader);
        if (ReadString(reader) != "bench")
            return;
        ReadVarInt(reader);
        if (!ReadLimitProperties(reader, L, object))
            return;
    }
}

// The ids of the records of one of our streams, in their order: the limit
// writes its records in that order when the bytes are compared.
std::vector<uint32_t> RecordIds(Buffer& bytes, bool full)
{
    BitReader reader(&bytes);
    std::vector<uint32_t> ids;
    const uint64_t count = full ? ReadVarInt(reader) : UINT64_MAX;
    while (ids.size() < count && (full || ReadVarInt(reader) == 2))
    {
        ids.push_back(static_cast<uint32_t>(ReadVarInt(reader)));
        if (full)
        {
            ReadVarInt(reader);
            ReadString(reader);
            ReadVarInt(reader);
        }
        const uint64_t properties = ReadVarInt(reader);
        if (!full)
            ReadVarInt(reader);
        for (uint64_t i = 0; i < properties; ++i)
        {
            switch (ReadVarInt(reader))
            {
            case 1:
                ReadBool(reader);
                break;
            case 2:
                ReadString(reader);
                break;
            default:
                ReadDouble(reader);
                break;
            }
        }
    }
    return ids;
}

std::vector<uint8_t> Written(const Buffer& bytes, const BitWriter& writer)
{
    return std::vector<uint8_t>(bytes.GetData(), bytes.GetData() + writer.GetSize());
}

// The objects of a store as the limit keeps them, in the order of `objects`.
std::vector<LimitObject> LimitObjects(const std::vector<NetObject*>& objects)
{
    std::vector<LimitObject> limit;
    for (NetObject* object : objects)
    {
        LimitObject& entry = limit.emplace_back(LimitObject{object->GetId(), {}, false});
        for (uint32_t index = 0; index < ItemPropertyCount; ++index)
            entry.Slots[index] = object->GetProperties().GetProperty(index)->Get().registry_index();
    }
    return limit;
}

// Everything the benchmarks of one object count share: an authoritative store
// with the objects sent, a proxy that holds them, one for full loads, the
// limit's views of them, and the bytes of each stream.
class Scene
{
public:
    // The buffers get their room up front: a writer grows a buffer by 2048
    // bytes at a time, copying it each time, and the history's streams fill
    // tens of megabytes.
    Scene(size_t count, bool history) : Master(true), Proxy(false), FullProxy(false), Output(64 * count)
    {
        if (history)
        {
            Buffer sent(512 * count);
            BitWriter writer(&sent);
            const size_t snapshots = Master.MakeItemsWithHistory(count, writer);
            BitReader reader(&sent);
            Proxy.LoadSnapshots(reader, snapshots);
        }
        else
        {
            Master.MakeItems(count);
            BitWriter writer(&Output);
            Master.State.GenerateDifferentialSnapshot(writer);
            BitReader reader(&Output);
            Proxy.State.LoadDifferentialSnapshot(reader);
        }
        Master.Context->GetLua().script(
            "function mark(every) for i = 1, #props, every do local p = props[i] p.a = p.a + 1 p.b = not p.b "
            "p.c = p.c == 'x' and 'y' or 'x' p.d = p.d + 0.5 end end");
        Mark = Master.Context->GetLua()["mark"];

        // Creation order, the order in which the limit's array sits.
        std::vector<NetObject*> masters;
        std::vector<NetObject*> proxies;
        const sol::table items = Master.Context->GetLua()["items"];
        for (size_t i = 1; i <= count; ++i)
        {
            NetObject* object = items.get<std::shared_ptr<NetObject>>(i).get();
            if (object->GetId() >= indexOfId.size())
                indexOfId.resize(2 * object->GetId() + 1);
            indexOfId[object->GetId()] = static_cast<uint32_t>(masters.size());
            masters.push_back(object);
            proxies.push_back(Proxy.State.FindObject(object->GetId()));
        }
        MasterLimit = LimitObjects(masters);
        ProxyLimit = LimitObjects(proxies);

        for (size_t every : {10, 1})
        {
            MarkOurs(every);
            (every == 1 ? AllChanged : TenthChanged) = WriteDifferential();
            MarkLimit(every);
            CheckDifferential(every == 1 ? AllChanged : TenthChanged);
        }
        BitWriter full(&Output);
        Master.State.GenerateFullSnapshot(full);
        Full = Written(Output, full);
        CheckFull();

        // The limit's own objects for full loads, each slot holding its
        // property's default.
        lua_State* L = FullProxyLua();
        FullLimit.resize(count);
        for (LimitObject& object : FullLimit)
        {
            for (int& slot : object.Slots)
            {
                FullProxy.State.Definitions.find(String("bench"))->second[0].Definition->GetReplicatedProperty(uint32_t(&slot - object.Slots)).Default.push(L);
                slot = luaL_ref(L, LUA_REGISTRYINDEX);
            }
        }
        Proxies = std::move(proxies);
    }

    // The proxies' slots as they are now: a load may move a value to a new slot.
    void FindProxySlots() { ProxyLimit = LimitObjects(Proxies); }

    void MarkOurs(size_t every)
    {
        if (!Mark(every).valid())
            std::abort();
    }

    void MarkLimit(size_t every)
    {
        for (size_t i = 0; i < MasterLimit.size(); i += every)
            MasterLimit[i].Dirty = true;
    }

    std::vector<uint8_t> WriteDifferential()
    {
        BitWriter writer(&Output);
        Master.State.GenerateDifferentialSnapshot(writer);
        return Written(Output, writer);
    }

    lua_State* MasterLua() { return Master.Context->GetLua().lua_state(); }
    lua_State* ProxyLua() { return Proxy.Context->GetLua().lua_state(); }
    lua_State* FullProxyLua() { return FullProxy.Context->GetLua().lua_state(); }

    ItemStore Master;
    ItemStore Proxy;
    ItemStore FullProxy;
    sol::protected_function Mark;
    std::vector<NetObject*> Proxies;
    std::vector<LimitObject> MasterLimit;
    std::vector<LimitObject> ProxyLimit;
    std::vector<LimitObject> FullLimit;
    std::vector<uint32_t> indexOfId;
    Buffer Output;
    std::vector<uint8_t> TenthChanged;
    std::vector<uint8_t> AllChanged;
    std::vector<uint8_t> Full;

private:
    // The limit's records in the order of ours must give the same bytes.
    void CheckDifferential(const std::vector<uint8_t>& ours)
    {
        Buffer bytes(ours.data(), ours.size());
        std::vector<LimitObject> ordered;
        for (uint32_t id : RecordIds(bytes, false))
            ordered.push_back(MasterLimit[indexOfId[id]]);
        for (LimitObject& object : MasterLimit)
            object.Dirty = false;
        Buffer limit;
        BitWriter writer(&limit);
        WriteDifferentialLimit(writer, MasterLua(), ordered);
        if (Written(limit, writer) != ours)
            std::abort();
    }

    void CheckFull()
    {
        Buffer bytes(Full.data(), Full.size());
        std::vector<LimitObject> ordered;
        for (uint32_t id : RecordIds(bytes, true))
            ordered.push_back(MasterLimit[indexOfId[id]]);
        Buffer limit;
        BitWriter writer(&limit);
        WriteFullLimit(writer, MasterLua(), ordered);
        if (Written(limit, writer) != Full)
            std::abort();
    }
};

Scene& SceneOf(benchmark::State& state)
{
    static std::map<std::pair<size_t, bool>, std::unique_ptr<Scene>> scenes;
    const auto count = static_cast<size_t>(state.range(0));
    const bool history = state.range(1) != 0;
    std::unique_ptr<Scene>& scene = scenes[{count, history}];
    if (!scene)
        scene = std::make_unique<Scene>(count, history);
    return *scene;
}

using Duration = std::chrono::steady_clock::duration;

template <class Run>
Duration Timed(Run&& run)
{
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::steady_clock::now() - start;
}

// Two variants in turn, each after its untimed `prepare`, `run` giving the
// time the variant spent; the time per object of each, named by `names`, and
// their ratio, the first over the second.
template <class Prepare, class Run>
void Alternate(benchmark::State& state, const char* const (&names)[2], Prepare&& prepare, Run&& run)
{
    Duration spent[2] = {};
    size_t first = 0;
    for (auto _ : state)
    {
        for (const size_t which : {first, 1 - first})
        {
            prepare(which);
            spent[which] += run(which);
        }
        first = 1 - first;
    }
    const double total = double(state.iterations()) * double(state.range(0));
    const auto nanoseconds = [&](size_t which) {
        return std::chrono::duration<double, std::nano>(spent[which]).count() / total;
    };
    state.counters[std::string(names[0]) + "_ns"] = nanoseconds(0);
    state.counters[std::string(names[1]) + "_ns"] = nanoseconds(1);
    state.counters["ratio"] = nanoseconds(0) / nanoseconds(1);
}

// Ours (0) and the limit (1) in turn, each after its untimed `prepare`.
template <class Prepare, class Run>
void Compare(benchmark::State& state, Prepare&& prepare, Run&& run)
{
    Alternate(state, {"ours", "limit"}, prepare, [&](size_t which) { return Timed([&] { run(which); }); });
}

void DifferentialWrite(benchmark::State& state, size_t every)
{
    Scene& scene = SceneOf(state);
    Compare(
        state, [&](size_t which) { which == 0 ? scene.MarkOurs(every) : scene.MarkLimit(every); },
        [&](size_t which) {
            BitWriter writer(&scene.Output);
            if (which == 0)
                benchmark::DoNotOptimize(scene.Master.State.GenerateDifferentialSnapshot(writer));
            else
                WriteDifferentialLimit(writer, scene.MasterLua(), scene.MasterLimit);
        });
}

void FullWrite(benchmark::State& state)
{
    Scene& scene = SceneOf(state);
    Compare(
        state, [](size_t) {},
        [&](size_t which) {
            BitWriter writer(&scene.Output);
            if (which == 0)
                scene.Master.State.GenerateFullSnapshot(writer);
            else
                WriteFullLimit(writer, scene.MasterLua(), scene.MasterLimit);
            benchmark::ClobberMemory();
        });
}

void DifferentialLoad(benchmark::State& state, const std::vector<uint8_t> Scene::*bytes)
{
    Scene& scene = SceneOf(state);
    Buffer input((scene.*bytes).data(), (scene.*bytes).size());
    Compare(
        state,
        [&](size_t which) {
            if (which != 0)
                scene.FindProxySlots();
        },
        [&](size_t which) {
            BitReader reader(&input);
            if (which == 0)
                scene.Proxy.State.LoadDifferentialSnapshot(reader);
            else
                ReadDifferentialLimit(reader, scene.ProxyLua(), scene.ProxyLimit, scene.indexOfId);
        });
}

// The full snapshot's bytes, loaded once untimed, so that the heap has held
// the proxies once: the timed loads measure the reader, not the first touch
// of fresh pages.
Buffer WarmFullInput(Scene& scene)
{
    Buffer input(scene.Full.data(), scene.Full.size());
    BitReader warmUp(&input);
    scene.FullProxy.State.LoadFullSnapshot(warmUp);
    return input;
}

void ReleaseFullProxies(Scene& scene)
{
    scene.FullProxy.State.ReleaseOwnedObjects();
    scene.FullProxy.State.RemovedIds.clear();
}

void FullLoad(benchmark::State& state)
{
    Scene& scene = SceneOf(state);
    Buffer input = WarmFullInput(scene);
    Compare(
        state,
        [&](size_t which) {
            if (which == 0)
                ReleaseFullProxies(scene);
        },
        [&](size_t which) {
            BitReader reader(&input);
            if (which == 0)
                scene.FullProxy.State.LoadFullSnapshot(reader);
            else
                ReadFullLimit(reader, scene.FullProxyLua(), scene.FullLimit);
        });
}

// What a connection delivers at a time.
constexpr size_t PieceBytes = 1400;
// The most that loads of a stream delivered in pieces may cost, in loads of
// the whole stream.
constexpr double PiecesTarget = 2;

// The time the loads of `bytes` take through one reader of a buffer that
// grows by a piece before each load. Every load but the last ends inside the
// stream; the last must have read it to its end.
template <class Load>
Duration LoadInPieces(const std::vector<uint8_t>& bytes, Load&& load)
{
    Buffer received;
    BitReader reader(&received);
    Duration spent{};
    for (size_t arrived = 0; arrived < bytes.size();)
    {
        const size_t before = arrived;
        arrived = std::min(bytes.size(), arrived + PieceBytes);
        if (!received.Resize(arrived))
            std::abort();
        std::memcpy(received.GetWriteData() + before, bytes.data() + before, arrived - before);
        spent += Timed([&] { load(reader); });
    }
    if (reader.HasStopped() || reader.GetSize() != bytes.size())
        std::abort();
    return spent;
}

// The loads of `bytes` in pieces (0) and one load of the whole (1) in turn,
// each after `prepare`.
template <class Prepare, class Load>
void PiecesAgainstWhole(benchmark::State& state, const std::vector<uint8_t>& bytes, Prepare&& prepare, Load&& load)
{
    Buffer whole(bytes.data(), bytes.size());
    Alternate(state, {"pieces", "whole"}, [&](size_t) { prepare(); },
              [&](size_t which) {
                  if (which == 0)
                      return LoadInPieces(bytes, load);
                  BitReader reader(&whole);
                  return Timed([&] { load(reader); });
              });
    state.counters["target"] = PiecesTarget;
}

void FullLoadInPieces(benchmark::State& state)
{
    Scene& scene = SceneOf(state);
    WarmFullInput(scene);
    PiecesAgainstWhole(
        state, scene.Full, [&] { ReleaseFullProxies(scene); },
        [&](BitReader& reader) { scene.FullProxy.State.LoadFullSnapshot(reader); });
}

void DifferentialLoadInPieces(benchmark::State& state)
{
    Scene& scene = SceneOf(state);
    PiecesAgainstWhole(
        state, scene.AllChanged, [] {}, [&](BitReader& reader) { scene.Proxy.State.LoadDifferentialSnapshot(reader); });
}

void Objects(benchmark::internal::Benchmark* benchmark, const std::vector<int64_t>& counts, double seconds)
{
    benchmark->ArgsProduct({counts, {0, 1}})->ArgNames({"objects", "history"});
    benchmark->Unit(benchmark::kMicrosecond)->MinTime(seconds);
    BrimtalBench::Spread(benchmark);
}

void Counts(benchmark::internal::Benchmark* benchmark) { Objects(benchmark, {1000, 10000, 100000}, 0.3); }

// A delivery in pieces of 100000 objects takes a third of a second with the
// untimed growth of its buffer: a second gives each repetition a few pairs.
void PieceCounts(benchmark::internal::Benchmark* benchmark) { Objects(benchmark, {10000, 100000}, 1); }

BENCHMARK_CAPTURE(DifferentialWrite, TenthChanged, 10)->Apply(Counts);
BENCHMARK_CAPTURE(DifferentialWrite, AllChanged, 1)->Apply(Counts);
BENCHMARK(FullWrite)->Apply(Counts);
BENCHMARK_CAPTURE(DifferentialLoad, TenthChanged, &Scene::TenthChanged)->Apply(Counts);
BENCHMARK_CAPTURE(DifferentialLoad, AllChanged, &Scene::AllChanged)->Apply(Counts);
BENCHMARK(FullLoad)->Apply(Counts);
BENCHMARK(FullLoadInPieces)->Apply(PieceCounts);
BENCHMARK(DifferentialLoadInPieces)->Apply(PieceCounts);

} // namespace
