// Measures a Lua loop beside its hand-written twin in one run: the two run
// alternately (each iteration swaps which goes first), and the benchmark
// reports the time per step of each and their ratio, ours over hand, with the
// ratio's target. Spread adds the minimum and maximum of the repetitions.
#pragma once

#include "binding/Sol.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace BrimtalBench
{

// `loops` holds ours, then the hand-written one, each running `steps` steps;
// `settle` runs after every loop, untimed. A target of 0 sets none.
template <class Settle>
void CompareLoops(benchmark::State& state, const std::string& ours, const sol::protected_function (&loops)[2],
                  int steps, double target, Settle&& settle)
{
    std::chrono::steady_clock::duration spent[2] = {};
    size_t first = 0;
    for (auto _ : state)
    {
        for (const size_t which : {first, 1 - first})
        {
            const auto start = std::chrono::steady_clock::now();
            auto result = loops[which]();
            benchmark::DoNotOptimize(result.valid());
            spent[which] += std::chrono::steady_clock::now() - start;
            settle();
        }
        first = 1 - first;
    }
    const double total = double(state.iterations()) * steps;
    const auto nanoseconds = [&](size_t which) {
        return std::chrono::duration<double, std::nano>(spent[which]).count() / total;
    };
    state.counters[ours + "_ns"] = nanoseconds(0);
    state.counters["hand_ns"] = nanoseconds(1);
    state.counters["ratio"] = nanoseconds(0) / nanoseconds(1);
    if (target > 0)
        state.counters["target"] = target;
}

inline void Spread(benchmark::internal::Benchmark* benchmark)
{
    benchmark->ComputeStatistics("min", [](const std::vector<double>& values) {
        return *std::min_element(values.begin(), values.end());
    });
    benchmark->ComputeStatistics("max", [](const std::vector<double>& values) {
        return *std::max_element(values.begin(), values.end());
    });
}

} // namespace BrimtalBench
