#include "flow/network.h"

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
