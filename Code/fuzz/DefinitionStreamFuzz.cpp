// Feeds arbitrary bytes to the definitions stream reader of a proxy store,
// whose shared working folder lies in a temporary folder of this run. The
// reader must never crash, hang or write outside the working folder, and it
// must leave no working folder behind. The store reads stream after stream,
// as a receiver does, and is reset every few runs: making a context costs
// far more than reading a stream, and the contexts must not pile up.
#include "FuzzStores.h"
#include "script/NetState.h"

#include <cstdlib>
#include <filesystem>

using namespace Brimtal;
namespace fs = std::filesystem;

namespace
{

fs::path Temporary;
constexpr unsigned RunsPerStore = 64;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Temporary = BrimtalFuzz::MakeTemporaryFolder();
    setenv("TMPDIR", Temporary.c_str(), 1);
    BrimtalFuzz::SilenceStandardStreams();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static BrimtalFuzz::SilentStore store(false);
    static unsigned runs = 0;
    Buffer bytes(data, size);
    BitReader reader(&bytes);
    store.GetNetState()->LoadDefinitions(reader);
    store.Errors.clear();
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
