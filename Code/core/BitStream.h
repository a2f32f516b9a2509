// Bit positions over a Buffer for reading and writing bit-packed streams.
// Fields are packed least significant bit first: stream bit p is bit p % 8 of
// byte p / 8. Cursors point at the Buffer, not at its block, so they see it grow.
#pragma once

#include "Buffer.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Brimtal
{

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "fields are copied to and from the stream as little-endian integers");

class BitCursor
{
public:
    explicit BitCursor(Buffer* buffer) noexcept : Target(buffer) {}

    // Back to the first bit, with the failure mark cleared.
    void Reset() noexcept
    {
        Position = 0;
        Failed = false;
    }
    // True once a read or write has failed since construction, the last
    // Reset or the last ClearFailure.
    bool HasFailed() const noexcept { return Failed; }
    // Where a load starts: what failed before it (a poll of a buffer that
    // held nothing new, say) is no failure of this load. The program clears
    // a writer's once it has dealt with the stream that failed.
    void ClearFailure() noexcept { Failed = false; }
    bool Eof() const noexcept { return Position >= uint64_t{Target->GetSize()} * 8; }
    // Moves forward with no test against the buffer's size.
    void Advance(size_t bytes) noexcept { Position += 8 * uint64_t{bytes}; }
    // Moves back; a move before the start changes nothing.
    void Reverse(size_t bytes) noexcept
    {
        if (bytes <= Position / 8)
            Position -= 8 * uint64_t{bytes};
    }
    // The bytes the position covers: for a writer, the length written so far.
    size_t GetSize() const noexcept { return (Position + 7) / 8; }
    size_t GetBytePosition() const noexcept { return Position / 8; }
    uint64_t GetBitPosition() const noexcept { return Position; }
    Buffer* GetBuffer() const noexcept { return Target; }
    uint8_t* GetDataAtPosition() const noexcept { return Target->GetDataAt(GetBytePosition()); }

protected:
    // The bytes that a field of `count` bits starting at bit `shift` of its
    // first byte touches.
    static size_t TouchedBytes(size_t shift, size_t count) noexcept { return (shift + count + 7) / 8; }
    // True when `bytes` bytes from byte `start` lie inside a buffer of `size` bytes.
    static bool Fits(size_t start, size_t bytes, size_t size) noexcept
    {
        return start <= size && bytes <= size - start;
    }
    void AlignToByte() noexcept { Position = (Position + 7) & ~uint64_t{7}; }

    uint64_t Position = 0;
    Buffer* Target;
    bool Failed = false;
};

// The bit fields are defined here so that the wire primitives, which are
// made of them, compile them in place.
//
// A reader of a peer's stream weighs every count against the bits left
// before it sizes anything from it, and tells a field that read as zero from
// one that was missing by the failure mark: a read that would pass the end
// sets it. A reader whose stream turned out damaged is stopped: the loads
// that read through it leave it as it is, until Reset starts it again.
class BitReader : public BitCursor
{
public:
    using BitCursor::BitCursor;

    // Back to the first bit, with the failure mark cleared and the reader
    // started again if it was stopped.
    void Reset() noexcept
    {
        BitCursor::Reset();
        Stopped = false;
        Left = Mark();
    }
    // Marks the stream read through this reader as dropped: what follows in
    // the buffer is no longer taken as a stream's next record.
    void Stop() noexcept { Stopped = true; }
    // True once the reader was stopped, until Reset.
    bool HasStopped() const noexcept { return Stopped; }

    // What a load that ended inside a stream leaves on its reader for the
    // next load: who left it (the reading object, and a kind of its own),
    // the position where the next load goes on, and a count of what is done
    // or left there. A new reader has none, and Reset clears it.
    struct Mark
    {
        const void* Owner = nullptr;
        int Kind = 0;
        uint64_t Position = 0;
        uint64_t Count = 0;
    };
    void SetMark(const Mark& mark) noexcept { Left = mark; }
    void ClearMark() noexcept { Left = Mark(); }
    // The mark that `owner` left of `kind` for a load at `position`; null
    // when there is none.
    const Mark* FindMark(const void* owner, int kind, uint64_t position) const noexcept
    {
        return Left.Owner == owner && Left.Kind == kind && Left.Position == position ? &Left : nullptr;
    }
    // Moves back to `position`, an earlier position of this reader, such as
    // the start of a record the buffer does not hold whole yet; a position
    // past the current one changes nothing.
    void Rewind(uint64_t position) noexcept
    {
        if (position < Position)
            Position = position;
    }
    // The bits from the position to the end of the buffer; 0 past the end.
    uint64_t GetBitsLeft() const noexcept
    {
        const uint64_t end = uint64_t{Target->GetSize()} * 8;
        return Position < end ? end - Position : 0;
    }
    // True when `count` entries of at least `minimumBits` bits each (1 or
    // more) can still follow in the buffer.
    bool CanHold(uint64_t count, uint64_t minimumBits) const noexcept
    {
        return count <= GetBitsLeft() / minimumBits;
    }

