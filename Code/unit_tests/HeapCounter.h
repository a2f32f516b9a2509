// Counts what the C++ code allocates on the heap while `Counting` is set, and
// refuses those allocations from a chosen one on, through the global operator
// new that HeapCounter.cpp replaces in the test programs built with it. The
// address checker replaces operator new itself, so these work only where
// BRIMTAL_ADDRESS_CHECKED (AddressChecked.h) is not defined.
#pragma once

#include <cstdint>
#include <utility>

namespace BrimtalTest
{

inline thread_local bool Counting = false;
inline thread_local int Allocations = 0;
// While counting, operator new throws std::bad_alloc for the allocation of
// this count and every one after it.
inline thread_local int RefusedFrom = INT32_MAX;
inline thread_local int Refused = 0;

// The allocations that `run()` makes, and whether it returned true.
template <class Run>
std::pair<int, bool> CountAllocations(Run&& run)
{
    Allocations = 0;
    Counting = true;
    const bool succeeded = run();
    Counting = false;
    return {Allocations, succeeded};
}

// Runs `run()` with its C++ heap allocations refused from the `first`-th
// (1 for the first) on; returns how many were refused.
template <class Run>
int RefusingNewFrom(int first, Run&& run)
{
    Allocations = 0;
    Refused = 0;
    RefusedFrom = first;
    Counting = true;
    run();
    Counting = false;
    RefusedFrom = INT32_MAX;
    return Refused;
}

} // namespace BrimtalTest
