// Temporary files: names, creation, reading and writing, and the events of
// their end.

#include <sys/stat.h>

#include <boost/filesystem.hpp>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "flow/Platform.h"
#include "platform/PlatformFixtures.h"
#include "support/TestHelpers.h"

namespace {

using platformtest::ScratchDirectory;
using platformtest::takeEvents;

// Four groups of four lowercase hex digits joined by dashes, 19 characters in all, which is why
// the tests cut the last 19 characters of a name as its random suffix.
const std::regex hexGroups("[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}");

TEST(TmpFile, NamesAreRandomAndFilesPrivate) {
    ScratchDirectory scratch;
    // Drains events from earlier tests so the counts below see only this test's events.
    takeCapturedTraceEvents();
    std::string first, second;
    {
        platform::TmpFile a(scratch.path);
        platform::TmpFile b(scratch.path, "mine");
        first = a.getFileName();
        second = b.getFileName();
        // With no prefix given, the name is the directory, "/ryxtmp-", then the 19-character
        // suffix.
        EXPECT_TRUE(std::regex_match(first, std::regex(scratch.path + "/ryxtmp-" + "[0-9a-f-]{19}")));
        EXPECT_TRUE(std::regex_match(first.substr(first.size() - 19), hexGroups));
        EXPECT_TRUE(std::regex_match(second.substr(second.size() - 19), hexGroups));
        EXPECT_EQ(second.substr(0, second.size() - 19), scratch.path + "/mine-");
        // Two files made in the same directory must get different suffixes.
        EXPECT_NE(first.substr(first.size() - 19), second.substr(second.size() - 19));
        struct stat s;
        GTEST_ASSERT_EQ(stat(first.c_str(), &s), 0);
        // Only owner read and write, and the new file starts empty.
        EXPECT_EQ(s.st_mode & 0777, 0600u);
        EXPECT_EQ(s.st_size, 0);
        EXPECT_EQ(takeEvents("TmpFile_CreateSuccess").size(), 2u);

        // The test expects `write` to replace the contents and `append` to extend them. "abc",
        // then "abcab", then "bc", then "bca". The read therefore returns 3 bytes although the
        // buffer holds 8.
        const uint8_t data[] = { 'a', 'b', 'c' };
        a.write(data, 3);
        a.append(data, 2);
        a.write(data + 1, 2);
        a.append(data, 1);
        uint8_t back[8] = {};
        EXPECT_EQ(a.read(back, sizeof(back)), 3);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 3), "bca");
    }
    // Leaving the scope deletes both files and logs one TmpFileDestroy_Success event for each.
    EXPECT_FALSE(fileExists(first));
    EXPECT_FALSE(fileExists(second));
    EXPECT_EQ(takeEvents("TmpFileDestroy_Success").size(), 2u);
}

// Spaces before the directory and the tab and carriage return after it are trimmed. '%' is kept
// literally in both the directory and the prefix. removeWhitespace trims spaces, tabs and carriage
// returns at both ends, but not newlines.
TEST(TmpFile, DirectoryIsTrimmedAndPercentSignsStay) {
    ScratchDirectory scratch;
    ASSERT_TRUE(platform::createDirectory(scratch / "100%"));
    platform::TmpFile file("  " + scratch.path + "/100%\t\r", "p%%");
    EXPECT_EQ(file.getFileName().substr(0, file.getFileName().size() - 19), scratch.path + "/100%/p%%-");
    EXPECT_TRUE(fileExists(file.getFileName()));
    EXPECT_EQ(platform::removeWhitespace(" \t\r a b \r\t "), "a b");
    EXPECT_EQ(platform::removeWhitespace("\na\n"), "\na\n");
    EXPECT_EQ(platform::removeWhitespace(" \t\r"), "");
}

// joinPath with an empty name gives the directory in the same trailing-separator form that popPath
// returns.
TEST(TmpFile, DefaultDirectoryIsTheSystemOne) {
    platform::TmpFile file;
    EXPECT_EQ(platform::popPath(file.getFileName()), platform::joinPath(boost::filesystem::temp_directory_path().string(), ""));
}

TEST(TmpFile, FailuresAndVanishedFiles) {
    ScratchDirectory scratch;
    takeCapturedTraceEvents();
    // Creating a file in a missing directory throws io_error, and the logged Filename starts with
    // the attempted path and default prefix.
    EXPECT_EQ(thrownErrorCode([&] { platform::TmpFile file(scratch / "missing"); }), error_code_io_error);
    auto failed = takeEvents("TmpFile_CreateFileError");
    GTEST_ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(field(failed[0], "Filename").rfind(scratch / "missing/ryxtmp-", 0), 0u);

    {
        // The file is deleted behind the object's back; its destructor then logs
        // TmpFileDestroy_Failed instead of throwing.
        platform::TmpFile file(scratch.path);
        ASSERT_TRUE(deleteFile(file.getFileName()));
        takeCapturedTraceEvents();
    }
    auto gone = takeEvents("TmpFileDestroy_Failed");
    GTEST_ASSERT_EQ(gone.size(), 1u);

    // A file that cannot be deleted: the destructor logs it and carries on.
    {
        // A directory now stands where the file was. destroyFile throws platform_error and logs
        // DeleteFile, and the destructor tries again, logging a second DeleteFile without
        // throwing.
        platform::TmpFile file(scratch.path);
        ASSERT_TRUE(deleteFile(file.getFileName()));
        ASSERT_TRUE(platform::createDirectory(file.getFileName() + "/"));
        takeCapturedTraceEvents();
        EXPECT_EQ(thrownErrorCode([&] { file.destroyFile(); }), error_code_platform_error);
        EXPECT_EQ(takeEvents("DeleteFile").size(), 1u);
    }
    EXPECT_EQ(takeEvents("DeleteFile").size(), 1u);
}

// Runs in a child process so setting TMPDIR cannot affect other tests in this one; the child
// returns 0 only on the expected error and a single event.
TEST(TmpFile, MissingTemporaryDirectory) {
    int status = platformtest::runInChild([] {
        setenv("TMPDIR", "/no-such-directory-flow", 1);
        takeCapturedTraceEvents();
        int code = thrownErrorCode([] { platform::TmpFile file; });
        return code == error_code_io_error && takeEvents("TmpFile_CreateFileError").size() == 1 ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}

} // namespace
