// Directory listing and file search: filters, order, links that lead nowhere
// or in a circle, recursion, and the asynchronous scan's yields and
// cancellation.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flow/Coroutines.h"
#include "flow/Knobs.h"
#include "flow/Platform.h"
#include "platform/PlatformFixtures.h"
#include "support/TestHelpers.h"
#include "support/TestNetwork.h"

namespace {

using platformtest::ScratchDirectory;
using platformtest::takeEvents;
using Names = std::vector<std::string>;

// Counts the entries of /proc/self/fd. The count includes ".", "..", and the descriptor opendir
// itself holds, so only the difference between two calls means anything.
int openDescriptors() {
    int count = 0;
    DIR* fds = opendir("/proc/self/fd");
    while (readdir(fds) != nullptr)
        ++count;
    closedir(fds);
    return count;
}

// The tree sets traps for the filters. "axlog" ends in "log" but not ".log", and "d.log" is a
// directory whose name matches ".log". Events are drained at the end of SetUp, so each test sees
// only its own.
class Listing : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : { "b.log", "a.log", "c.txt", "axlog" })
            writeFile(scratch / name, name);
        ASSERT_TRUE(platform::createDirectory(scratch / "d.log"));
        writeFile(scratch / "d.log/inner.log", "i");
        takeCapturedTraceEvents();
    }
    ScratchDirectory scratch;
};

TEST_F(Listing, FiltersAndSorts) {
    EXPECT_EQ(platform::listFiles(scratch.path, ".log"), (Names{ "a.log", "b.log" }));
    EXPECT_EQ(platform::listFiles(scratch.path, "log"), (Names{ "a.log", "axlog", "b.log" }));
    EXPECT_EQ(platform::listFiles(scratch.path), (Names{ "a.log", "axlog", "b.log", "c.txt" }));
    EXPECT_EQ(platform::listDirectories(scratch.path), (Names{ ".", "..", "d.log" }));
    for (bool async : { false, true }) {
        SCOPED_TRACE(async);
        TestNetwork network;
        // A missing directory gives an empty result that is readable before the network runs, in
        // both modes.
        AsyncResult<Names> missing = findFiles(scratch / "missing", "", false, async);
        ASSERT_TRUE(missing.canGet());
        EXPECT_EQ(std::move(missing).get(), Names{});
    }
    EXPECT_EQ(platform::listDirectories(scratch / "missing"), Names{});
    EXPECT_TRUE(takeCapturedTraceEvents().empty());
}

// A link to a missing target is skipped with one warning naming the entry, filter and directory. A
// link to itself makes stat fail with ELOOP, which aborts the listing as a platform_error logged
// at SevError.
TEST_F(Listing, DanglingLinkIsSkippedAndLoopIsAnError) {
    GTEST_ASSERT_EQ(symlink("nowhere", (scratch / "dangling.log").c_str()), 0);
    EXPECT_EQ(platform::listFiles(scratch.path, ".log"), (Names{ "a.log", "b.log" }));
    auto skipped = takeEvents("StatFailed");
    GTEST_ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(field(skipped[0], "Severity"), std::to_string(SevWarn));
    EXPECT_EQ(field(skipped[0], "Name"), "dangling.log");
    EXPECT_EQ(field(skipped[0], "Extension"), ".log");
    EXPECT_EQ(field(skipped[0], "Directory"), scratch.path);

    GTEST_ASSERT_EQ(symlink("loop", (scratch / "loop").c_str()), 0);
    // Counting descriptors around the throwing call shows the directory stream is closed on that
    // path too.
    int before = openDescriptors();
    EXPECT_EQ(thrownErrorCode([&] { platform::listFiles(scratch.path); }), error_code_platform_error);
    EXPECT_EQ(openDescriptors(), before);
    auto failed = takeEvents("StatFailed");
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(field(failed.back(), "Severity"), std::to_string(SevError));
    EXPECT_EQ(field(failed.back(), "UnixErrorCode"), platformtest::unixErrorCode(ELOOP));
}

// A directory's files come before its subdirectories, and subdirectories go in name order, so x,
// then a/b/z, then s/y. Full paths are appended, so "kept" stays first.
TEST_F(Listing, RecursiveSearchListsFilesBeforeSubdirectories) {
    ScratchDirectory tree;
    writeFile(tree / "x", "x");
    ASSERT_TRUE(platform::createDirectory(tree / "s"));
    writeFile(tree / "s/y", "y");
    ASSERT_TRUE(platform::createDirectory(tree / "a/b"));
    writeFile(tree / "a/b/z", "z");
    Names found{ "kept" };
    platform::findFilesRecursively(tree.path, found);
    const Names expected{ "kept", tree / "x", tree / "a/b/z", tree / "s/y" };
    EXPECT_EQ(found, expected);

    TestNetwork network;
    Names foundAsync{ "kept" };
    AsyncResult<Void> search = platform::findFilesRecursivelyAsync(tree.path, &foundAsync);
    network.runUntilIdle();
    ASSERT_TRUE(search.canGet());
    EXPECT_EQ(foundAsync, expected);
}

// With TSC_YIELD_TIME at 1 and a yield always due, the scan yields after every entry. TearDown
// restores the knob because FLOW_KNOBS is shared.
class AsyncListing : public Listing {
protected:
    void SetUp() override {
        Listing::SetUp();
        savedYieldTime = FLOW_KNOBS->TSC_YIELD_TIME;
        FLOW_KNOBS->TSC_YIELD_TIME = 1; // yield after every entry
        network.setYieldDue(true);
    }
    void TearDown() override { FLOW_KNOBS->TSC_YIELD_TIME = savedYieldTime; }
    int64_t savedYieldTime = 0;
    TestNetwork network;
};

TEST_F(AsyncListing, YieldsBetweenEntriesAndFinishes) {
    AsyncResult<Names> listing = findFiles(scratch.path, ".log", false, true);
    EXPECT_FALSE(listing.isReady());
    int turns = 0;
    while (!listing.isReady() && network.step())
        ++turns;
    ASSERT_TRUE(listing.canGet());
    EXPECT_GE(turns, 7); // one yield per entry: ".", "..", five names
    EXPECT_EQ(std::move(listing).get(), (Names{ "a.log", "b.log" }));
}

// Dropping the result at a yield must close the scan's directory stream at once, not on the next
// network run. The one extra descriptor seen while pending is that stream.
TEST_F(AsyncListing, ReleasingTheResultAtAYieldClosesTheDirectory) {
    int before = openDescriptors();
    {
        AsyncResult<Names> listing = findFiles(scratch.path, "", false, true);
        ASSERT_FALSE(listing.isReady());
        EXPECT_EQ(openDescriptors(), before + 1);
    }
    EXPECT_EQ(openDescriptors(), before);
    network.runUntilIdle();
    EXPECT_EQ(openDescriptors(), before);

    Names found;
    {
        AsyncResult<Void> search = platform::findFilesRecursivelyAsync(scratch.path, &found);
        ASSERT_FALSE(search.isReady());
    }
    EXPECT_EQ(openDescriptors(), before);
}

} // namespace
