// Feeds arbitrary bytes to the client call stream reader of an authoritative
// store whose objects 1 to 8 and 300 belong to the sender 7, except those
// whose id divides by 3, which belong to 8; every run then drains the queues
// through a differential snapshot, so that the received calls reach their
// "OnMaster" handlers. Nothing may crash, hang or read outside the buffer.
#include "FuzzStores.h"
#include "script/NetObject.h"
#include "script/NetState.h"

#include <cstdlib>
#include <utility>
#include <vector>
#include <string>

using namespace Brimtal;

namespace
{

constexpr uint32_t Sender = 7;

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
    std::vector<std::pair<uint32_t, std::vector<NetValue>>> GetQueued()
    {
        std::vector<std::pair<uint32_t, std::vector<NetValue>>> queued;
        for (const uint32_t id : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 300u})
        {
            NetObject* object = State.FindObject(id);
            if (object == nullptr)
                std::abort();
            for (const RpcCall& call : object->GetRPCs().Pending)
                queued.emplace_back(id * 65536 + call.Id, std::vector<NetValue>(call.Args.begin(), call.Args.end()));
        }
        return queued;
    }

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

bool SameCalls(const std::vector<std::pair<uint32_t, std::vector<NetValue>>>& left,
               const std::vector<std::pair<uint32_t, std::vector<NetValue>>>& right)
{
    if (left.size() != right.size())
        return false;
    for (size_t i = 0; i < left.size(); ++i)
    {
        if (left[i].first != right[i].first || !BrimtalFuzz::SameValues(left[i].second, right[i].second))
            return false;
    }
    return true;
}

} // namespace

// Each input is read by two masters, whole and in two pieces: both must queue
// the same calls.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static MasterUnderFuzz whole;
    static MasterUnderFuzz resumed;
    if (!BrimtalFuzz::ReadWholeAndInPieces(
            data, size, [](BitReader& reader) { whole.Load(reader); },
            [](BitReader& reader) { resumed.Load(reader); }) ||
        !SameCalls(whole.GetQueued(), resumed.GetQueued()))
        std::abort();
    whole.Send();
    resumed.Send();
    return 0;
}
