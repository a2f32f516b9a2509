// Feeds arbitrary bytes to the client call stream reader of an authoritative
// store whose objects 1 to 8 and 300 belong to the sender 7, except those
// whose id divides by 3, which belong to 8; every run then drains the queues
// through a differential snapshot, so that the received calls reach their
// "OnMaster" handlers. Nothing may crash, hang or read outside the buffer,
// and the input read in pieces through one reader, with a memory failure in
// the middle, must queue the calls that the input read whole queues.
#include "FuzzStores.h"
#include "PolledRead.h"
#include "script/NetObject.h"
#include "script/NetState.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace Brimtal;

namespace
{

constexpr uint32_t Sender = 7;

// The calls queued on the objects that the script keeps, in their order, by
// object id and procedure id.
struct QueuedCalls
{
    std::vector<std::pair<uint32_t, std::vector<NetValue>>> Calls;

    bool operator==(const QueuedCalls& other) const
    {
        if (Calls.size() != other.Calls.size())
            return false;
        for (size_t i = 0; i < Calls.size(); ++i)
        {
            if (Calls[i].first != other.Calls[i].first || !BrimtalFuzz::SameValues(Calls[i].second, other.Calls[i].second))
                return false;
        }
        return true;
    }
};

class MasterUnderFuzz
{
public:
    MasterUnderFuzz() : Store(true), State(*Store.GetNetState()), Context(BrimtalFuzz::LoadTypes(Store, BrimtalFuzz::MakeTemporaryFolder()))
    {
        BrimtalFuzz::SilenceStandardStreams();
        // Objects 1 and 2 get the ids 1 and 300, objects 294 to 300 the ids 8 to 2.
        Run("objects = {} for i = 1, 300 do objects[i] = thing.new() end");
        Send();
        Run("keep = {} for _, i in ipairs({1, 2, 294, 295, 296, 297, 298, 299, 300}) do keep[#keep + 1] = objects[i] end "
            "objects = nil collectgarbage() collectgarbage()");
        Send();
        for (const auto& [id, object] : State.Objects)
            object->SetOwnerId(id % 3 == 0 ? 8 : Sender);
    }

    void Load(BitReader& reader) { State.LoadCallSnapshot(reader, Sender); }
    // Drains the queues through a differential snapshot.
    void Send()
    {
        BitWriter writer(&Output);
        State.GenerateDifferentialSnapshot(writer);
    }

    // The calls queued on the objects that the script keeps, whose ids every
    // master gives alike; the objects that handlers make may get their ids
    // in another order, as the collector takes the earlier ones.
    QueuedCalls GetOutcome()
    {
        QueuedCalls queued;
        for (const uint32_t id : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 300u})
        {
            NetObject* object = State.FindObject(id);
            if (object == nullptr)
                std::abort();
            for (const RpcCall& call : object->GetRPCs().Pending)
                queued.Calls.emplace_back(id * 65536 + call.Id, std::vector<NetValue>(call.Args.begin(), call.Args.end()));
        }
        return queued;
    }
    std::vector<std::string>& GetErrors() { return Store.Errors; }
    lua_State* GetLuaState() { return Context.GetLua().lua_state(); }

private:
    void Run(const std::string& text)
    {
        if (!Context.GetLua().script(text).valid())
            std::abort();
    }

    BrimtalFuzz::SilentStore Store;
    NetState& State;
    ScriptContext& Context;
    Buffer Output;
};

} // namespace

// Each input is read by two masters, whole and polled. After a handler
// failed for memory, both are made anew.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::unique_ptr<MasterUnderFuzz> whole;
    static std::unique_ptr<MasterUnderFuzz> polled;
    if (whole == nullptr)
    {
        whole = std::make_unique<MasterUnderFuzz>();
        const sol::state_allocator_scope scope = BrimtalFuzz::MemoryFailureInLoad::LuaAllocations();
        polled = std::make_unique<MasterUnderFuzz>();
    }
    switch (BrimtalFuzz::ReadWholeAndPolled(data, size, *whole, *polled, true))
    {
    case BrimtalFuzz::PolledEnd::Alike:
        whole->Send();
        polled->Send();
        break;
    case BrimtalFuzz::PolledEnd::Apart:
        std::abort();
    case BrimtalFuzz::PolledEnd::HandlerOutOfMemory:
        whole.reset();
        polled.reset();
        break;
    }
    return 0;
}
