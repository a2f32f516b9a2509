// Single owners of objects that live in the default allocator (script
// contexts, object types), whichever allocator is current when they are made.
#pragma once

#include "Allocator.h"

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace Brimtal
{

// Destroys the object and returns its block to the default allocator.
template <class T>
struct DefaultAllocatorDelete
{
    DefaultAllocatorDelete() noexcept = default;
    template <class U>
    DefaultAllocatorDelete(const DefaultAllocatorDelete<U>&) noexcept
    {
    }

    void operator()(T* object) const noexcept
    {
        void* block = BlockOf(object);
        Allocator* allocator = Allocator::GetDefault();
        object->~T();
        allocator->Free(block);
    }

private:
    // A pointer converted to a base class need not point at the start of the
    // block; the most derived object does.
    static void* BlockOf(T* object) noexcept
    {
        if constexpr (std::is_polymorphic_v<T>)
            return dynamic_cast<void*>(object);
        else
            return object;
    }
};

template <class T>
using UniquePointer = std::unique_ptr<T, DefaultAllocatorDelete<T>>;

// Constructs a T in a block of the default allocator. When the block cannot be
// had the result is empty: no constructor runs and nothing is raised, so every
// caller tests it.
template <class T, class... Args>
UniquePointer<T> MakeUnique(Args&&... args)
{
    void* block = Allocator::GetDefault()->Allocate(sizeof(T));
    if (block == nullptr)
        return UniquePointer<T>();
    try
    {
        return UniquePointer<T>(new (block) T(std::forward<Args>(args)...));
    }
    catch (...)
    {
        Allocator::GetDefault()->Free(block);
        throw;
    }
}

} // namespace Brimtal
