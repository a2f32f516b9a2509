// Feeds arbitrary bytes to the differential snapshot reader of a proxy store
// with object types, live proxies and "OnProxy" handlers that change
// properties, make objects, raise and run the collector. The reader must
// never crash, hang, read outside the buffer or leave the id map inconsistent,
// and the input read in pieces through one reader, with a memory failure in
// the middle, must end as the input read whole.
#include "ProxyUnderFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    BrimtalFuzz::RunWholeAndPolled(data, size, false);
    return 0;
}
