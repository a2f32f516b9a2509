// Feeds arbitrary bytes to the full snapshot reader of a proxy store with
// object types and live proxies. The reader must never crash, hang, read
// outside the buffer or leave the id map inconsistent.
#include "ProxyUnderFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static BrimtalFuzz::ProxyUnderFuzz proxy;
    proxy.Run(data, size, true);
    return 0;
}
