#include "flow/FaultInjection.h"

#include "flow/Error.h"
#include "flow/network.h"

bool (*should_inject_fault)(const char* context, const char* file, int line, int error_code) = nullptr;

bool faultInjectionActivated = true;

void enableFaultInjection(bool enabled) {
    faultInjectionActivated = enabled;
}

BitFlipper* BitFlipper::flipper() {
    ASSERT_ALWAYS(g_network != nullptr);
    auto* flipper = static_cast<BitFlipper*>(g_network->global(bitFlipperGlobalSlot));
    if (flipper == nullptr) {
        // Lives for the rest of the process: the slot does not own it and
        // callers keep the pointer.
        flipper = new BitFlipper();
        g_network->setGlobal(bitFlipperGlobalSlot, flipper);
    }
    return flipper;
}
