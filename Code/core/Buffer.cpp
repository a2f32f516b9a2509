/*
 * Owns one block of bytes from an allocator. Copies take a new block from the current allocator,
 * moves pass block, size and allocator along together, and Resize swaps in a block of the new size
 * that keeps the leading bytes.
 */
#include "Buffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace Brimtal
{

Buffer::Buffer(size_t size) noexcept
{
    if (size == 0)
        return;
    Data = static_cast<uint8_t*>(Alloc->Allocate(size));
    if (Data != nullptr)
        Size = size;
}

Buffer::Buffer(const uint8_t* source, size_t size) noexcept : Buffer(size)
{
    if (Data != nullptr)
        std::memcpy(Data, source, size);
}

Buffer::Buffer(const Buffer& other) noexcept : Buffer(other.Size)
{
    if (Data != nullptr && other.Data != nullptr)
        std::memcpy(Data, other.Data, Size);
}

Buffer::Buffer(Buffer&& other) noexcept : Data(other.Data), Size(other.Size)
{
    // The allocator travels with the block, so the block is freed through the allocator that gave
    // it.
    Alloc = other.Alloc;
    other.Data = nullptr;
    other.Size = 0;
}

Buffer::~Buffer()
{
    if (Data != nullptr)
        Alloc->Free(Data);
}

Buffer& Buffer::operator=(const Buffer& other) noexcept
{
    // The copy takes the current allocator; the exchange hands the old block
    // to the copy, which releases it.
    if (this != &other)
    {
        Buffer copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Buffer& Buffer::operator=(Buffer&& other) noexcept
{
    std::swap(Data, other.Data);
    std::swap(Size, other.Size);
    std::swap(Alloc, other.Alloc);
    return *this;
}

bool Buffer::Resize(size_t newSize) noexcept
{
    // The new block is taken before the old one is freed, so a failed allocation leaves the data
    // intact; an empty buffer may hold a null block, which Free accepts.
    auto* block = static_cast<uint8_t*>(Alloc->Allocate(newSize));
    if (block == nullptr)
        return false;
    if (Size != 0)
        std::memcpy(block, Data, std::min(Size, newSize));
    Alloc->Free(Data);
    Data = block;
    Size = newSize;
    return true;
}

} // namespace Brimtal
