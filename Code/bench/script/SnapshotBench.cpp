// The cost per object of the snapshot streams, beside their limit: for 1000,
// 10000 and 100000 objects of a type with a number, a boolean, a short string
// and a number, the differential snapshot with a tenth of the objects changed
// and with all changed, the full snapshot, and a proxy's loads of each. Each
// writer is set beside a hand-written one that produces the same bytes from a
// plain array of structs with a 64-bit bit accumulator, and each reader beside
// a hand-written reader of the same bytes into that array. The bytes of both
// writers are compared before anything is timed.
#include "core/FileHelpers.h"
#include "core/Serialization.h"
#include "script/NetObject.h"
#include "script/NetObjectDefinition.h"
#include "script/NetState.h"
#include "script/ScriptContext.h"
#include "script/ScriptStore.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace Brimtal;

namespace
{

const char* const ItemType = R"(
OBJECT.Properties = {
    a = {Replicates = true, Default = 0},
    b = {Replicates = true, Default = false},
    c = {Replicates = true, Default = ""},
    d = {Replicates = true, Default = 0},
}
)";

constexpr uint32_t NoParent = 0xFFFFFFFF;
constexpr size_t PropertyCount = 4;

// One object as plain data, the form a hand-written stream would keep.
struct Item
{
    uint32_t Id;
    double A;
    bool B;
    std::string C;
    double D;
    bool Dirty;
};

// Bits into a 64-bit accumulator, stored four bytes at a time.
class AccumulatorWriter
{
public:
    explicit AccumulatorWriter(uint8_t* out) : Out(out), Start(out) {}

    void Bits(uint64_t value, unsigned count)
    {
        Accumulator |= value << Count;
        Count += count;
        if (Count >= 32)
        {
            const auto word = static_cast<uint32_t>(Accumulator);
            std::memcpy(Out, &word, 4);
            Out += 4;
            Accumulator >>= 32;
            Count -= 32;
        }
    }
    void VarInt(uint64_t value)
    {
        while (value >= 0x80)
        {
            Bits((value & 0x7F) | 0x80, 8);
            value >>= 7;
        }
        Bits(value, 8);
    }
    void Align() { Count = (Count + 7) & ~7u; }
    void Bytes(const void* data, size_t size)
    {
        Align();
        const auto* bytes = static_cast<const uint8_t*>(data);
        for (size_t i = 0; i < size; ++i)
            Bits(bytes[i], 8);
    }
    void Double(double value)
    {
        uint64_t bits;
        std::memcpy(&bits, &value, 8);
        Align();
        Bits(bits & 0xFFFFFFFF, 32);
        Bits(bits >> 32, 32);
    }
    void String(const std::string& text)
    {
        VarInt(text.size());
        Bytes(text.data(), text.size());
    }
    // The bytes written, the last one completed.
    size_t Finish()
    {
        while (Count > 0)
        {
            *Out++ = static_cast<uint8_t>(Accumulator);
            Accumulator >>= 8;
            Count = Count > 8 ? Count - 8 : 0;
        }
        return static_cast<size_t>(Out - Start);
    }

private:
    uint8_t* Out;
    uint8_t* Start;
    uint64_t Accumulator = 0;
    unsigned Count = 0;
};

// Bits out of a 64-bit accumulator refilled a byte at a time.
class AccumulatorReader
{
public:
    AccumulatorReader(const uint8_t* data, size_t size) : Next(data), End(data + size) {}

    uint64_t Bits(unsigned count)
    {
        while (Count < count)
        {
            const uint64_t byte = Next < End ? *Next++ : 0;
            Accumulator |= byte << Count;
            Count += 8;
        }
        const uint64_t value = Accumulator & ((uint64_t{1} << count) - 1);
        Accumulator >>= count;
        Count -= count;
        return value;
    }
    uint64_t VarInt()
    {
        uint64_t value = 0;
        for (unsigned shift = 0;; shift += 7)
        {
            const uint64_t byte = Bits(8);
            value |= (byte & 0x7F) << shift;
            if ((byte & 0x80) == 0)
                return value;
        }
    }
    void Align() { Bits(Count % 8); }
    double Double()
    {
        Align();
        const uint64_t low = Bits(32);
        const uint64_t bits = low | (Bits(32) << 32);
        double value;
        std::memcpy(&value, &bits, 8);
        return value;
    }
    void String(std::string& text)
    {
        const size_t size = VarInt();
        Align();
        text.resize(size);
        for (size_t i = 0; i < size; ++i)
            text[i] = static_cast<char>(Bits(8));
    }

private:
    const uint8_t* Next;
    const uint8_t* End;
    uint64_t Accumulator = 0;
    unsigned Count = 0;
};

