// The remote procedures of one network object, reached by scripts as the
// usertype "NetRPCs", and the queue of calls that wait for a drain. Calls
// never run when a script makes them: a drain runs (on the authoritative
// side) and hands them on, and a receiver executes what it reads.
#pragma once

#include "binding/Sol.h"
#include "core/Containers.h"
#include "script/RpcCall.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace Brimtal
{

struct NetObject;

// What indexing a "NetRPCs" value with a procedure name gives: calling it
// queues a call. It shares ownership of its object, so it always queues on a
// living one.
struct RpcCallable
{
    void operator()(sol::variadic_args values) const;

    std::shared_ptr<NetObject> Object;
    uint32_t Id;
};

struct NetRPCs
{
    explicit NetRPCs(NetObject* object);

    NetRPCs(const NetRPCs&) = delete;
    NetRPCs& operator=(const NetRPCs&) = delete;

    // The index handler: a new callable of the named procedure, or nil.
    std::optional<RpcCallable> Get(std::string name, sol::this_state state) const;
    // Queues a call of procedure `id` with the booleans, numbers (as doubles)
    // and strings among `values`; values of other types are skipped. A string
    // that does not fit in a wire string raises a Lua error naming the limit,
    // and nothing is queued. A detached object queues nothing, and its
    // procedures read nil.
    void Call(uint32_t id, sol::variadic_args values);
    // Queues the call, unless the object is detached or an argument does not
    // fit on the wire (FitsOnWire): a call never arrives with a string cut.
    void Queue(RpcCall call);
    // Runs this side's handler of the call's procedure with the object and the
    // arguments; true when it returned true. A handler that raises writes
    // "Error calling RPC <name> with <error>" to standard output (no line
    // when that text finds no memory). Running out of memory before the
    // handler runs throws, so that the caller knows the call did not run.
    bool Execute(const RpcCall& call);

    // Readies the queue for a writer: on the authoritative side runs the
    // handler of each call that no drain has run, oldest first, and drops
    // the calls that it did not accept; on a proxy runs nothing. Returns how
    // many calls lead the queue, in order, to be sent: they stay queued until
    // the writer drops them (DropDrained) once a stream carries them, so that
    // a call whose record could not be written goes out with a later drain,
    // its handler not run again. Calls queued while the drain runs wait
    // behind them for the next drain. When a handler's report runs out of
    // memory, std::bad_alloc leaves the drain with the calls accepted so far
    // drained and those whose handlers did not run still queued after them.
    // The object stays alive until the drain returns: a caller that reads
    // the drained calls holds it, since handlers may drop every other owner.
    size_t DrainCalls();
    // Drops the first `count` drained calls, which a stream carried.
    void DropDrained(size_t count) noexcept;

    size_t GetPendingCount() const noexcept { return Pending.size(); }

    NetObject* const Object;
    // The calls queued and not sent yet, oldest first; the first `Drained`
    // of them a drain has handed on.
    Vector<RpcCall> Pending;
    size_t Drained = 0;

private:
    // Raises the Lua error of a string argument at `position` among the
    // values of a call of procedure `id` that does not fit in a wire string.
    [[noreturn]] void RefuseArgument(uint32_t id, size_t position) const;
    std::shared_ptr<NetObject> KeepObject() const;
    bool IsAuthority() const noexcept;
};

} // namespace Brimtal
