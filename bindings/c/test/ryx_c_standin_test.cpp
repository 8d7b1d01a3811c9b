// Built as C++: linking proves the header gives the function C linkage.
#include <ryx_c.h>

#include <climits>

#include <gtest/gtest.h>

namespace {

struct VersionCase {
  int requested;
  int header;
};

const VersionCase unsupportedVersions[] = {
    {799, 800}, {800, 799}, {801, 800}, {800, 801}, {0, 0},
    {-800, 800}, {800, -800}, {INT_MIN, INT_MAX}, {INT_MAX, INT_MIN}};

}  // namespace

TEST(RyxCStandin, AcceptsApiVersion800Only) {
  EXPECT_EQ(RYX_API_VERSION, 800);
  EXPECT_EQ(ryx_select_api_version_impl(800, 800), 0);
  for (const auto& c : unsupportedVersions) {
    SCOPED_TRACE(testing::Message() << c.requested << ", " << c.header);
    EXPECT_NE(ryx_select_api_version_impl(c.requested, c.header), 0);
  }
}
