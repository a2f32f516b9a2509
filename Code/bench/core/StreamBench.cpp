// The cost of the bit-packed wire primitives beside the plain byte-aligned
// forms they replace: a LEB128 loop over a byte array and a memcpy of the
// same bytes.
#include "core/Serialization.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

using namespace Brimtal;

namespace
{
// Every benchmark handles this many values per iteration, and SetItemsProcessed reports them as
// items, so rates compare directly.
constexpr size_t ValueCount = 4096;

// Values of every VarInt length, the same for every benchmark.
const std::vector<uint64_t>& Values()
{
    // Built once on first use; the fixed seed gives the same values in every run and process.
    static const std::vector<uint64_t> values = [] {
        std::mt19937_64 random(42);
        std::vector<uint64_t> result(ValueCount);
        for (auto& value : result)
            value = random() >> (random() % 64);
        return result;
    }();
    return values;
}

// Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes 0xAC then
// 0x02. Returns the bytes written.
size_t EncodeLeb128(const std::vector<uint64_t>& values, uint8_t* out)
{
    uint8_t* start = out;
    for (uint64_t value : values)
    {
        do
        {
            uint8_t byte = value & 0x7F;
            value >>= 7;
            *out++ = static_cast<uint8_t>(byte | (value != 0 ? 0x80 : 0));
        } while (value != 0);
    }
    return static_cast<size_t>(out - start);
}

// The written stream, for the read and copy benchmarks.
struct VarIntStream
{
    // Size keeps the bytes the writer actually used, so the copy benchmark moves exactly the
    // stream's length.
    VarIntStream() : Bytes(ValueCount * 10)
    {
        BitWriter writer(&Bytes);
        for (uint64_t value : Values())
            WriteVarInt(writer, value);
        Size = writer.GetSize();
    }
    Buffer Bytes;
    size_t Size = 0;
};

void VarIntWrite(benchmark::State& state)
{
    // Allocated once; each iteration starts a fresh writer over it, so every pass writes from the
    // start into the same room.
    Buffer bytes(ValueCount * 10);
    for (auto _ : state)
    {
        BitWriter writer(&bytes);
        for (uint64_t value : Values())
            WriteVarInt(writer, value);
        benchmark::DoNotOptimize(bytes.GetWriteData());
    }
    state.SetItemsProcessed(state.iterations() * ValueCount);
}

void Leb128Write(benchmark::State& state)
{
    std::vector<uint8_t> bytes(ValueCount * 10);
    for (auto _ : state)
    {
        // The returned size and ClobberMemory keep the stores into bytes from being dropped as
        // unused.
        benchmark::DoNotOptimize(EncodeLeb128(Values(), bytes.data()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * ValueCount);
}

void VarIntRead(benchmark::State& state)
{
    VarIntStream stream;
    for (auto _ : state)
    {
        // A fresh reader each iteration rereads the stream from its start; the sum passed to
        // DoNotOptimize keeps every read alive.
        BitReader reader(&stream.Bytes);
        uint64_t sum = 0;
        for (size_t i = 0; i < ValueCount; ++i)
            sum += ReadVarInt(reader);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * ValueCount);
}

void Leb128Read(benchmark::State& state)
{
    std::vector<uint8_t> bytes(ValueCount * 10);
    EncodeLeb128(Values(), bytes.data());
    for (auto _ : state)
    {
        const uint8_t* in = bytes.data();
        uint64_t sum = 0;
        for (size_t i = 0; i < ValueCount; ++i)
        {
            uint64_t value = 0;
            unsigned shift = 0;
            uint8_t byte;
            do
            {
                byte = *in++;
                // The shift grows by 7 per byte, so an eleventh byte would shift by 70; shifting a
                // 64-bit value by 64 or more is undefined, so such bits are dropped.
                if (shift < 64)
                    value |= uint64_t{byte & 0x7Fu} << shift;
                shift += 7;
            } while (byte & 0x80);
            sum += value;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * ValueCount);
}

// The byte-aligned baseline: a memcpy of the same byte count the VarInt stream took.
void VarIntCopy(benchmark::State& state)
{
    VarIntStream stream;
    std::vector<uint8_t> target(stream.Size);
    for (auto _ : state)
    {
        std::memcpy(target.data(), stream.Bytes.GetData(), stream.Size);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * ValueCount);
}

// Fields of 1 to 7 bits, the widths the streams use for flags and op codes.
size_t FieldWidth(size_t i)
{
    // Widths cycle by index: i = 0 gives 1 bit, i = 6 gives 7, i = 7 gives 1 again; writer and
    // reader pass the same i, so each read matches its write.
    return 1 + i % 7;
}

void FieldWrite(benchmark::State& state)
{
    Buffer bytes(ValueCount);
    for (auto _ : state)
    {
        BitWriter writer(&bytes);
        for (size_t i = 0; i < ValueCount; ++i)
            writer.WriteBits(Values()[i] & ((1u << FieldWidth(i)) - 1), FieldWidth(i));
        benchmark::DoNotOptimize(bytes.GetWriteData());
    }
    state.SetItemsProcessed(state.iterations() * ValueCount);
}

void FieldRead(benchmark::State& state)
{
    // The fields total about 4096 × 4 bits, roughly 2048 bytes, half of this buffer.
    Buffer bytes(ValueCount);
    BitWriter writer(&bytes);
    for (size_t i = 0; i < ValueCount; ++i)
        writer.WriteBits(Values()[i] & ((1u << FieldWidth(i)) - 1), FieldWidth(i));
    for (auto _ : state)
    {
        BitReader reader(&bytes);
        uint64_t sum = 0;
        for (size_t i = 0; i < ValueCount; ++i)
        {
            uint64_t field = 0;
            reader.ReadBits(field, FieldWidth(i));
            sum += field;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * ValueCount);
}

void FieldCopy(benchmark::State& state)
{
    // The same fields as whole bytes: what a byte-aligned format would move.
    std::vector<uint8_t> source(ValueCount);
    std::vector<uint8_t> target(ValueCount);
    for (size_t i = 0; i < ValueCount; ++i)
        source[i] = static_cast<uint8_t>(Values()[i] & ((1u << FieldWidth(i)) - 1));
    for (auto _ : state)
    {
        std::memcpy(target.data(), source.data(), ValueCount);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * ValueCount);
}
} // namespace

// Each bit-packed write, read and copy is listed beside its byte-aligned counterpart.
BENCHMARK(VarIntWrite);
BENCHMARK(Leb128Write);
BENCHMARK(VarIntRead);
BENCHMARK(Leb128Read);
BENCHMARK(VarIntCopy);
BENCHMARK(FieldWrite);
BENCHMARK(FieldRead);
BENCHMARK(FieldCopy);
