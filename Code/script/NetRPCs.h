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

    // Takes every pending call out, then hands each on to `sink` (a callable
    // taking RpcCall&&, which may keep it): on the authoritative side only
    // those whose handler accepted them, on a proxy all of them unrun. Calls
    // queued while the drain runs wait for the next one. The object stays
    // alive until the drain returns, whatever its handlers drop.
    template <class Sink>
    void DrainCalls(Sink&& sink)
    {
        if (Pending.empty())
            return;
        const std::shared_ptr<NetObject> keep = KeepObject();
        Vector<RpcCall> taken = std::exchange(Pending, Vector<RpcCall>(Pending.get_allocator()));
        const bool authority = IsAuthority();
        for (RpcCall& call : taken)
        {
            if (!authority || Execute(call))
                sink(std::move(call));
        }
    }

    size_t GetPendingCount() const noexcept { return Pending.size(); }

    NetObject* const Object;
    Vector<RpcCall> Pending;

private:
    // Raises the Lua error of a string argument at `position` among the
    // values of a call of procedure `id` that does not fit in a wire string.
    [[noreturn]] void RefuseArgument(uint32_t id, size_t position) const;
    std::shared_ptr<NetObject> KeepObject() const;
    bool IsAuthority() const noexcept;
};

} // namespace Brimtal
