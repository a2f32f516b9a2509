// Bit positions over a Buffer for reading and writing bit-packed streams.
// Fields are packed least significant bit first: stream bit p is bit p % 8 of
// byte p / 8. Cursors point at the Buffer, not at its block, so they see it grow.
#pragma once

#include "Buffer.h"

#include <cstddef>
#include <cstdint>

namespace Brimtal
{

class BitCursor
{
public:
    explicit BitCursor(Buffer* buffer) noexcept : Target(buffer) {}

    void Reset() noexcept { Position = 0; }
    bool Eof() const noexcept { return Position >= static_cast<uint64_t>(Target->GetSize()) * 8; }
    // Moves forward with no test against the buffer's size.
    void Advance(size_t bytes) noexcept { Position += 8 * static_cast<uint64_t>(bytes); }
    // Moves back; a move before the start changes nothing.
    void Reverse(size_t bytes) noexcept;
    // The bytes the position covers: for a writer, the length written so far.
    size_t GetSize() const noexcept { return static_cast<size_t>((Position + 7) / 8); }
    size_t GetBytePosition() const noexcept { return static_cast<size_t>(Position / 8); }
    uint64_t GetBitPosition() const noexcept { return Position; }
    Buffer* GetBuffer() const noexcept { return Target; }
    uint8_t* GetDataAtPosition() const noexcept { return Target->GetDataAt(GetBytePosition()); }

protected:
    uint64_t Position = 0;
    Buffer* Target;
};

class BitReader : public BitCursor
{
public:
    using BitCursor::BitCursor;

    // Reads `count` bits (0 to 64) at the cursor, least significant first. A
    // read that would pass the end of the buffer fails with `out` = 0 and
    // leaves the cursor where it was.
    bool ReadBits(uint64_t& out, size_t count) noexcept;
    // Reads `count` whole bytes from the next byte boundary. The move to the
    // boundary stays when the read fails; `out` is then untouched.
    bool ReadBytes(uint8_t* out, size_t count) noexcept;
};

class BitWriter : public BitCursor
{
public:
    using BitCursor::BitCursor;

    // Writes `count` bits (0 to 64) of `value` at the cursor, growing the
    // buffer by at least 2048 bytes when the field passes its end. Bits of
    // `value` above the field land above it in its last byte; the next field
    // clears them. Fails with position and bytes unchanged when the buffer
    // cannot grow, or when the cursor was advanced past the buffer's end.
    bool WriteBits(uint64_t value, size_t count) noexcept;
    // Writes `count` whole bytes from the next byte boundary; the skipped bits
    // are not written, and the move to the boundary stays when the write fails.
    bool WriteBytes(const uint8_t* data, size_t count) noexcept;

private:
    // Makes room for `bytes` bytes at byte `start`.
    bool Reserve(size_t start, size_t bytes) noexcept;
};

} // namespace Brimtal
