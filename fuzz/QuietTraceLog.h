#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include <sanitizer/allocator_interface.h>

#include "flow/Knobs.h"
#include "flow/Trace.h"

namespace fuzz {

// libFuzzer scans the whole heap for leaks after any input that leaves more
// allocations than it frees. Until a trace file is open the trace log keeps
// every event in memory, so each rejected input would pay for a scan (and for
// formatting an event nobody reads). With a network view installed the
// minimum severity applies; raised above every severity, nothing is logged.
// The oracle is the thrown code, never the trace.
inline void quietTraceLog() {
    struct QuietView final : ITraceNetworkView {
        double now() const override { return 0.0; }
        bool isSimulated() const override { return false; }
        std::string machine() const override { return "0.0.0.0:0"; }
    };
    static QuietView view;
    setTraceNetworkView(&view);
    FLOW_KNOBS->MIN_TRACE_SEVERITY = SevMaxUsed + 1;
}

// Aborts unless `run`, repeated, leaves the heap as it found it: an input that
// keeps memory makes libFuzzer scan the whole heap after it, so a target whose
// inputs all leave a little behind runs at a crawl. The first run may set up
// what later runs reuse.
template <class Run>
void expectFlatHeap(const char* what, Run&& run) {
    run();
    const size_t before = __sanitizer_get_current_allocated_bytes();
    for (int i = 0; i < 200; i++)
        run();
    const size_t after = __sanitizer_get_current_allocated_bytes();
    if (after > before) {
        fprintf(stderr, "%s keeps %zu bytes over 200 runs\n", what, after - before);
        abort();
    }
}

} // namespace fuzz
