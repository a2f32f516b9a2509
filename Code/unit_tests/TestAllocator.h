// An allocator for tests: it counts what passes through it on top of the
// default allocator, and refuses every block while `Refuse` is set.
#pragma once

#include "core/Allocator.h"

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

} // namespace BrimtalTest
