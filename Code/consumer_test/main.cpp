// A game server's use of the library, as a program that takes it in would
// write it: an authoritative store loads a scripts folder, a proxy store
// joins with the definitions and the first differential snapshot, a late
// joiner with the definitions and the full snapshot, and a value that the
// scripts set arrives at both. The scripts folder is the argument.
#include "core/BitStream.h"
#include "core/Buffer.h"
#include "script/NetObject.h"
#include "script/NetObjectDefinition.h"
#include "script/NetState.h"
#include "script/ScriptStore.h"

#include <cstdint>
#include <iostream>
#include <set>
#include <string>
#include <string_view>

namespace
{

// A proxy store and the buffer of its connection, which carries every stream
// to it in turn, starting with the definitions of `master`.
struct Proxy
{
    explicit Proxy(Brimtal::NetState& master) : Store(false), Stream(0), Writer(&Stream), Reader(&Stream)
    {
        master.SerializeDefinitions(Writer);
        Store.GetNetState()->LoadDefinitions(Reader);
    }

    Brimtal::ScriptStore Store;
    Brimtal::Buffer Stream;
    Brimtal::BitWriter Writer;
    Brimtal::BitReader Reader;
};

// The texts that the objects of `state` hold in their replicated property
// `name`.
std::multiset<std::string> TextsOf(const Brimtal::NetState& state, std::string_view name)
{
    std::multiset<std::string> texts;
    for (const auto& [id, object] : state.Objects)
    {
        const auto& declared = object->GetDefinition()->GetReplicatedProperties();
        for (uint32_t index = 0; index < declared.size(); ++index)
        {
            if (std::string_view(declared[index].Name) == name)
                texts.insert(object->GetProperties().GetProperty(index)->Get().as<std::string>());
        }
    }
    return texts;
}

void Print(const char* side, const std::multiset<std::string>& texts)
{
    std::cout << side << ':';
    for (const std::string& text : texts)
        std::cout << " \"" << text << '"';
    std::cout << '\n';
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: " << argv[0] << " SCRIPTS_FOLDER\n";
        return 2;
    }
    Brimtal::ScriptStore server(true);
    if (server.LoadScripts(argv[1]) == 0)
        return 1;
    Brimtal::NetState& master = *server.GetNetState();

    Proxy first(master);
    // The first differential snapshot gives the objects their ids.
    if (!master.GenerateDifferentialSnapshot(first.Writer))
        return 1;
    first.Store.GetNetState()->LoadDifferentialSnapshot(first.Reader);

    Proxy late(master);
    master.GenerateFullSnapshot(late.Writer);
    late.Store.GetNetState()->LoadFullSnapshot(late.Reader);

    const auto sent = TextsOf(master, "Label");
    const auto atFirst = TextsOf(*first.Store.GetNetState(), "Label");
    const auto atLate = TextsOf(*late.Store.GetNetState(), "Label");
    Print("sent", sent);
    Print("first proxy", atFirst);
    Print("late joiner", atLate);
    return !sent.empty() && atFirst == sent && atLate == sent ? 0 : 1;
}
