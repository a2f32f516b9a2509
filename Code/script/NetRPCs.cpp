#include "script/NetRPCs.h"

#include "core/Serialization.h"
#include "script/NetObject.h"
#include "script/NetObjectDefinition.h"
#include "script/NetState.h"
#include "script/ScriptContext.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <new>
#include <string_view>

namespace Brimtal
{

namespace
{

const RpcDefinition* FindRpc(const NetObjectDefinition& definition, uint32_t id) noexcept
{
    for (const auto& entry : definition.GetRpcs())
    {
        if (entry.second.Id == id)
            return &entry.second;
    }
    return nullptr;
}

// The line of a handler that failed. It is the call's outcome, written once
// the handler ran: should its text need more memory than there is, the line
// is dropped and the call still counts as run.
template <class Text>
void ReportFailure(const RpcDefinition& rpc, Text&& text) noexcept
{
    try
    {
        const std::string error = text();
        std::cout << "Error calling RPC ";
        std::cout.write(rpc.Name.data(), static_cast<std::streamsize>(rpc.Name.size()));
        std::cout << " with " << error.c_str() << std::endl;
    }
    catch (const std::exception&)
    {
    }
}

} // namespace

NetRPCs::NetRPCs(NetObject* object) : Object(object) {}

std::optional<RpcCallable> NetRPCs::Get(std::string name, sol::this_state state) const
{
    if (Object->GetDefinition() == nullptr)
        return std::nullopt;
    const Map<std::string, RpcDefinition>& rpcs = Object->GetDefinition()->GetRpcs();
    auto found = rpcs.find(name);
    if (found == rpcs.end())
        return std::nullopt;
    std::shared_ptr<NetObject> owner = Object->weak_from_this().lock();
    // While the Lua state closes a callable would never be released.
    if (owner == nullptr || ScriptContext::IsClosing(state))
        return std::nullopt;
    return RpcCallable{std::move(owner), found->second.Id};
}

void NetRPCs::Call(uint32_t id, sol::variadic_args values)
{
    RpcCall call;
    call.Id = id;
    size_t position = 0;
    for (const sol::stack_object value : values)
    {
        ++position;
        switch (value.get_type())
        {
        case sol::type::boolean:
            call.Args.emplace_back(std::in_place_type<bool>, value.as<bool>());
            break;
        case sol::type::number:
            call.Args.emplace_back(std::in_place_type<double>, value.as<double>());
            break;
        case sol::type::string:
        {
            const auto text = value.as<std::string_view>();
            if (!FitsInString(text))
                RefuseArgument(id, position);
            call.Args.emplace_back(std::in_place_type<std::string>, text);
            break;
        }
        default:
            break;
        }
    }
    Queue(std::move(call));
}

void NetRPCs::RefuseArgument(uint32_t id, size_t position) const
{
    const RpcDefinition* rpc = Object->GetDefinition() != nullptr ? FindRpc(*Object->GetDefinition(), id) : nullptr;
    const std::string name = rpc != nullptr ? std::string(rpc->Name.data(), rpc->Name.size()) : std::to_string(id);
    throw sol::error("cannot call the procedure " + name + " with a string longer than " +
                     std::to_string(MaxStringSize) + " bytes (argument " + std::to_string(position) + ")");
}

void NetRPCs::Queue(RpcCall call)
{
    // A detached object is in no list, so nothing would ever drain it.
    if (Object->GetDefinition() == nullptr)
        return;
    if (!std::all_of(call.Args.begin(), call.Args.end(), [](const NetValue& value) { return FitsOnWire(value); }))
        return;
    Pending.push_back(std::move(call));
    Object->MarkChanged();
}

bool NetRPCs::Execute(const RpcCall& call)
{
    if (Object->GetDefinition() == nullptr)
        return false;
    const RpcDefinition* rpc = FindRpc(*Object->GetDefinition(), call.Id);
    if (rpc == nullptr || !rpc->Function.valid() || ScriptContext::IsClosing(rpc->Function.lua_state()))
        return false;
    // The handler may drop every other owner of the object.
    const std::shared_ptr<NetObject> self = KeepObject();
    try
    {
        const sol::protected_function_result result = rpc->Function(self, sol::as_args(call.Args));
        if (!result.valid())
        {
            ReportFailure(*rpc, [&result] {
                return result.return_count() > 0 ? result.get<std::string>() : std::string();
            });
            return false;
        }
        return result.get_type() == sol::type::boolean && result.get<bool>();
    }
    catch (const sol::error& error)
    {
        // More arguments than a Lua stack holds: the call cannot be made.
        // Running out of memory before the handler ran leaves Execute.
        if (IsMemoryFailure(error))
            throw std::bad_alloc();
        ReportFailure(*rpc, [&error] { return std::string(error.what()); });
        return false;
    }
}

// Each call leaves its slot while its handler runs, so that the calls that
// the handler queues, which may move the queue, leave it alone; one that it
// accepted moves up behind those accepted before.
size_t NetRPCs::DrainCalls()
{
    const size_t count = Pending.size();
    if (Drained == count)
        return Drained;
    if (!IsAuthority())
        return Drained = count;
    const std::shared_ptr<NetObject> keep = KeepObject();
    size_t next = Drained;
    RpcCall call;
    try
    {
        for (; next < count; ++next)
        {
            call = std::move(Pending[next]);
            if (Execute(call))
                Pending[Drained++] = std::move(call);
        }
    }
    catch (...)
    {
        // Memory ran out before the handler of the call at `next` ran: it
        // stays queued, and the refused ones before it go.
        Pending[next] = std::move(call);
        Pending.erase(Pending.begin() + static_cast<ptrdiff_t>(Drained), Pending.begin() + static_cast<ptrdiff_t>(next));
        throw;
    }
    Pending.erase(Pending.begin() + static_cast<ptrdiff_t>(Drained), Pending.begin() + static_cast<ptrdiff_t>(count));
    return Drained;
}

void NetRPCs::DropDrained(size_t count) noexcept
{
    Pending.erase(Pending.begin(), Pending.begin() + static_cast<ptrdiff_t>(count));
    Drained -= count;
}

std::shared_ptr<NetObject> NetRPCs::KeepObject() const
{
    return Object->weak_from_this().lock();
}

bool NetRPCs::IsAuthority() const noexcept
{
    return Object->GetDefinition()->GetState()->IsAuthority();
}

void RpcCallable::operator()(sol::variadic_args values) const
{
    Object->GetRPCs().Call(Id, values);
}

} // namespace Brimtal
