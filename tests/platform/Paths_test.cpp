// Path names: the lexical functions on the tables of their contract, link
// resolution on a real tree, the lexical mode behind its assertion, a working
// directory that was removed, and the executable and home lookups.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "flow/Error.h"
#include "flow/Knobs.h"
#include "flow/Platform.h"
#include "platform/PlatformFixtures.h"
#include "support/TestHelpers.h"

namespace {

using platformtest::ScratchDirectory;
using platformtest::takeEvents;
using platformtest::WorkingDirectory;

struct PathCase {
    const char* in;
    const char* out;
};

// popPath drops the last component but keeps the separator before it, so "/a/b" gives "/a/".
// Trailing separators are ignored first, and ".." is popped as a plain name ("/a/b/.." gives
// "/a/b/"). A single relative name gives "", and the root stays "/".
TEST(PathNames, PopPathTable) {
    const PathCase cases[] = { { "", "" },         { "a", "" },           { "a/", "" },         { "a///", "" },
                               { "a///..", "a/" }, { "a///../", "a/" },   { "a///..//", "a/" }, { "/", "/" },
                               { "///", "/" },     { "/a", "/" },         { "/a/b", "/a/" },    { "/a/b/", "/a/" },
                               { "/a/b/..", "/a/b/" }, { "/a/b///..//", "/a/b/" }, { "//a", "/" } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(platform::popPath(c.in), c.out);
    }
}

// Works purely lexically. For "a/b/.././../c/./././////./d/..//.." the path goes a, a/b, a, empty,
// c, c/d, c, empty, giving ".". A ".." above an absolute root is dropped ("/.." is "/") but kept
// at the front of a relative path ("a/../../b" is "../b"). Names like "..." or "..b" are ordinary.
TEST(PathNames, CleanPathTable) {
    const PathCase cases[] = { { "", "." },
                               { "/", "/" },
                               { "///.///", "/" },
                               { "/a/b/.././../c/./././////./d/..//", "/c" },
                               { "a/b/.././../c/./././////./d/..//", "c" },
                               { "..", ".." },
                               { "../.././", "../.." },
                               { "../a/b/..//", "../a" },
                               { "a/b/.././../c/./././////./d/..//..", "." },
                               { "/..", "/" },
                               { "/../foo/bar///", "/foo/bar" },
                               { "/a/b/../.././../", "/" },
                               { ".", "." },
                               { "a/../../b", "../b" },
                               { "...", "..." },
                               { "a/..b/.c", "a/..b/.c" } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(platform::cleanPath(c.in), c.out);
    }
}

// joinPath trims separators only where the parts meet and puts exactly one there, leaving ".",
// ".." and doubled separators inside each part alone. An empty directory still gives a leading
// "/", and an empty name leaves a trailing one.
TEST(PathNames, JoinPathTable) {
    struct JoinCase {
        const char* directory;
        const char* name;
        const char* out;
    };
    const JoinCase cases[] = { { "a", "b", "a/b" },         { "a///", "//b", "a/b" },   { "", "b", "/b" },
                               { "///", "b", "/b" },        { "a", "", "a/" },          { "", "", "/" },
                               { "a/./b", "../c//d", "a/./b/../c//d" }, { "/usr/local/etc/ryxstore", "ryx.cluster", "/usr/local/etc/ryxstore/ryx.cluster" } };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.directory) + " + " + c.name);
        EXPECT_EQ(platform::joinPath(c.directory, c.name), c.out);
    }
}

// By these tables, an absolute path is refused, and so is any path with a whole ".." component,
// even one ending inside ("a/../b", "a/b/.."). Dots inside a name ("a..b", "..a", "...") and "."
// components are accepted, as are "" and ".".
TEST(PathNames, ContainmentTable) {
    const char* contained[] = { "", ".", "data.sst", "a/b/c", "logs/", "a/.hidden/b", "a..b/c", "..a", "...", "./a",
                                "kvranges/snapshot.000000000000000001//0/range,1,abc,1048576" };
    const char* notContained[] = { "/",         "/var/lib/ryxstore", "..", "../", "../x", "./../x",
                                   "a/../../etc", "a/b/../../..",    "a/../b", "a/b/..", "a//..//b" };
    for (const char* p : contained) {
        SCOPED_TRACE(p);
        EXPECT_TRUE(platform::relativePathIsContained(p));
    }
    for (const char* p : notContained) {
        SCOPED_TRACE(p);
        EXPECT_FALSE(platform::relativePathIsContained(p));
    }
}

