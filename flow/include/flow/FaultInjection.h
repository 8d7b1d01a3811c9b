#pragma once

// Process-wide fault-injection switches: the hook tests install to make
// operations fail, the on/off flag, and the process's bit flipper.
//
// Deliberately includes only standard headers: Error.h includes this header so
// that every caller of the hook finds it.

#include <cstdint>

// The fault-injection hook: given an operation name, the source file and line,
// and the error code the operation would raise, answers whether to inject that
// fault. Null unless a test installs one; set it before the threads that
// consult it start.
extern bool (*should_inject_fault)(const char* context, const char* file, int line, int error_code);

// Whether fault injection is on; true at start. A plain flag, written without
// synchronisation: set it during start-up.
extern bool faultInjectionActivated;

// Sets `faultInjectionActivated`.
void enableFaultInjection(bool enabled);

// The process's bit flipper, kept in the network's global slot 17 and never
// freed. Network thread only.
class BitFlipper {
public:
    // The process's bit flipper: the one in global slot 17, or a new
    // zero-filled one stored there. Requires `g_network`; throws
    // `internal_error` when no network exists.
    static BitFlipper* flipper();

    // Nothing in the runtime reads or writes it after creation.
    uint64_t bits = 0;
};

// The network global slot that holds the process's BitFlipper.
constexpr int bitFlipperGlobalSlot = 17;
