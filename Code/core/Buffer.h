// An owned block of bytes from the allocator current at its construction: the
// storage under every bit stream of the system.
#pragma once

#include "Allocator.h"

#include <cstddef>
#include <cstdint>

namespace Brimtal
{

class Buffer : public AllocatorCompatible
{
public:
    Buffer() noexcept = default;
    // The block is not cleared. When it cannot be had the buffer is empty.
    explicit Buffer(size_t size) noexcept;
    Buffer(const uint8_t* source, size_t size) noexcept;
    // A copy allocates from the copying thread's current allocator.
    Buffer(const Buffer& other) noexcept;
    Buffer(Buffer&& other) noexcept;
    virtual ~Buffer();

    Buffer& operator=(const Buffer& other) noexcept;
    // Exchanges block, size and allocator with `other`.
    Buffer& operator=(Buffer&& other) noexcept;

    uint8_t operator[](size_t index) const noexcept { return Data[index]; }
    uint8_t* GetDataAt(size_t index) const noexcept { return Data + index; }
    size_t GetSize() const noexcept { return Size; }
    const uint8_t* GetData() const noexcept { return Data; }
    uint8_t* GetWriteData() noexcept { return Data; }

    // Replaces the block by one of `newSize` bytes from the buffer's own
    // allocator, keeping the leading bytes. On failure returns false and
    // leaves the buffer as it was.
    bool Resize(size_t newSize) noexcept;

private:
    uint8_t* Data = nullptr;
    size_t Size = 0;
};

} // namespace Brimtal
