// A Lua allocation function for tests: the system heap, refusing every
// request from a chosen one on, so that a loop can fail a state's
// allocations at each point in turn, or every request that would take the
// state's bytes in use above a cap, as a full address space would.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <limits>

namespace BrimtalTest
{

struct LuaAllocationFailure
{
    // Refuses the next requests from the `count`-th one on (1: the next).
    void FailFrom(size_t count) noexcept { Limit = Requests + count; }
    // Refuses what would take the bytes in use more than `bytes` above now.
    void CapAbove(size_t bytes) noexcept { Cap = InUse + bytes; }
    void FailNone() noexcept
    {
        Limit = std::numeric_limits<size_t>::max();
        Cap = std::numeric_limits<size_t>::max();
    }

    static void* Allocate(void* data, void* block, size_t oldSize, size_t size) noexcept
    {
        auto& self = *static_cast<LuaAllocationFailure*>(data);
        // Without a block, Lua passes the kind of object in place of a size.
        const size_t old = block != nullptr ? oldSize : 0;
        if (size == 0)
        {
            std::free(block);
            self.InUse -= old;
            return nullptr;
        }
        if (++self.Requests >= self.Limit || self.InUse - old + size > self.Cap)
        {
            ++self.Refused;
            return nullptr;
        }
        void* moved = std::realloc(block, size);
        if (moved != nullptr)
            self.InUse = self.InUse - old + size;
        return moved;
    }

    size_t Requests = 0;
    size_t Limit = std::numeric_limits<size_t>::max();
    size_t InUse = 0;
    size_t Cap = std::numeric_limits<size_t>::max();
    size_t Refused = 0;
};

} // namespace BrimtalTest
