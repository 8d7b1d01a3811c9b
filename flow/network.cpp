#include "flow/network.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>

#include "flow/DeterministicRandom.h"

INetwork* g_network = nullptr;

namespace {

bool networkIsSimulated() {
    return g_network && g_network->isSimulated();
}

// The OpenSSL random binding is allowed only on a simulated network; the
// randomness layer asks through this check.
[[maybe_unused]] const bool simulatedNetworkCheckInstalled = [] {
    detail::setSimulatedNetworkCheck(&networkIsSimulated);
    return true;
}();

} // namespace

bool IPAddress::isValid() const {
    if (isV6()) {
        const IPAddressStore& bytes = toV6();
        return std::any_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; });
    }
    return toV4() != 0;
}

std::string IPAddress::toString() const {
    if (isV6()) {
        char text[INET6_ADDRSTRLEN];
        // Cannot fail: the family is right and the buffer holds the longest form.
        inet_ntop(AF_INET6, toV6().data(), text, sizeof(text));
        return text;
    }
    uint32_t v = toV4();
    char text[16];
    snprintf(text, sizeof(text), "%u.%u.%u.%u", (v >> 24) & 0xff, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
    return text;
}

std::string formatIpPort(const IPAddress& ip, uint16_t port) {
    std::string text;
    if (ip.isV6()) {
        text += '[';
        text += ip.toString();
        text += ']';
    } else {
        text += ip.toString();
    }
    text += ':';
    text += std::to_string(port);
    return text;
}

std::string NetworkAddress::toString() const {
    std::string text = formatIpPort(ip, port);
    if (isTLS()) {
        text += ":tls";
    }
    if (fromHostname) {
        text += "(fromHostname)";
    }
    return text;
}