// A literal argument must reach ours, not glibc's basename(const char*).
TEST(PathNames, BasenameOfLiteralIsOurs) {
    EXPECT_EQ(platform::basename("/"), "");
    EXPECT_EQ(platform::basename("/no-such-dir-flow/x.txt"), "x.txt");
    EXPECT_EQ(platform::basename("/no-such-dir-flow/x.txt\\"), "x.txt");
}

// The tree holds a real directory one/two, a link four to it, a link five to four, a link to a
// missing target, and a link to itself. root is the scratch path with links resolved, so
// expectations are canonical paths.
class LinkResolution : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_ASSERT_EQ(mkdir((scratch / "one").c_str(), 0755), 0);
        GTEST_ASSERT_EQ(mkdir((scratch / "one/two").c_str(), 0755), 0);
        GTEST_ASSERT_EQ(symlink("one/two", (scratch / "four").c_str()), 0);
        GTEST_ASSERT_EQ(symlink("four", (scratch / "five").c_str()), 0);
        GTEST_ASSERT_EQ(symlink("nowhere", (scratch / "dangling").c_str()), 0);
        GTEST_ASSERT_EQ(symlink("loop", (scratch / "loop").c_str()), 0);
        writeFile(scratch / "one/two/file", "x");
        takeCapturedTraceEvents();
        // The scratch directory itself may sit under a link (/tmp on some hosts).
        root = platform::abspath(scratch.path, true, true);
    }
    ScratchDirectory scratch;
    std::string root;
};

// Links are resolved before ".." is applied. five leads through four to one/two, so "five/../two"
// is one/two, where a lexical reading gives "two" at the top. When the path need not exist, the
// existing prefix is resolved and the missing rest is added lexically. So "five/../three/../four"
// gives one/four without following the top-level link four.
TEST_F(LinkResolution, LinksAreFollowedBeforeDotDot) {
    struct Case {
        std::string in;
        bool mustExist;
        std::string out; // "" for platform_error
    };
    const Case cases[] = {
        { "four/../two", true, root + "/one/two" },
        { "five/../two", true, root + "/one/two" },
        { "five/../two", false, root + "/one/two" },
        { "five/../three", true, "" },
        { "five/../three", false, root + "/one/three" },
        { "five/../three/../four", false, root + "/one/four" },
        { "five/file", true, root + "/one/two/file" },
        { "five/file\\", true, root + "/one/two/file" },
        { "dangling", false, root + "/dangling" },
        { "dangling", true, "" },
        { "missing/./../missing2/./bar//", false, root + "/missing2/bar" },
        { "~missing", false, "" },
        { "~missing/a", false, "" },
    };
    WorkingDirectory cwd(scratch.path);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in + (c.mustExist ? " (must exist)" : ""));
        // An empty expectation marks a row that must throw platform_error. The rows starting with
        // "~" fail even when the path need not exist.
        if (c.out.empty()) {
            EXPECT_EQ(thrownErrorCode([&] { platform::abspath(c.in, true, c.mustExist); }), error_code_platform_error);
        } else {
            EXPECT_EQ(platform::abspath(c.in, true, c.mustExist), c.out);
            // parentDirectory with the same flags must equal popPath of the resolved path, for
            // example root + "/one/" for "five/../two".
            EXPECT_EQ(platform::parentDirectory(c.in, true, c.mustExist), platform::popPath(c.out));
        }
    }
}

