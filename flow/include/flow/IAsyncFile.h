#pragma once

// The asynchronous file service the network may publish in its global slot 5.
// The runtime itself holds no implementation: programs (and tests) that want
// the TLS material to be read without blocking publish one. Only the
// operations the TLS code calls are declared.

#include <cstdint>
#include <string>

#include "flow/FastRef.h"
#include "flow/flow.h"

// One open file. Network thread only; the count is plain.
class IAsyncFile : public ThreadUnsafeReferenceCounted<IAsyncFile> {
public:
    virtual ~IAsyncFile() = default;
    // The file's size in bytes.
    virtual Future<int64_t> size() const = 0;
    // Reads up to `length` bytes at `offset` into `data`, which must stay valid
    // until the future is ready; the count read (fewer at the end of the file).
    virtual Future<int> read(void* data, int length, int64_t offset) = 0;
};

// The service itself, found through `g_network->global(5)`. Network thread only.
class IAsyncFileSystem {
public:
    // The global slot that holds the service.
    static constexpr int globalSlot = 5;

    virtual ~IAsyncFileSystem() = default;
    // Opens `filename`; `flags` and `mode` are the service's own. Fails with
    // the service's error (`file_not_found` for a missing file, `io_error`).
    virtual Future<Reference<IAsyncFile>> open(const std::string& filename, int64_t flags, int64_t mode) = 0;
    // The file's modification time in nanoseconds since the epoch: callers
    // compare it for equality, and two writes within one second must differ.
    // Fails with `io_error` when the file cannot be examined (missing too).
    virtual Future<int64_t> lastWriteTime(const std::string& filename) = 0;
};
