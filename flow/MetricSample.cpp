#include "flow/MetricSample.h"

#include "flow/Arena.h"

// The trace layer's throttler keys; instantiated once here so that a mistake in the
// template shows up when the runtime builds, not first in a user.
template class TransientThresholdMetricSample<Standalone<StringRef>>;