// Each failure writes exactly one AbsolutePathError event at SevWarnAlways with the input and the
// error code. A loop fails with ELOOP even when the path need not exist, and a name below a
// regular file fails with ENOTDIR.
TEST_F(LinkResolution, FailuresAreTracedWithPathAndHostError) {
    struct Case {
        std::string in;
        bool mustExist;
        int unixError; // 0 when the event has none
    };
    const Case cases[] = {
        { "", false, 0 },
        { root + "/missing", true, ENOENT },
        { root + "/loop", false, ELOOP },
        { root + "/one/two/file/x", false, ENOTDIR },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(thrownErrorCode([&] { platform::abspath(c.in, true, c.mustExist); }), error_code_platform_error);
        auto events = takeEvents("AbsolutePathError");
        GTEST_ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(field(events[0], "Severity"), std::to_string(SevWarnAlways));
        EXPECT_EQ(field(events[0], "Path"), c.in);
        EXPECT_EQ(field(events[0], "ErrorCode"), std::to_string(error_code_platform_error));
        std::string code;
        // tryGetValue leaves code empty when the detail is absent, so the empty path, which has no
        // host error, compares equal to "".
        events[0].tryGetValue("UnixErrorCode", code);
        EXPECT_EQ(code, c.unixError == 0 ? "" : platformtest::unixErrorCode(c.unixError));
    }
}

// Lexical mode, with links not followed, trips an assertion reported as internal_error. With
// DISABLE_ASSERTS at -1 it runs: absolute paths are cleaned, and a leading "~" is kept as written,
// neither expanded nor joined to the working directory. A relative path is joined to the working
// directory, and mustExist still checks for the file.
TEST(PathNames, LexicalModeIsAnAssertionUnlessDisabled) {
    ScratchDirectory scratch;
    WorkingDirectory cwd(scratch.path);
    // Read after entering the scratch directory, so the expected strings follow wherever that
    // directory lies.
    std::string here = platform::getWorkingDirectory();
    EXPECT_EQ(thrownErrorCode([] { platform::abspath("/foo//bar", false, false); }), error_code_internal_error);

    int saved = FLOW_KNOBS->DISABLE_ASSERTS;
    FLOW_KNOBS->DISABLE_ASSERTS = -1;
    const PathCase cases[] = { { "/foo//bar//baz/.././", "/foo/bar" },
                               { "~/x/../y", "~/y" },
                               { "/", "/" } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(platform::abspath(c.in, false, false), c.out);
    }
    EXPECT_EQ(platform::abspath("one/two/three/./four/..", false, false), here + "/one/two/three");
    EXPECT_EQ(thrownErrorCode([] { platform::abspath("one/two/three/four", false, true); }), error_code_platform_error);
    writeFile("present", "");
    EXPECT_EQ(platform::abspath("./present", false, true), here + "/present");
    FLOW_KNOBS->DISABLE_ASSERTS = saved;
}

// Regression: resolving a missing relative path walked up to "." and, with
// the working directory gone, asked for "." again without end.
TEST(PathNames, RemovedWorkingDirectoryIsAnError) {
    ScratchDirectory scratch;
    std::string gone = scratch / "gone";
    GTEST_ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
    // The directory is entered before it is removed, so the process keeps a working directory no
    // path reaches. WorkingDirectory's destructor still returns to the previous one.
    WorkingDirectory cwd(gone);
    GTEST_ASSERT_EQ(rmdir(gone.c_str()), 0);
    takeCapturedTraceEvents();
    // Each input, "." included, fails with ENOENT and writes exactly one event.
    for (const char* p : { ".", "missing/file", "./x/" }) {
        SCOPED_TRACE(p);
        EXPECT_EQ(thrownErrorCode([&] { platform::abspath(p, true, false); }), error_code_platform_error);
        auto events = takeEvents("AbsolutePathError");
        GTEST_ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(field(events[0], "UnixErrorCode"), platformtest::unixErrorCode(ENOENT));
    }
    EXPECT_EQ(thrownErrorCode([] { platform::getWorkingDirectory(); }), error_code_platform_error);
    EXPECT_EQ(takeEvents("GetWorkingDirectoryError").size(), 1u);
}

