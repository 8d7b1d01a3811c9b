// Address text comes from configuration, command lines and peers' lists: any
// bytes must give an address or connection_string_invalid, and an address
// must read back from its own text form unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "flow/Error.h"
#include "flow/network.h"

namespace {

void requireReadsBack(const NetworkAddress& a) {
    if (!a.isPublic())
        abort(); // parse never makes a private address
    NetworkAddress again = NetworkAddress::parse(a.toString());
    if (again != a || again.fromHostname != a.fromHostname || again.toString() != a.toString())
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    bool parsed = false;
    try {
        requireReadsBack(NetworkAddress::parse(text));
        parsed = true;
    } catch (const Error& e) {
        if (e.code() != error_code_connection_string_invalid)
            abort();
    }
    if (NetworkAddress::parseOptional(text).present() != parsed)
        abort();

    try {
        for (const NetworkAddress& a : NetworkAddress::parseList(text))
            requireReadsBack(a);
    } catch (const Error& e) {
        if (e.code() != error_code_connection_string_invalid)
            abort();
    }

    Optional<IPAddress> ip = IPAddress::parse(text);
    if (ip.present()) {
        Optional<IPAddress> again = IPAddress::parse(ip.get().toString());
        if (!again.present() || again.get() != ip.get())
            abort();
    }
    return 0;
}
