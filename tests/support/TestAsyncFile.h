#pragma once

// An asynchronous file service over the local file system for tests on the
// manual-clock TestNetwork: every answer arrives after a zero-second delay, so
// callers meet the pending path. Publish it with `publish()`; the destructor
// empties the slot again. Network thread only.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "flow/Coroutines.h"
#include "flow/Error.h"
#include "flow/IAsyncFile.h"
#include "flow/network.h"

class TestAsyncFileSystem final : public IAsyncFileSystem {
public:
    // A file of the service: reads with pread on a descriptor it owns.
    class File final : public IAsyncFile {
    public:
        File(int fd, int shortReadBytes) : fd(fd), shortReadBytes(shortReadBytes) {}
        ~File() override { ::close(fd); }

        Future<int64_t> size() const override { return sizeAfterDelay(fd); }
        Future<int> read(void* data, int length, int64_t offset) override {
            return readAfterDelay(fd, data, length, offset, shortReadBytes);
        }

    private:
        static Future<int64_t> sizeAfterDelay(int fd) {
            co_await g_network->delay(0, TaskPriority::TimerWakeup);
            struct stat status;
            if (::fstat(fd, &status) != 0)
                throw io_error();
            co_return int64_t(status.st_size);
        }
        static Future<int> readAfterDelay(int fd, void* data, int length, int64_t offset, int shortReadBytes) {
            co_await g_network->delay(0, TaskPriority::TimerWakeup);
            int wanted = length > shortReadBytes ? length - shortReadBytes : 0;
            ssize_t n = ::pread(fd, data, size_t(wanted), offset);
            if (n < 0)
                throw io_error();
            co_return int(n);
        }

        int fd;
        int shortReadBytes;
    };

    ~TestAsyncFileSystem() override {
        if (published && g_network != nullptr && g_network->global(globalSlot) == this)
            g_network->setGlobal(globalSlot, nullptr);
    }

    void publish() {
        g_network->setGlobal(globalSlot, this);
        published = true;
    }

    // Makes every read of files opened afterwards return this many bytes
    // fewer than asked (a file that shrank under the reader).
    void setShortReadBytes(int bytes) { shortReadBytes = bytes; }
    // The flags of the last open.
    int64_t lastOpenFlags() const { return openFlags; }

    Future<Reference<IAsyncFile>> open(const std::string& filename, int64_t flags, int64_t mode) override {
        openFlags = flags;
        (void)mode;
        return openAfterDelay(filename, shortReadBytes);
    }

    Future<int64_t> lastWriteTime(const std::string& filename) override { return mtimeAfterDelay(filename); }

private:
    static Future<Reference<IAsyncFile>> openAfterDelay(std::string filename, int shortReadBytes) {
        co_await g_network->delay(0, TaskPriority::TimerWakeup);
        int fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            throw errno == ENOENT ? file_not_found() : io_error();
        co_return Reference<IAsyncFile>(new File(fd, shortReadBytes));
    }
    static Future<int64_t> mtimeAfterDelay(std::string filename) {
        co_await g_network->delay(0, TaskPriority::TimerWakeup);
        struct stat status;
        if (::stat(filename.c_str(), &status) != 0)
            throw io_error();
        co_return int64_t(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    }

    bool published = false;
    int shortReadBytes = 0;
    int64_t openFlags = -1;
};
