// DNS cache texts come from configuration, so any bytes must be refused
// cleanly or read into a cache whose text reads back to itself; the address
// parser is reached through every piece after a key.

#include <cstddef>
#include <cstdint>
#include <string>

#include "DNSCacheRoundTrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    checkDNSCacheTextRoundTrip(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
