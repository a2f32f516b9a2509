// The global operator new of the test programs that count or refuse their
// C++ heap allocations (HeapCounter.h); the address checker's own stays in
// place where it is built in.
#include "AddressChecked.h"
#ifndef BRIMTAL_ADDRESS_CHECKED

#include "HeapCounter.h"

#include <cstdlib>
#include <new>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size)
{
    if (BrimtalTest::Counting && ++BrimtalTest::Allocations >= BrimtalTest::RefusedFrom)
    {
        ++BrimtalTest::Refused;
        throw std::bad_alloc();
    }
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

#endif