// Regression: each missing component of a path was one level of recursion,
// so a long missing path exhausted the stack.
TEST(PathNames, LongMissingPathIsCarriedOverWithoutRecursion) {
    ScratchDirectory scratch;
    WorkingDirectory cwd(scratch.path);
    std::string path;
    // The prefix is the working directory with links resolved. Each of the 20000 "x/" components
    // adds "/x" to it.
    std::string expected = platform::abspath(".", true, true);
    for (int i = 0; i < 20000; ++i) {
        path += "x/";
        expected += "/x";
    }
    EXPECT_EQ(platform::abspath(path, true, false), expected);
    // "../y" pops the last x. Dropping the final character of expected leaves ".../x/", and y is
    // appended.
    EXPECT_EQ(platform::abspath(path + "../y", true, false), expected.substr(0, expected.size() - 1) + "y");
}

// Both lookups must match the readlink of /proc/self/exe, but getExecPath is compared only below
// 1024 bytes. throwExecPathError throws the given error after a GetPathError event at SevError
// naming the path.
TEST(PathNames, ExecutablePath) {
    char expected[4096];
    ssize_t n = readlink("/proc/self/exe", expected, sizeof(expected));
    GTEST_ASSERT_GT(n, 0);
    EXPECT_EQ(exePath(), std::string(expected, size_t(n)));
    if (n < 1024) {
        EXPECT_EQ(getExecPath(), std::string(expected, size_t(n)));
    }
    takeCapturedTraceEvents();
    EXPECT_EQ(thrownErrorCode([] { throwExecPathError(io_error(), "p"); }), error_code_io_error);
    auto events = takeEvents("GetPathError");
    GTEST_ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(field(events[0], "Severity"), std::to_string(SevError));
    EXPECT_EQ(field(events[0], "Path"), "p");
}

// A path of 1024 bytes or more does not fit getExecPath's buffer: an error with
// an empty "Path", while exePath grows its buffer.
TEST(PathNames, LongExecutablePath) {
    ScratchDirectory scratch;
    std::string directory = scratch.path;
    // Each new component has 200 characters, short enough for one name, and components are added
    // until the whole path passes 1100 bytes.
    while (directory.size() < 1100) {
        directory += "/" + std::string(200, 'd');
        GTEST_ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    }
    std::string copy = directory + "/Paths_test";
    std::filesystem::copy_file("/proc/self/exe", copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    // The copy runs only the disabled test below, which prints what it finds.
    std::string command = "'" + copy + "' --gtest_filter=PathNames.DISABLED_PrintExecPaths --gtest_also_run_disabled_tests";
    FILE* out = popen(command.c_str(), "r");
    GTEST_ASSERT_NE(out, nullptr);
    std::string text;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), out)) > 0)
        text.append(buffer, got);
    pclose(out);
    // The copy's exePath must print the full long path, while getExecPath must fail with an empty
    // Path detail.
    EXPECT_NE(text.find("exePath=" + copy + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("getExecPath=error 1500 Path=''\n"), std::string::npos) << text;
}

// The DISABLED_ prefix keeps this out of ordinary runs, so only the long-path copy runs it. On
// error it prints the code and the GetPathError event's Path detail, or "?" when no event was
// captured.
TEST(PathNames, DISABLED_PrintExecPaths) {
    printf("exePath=%s\n", exePath().c_str());
    takeCapturedTraceEvents();
    try {
        printf("getExecPath=%s\n", getExecPath().c_str());
    } catch (const Error& e) {
        auto events = takeEvents("GetPathError");
        printf("getExecPath=error %d Path='%s'\n", e.code(), events.empty() ? "?" : field(events[0], "Path").c_str());
    }
}

// Runs in a child because it changes HOME and gives up root with setuid, neither of which the test
// process could undo. Each failing step returns its own status from 1 to 4, naming the step. The
// setuid step needs the privilege to change user.
TEST(PathNames, HomeDirectory) {
    int status = platformtest::runInChild([] {
        if (setenv("HOME", "/home/somebody", 1) != 0 || getUserHomeDirectory() != "/home/somebody")
            return 1;
        unsetenv("HOME");
        // Root has a password entry.
        if (getUserHomeDirectory() != "/root")
            return 2;
        // A user with no entry at all.
        if (setuid(54321) != 0)
            return 3;
        return getUserHomeDirectory() == "" ? 0 : 4;
    });
    EXPECT_EQ(status, 0);
}

} // namespace
