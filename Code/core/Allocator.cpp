#include "Allocator.h"

#ifdef BRIMTAL_SYSTEM_HEAP
#include <algorithm>
#include <cstdlib>
#include <malloc.h>
#else
#include <cstdio>
#include <dlfcn.h>
#include <mimalloc.h>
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

namespace
{

// mimalloc's own API, from its shared library loaded with local symbols. The
// library also defines malloc, free and operator new: linked into the program
// it would become the allocator of the whole process, which a library must
// not change, and its operator new ends the process where the standard one
// throws std::bad_alloc. Loaded locally, it serves only these calls. When it
// cannot be loaded, no block can be had, and one line on standard error says
// why: the dependency is not linked, so nothing else names it.
struct MimallocFunctions
{
    decltype(&mi_malloc) Malloc = nullptr;
    decltype(&mi_free) Free = nullptr;
    decltype(&mi_usable_size) UsableSize = nullptr;
    decltype(&mi_malloc_aligned) MallocAligned = nullptr;
};

template <class F>
bool Resolve(void* library, const char* name, F& function) noexcept
{
    function = reinterpret_cast<F>(dlsym(library, name));
    return function != nullptr;
}

// The functions of a library that failed to load, after the line that says
// why, with the loader's own reason.
MimallocFunctions Unloaded() noexcept
{
    const char* reason = dlerror();
    std::fprintf(stderr, "Brimtal: the default allocator refuses every block: cannot load %s: %s\n",
                 BRIMTAL_MIMALLOC_LIBRARY, reason != nullptr ? reason : "no reason given");
    return {};
}

MimallocFunctions LoadMimalloc() noexcept
{
    void* library = dlopen(BRIMTAL_MIMALLOC_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        return Unloaded();
    MimallocFunctions functions;
    if (!Resolve(library, "mi_malloc", functions.Malloc) || !Resolve(library, "mi_free", functions.Free) ||
        !Resolve(library, "mi_usable_size", functions.UsableSize) ||
        !Resolve(library, "mi_malloc_aligned", functions.MallocAligned))
        return Unloaded();
    return functions;
}

// Inlined, so that a call after the first costs one test of the static's
// guard.
[[gnu::always_inline]] inline const MimallocFunctions& Mimalloc() noexcept
{
    static const MimallocFunctions functions = LoadMimalloc();
    return functions;
}

} // namespace

void* MimallocAllocator::Allocate(size_t size) noexcept
{
    const MimallocFunctions& mimalloc = Mimalloc();
    return mimalloc.Malloc != nullptr ? mimalloc.Malloc(size) : nullptr;
}

// A block that is not null came from mimalloc, so the library is loaded.
void MimallocAllocator::Free(void* block) noexcept
{
    if (block != nullptr)
        Mimalloc().Free(block);
}

size_t MimallocAllocator::Size(void* block) noexcept
{
    return block == nullptr ? 0 : Mimalloc().UsableSize(block);
}

void* MimallocAllocator::AllocateAligned(size_t size, size_t alignment) noexcept
{
    const MimallocFunctions& mimalloc = Mimalloc();
    return mimalloc.MallocAligned != nullptr ? mimalloc.MallocAligned(size, alignment) : nullptr;
}

void MimallocAllocator::FreeAligned(void* block) noexcept
{
    if (block != nullptr)
        Mimalloc().Free(block);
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
