// How the stream writers keep their streams whole when the buffer cannot
// grow: a record stays in a stream only when it was written whole with room
// left for the end mark after it, so that a stream cut short still ends with
// the records before; one that was not is taken back, and what it carried
// stays due for the writer's next stream.
#pragma once

#include "core/BitStream.h"

#include <cstddef>
#include <cstdint>

namespace Brimtal
{

// The end marks of the differential snapshot and the client call stream are
// VarInts of one group.
constexpr size_t EndMarkBits = 8;

// True when the record written from `start` on is whole and the end mark fits
// after it; otherwise the writer is back at `start`, with its failure mark set.
inline bool EndRecord(BitWriter& writer, uint64_t start) noexcept
{
    if (!writer.HasFailed() && writer.MakeRoom(EndMarkBits))
        return true;
    writer.Rewind(start);
    return false;
}

} // namespace Brimtal
