// Feeds arbitrary bytes to the definitions stream reader of a proxy store,
// whose shared working folder lies in a temporary folder of this run. The
// reader must never crash, hang or write outside the working folder, and it
// must leave no working folder behind. The store reads stream after stream,
// as a receiver does, and is reset every few runs: making a context costs
// far more than reading a stream, and the contexts must not pile up.
#include "script/NetState.h"
#include "script/ScriptStore.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

using namespace Brimtal;
namespace fs = std::filesystem;

namespace
{

// A proxy store whose channels are silent: the reader reports every failed
// script, and the runs would drown in their lines.
class SilentStore : public ScriptStore
{
public:
    SilentStore() : ScriptStore(false) {}
    void Print(const std::string&) override {}
    void Info(const std::string&) override {}
    void Error(const std::string&) override {}
};

fs::path Temporary;
constexpr unsigned RunsPerStore = 64;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::string pattern = (fs::temp_directory_path() / "brimtal-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        std::abort();
    Temporary = pattern;
    setenv("TMPDIR", pattern.c_str(), 1);
    // The binding's line for every failed script goes to this stream.
    std::cerr.setstate(std::ios::badbit);
    std::atexit([] { fs::remove_all(Temporary); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static SilentStore store;
    static unsigned runs = 0;
    Buffer bytes(data, size);
    BitReader reader(&bytes);
    store.GetNetState()->LoadDefinitions(reader);
    if (fs::exists(Temporary / "QuorvelScripts" / ".net_scripts"))
        std::abort();
    // Nothing but the shared folder may appear in the temporary folder.
    for (const fs::directory_entry& entry : fs::directory_iterator(Temporary))
    {
        if (entry.path().filename() != "QuorvelScripts")
            std::abort();
    }
    if (++runs % RunsPerStore == 0)
        store.Reset();
    return 0;
}
