// How a stream load ends: what reading one record came to, the guard around
// a load that turns a failure inside it into the end of the reading, and
// what every load guarantees when its stream is cut short, when memory runs
// out and when its stream stops (LoadRecords).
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

// How a guarded load ended.
enum class LoadEnd
{
    Returned,
    // A C++ or Lua allocation failed: the load ended where it was, without
    // a word.
    OutOfMemory,
    // Another error left the load, and a line named it.
    Raised,
};

// Runs a load. Running out of memory ends it where it is, without a word: a
// line would need memory too. Any other Lua error that leaves the load ends
// it with one line naming the stream and the error. A record's Lua work runs
// in a protected call on its Lua state, which throws its errors there as
// sol::error.
template <class Load>
LoadEnd GuardStreamLoad(ScriptStore& store, const char* stream, Load&& load) noexcept
{
    try
    {
        try
        {
            load();
            return LoadEnd::Returned;
        }
        catch (const std::bad_alloc&)
        {
            return LoadEnd::OutOfMemory;
        }
        catch (const sol::error& error)
        {
            if (IsMemoryFailure(error))
                return LoadEnd::OutOfMemory;
            ReportStop(store, stream, std::string(": ") + error.what());
            return LoadEnd::Raised;
        }
    }
    catch (const std::exception&)
    {
        // The line itself could not be written.
        return LoadEnd::Raised;
    }
}

// What a stream load guarantees, whatever the buffer holds when it runs.
// One reader may poll a buffer that grows by the streams appended to it,
// also when a stream arrives in pieces: a load starts where the last load
// through the same reader left it, with the failure mark cleared.
// - A load never applies a record that the buffer ends inside: it leaves the
//   reader at the start of that record, where the next load goes on once the
//   rest has arrived, so that the loads end in the state that the whole
//   stream gives, every call run (on a proxy) or queued (on the authoritative
//   side) exactly once. A full snapshot goes on from the first of its records
//   not applied (the load leaves on the reader how many of its announced
//   records remain, BitReader::Mark); a definitions stream loads nothing
//   before all of it is in the buffer.
// - A load that runs out of memory ends without a line and leaves the reader
//   at the start of the record it was in (of the whole stream, for a
//   definitions stream), having applied none of that record: loaded again
//   once memory is back, it gives the same state as if it had not failed.
// - A record that cannot be resolved, or any other error that leaves a load,
//   ends the stream with one line on the store's error channel and stops the
//   reader: the rest of that stream is dropped, and no later load through
//   the reader reads anything until BitReader::Reset. The state is out of
//   step with its writer then; the embedding program drops the connection,
//   or starts again from a full snapshot.
//
// LoadRecords reads records one after the other with `readRecord` (taking
// the reader and the start of the record it reads, giving a RecordRead)
// until one is not applied. A reader of several records in one call moves
// the start on past each record it applied.
template <class ReadRecord>
void LoadRecords(ScriptStore& store, BitReader& reader, const char* stream, ReadRecord&& readRecord) noexcept
{
    if (reader.HasStopped())
        return;
    reader.ClearFailure();
    uint64_t start = reader.GetBitPosition();
    const LoadEnd end = GuardStreamLoad(store, stream, [&] {
        for (;;)
        {
            start = reader.GetBitPosition();
            const RecordRead read = readRecord(reader, start);
            if (read.Result == RecordRead::Applied)
                continue;
            if (read.Result == RecordRead::Incomplete)
                reader.Rewind(start);
            else if (read.Result == RecordRead::Stopped)
            {
                reader.Stop();
                ReportStop(store, stream, " at " + read.Where);
            }
            return;
        }
    });
    if (end == LoadEnd::OutOfMemory)
        reader.Rewind(start);
    else if (end == LoadEnd::Raised)
        reader.Stop();
}

} // namespace Brimtal
