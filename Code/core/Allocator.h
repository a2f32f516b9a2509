// The allocation interface of the library: every allocation that the library's
// own code makes goes through an Allocator. Each thread has a current one; a
// thread that has none uses the process-wide MimallocAllocator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

namespace Brimtal
{

class Allocator
{
public:
    virtual ~Allocator() = default;

    // A block of at least `size` bytes, or null when it cannot be had. Never raises.
    virtual void* Allocate(size_t size) noexcept = 0;
    // Returns a block obtained from Allocate; null is accepted and does nothing.
    virtual void Free(void* block) noexcept = 0;
    // The usable size of a block; 0 for null.
    virtual size_t Size(void* block) noexcept = 0;

    // Makes `allocator` the calling thread's current one; null returns the
    // thread to the default allocator.
    static void Set(Allocator* allocator) noexcept;
    // The calling thread's current allocator, or the default one; never null.
    static Allocator* Get() noexcept;
    // The process-wide default allocator; valid from before static
    // initialisation until the process ends.
    static Allocator* GetDefault() noexcept;
};

// The default allocator: hands every request to mimalloc.
class MimallocAllocator final : public Allocator
{
public:
    constexpr MimallocAllocator() noexcept = default;
    ~MimallocAllocator() override {}

    void* Allocate(size_t size) noexcept override;
    void Free(void* block) noexcept override;
    size_t Size(void* block) noexcept override;

    static void* AllocateAligned(size_t size, size_t alignment) noexcept;
    static void FreeAligned(void* block) noexcept;
};

// Installs an allocator as the thread's current one for the life of the scope.
// It saves what Allocator::Get returned, so after a scope on a thread that had
// none set, the default allocator is set explicitly. A scope must end on the
// thread that created it; nested scopes restore in reverse order.
class AllocatorScope
{
public:
    explicit AllocatorScope(Allocator* allocator) noexcept;
    explicit AllocatorScope(Allocator& allocator) noexcept;
    ~AllocatorScope();

    AllocatorScope(const AllocatorScope&) = delete;
    AllocatorScope& operator=(const AllocatorScope&) = delete;

private:
    Allocator* Saved;
};

// Base of objects that remember the allocator current at their construction
// and return their memory to it, whichever thread releases them.
class AllocatorCompatible
{
public:
    AllocatorCompatible() noexcept : Alloc(Allocator::Get()) {}

    Allocator* GetAllocator() const noexcept { return Alloc; }

protected:
    Allocator* Alloc;
};

// Standard allocator adaptor over one Allocator. All instances compare equal,
// so a container's move assignment takes the source's storage over and later
// returns it through its own Allocator: every Allocator in use must be able to
// free the blocks of every other.
template <class T>
class StlAllocator
{
public:
    using value_type = T;

    StlAllocator() noexcept : Alloc(Allocator::Get()) {}
    StlAllocator(const StlAllocator&) noexcept = default;
    template <class U>
    StlAllocator(const StlAllocator<U>& other) noexcept : Alloc(other.GetAllocator())
    {
    }

    T* allocate(size_t count)
    {
        if (count > std::numeric_limits<size_t>::max() / sizeof(T))
            throw std::bad_alloc();
        void* block = Alloc->Allocate(count * sizeof(T));
        if (block == nullptr)
            throw std::bad_alloc();
        return static_cast<T*>(block);
    }

    void deallocate(T* block, size_t) noexcept { Alloc->Free(block); }

    Allocator* GetAllocator() const noexcept { return Alloc; }

    template <class U>
    bool operator==(const StlAllocator<U>&) const noexcept
    {
        return true;
    }
    template <class U>
    bool operator!=(const StlAllocator<U>&) const noexcept
    {
        return false;
    }

private:
    Allocator* Alloc;
};

} // namespace Brimtal
