// The environment readers, each run in a child that has an environment of its
// own, and the default paths.

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flow/Platform.h"
#include "platform/PlatformFixtures.h"

namespace {

// Each check runs in a child process, so replacing the environment there leaves the test process's
// own environment untouched.
TEST(Environment, KnobOptionsAndVariables) {
    int status = platformtest::runInChild([] {
        // Only names with the exact upper-case prefix and its underscore count as knobs; the
        // prefix is cut off and the rest is kept verbatim, spaces included, even when it is empty.
        static char* entries[] = { const_cast<char*>("RYX_KNOB_min_trace_severity=5"),
                                   const_cast<char*>("RYX_KNOB_"),
                                   const_cast<char*>("ryx_knob_lower=1"),
                                   const_cast<char*>("RYX_KNOB"),
                                   const_cast<char*>(""),
                                   const_cast<char*>("EMPTY="),
                                   const_cast<char*>("RYX_KNOB_Spaced = a=b "),
                                   nullptr };
        environ = entries;
        const std::vector<std::string> expected{ "min_trace_severity=5", "", "Spaced = a=b " };
        // Each failed check returns its own code, so a nonzero status names the step that failed.
        if (getEnvironmentKnobOptions() != expected)
            return 1;
        std::string value = "untouched";
        // A variable set to an empty value is still found, and it yields an empty string.
        if (!platform::getEnvironmentVar("EMPTY", value) || !value.empty())
            return 2;
        value = "untouched";
        // A missing variable reports false and leaves the output string as it was.
        if (platform::getEnvironmentVar("MISSING", value) || value != "untouched")
            return 3;
        if (platform::setEnvironmentVar("MISSING", "v", 0) != 0 || !platform::getEnvironmentVar("MISSING", value) ||
            value != "v")
            return 4;
        // With overwrite 0, an existing value is kept and the call still returns 0.
        if (platform::setEnvironmentVar("MISSING", "w", 0) != 0 || !platform::getEnvironmentVar("MISSING", value) ||
            value != "v")
            return 5;
        if (platform::setEnvironmentVar("MISSING", "w", 1) != 0 || !platform::getEnvironmentVar("MISSING", value) ||
            value != "w")
            return 6;
        // A name containing '=' is refused with -1.
        if (platform::setEnvironmentVar("BAD=NAME", "x", 1) != -1)
            return 7;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(Environment, DefaultPaths) {
    EXPECT_EQ(platform::getDefaultConfigPath(), "/usr/local/etc/ryxstore");
    EXPECT_EQ(platform::getDefaultClusterFilePath(), "/usr/local/etc/ryxstore/ryx.cluster");
}

} // namespace