void WriteItemProperties(AccumulatorWriter& writer, const Item& item)
{
    writer.VarInt(0);
    writer.Double(item.A);
    writer.VarInt(1);
    writer.Bits(item.B ? 1 : 0, 1);
    writer.VarInt(2);
    writer.String(item.C);
    writer.VarInt(3);
    writer.Double(item.D);
}

size_t WriteDifferentialLimit(std::vector<Item>& items, uint8_t* out)
{
    AccumulatorWriter writer(out);
    for (Item& item : items)
    {
        if (!item.Dirty)
            continue;
        writer.VarInt(2);
        writer.VarInt(item.Id);
        writer.VarInt(PropertyCount);
        writer.VarInt(0);
        WriteItemProperties(writer, item);
        item.Dirty = false;
    }
    writer.VarInt(127);
    return writer.Finish();
}

size_t WriteFullLimit(const std::vector<Item>& items, uint8_t* out)
{
    static const std::string ns = "bench";
    AccumulatorWriter writer(out);
    writer.VarInt(items.size());
    for (const Item& item : items)
    {
        writer.VarInt(item.Id);
        writer.VarInt(NoParent);
        writer.String(ns);
        writer.VarInt(0);
        writer.VarInt(PropertyCount);
        WriteItemProperties(writer, item);
    }
    return writer.Finish();
}

void ReadItemProperties(AccumulatorReader& reader, Item& item)
{
    for (size_t i = 0; i < PropertyCount; ++i)
    {
        switch (reader.VarInt())
        {
        case 0:
            item.A = reader.Double();
            break;
        case 1:
            item.B = reader.Bits(1) != 0;
            break;
        case 2:
            reader.String(item.C);
            break;
        default:
            item.D = reader.Double();
            break;
        }
    }
}

void ReadDifferentialHand(const std::vector<uint8_t>& bytes, std::vector<Item>& items,
                          const std::vector<uint32_t>& indexOfId)
{
    AccumulatorReader reader(bytes.data(), bytes.size());
    while (reader.VarInt() == 2)
    {
        Item& item = items[indexOfId[reader.VarInt()]];
        reader.VarInt();
        reader.VarInt();
        ReadItemProperties(reader, item);
    }
}

void ReadFullHand(const std::vector<uint8_t>& bytes, std::vector<Item>& items)
{
    AccumulatorReader reader(bytes.data(), bytes.size());
    std::string ns;
    const uint64_t count = reader.VarInt();
    items.clear();
    for (uint64_t i = 0; i < count; ++i)
    {
        Item& item = items.emplace_back();
        item.Id = static_cast<uint32_t>(reader.VarInt());
        reader.VarInt();
        reader.String(ns);
        reader.VarInt();
        reader.VarInt();
        ReadItemProperties(reader, item);
    }
}

// A store whose context "bench" has the type item.
struct BenchStore
{
    BenchStore(bool authority, const std::filesystem::path& script) : Store(authority), State(*Store.GetNetState())
    {
        Context = Store.CreateContext(String("bench"));
        if (Context == nullptr || !Context->LoadNetObject(script, "item").Loaded)
            std::abort();
    }
    ~BenchStore() { Store.Reset(); }

    ScriptStore Store;
    NetState& State;
    ScriptContext* Context;
};

std::vector<uint8_t> Written(const Buffer& bytes, const BitWriter& writer)
{
    return std::vector<uint8_t>(bytes.GetData(), bytes.GetData() + writer.GetSize());
}

