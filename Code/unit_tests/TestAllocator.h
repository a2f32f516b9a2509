// Allocators for tests on top of the default allocator: one counts what
// passes through it and refuses every block while `Refuse` is set; the other
// refuses every block from a chosen one on, so that a loop can fail an
// operation's allocations at each point in turn.
#pragma once

#include "core/Allocator.h"

#include <cstdint>

namespace BrimtalTest
{

class CountingAllocator final : public Brimtal::Allocator
{
public:
    explicit CountingAllocator(bool refuse = false) : Refuse(refuse) {}

    void* Allocate(size_t size) noexcept override
    {
        ++Calls;
        if (Refuse)
            return nullptr;
        ++Allocations;
        void* block = Brimtal::Allocator::GetDefault()->Allocate(size);
        LiveBytes += Size(block);
        return block;
    }
    void Free(void* block) noexcept override
    {
        if (block != nullptr)
            ++Frees;
        LiveBytes -= Size(block);
        Brimtal::Allocator::GetDefault()->Free(block);
    }
    size_t Size(void* block) noexcept override { return Brimtal::Allocator::GetDefault()->Size(block); }

    bool Refuse;
    int Calls = 0;
    int Allocations = 0;
    int Frees = 0;
    // The usable bytes of the blocks given out and not yet returned.
    size_t LiveBytes = 0;
};

// Refuses every C++ block from the `First`-th on, until RefuseNone. Containers
// that grew through it keep allocating through it.
class RefusingFrom final : public Brimtal::Allocator
{
public:
    explicit RefusingFrom(size_t first) : First(first) {}

    void RefuseNone() noexcept { First = SIZE_MAX; }

    void* Allocate(size_t size) noexcept override
    {
        if (++Calls >= First)
        {
            ++Refused;
            return nullptr;
        }
        return Brimtal::Allocator::GetDefault()->Allocate(size);
    }
    void Free(void* block) noexcept override { Brimtal::Allocator::GetDefault()->Free(block); }
    size_t Size(void* block) noexcept override { return Brimtal::Allocator::GetDefault()->Size(block); }

    size_t First;
    size_t Calls = 0;
    size_t Refused = 0;
};

} // namespace BrimtalTest