    // Reads `count` bits (0 to 64) at the cursor, least significant first. A
    // read that would pass the end of the buffer fails with `out` = 0 and
    // leaves the cursor where it was.
    bool ReadBits(uint64_t& out, size_t count) noexcept
    {
        out = 0;
        const size_t shift = Position % 8;
        size_t touched = TouchedBytes(shift, count);
        size_t byte = GetBytePosition();
        if (!Fits(byte, touched, Target->GetSize()))
        {
            Failed = true;
            return false;
        }

        const uint8_t* data = Target->GetData();
        if (shift + count <= 64 && Fits(byte, 8, Target->GetSize()))
        {
            // One load of the eight bytes from the field's first byte.
            uint64_t word;
            std::memcpy(&word, data + byte, 8);
            word >>= shift;
            out = count < 64 ? word & ((uint64_t{1} << count) - 1) : word;
            Position += count;
            return true;
        }
        size_t lowCount = 0;
        uint64_t low = 0;
        if (shift != 0)
        {
            lowCount = std::min(8 - shift, count);
            low = (data[byte] >> shift) & ((uint64_t{1} << lowCount) - 1);
            ++byte;
            --touched;
        }
        uint64_t rest = 0;
        if (touched != 0)
            std::memcpy(&rest, data + byte, touched);
        uint64_t value = (rest << lowCount) | low;
        if (count < 64)
            value &= (uint64_t{1} << count) - 1;

        out = value;
        Position += count;
        return true;
    }

    // Reads `count` whole bytes from the next byte boundary. The move to the
    // boundary stays when the read fails; `out` is then untouched.
    bool ReadBytes(uint8_t* out, size_t count) noexcept;

private:
    bool Stopped = false;
    Mark Left;
};

// A write that fails, because the buffer cannot grow, sets the failure mark,
// which stays set until it is cleared: a stream writer checks it once per
// record instead of the result of every field, takes back the record that
// failed (Rewind) and leaves what that record carried due for its next
// stream. The stream writers add nothing to a writer whose mark is set.
class BitWriter : public BitCursor
{
public:
    using BitCursor::BitCursor;

    // Moves back to `position`, an earlier position of this writer, such as
    // the start of a record that could not be written whole; the bits above
    // it in its byte are cleared, as the stream had them then. A position past
    // the current one changes nothing; the failure mark stays as it is.
    void Rewind(uint64_t position) noexcept
    {
        if (position >= Position)
            return;
        Position = position;
        const size_t shift = Position % 8;
        if (shift != 0 && GetBytePosition() < Target->GetSize())
            *GetDataAtPosition() &= static_cast<uint8_t>((1u << shift) - 1);
    }
    // Grows the buffer as a write of `count` bits at the cursor would, so
    // that such a write cannot fail; false, with the failure mark set, when
    // the buffer cannot grow. Nothing is written.
    bool MakeRoom(size_t count) noexcept
    {
        const size_t touched = TouchedBytes(Position % 8, count);
        const size_t byte = GetBytePosition();
        return Fits(byte, touched, Target->GetSize()) || Grow(byte, touched);
    }

    // Writes `count` bits (0 to 64) of `value` at the cursor, growing the
    // buffer by at least 2048 bytes when the field passes its end. Bits of
    // `value` above the field land above it in its last byte; the next field
    // clears them. Fails with position and bytes unchanged when the buffer
    // cannot grow, or when the cursor was advanced past the buffer's end.
    bool WriteBits(uint64_t value, size_t count) noexcept
    {
        const size_t shift = Position % 8;
        size_t touched = TouchedBytes(shift, count);
        size_t byte = GetBytePosition();
        if (!Fits(byte, touched, Target->GetSize()) && !Grow(byte, touched))
            return false;

        uint8_t* data = Target->GetWriteData();
        if (touched <= 8 && Fits(byte, 8, Target->GetSize()))
        {
            // One read-modify-write of the eight bytes from the field's first
            // byte, with the bytes as the steps below leave them: the bytes
            // past the field keep what they held.
            uint64_t word;
            std::memcpy(&word, data + byte, 8);
            uint64_t bits = value;
            if (shift != 0)
            {
                const size_t headCount = std::min(8 - shift, count);
                const uint64_t head = value & ((uint64_t{1} << headCount) - 1);
                bits = (word & ((uint64_t{1} << shift) - 1)) | (head << shift) | ((value >> headCount) << 8);
            }
            const uint64_t field = touched == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * touched)) - 1;
            word = (word & ~field) | (bits & field);
            std::memcpy(data + byte, &word, 8);
            Position += count;
            return true;
        }
        if (shift != 0)
        {
            // The low `shift` bits of the byte belong to earlier fields; every
            // bit above the new ones is cleared.
            const size_t headCount = std::min(8 - shift, count);
            const uint64_t head = value & ((uint64_t{1} << headCount) - 1);
            data[byte] = static_cast<uint8_t>((data[byte] & ((1u << shift) - 1)) | (head << shift));
            value >>= headCount;
            ++byte;
            --touched;
        }
        if (touched != 0)
            std::memcpy(data + byte, &value, touched);

        Position += count;
        return true;
    }

    // Writes `count` whole bytes from the next byte boundary; the skipped bits
    // are not written, and the move to the boundary stays when the write fails.
    bool WriteBytes(const uint8_t* data, size_t count) noexcept;

private:
    // Grows the buffer so that `bytes` bytes fit at byte `start`, which lies
    // past its end; sets the failure mark when it cannot.
    bool Grow(size_t start, size_t bytes) noexcept;
};

} // namespace Brimtal
