// Whole-file operations: every failure path with its event, severity and code;
// directory creation and erasure; atomic replacement (owner, mode, a planted
// link, text against binary); and the fault-injection hook at each of its
// sites, the ones after the action included.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flow/DeterministicRandom.h"
#include "flow/Error.h"
#include "flow/FaultInjection.h"
#include "flow/Platform.h"
#include "flow/flow.h"
#include "flow/network.h"
#include "platform/PlatformFixtures.h"
#include "support/TestHelpers.h"

namespace {

using platformtest::runInChild;
using platformtest::ScratchDirectory;
using platformtest::takeEvents;
using platformtest::takeEventTypes;

// Reads at most 1 MiB, so a read failure throws from inside this helper.
std::string contentOf(const std::string& path) {
    return readFileBytes(path, 1 << 20);
}

// Keeps the permission and special bits only; a path that cannot be stat'ed reads as mode 0.
mode_t modeOf(const std::string& path) {
    struct stat s;
    return stat(path.c_str(), &s) == 0 ? (s.st_mode & 07777) : 0;
}

// The 10- and 11-byte files sit on either side of the size limit of 10 used by the read cases.
class FileFailures : public ::testing::Test {
protected:
    void SetUp() override {
        writeFile(scratch / "ten", "0123456789");
        writeFile(scratch / "eleven", "0123456789A");
        GTEST_ASSERT_EQ(mkdir((scratch / "dir").c_str(), 0755), 0);
        // Discards the events made during setup, so the first case sees only its own.
        takeCapturedTraceEvents();
    }
    ScratchDirectory scratch;
};

TEST_F(FileFailures, EachFailureHasItsEventSeverityAndCode) {
    struct Case {
        const char* label;
        std::function<void()> call;
        int code;          // -1: returns normally
        const char* event; // "" for no event at all
        Severity severity;
    };
    uint8_t buffer[32];
    const std::string shrunk = "/sys/class/net/lo/mtu"; // stat says 4096 bytes, reading gives a few
    // The cases run in order against one scratch directory: "create a/b/c/ again" relies on the
    // case before it, and the delete and create cases expect "dir" and "ten" from SetUp.
    const Case cases[] = {
        { "10 bytes at max 10", [&] { EXPECT_EQ(readFileBytes(scratch / "ten", 10), "0123456789"); }, -1, "", SevInfo },
        { "11 bytes at max 10", [&] { readFileBytes(scratch / "eleven", 10); }, error_code_file_too_large,
          "ReadFileBytes_FileTooLarge", SevInfo },
        { "missing file", [&] { readFileBytes(scratch / "missing", 10); }, error_code_file_not_found,
          "ReadFileBytes_FileNotFound", SevInfo },
        { "directory opens but reads nothing", [&] { readFileBytes(scratch / "dir", 1 << 20); }, error_code_io_error,
          "ReadFileBytes_ShortRead", SevInfo },
        { "file smaller than its size", [&] { readFileBytes(shrunk, 1 << 20); }, error_code_io_error,
          "ReadFileBytes_ShortRead", SevInfo },
        { "buffer form, short", [&] { EXPECT_EQ(readFileBytes(scratch / "ten", buffer, 20), 10); }, -1,
          "ReadFileBytes_ShortRead", SevInfo },
        { "buffer form, missing", [&] { readFileBytes(scratch / "missing", buffer, 1); }, error_code_io_error,
          "ileBytes_FileOpenError", SevInfo },
        { "write to a full device", [&] { writeFileBytes("/dev/full", buffer, sizeof(buffer), false); },
          error_code_io_error, "WriteFileBytes_WriteError", SevError },
        { "write under a missing directory", [&] { writeFile(scratch / "missing/x", "x"); }, error_code_io_error,
          "WriteFileBytes_FileOpenError", SevInfo },
        { "rename of a missing file", [&] { renameFile(scratch / "missing", scratch / "other"); }, error_code_io_error,
          "RenameFile", SevError },
        { "delete a missing file", [&] { EXPECT_FALSE(deleteFile(scratch / "missing")); }, -1, "", SevInfo },
        { "delete a directory", [&] { deleteFile(scratch / "dir"); }, error_code_platform_error, "DeleteFile",
          SevError },
        { "create a/b/c/", [&] { EXPECT_TRUE(platform::createDirectory(scratch / "a/b/c/")); }, -1, "", SevInfo },
        { "create a/b/c/ again", [&] { EXPECT_TRUE(platform::createDirectory(scratch / "a/b/c/")); }, -1, "",
          SevInfo },
        { "create under a file", [&] { platform::createDirectory(scratch / "ten/x"); }, error_code_platform_error,
          "CreateDirectory", SevError },
        { "create in the root of a read-only tree", [&] { platform::createDirectory("/proc/flow-test"); },
          error_code_platform_error, "CreateDirectory", SevError },
        { "erase a missing directory", [&] { EXPECT_EQ(platform::eraseDirectoryRecursive(scratch / "none"), 0); },
          -1, "", SevInfo },
        { "erase below a file", [&] { platform::eraseDirectoryRecursive(scratch / "ten/x"); },
          error_code_platform_error, "EraseDirectoryRecursiveError", SevError },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Entries without a call are skipped rather than run.
        if (c.call == nullptr)
            continue;
        if (std::string(c.label) == "file smaller than its size" && fileSize(shrunk) <= 8)
            continue; // no such /sys file here
        // A case expected to return normally is given -1, which is what thrownErrorCode reports
        // when nothing is thrown.
        EXPECT_EQ(thrownErrorCode(c.call), c.code);
        std::vector<std::string> types;
        std::vector<std::string> severities;
        // Only written events that carry a Type field are counted; other captured entries are
        // ignored.
        for (const auto& event : takeCapturedTraceEvents()) {
            std::string type;
            if (event.write && event.fields.tryGetValue("Type", type)) {
                types.push_back(type);
                severities.push_back(field(event.fields, "Severity"));
            }
        }
        // An empty event name means the call must trace nothing at all, not even at a low
        // severity.
        if (c.event[0] == '\0') {
            EXPECT_EQ(types, std::vector<std::string>{});
            continue;
        }
        // Exactly one event per failure, with the severity compared as the decimal string of the
        // enum value.
        EXPECT_EQ(types, std::vector<std::string>{ c.event });
        EXPECT_EQ(severities, std::vector<std::string>{ std::to_string(c.severity) });
    }
    // Severity and fields, checked once per event shape.
    EXPECT_EQ(thrownErrorCode([&] { readFileBytes(scratch / "eleven", 10); }), error_code_file_too_large);
    auto tooLarge = takeEvents("ReadFileBytes_FileTooLarge");
    GTEST_ASSERT_EQ(tooLarge.size(), 1u);
    // The sizes are recorded as decimal strings: 11 bytes found against the limit of 10.
    EXPECT_EQ(field(tooLarge[0], "FileSize"), "11");
    EXPECT_EQ(field(tooLarge[0], "InputMaxSize"), "10");
    EXPECT_EQ(field(tooLarge[0], "Filename"), scratch / "eleven");

    EXPECT_EQ(thrownErrorCode([&] { writeFileBytes("/dev/full", buffer, 1, false); }), error_code_io_error);
    auto full = takeEvents("WriteFileBytes_WriteError");
    GTEST_ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(field(full[0], "Severity"), std::to_string(SevError));
    // /dev/full fails every write with ENOSPC.
    EXPECT_EQ(field(full[0], "UnixErrorCode"), platformtest::unixErrorCode(ENOSPC));

    // The buffer form returns the byte count it read, here 10 of the 20 asked for, without
    // throwing, yet it still traces the short read.
    EXPECT_EQ(readFileBytes(scratch / "ten", buffer, 20), 10);
    auto shortRead = takeEvents("ReadFileBytes_ShortRead");
    GTEST_ASSERT_EQ(shortRead.size(), 1u);
    EXPECT_EQ(field(shortRead[0], "Requested"), "20");
    EXPECT_EQ(field(shortRead[0], "Actual"), "10");

    EXPECT_EQ(thrownErrorCode([&] { platform::createDirectory(scratch / "ten/x"); }), error_code_platform_error);
    auto create = takeEvents("CreateDirectory");
    GTEST_ASSERT_EQ(create.size(), 1u);
    EXPECT_EQ(field(create[0], "Directory"), scratch / "ten/x");
    // ENOTDIR because "ten" is a regular file, so nothing can be created below it.
    EXPECT_EQ(field(create[0], "UnixErrorCode"), platformtest::unixErrorCode(ENOTDIR));
}

// Root passes every permission check, so these run as an unprivileged user.
TEST_F(FileFailures, PermissionDeniedAsUnprivilegedUser) {
    // The scratch root is opened to others so that the unprivileged child can reach "locked" and
    // "secret", whose 0700 and 0600 modes then shut it out.
    GTEST_ASSERT_EQ(chmod(scratch.path.c_str(), 0755), 0);
    GTEST_ASSERT_EQ(mkdir((scratch / "locked").c_str(), 0700), 0);
    writeFile(scratch / "secret", "s");
    GTEST_ASSERT_EQ(chmod((scratch / "secret").c_str(), 0600), 0);
    // Dropping privileges happens in a child, so the test process keeps its own user.
    int status = runInChild([&] {
        // 77 means the switch of user failed; the parent turns it into a skip.
        if (!platformtest::dropToNobody())
            return 77;
        takeCapturedTraceEvents();
        // EACCES on creation is reported as file_not_writable rather than as the generic platform
        // error.
        if (thrownErrorCode([&] { platform::createDirectory(scratch / "locked/sub"); }) !=
            error_code_file_not_writable)
            return 1;
        auto events = takeEvents("CreateDirectory");
        if (events.size() != 1 || field(events[0], "Severity") != std::to_string(SevError) ||
            field(events[0], "ErrorCode") != "1514" || field(events[0], "UnixErrorCode") != platformtest::unixErrorCode(EACCES))
            return 2;
        // A file that cannot be opened for reading is reported as not found, the same as a missing
        // one.
        if (thrownErrorCode([&] { readFileBytes(scratch / "secret", 10); }) != error_code_file_not_found)
            return 3;
        // Listing a directory that cannot be read must come back empty.
        if (platform::listFiles(scratch / "locked").size() != 0)
            return 4;
        return 0;
    });
    if (status == 77)
        GTEST_SKIP() << "cannot change to uid 65534 here";
    EXPECT_EQ(status, 0);
}

TEST_F(FileFailures, EraseCountsEntriesAndKeepsLinkTargets) {
    std::string tree = scratch / "tree";
    ASSERT_TRUE(platform::createDirectory(tree));
    writeFile(tree + "/one", "1");
    writeFile(tree + "/two", "2");
    // Three entries: the two files plus the directory itself.
    EXPECT_EQ(platform::eraseDirectoryRecursive(tree), 3);
    EXPECT_FALSE(directoryExists(tree));

    ASSERT_TRUE(platform::createDirectory(tree + "/sub"));
    // The link points to "dir" outside the tree, so following it would delete "dir/kept".
    GTEST_ASSERT_EQ(symlink((scratch / "dir").c_str(), (tree + "/sub/link").c_str()), 0);
    writeFile(scratch / "dir/kept", "k");
    // Again three: sub, the link and the tree; the link is removed as an entry and its target is
    // left alone.
    EXPECT_EQ(platform::eraseDirectoryRecursive(tree), 3);
    EXPECT_EQ(contentOf(scratch / "dir/kept"), "k");
    // A successful erasure traces nothing.
    EXPECT_TRUE(takeEventTypes().empty());
}

// The error of an erasure that stops half-way is the one of the removal that
// failed (EACCES here), not whatever the walk did after it.
TEST_F(FileFailures, EraseReportsTheErrnoOfTheFailedRemove) {
    ASSERT_TRUE(platform::createDirectory(scratch / "t/inner"));
    writeFile(scratch / "t/inner/f", "f");
    GTEST_ASSERT_EQ(chmod(scratch.path.c_str(), 0777), 0);
    GTEST_ASSERT_EQ(chmod((scratch / "t").c_str(), 0777), 0);
    // With "inner" at 0555 the unprivileged child cannot remove "f", so the walk fails at that
    // removal.
    GTEST_ASSERT_EQ(chmod((scratch / "t/inner").c_str(), 0555), 0);
    int status = runInChild([&] {
        if (!platformtest::dropToNobody())
            return 77;
        takeCapturedTraceEvents();
        int code = thrownErrorCode([&] { platform::eraseDirectoryRecursive(scratch / "t"); });
        auto events = takeEvents("EraseDirectoryRecursiveError");
        if (code != error_code_platform_error || events.size() != 1)
            return 1;
        return field(events[0], "UnixErrorCode") == platformtest::unixErrorCode(EACCES) ? 0 : 2;
    });
    // Gives write permission back so the scratch directory can be removed afterwards.
    chmod((scratch / "t/inner").c_str(), 0755);
    if (status == 77)
        GTEST_SKIP() << "cannot change to uid 65534 here";
    EXPECT_EQ(status, 0);
}

class AtomicReplace : public ::testing::Test {
protected:
    void SetUp() override { takeCapturedTraceEvents(); }
    ScratchDirectory scratch;
};

TEST_F(AtomicReplace, NewPathGetsContentAndDefaultMode) {
    std::string target = scratch / "new";
    atomicReplace(target, "fresh", false);
    EXPECT_EQ(contentOf(target), "fresh");
    // umask can only be read by setting it, so it is set to 0 and then put back.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(modeOf(target), 0666 & ~mask);
    // The temporary file must not be left beside the target.
    EXPECT_EQ(platform::listFiles(scratch.path), std::vector<std::string>{ "new" }); // no temporary left
    EXPECT_TRUE(takeEventTypes().empty());
}

TEST_F(AtomicReplace, ExistingFileKeepsModeOwnerAndGroup) {
    std::string target = scratch / "owned";
    writeFile(target, "old");
    GTEST_ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    // Handing a file to another user needs the privilege to do so; without it this assertion
    // fails.
    GTEST_ASSERT_EQ(chown(target.c_str(), platformtest::nobodyId, platformtest::nobodyId), 0);
    atomicReplace(target, "new", false);
    struct stat s;
    GTEST_ASSERT_EQ(stat(target.c_str(), &s), 0);
    // The replacement takes over the old file's mode, owner and group instead of those of the
    // writing process.
    EXPECT_EQ(s.st_mode & 07777, 0600u);
    EXPECT_EQ(s.st_uid, platformtest::nobodyId);
    EXPECT_EQ(s.st_gid, platformtest::nobodyId);
    EXPECT_EQ(contentOf(target), "new");
}

TEST_F(AtomicReplace, TextModeEndsAtTheFirstNul) {
    const std::string content("ab\0cd", 5);
    atomicReplace(scratch / "text", content, true);
    atomicReplace(scratch / "binary", content, false);
    // In text mode the content ends at the embedded NUL, so only "ab" is written; binary mode
    // keeps all 5 bytes.
    EXPECT_EQ(contentOf(scratch / "text"), "ab");
    EXPECT_EQ(contentOf(scratch / "binary"), content);
}

// Regression: the temporary was opened by name with "w", following a link
// planted there and truncating its target.
TEST_F(AtomicReplace, LinkPlantedAtTheTemporaryNameIsNotFollowed) {
    std::string target = scratch / "target";
    std::string victim = scratch / "victim";
    writeFile(target, "old");
    writeFile(victim, "precious");
    // Seeding the same value here and again before the call makes atomicReplace draw the same
    // unique ID, so the link sits exactly at the temporary name it will use.
    deterministicRandom()->resetSeed(4242);
    std::string tempName = scratch / (deterministicRandom()->randomUniqueID().toString() + ".tmp");
    GTEST_ASSERT_EQ(symlink(victim.c_str(), tempName.c_str()), 0);
    deterministicRandom()->resetSeed(4242);
    // Creating the temporary finds the name taken (EEXIST), and that surfaces as io_error with a
    // warning event.
    EXPECT_EQ(thrownErrorCode([&] { atomicReplace(target, "new", false); }), error_code_io_error);
    EXPECT_EQ(contentOf(victim), "precious");
    // The target keeps its old content because the replacement stopped before any rename.
    EXPECT_EQ(contentOf(target), "old");
    auto events = takeEvents("AtomicReplace");
    GTEST_ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(field(events[0], "Severity"), std::to_string(SevWarn));
    EXPECT_EQ(field(events[0], "Path"), target);
    EXPECT_EQ(field(events[0], "UnixErrorCode"), platformtest::unixErrorCode(EEXIST));
}

// ---------------------------------------------------------------------------
// The fault-injection hook

struct HookLog {
    std::vector<std::string> names;
    std::vector<int> codes;
    int fireAt = -1; // the consult (0-based) that answers true
};
// The hook is a plain function pointer with no context argument, so it reaches the current test's
// log through this global.
HookLog* hookLog = nullptr;

// Returns true only at the consult whose 0-based index equals fireAt, so a fireAt of -1 never
// fires and only records.
bool recordingHook(const char* context, const char*, int, int errorCode) {
    // The randomness layer asks too when a thread first draws; not ours.
    if (strncmp(context, "getRandom", 9) == 0)
        return false;
    hookLog->names.push_back(context);
    hookLog->codes.push_back(errorCode);
    return int(hookLog->names.size()) - 1 == hookLog->fireAt;
}

class FaultHook : public ::testing::Test {
protected:
    void SetUp() override {
        hookLog = &log;
        // The previous hook is saved here and restored in TearDown, so later tests do not inherit
        // the recording hook.
        previous = should_inject_fault;
        should_inject_fault = &recordingHook;
        writeFile(scratch / "file", "old");
        takeCapturedTraceEvents();
    }
    void TearDown() override {
        should_inject_fault = previous;
        hookLog = nullptr;
    }
    // Runs `call` with the hook firing at consult `fireAt`; returns the thrown
    // error (invalid when none).
    Error runFiringAt(int fireAt, const std::function<void()>& call) {
        // Each run starts with an empty log, so consult indices count from 0 again.
        log = HookLog{};
        log.fireAt = fireAt;
        try {
            call();
        } catch (const Error& e) {
            return e;
        }
        // A default Error is what the callers test with isValid to mean nothing was thrown.
        return Error();
    }
    HookLog log;
    bool (*previous)(const char*, const char*, int, int) = nullptr;
    ScratchDirectory scratch;
};

TEST_F(FaultHook, EachSiteThrowsTheInjectedCodeAtItsPoint) {
    IPAddress loopback(0x7f000001u);
    int64_t freeBytes = 0, totalBytes = 0;
    uint64_t c1 = 0, c2 = 0, c3 = 0, c4 = 0, idle = 0, total = 0;
    struct Case {
        const char* name;
        int fireAt;
        int code;
        std::function<void()> call;
        std::function<void()> check; // the state after the injected fault
    };
    const std::string file = scratch / "file";
    const std::string moved = scratch / "moved";
    // A later consult fires after the site has already acted: deleteFile at 1 has removed the
    // file, createDirectory at 1 has made "a", and atomicReplace at 2 has written the new content,
    // yet each still throws.
    const Case cases[] = {
        { "renameFile", 0, error_code_io_error, [&] { renameFile(file, moved); },
          [&] { EXPECT_TRUE(fileExists(file)); EXPECT_FALSE(fileExists(moved)); } },
        { "renameFile", 0, error_code_io_error, [&] { renamedFile(); }, nullptr },
        { "atomicReplace", 0, error_code_io_error, [&] { atomicReplace(file, "new", false); },
          [&] { EXPECT_EQ(contentOf(file), "old"); } },
        // Consult 1 is abspath's, resolving the directory of the temporary.
        { "atomicReplace", 2, error_code_io_error, [&] { atomicReplace(file, "new", false); },
          [&] { EXPECT_EQ(contentOf(file), "new"); } },
        { "deleteFile", 0, error_code_platform_error, [&] { deleteFile(file); },
          [&] { EXPECT_TRUE(fileExists(file)); } },
        { "deleteFile", 1, error_code_platform_error, [&] { deleteFile(file); },
          [&] { EXPECT_FALSE(fileExists(file)); } },
        { "createDirectory", 0, error_code_platform_error, [&] { platform::createDirectory(scratch / "a/b"); },
          [&] { EXPECT_FALSE(directoryExists(scratch / "a")); } },
        { "createDirectory", 1, error_code_platform_error, [&] { platform::createDirectory(scratch / "a/b"); },
          [&] { EXPECT_TRUE(directoryExists(scratch / "a")); EXPECT_FALSE(directoryExists(scratch / "a/b")); } },
        { "findFiles", 0, error_code_platform_error, [&] { platform::listFiles(scratch.path); }, nullptr },
        { "abspath", 0, error_code_platform_error, [&] { platform::abspath(file); }, nullptr },
        { "getProcessorTimeThread", 0, error_code_platform_error, [&] { getProcessorTimeThread(); }, nullptr },
        { "getProcessorTimeProcess", 0, error_code_platform_error, [&] { getProcessorTimeProcess(); }, nullptr },
        { "getDiskBytes", 0, error_code_platform_error, [&] { getDiskBytes(scratch.path, freeBytes, totalBytes); },
          nullptr },
        { "getDiskStatistics", 0, error_code_platform_error, [&] { getDiskStatistics(scratch.path); }, nullptr },
        { "getInterfaceName", 0, error_code_platform_error, [&] { getInterfaceName(loopback); }, nullptr },
        { "getNetworkTraffic", 0, error_code_platform_error, [&] { getNetworkTraffic(loopback, c1, c2, c3, c4); },
          nullptr },
        { "getMachineLoad", 0, error_code_platform_error, [&] { getMachineLoad(idle, total, false); }, nullptr },
        { "setMemoryQuota", 0, error_code_platform_error, [&] { setMemoryQuota(1); }, nullptr },
    };
    // The file, the moved copy and the "a" tree are reset before every case, so each starts from
    // the same state.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at consult " + std::to_string(c.fireAt));
        writeFile(file, "old");
        deleteFile(moved);
        platform::eraseDirectoryRecursive(scratch / "a");
        Error e = runFiringAt(c.fireAt, c.call);
        ASSERT_TRUE(e.isValid()) << "nothing thrown";
        EXPECT_EQ(e.code(), c.code);
        EXPECT_TRUE(e.isInjectedFault());
        // Consults stop at the one that fired, leaving fireAt + 1 entries; the first and last must
        // both name the site, with the injected code passed to the hook.
        GTEST_ASSERT_EQ(int(log.names.size()), c.fireAt + 1);
        EXPECT_EQ(log.names.front(), c.name);
        EXPECT_EQ(log.names.back(), c.name);
        EXPECT_EQ(log.codes.back(), c.code);
        if (c.check)
            c.check();
    }
}

TEST_F(FaultHook, ConsultsAfterEveryCreatedDirectoryOnly) {
    ASSERT_FALSE(runFiringAt(-1, [&] { platform::createDirectory(scratch / "x/y/z"); }).isValid());
    // One consult on entry, then one after each directory actually created.
    EXPECT_EQ(log.names.size(), 4u); // entry, x, x/y, x/y/z
    ASSERT_FALSE(runFiringAt(-1, [&] { platform::createDirectory(scratch / "x/y/z"); }).isValid());
    EXPECT_EQ(log.names.size(), 1u); // entry only: nothing was created
    // abspath rejects an empty path before it asks.
    EXPECT_EQ(runFiringAt(0, [] { platform::abspath(""); }).isInjectedFault(), false);
    EXPECT_TRUE(log.names.empty());
}

} // namespace
