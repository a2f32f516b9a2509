// Reads each input whole through one reader, and through one reader that
// polls a buffer growing by pieces of it, as a connection delivers a stream:
// both must end alike. How the input is cut, and where memory runs out, is
// drawn from the input itself, so that a finding reproduces from it alone.
#pragma once

#include "MemoryFailureInLoad.h"

#include "core/BitStream.h"
#include "core/Buffer.h"

#include <lua.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace BrimtalFuzz
{

// Numbers drawn from the input: FNV-1a over its bytes, stepped on by
// splitmix64.
class InputDraws
{
public:
    InputDraws(const uint8_t* data, size_t size)
    {
        for (size_t i = 0; i < size; ++i)
            State = (State ^ data[i]) * 1099511628211ull;
    }

    // A number below `bound`, which is not 0.
    uint64_t Below(uint64_t bound)
    {
        uint64_t z = (State += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return (z ^ (z >> 31)) % bound;
    }

private:
    uint64_t State = 14695981039346656037ull;
};

enum class PolledEnd
{
    Alike,
    Apart,
    // A handler failed for memory: its work is the script's, and the two
    // sides may differ from then on.
    HandlerOutOfMemory,
};

// Reads the input whole through `whole`, then polls it through `polled`,
// each a side with `Load(BitReader&)`, `GetOutcome()` (what both must agree
// on, compared with ==), `GetErrors()` (the store's error lines) and
// `GetLuaState()` (the state whose handlers a load runs). The buffer grows
// by up to four pieces, with a load after each until the polled reader is
// where the whole one ended; during one of them the C++
// or the Lua allocations, or both, run out from a point drawn from the
// input (when `memoryFailures` is set), and that load is made again once
// memory is back. The polled reader must end where the whole one did,
// stopped as it is and with its error lines, and in its state; then one
// more load through each must leave them alike again, a load that reads
// nothing must change nothing, and a stopped reader reads nothing.
template <class Side>
PolledEnd ReadWholeAndPolled(const uint8_t* data, size_t size, Side& whole, Side& polled, bool memoryFailures)
{
    whole.GetErrors().clear();
    polled.GetErrors().clear();
    Brimtal::Buffer bytes(data, size);
    Brimtal::BitReader reader(&bytes);
    whole.Load(reader);
    const auto expected = whole.GetOutcome();
    if (whole.GetErrors().size() > 1)
        std::abort();

    constexpr size_t MaxPieces = 4;
    InputDraws draws(data, size);
    size_t ends[MaxPieces];
    const size_t pieces = 1 + draws.Below(MaxPieces);
    for (size_t i = 0; i + 1 < pieces; ++i)
        ends[i] = draws.Below(size + 1);
    ends[pieces - 1] = size;
    std::sort(ends, ends + pieces);
    const size_t failing = draws.Below(pieces);
    // None, the C++ allocations, the Lua ones or both, from the first to
    // the 48th of the load on.
    const uint64_t refused = memoryFailures ? draws.Below(4) : 0;
    const size_t cxxFrom = (refused & 1) != 0 ? 1 + draws.Below(48) : 0;
    const size_t luaFrom = (refused & 2) != 0 ? 1 + draws.Below(48) : 0;

    const uint64_t end = reader.GetBitPosition();
    Brimtal::Buffer growing;
    Brimtal::BitReader polledReader(&growing);
    // Past the stream's end, a load would take what follows for the next
    // stream. A stopped reader reads nothing: its loads go on.
    const auto due = [&] {
        return polledReader.GetBitPosition() != end || end == 0 || polledReader.HasStopped();
    };
    for (size_t i = 0; i < pieces; ++i)
    {
        if (!growing.Resize(ends[i]))
            std::abort();
        if (ends[i] != 0)
            std::memcpy(growing.GetWriteData(), data, ends[i]);
        if (!due())
            continue;
        if (i == failing && (cxxFrom != 0 || luaFrom != 0))
        {
            if (!MemoryFailureInLoad::Run(polled.GetLuaState(), cxxFrom, luaFrom, [&] { polled.Load(polledReader); }))
                return PolledEnd::HandlerOutOfMemory;
            if (!due())
                continue;
        }
        polled.Load(polledReader);
    }
    if (polledReader.GetBitPosition() != end || polledReader.HasStopped() != reader.HasStopped() ||
        polled.GetErrors() != whole.GetErrors() || !(polled.GetOutcome() == expected))
        return PolledEnd::Apart;

    // One load more through each reader: one that reads nothing changes
    // nothing, and a stopped reader reads nothing. Both load, as what follows
    // an end mark is the next stream.
    const bool stopped = reader.HasStopped();
    const size_t errors = whole.GetErrors().size();
    whole.Load(reader);
    polled.Load(polledReader);
    const auto after = whole.GetOutcome();
    if (polledReader.GetBitPosition() != reader.GetBitPosition() || polledReader.HasStopped() != reader.HasStopped() ||
        polled.GetErrors() != whole.GetErrors() || !(polled.GetOutcome() == after))
        return PolledEnd::Apart;
    const bool readNothing =
        reader.GetBitPosition() == end && reader.HasStopped() == stopped && whole.GetErrors().size() == errors;
    if ((stopped && !readNothing) || (readNothing && !(after == expected)))
        return PolledEnd::Apart;
    return PolledEnd::Alike;
}

} // namespace BrimtalFuzz
