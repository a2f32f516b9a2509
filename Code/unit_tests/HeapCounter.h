// Counts what the C++ code allocates on the heap while `Counting` is set, by
// replacing the global operator new of the test program that includes this
// header (in exactly one file). The address checker replaces operator new
// itself, so include it only where BRIMTAL_ADDRESS_CHECKED (AddressChecked.h)
// is not defined.
#pragma once

#include <cstdlib>
#include <new>
#include <utility>

namespace BrimtalTest
{

inline thread_local bool Counting = false;
inline thread_local int Allocations = 0;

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

} // namespace BrimtalTest

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size)
{
    if (BrimtalTest::Counting)
        ++BrimtalTest::Allocations;
    if (void* block = std::malloc(size == 0 ? 1 : size))
        return block;
    throw std::bad_alloc();
}

void operator delete(void* block) noexcept
{
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept
{
    std::free(block);
}

#pragma GCC diagnostic pop
