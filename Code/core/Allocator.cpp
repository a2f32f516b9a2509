#include "Allocator.h"

#include <mimalloc.h>

#ifdef BRIMTAL_SYSTEM_HEAP
#include <algorithm>
#include <cstdlib>
#include <malloc.h>
#endif

namespace Brimtal
{

namespace
{
thread_local Allocator* CurrentAllocator = nullptr;
}

void Allocator::Set(Allocator* allocator) noexcept
{
    CurrentAllocator = allocator;
}

Allocator* Allocator::Get() noexcept
{
    Allocator* current = CurrentAllocator;
    return current != nullptr ? current : GetDefault();
}

Allocator* Allocator::GetDefault() noexcept
{
    // Constant-initialised, so usable before any static initialiser runs. The
    // union's destructor leaves the allocator alone: destroying it would reset
    // its virtual table while later statics still free their blocks through it.
    union Instance
    {
        constexpr Instance() noexcept : Value() {}
        ~Instance() {}
        MimallocAllocator Value;
    };
    static Instance instance;
    return &instance.Value;
}

// The sanitizer build routes the default allocator through the system heap so
// that the address and leak checkers see every block the library takes.
#ifdef BRIMTAL_SYSTEM_HEAP

void* MimallocAllocator::Allocate(size_t size) noexcept
{
    return std::malloc(size);
}

void MimallocAllocator::Free(void* block) noexcept
{
    std::free(block);
}

size_t MimallocAllocator::Size(void* block) noexcept
{
    return block == nullptr ? 0 : malloc_usable_size(block);
}

void* MimallocAllocator::AllocateAligned(size_t size, size_t alignment) noexcept
{
    // The system call takes no alignment below that of a pointer; a block
    // aligned to a pointer is aligned to every smaller power of two as well.
    void* block = nullptr;
    return posix_memalign(&block, std::max(alignment, sizeof(void*)), size) == 0 ? block : nullptr;
}

void MimallocAllocator::FreeAligned(void* block) noexcept
{
    std::free(block);
}

#else

void* MimallocAllocator::Allocate(size_t size) noexcept
{
    return mi_malloc(size);
}

void MimallocAllocator::Free(void* block) noexcept
{
    mi_free(block);
}

size_t MimallocAllocator::Size(void* block) noexcept
{
    return block == nullptr ? 0 : mi_usable_size(block);
}

void* MimallocAllocator::AllocateAligned(size_t size, size_t alignment) noexcept
{
    return mi_malloc_aligned(size, alignment);
}

void MimallocAllocator::FreeAligned(void* block) noexcept
{
    mi_free(block);
}

#endif

AllocatorScope::AllocatorScope(Allocator* allocator) noexcept : Saved(Allocator::Get())
{
    Allocator::Set(allocator);
}

AllocatorScope::AllocatorScope(Allocator& allocator) noexcept : AllocatorScope(&allocator)
{
}

AllocatorScope::~AllocatorScope()
{
    Allocator::Set(Saved);
}

} // namespace Brimtal
