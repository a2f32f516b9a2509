// Feeds arbitrary bytes to the client call stream reader of an authoritative
// store whose objects 1 to 8 and 300 belong to the sender 7, except those
// whose id divides by 3, which belong to 8; every run then drains the queues
// through a differential snapshot, so that the received calls reach their
// "OnMaster" handlers. Nothing may crash, hang or read outside the buffer.
#include "FuzzStores.h"
#include "script/NetObject.h"
#include "script/NetState.h"

#include <cstdlib>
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

    void Read(const uint8_t* data, size_t size)
    {
        Buffer bytes(data, size);
        BitReader reader(&bytes);
        State.LoadCallSnapshot(reader, Sender);
        Send();
    }

private:
    void Run(const std::string& text)
    {
        if (!Context.GetLua().script(text).valid())
            std::abort();
    }
    void Send()
    {
        BitWriter writer(&Output);
        State.GenerateDifferentialSnapshot(writer);
    }

    BrimtalFuzz::SilentStore Store;
    NetState& State;
    ScriptContext& Context;
    Buffer Output;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static MasterUnderFuzz master;
    master.Read(data, size);
    return 0;
}