// Everything the benchmarks of one object count share: an authoritative store
// with the objects sent, a proxy that holds them, one for full loads, the
// same objects as plain items, and the bytes of each stream.
class Scene
{
public:
    explicit Scene(size_t count)
        : Script(WriteTypeScript()), Master(true, Script), Proxy(false, Script), FullProxy(false, Script)
    {
        const std::string make = "items = {} for i = 1, " + std::to_string(count) +
                                 " do local o = item.new() local p = o.Properties p.a = i p.b = i % 2 == 0 "
                                 "p.c = 's' .. (i % 100) p.d = i * 0.5 items[i] = o end";
        if (!Master.Context->GetLua().script(make).valid())
            std::abort();
        BitWriter writer(&Output);
        Master.State.GenerateDifferentialSnapshot(writer);
        BitReader reader(&Output);
        Proxy.State.LoadDifferentialSnapshot(reader);

        indexOfId.resize(count + 1);
        for (const auto& [id, object] : Master.State.Objects)
        {
            Objects.push_back(object);
            indexOfId[id] = static_cast<uint32_t>(Items.size());
            Items.push_back(ItemOf(*object));
        }
        LimitOutput.resize(count * 64 + 64);
        for (size_t every : {10, 1})
        {
            Mark(every);
            const std::vector<uint8_t> bytes = WriteDifferential();
            Mark(every);
            const size_t size = WriteDifferentialLimit(Items, LimitOutput.data());
            if (bytes != std::vector<uint8_t>(LimitOutput.begin(), LimitOutput.begin() + size))
                std::abort();
            (every == 1 ? AllChanged : TenthChanged) = bytes;
        }
        Full = WriteFull();
        if (Full != std::vector<uint8_t>(LimitOutput.begin(), LimitOutput.begin() + WriteFullLimit(Items, LimitOutput.data())))
            std::abort();
    }

    // Marks every `every`-th object changed, on both sides.
    void Mark(size_t every)
    {
        for (size_t i = 0; i < Objects.size(); i += every)
        {
            for (NetProperty& property : Objects[i]->GetProperties().Replicated)
                property.SetDirty(true);
            Items[i].Dirty = true;
        }
    }

    std::vector<uint8_t> WriteDifferential()
    {
        BitWriter writer(&Output);
        Master.State.GenerateDifferentialSnapshot(writer);
        return Written(Output, writer);
    }

    std::vector<uint8_t> WriteFull()
    {
        BitWriter writer(&Output);
        Master.State.GenerateFullSnapshot(writer);
        return Written(Output, writer);
    }

    std::filesystem::path Script;
    BenchStore Master;
    BenchStore Proxy;
    BenchStore FullProxy;
    std::vector<NetObject*> Objects;
    std::vector<Item> Items;
    std::vector<uint32_t> indexOfId;
    Buffer Output;
    std::vector<uint8_t> LimitOutput;
    std::vector<uint8_t> TenthChanged;
    std::vector<uint8_t> AllChanged;
    std::vector<uint8_t> Full;

private:
    // The type is named after the file's stem.
    static std::filesystem::path WriteTypeScript()
    {
        const std::filesystem::path folder = std::filesystem::temp_directory_path() / "brimtal-bench";
        std::filesystem::create_directories(folder);
        WriteWholeFile(folder / "item.lua", String(ItemType));
        return folder / "item.lua";
    }

    static Item ItemOf(NetObject& object)
    {
        const Vector<NetProperty>& properties = object.GetProperties().Replicated;
        return Item{object.GetId(), properties[0].Get().as<double>(), properties[1].Get().as<bool>(),
                    properties[2].Get().as<std::string>(), properties[3].Get().as<double>(), false};
    }
};

Scene& SceneOf(benchmark::State& state)
{
    static std::map<size_t, std::unique_ptr<Scene>> scenes;
    std::unique_ptr<Scene>& scene = scenes[static_cast<size_t>(state.range(0))];
    if (!scene)
        scene = std::make_unique<Scene>(static_cast<size_t>(state.range(0)));
    return *scene;
}

