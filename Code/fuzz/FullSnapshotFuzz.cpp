// Feeds arbitrary bytes to the full snapshot reader of a proxy store with
// object types and live proxies. The reader must never crash, hang, read
// outside the buffer or leave the id map inconsistent, and the input read in
// pieces through one reader, with a memory failure in the middle, must end
// as the input read whole.
#include "ProxyUnderFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    BrimtalFuzz::RunWholeAndPolled(data, size, true);
    return 0;
}
