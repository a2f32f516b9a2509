// How a stream load ends: what reading one record came to, and the guard
// around a load that turns a failure inside it into the end of the reading.
#pragma once

#include "binding/Sol.h"
#include "core/BitStream.h"
#include "script/ScriptStore.h"

#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace Brimtal
{

// What reading one record of a stream came to. A record is read whole before
// any of it is applied: one that runs out of bytes leaves no trace, and the
// load puts its reader back at the record's start, where a later load finds
// it whole once the rest has arrived. One that cannot be resolved ends the
// stream and says where, for the error line.
struct RecordRead
{
    enum Outcome
    {
        Applied,
        Incomplete,
        // The end mark, which ends a well-formed stream.
        Ended,
        Stopped,
    };

    static RecordRead Done() { return RecordRead{Applied, {}}; }
    static RecordRead Cut() { return RecordRead{Incomplete, {}}; }
    static RecordRead End() { return RecordRead{Ended, {}}; }
    // `where` names the record, by its id or operation, and what is wrong.
    static RecordRead StoppedAt(std::string where) { return RecordRead{Stopped, std::move(where)}; }

    Outcome Result;
    std::string Where;
};

// The line that tells the embedding program that a stream stopped, and
// where or why (`detail` follows the stream's name): the rest of it was
// dropped, and the state is out of step with its writer.
inline void ReportStop(ScriptStore& store, const char* stream, const std::string& detail)
{
    store.Error(std::string("Stopped reading the ") + stream + detail);
}

// True when a Lua error is a failed allocation: Lua's own, or the
// out-of-memory exception of C++ code that the binding raised as a Lua error.
inline bool IsMemoryFailure(const sol::error& error)
{
    const std::string_view text = error.what();
    return text == "not enough memory" || text == std::bad_alloc().what();
}

// Runs a load. Running out of memory ends it where it is, without a word:
// each record leaves the state consistent when one of its allocations fails,
// and a line would need memory too. Any other Lua error that leaves the load
// ends it with one line naming the stream and the error. A record's Lua work
// runs in a protected call on its Lua state, which throws its errors there as
// sol::error.
template <class Load>
void GuardStreamLoad(ScriptStore& store, const char* stream, Load&& load) noexcept
{
    try
    {
        try
        {
            load();
        }
        catch (const std::bad_alloc&)
        {
        }
        catch (const sol::error& error)
        {
            if (!IsMemoryFailure(error))
                ReportStop(store, stream, std::string(": ") + error.what());
        }
    }
    catch (const std::exception&)
    {
        // The line itself could not be written.
    }
}

// Reads records one after the other with `readRecord` (taking the reader,
// giving a RecordRead) until one is not applied: a record cut short puts the
// reader back at its start, one that cannot be resolved writes the line that
// says where the stream stopped. The whole load runs in GuardStreamLoad.
template <class ReadRecord>
void LoadRecords(ScriptStore& store, BitReader& reader, const char* stream, ReadRecord&& readRecord) noexcept
{
    reader.ClearFailure();
    GuardStreamLoad(store, stream, [&] {
        for (;;)
        {
            const uint64_t start = reader.GetBitPosition();
            const RecordRead read = readRecord(reader);
            if (read.Result == RecordRead::Applied)
                continue;
            if (read.Result == RecordRead::Incomplete)
                reader.Rewind(start);
            else if (read.Result == RecordRead::Stopped)
                ReportStop(store, stream, " at " + read.Where);
            return;
        }
    });
}

} // namespace Brimtal