void Finish(benchmark::State& state)
{
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The differential snapshot after every `every`-th object changed, by the
// state or by the limit writer.
void DifferentialWrite(benchmark::State& state, size_t every, bool limit)
{
    Scene& scene = SceneOf(state);
    for (auto _ : state)
    {
        state.PauseTiming();
        scene.Mark(every);
        state.ResumeTiming();
        if (limit)
        {
            benchmark::DoNotOptimize(WriteDifferentialLimit(scene.Items, scene.LimitOutput.data()));
            continue;
        }
        BitWriter writer(&scene.Output);
        benchmark::DoNotOptimize(scene.Master.State.GenerateDifferentialSnapshot(writer));
    }
    Finish(state);
}

void DifferentialLoad(benchmark::State& state, const std::vector<uint8_t> Scene::*bytes)
{
    Scene& scene = SceneOf(state);
    Buffer input((scene.*bytes).data(), (scene.*bytes).size());
    for (auto _ : state)
    {
        BitReader reader(&input);
        scene.Proxy.State.LoadDifferentialSnapshot(reader);
    }
    Finish(state);
}

void DifferentialLoadHand(benchmark::State& state, const std::vector<uint8_t> Scene::*bytes)
{
    Scene& scene = SceneOf(state);
    for (auto _ : state)
    {
        ReadDifferentialHand(scene.*bytes, scene.Items, scene.indexOfId);
        benchmark::ClobberMemory();
    }
    Finish(state);
}

void FullWrite(benchmark::State& state)
{
    Scene& scene = SceneOf(state);
    for (auto _ : state)
    {
        BitWriter writer(&scene.Output);
        scene.Master.State.GenerateFullSnapshot(writer);
        benchmark::ClobberMemory();
    }
    Finish(state);
}

void FullWriteLimit(benchmark::State& state)
{
    Scene& scene = SceneOf(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(WriteFullLimit(scene.Items, scene.LimitOutput.data()));
    Finish(state);
}

void FullLoad(benchmark::State& state)
{
    Scene& scene = SceneOf(state);
    Buffer input(scene.Full.data(), scene.Full.size());
    for (auto _ : state)
    {
        state.PauseTiming();
        scene.FullProxy.State.ReleaseOwnedObjects();
        scene.FullProxy.State.RemovedIds.clear();
        state.ResumeTiming();
        BitReader reader(&input);
        scene.FullProxy.State.LoadFullSnapshot(reader);
    }
    Finish(state);
}

void FullLoadHand(benchmark::State& state)
{
    Scene& scene = SceneOf(state);
    std::vector<Item> items;
    items.reserve(scene.Items.size());
    for (auto _ : state)
    {
        ReadFullHand(scene.Full, items);
        benchmark::ClobberMemory();
    }
    Finish(state);
}

void Counts(benchmark::internal::Benchmark* benchmark)
{
    benchmark->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
}

BENCHMARK_CAPTURE(DifferentialWrite, TenthChanged, 10, false)->Apply(Counts);
BENCHMARK_CAPTURE(DifferentialWrite, TenthChangedLimit, 10, true)->Apply(Counts);
BENCHMARK_CAPTURE(DifferentialWrite, AllChanged, 1, false)->Apply(Counts);
BENCHMARK_CAPTURE(DifferentialWrite, AllChangedLimit, 1, true)->Apply(Counts);
BENCHMARK(FullWrite)->Apply(Counts);
BENCHMARK(FullWriteLimit)->Apply(Counts);
BENCHMARK_CAPTURE(DifferentialLoad, TenthChanged, &Scene::TenthChanged)->Apply(Counts);
BENCHMARK_CAPTURE(DifferentialLoadHand, TenthChanged, &Scene::TenthChanged)->Apply(Counts);
BENCHMARK_CAPTURE(DifferentialLoad, AllChanged, &Scene::AllChanged)->Apply(Counts);
BENCHMARK_CAPTURE(DifferentialLoadHand, AllChanged, &Scene::AllChanged)->Apply(Counts);
BENCHMARK(FullLoad)->Apply(Counts);
BENCHMARK(FullLoadHand)->Apply(Counts);

} // namespace
