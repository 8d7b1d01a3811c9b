// flow-test-label: cross-thread
#include "flow/Platform.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "flow/Error.h"
#include "flow/Trace.h"
#include "support/TraceCapture.h"

namespace {

// Owns one descriptor of the test.
class Fd {
public:
    // The default state is -1, which reset and the destructor treat as nothing to close, so
    // destroying an empty Fd does nothing.
    Fd() : fd(-1) {}
    explicit Fd(int fd) : fd(fd) {}
    ~Fd() { reset(); }
    // Moving leaves the source at -1, so only the destination ever closes the descriptor.
    // SocketPair depends on this when the factories return it by value.
    Fd(Fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
    Fd& operator=(Fd&& other) noexcept {
        // The self check is needed: without it, reset would close the descriptor and then copy the
        // now-closed number back into this object.
        if (this != &other) {
            reset();
            fd = other.fd;
            other.fd = -1;
        }
        return *this;
    }
    int get() const { return fd; }
    // Closes at most once, because fd becomes -1 afterwards; a second reset or the destructor then
    // does nothing. Tests call it directly to end a peer early.
    void reset() {
        if (fd >= 0) {
            close(fd);
        }
        fd = -1;
    }

private:
    int fd;
};

// watched is the end registered with the poller; peer is the end a test writes to or closes to
// make watched ready.
struct SocketPair {
    Fd watched;
    Fd peer;
};

// Both ends are non-blocking, which the write-interest test needs: filling the buffer stops at
// EAGAIN instead of blocking. On failure the test is marked failed and both Fds stay -1.
SocketPair makeUnixPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
        ADD_FAILURE() << "socketpair: " << strerror(errno);
        return {};
    }
    return { Fd(fds[0]), Fd(fds[1]) };
}

// A connected loopback TCP pair: `watched` is the accepted end, `peer` the client.
SocketPair makeTcpPair() {
    // The listener lives only inside this function; once the connection is accepted, its Fd closes
    // it on return.
    Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    // The port stays zero so the kernel picks a free one; getsockname then writes it back into
    // address, and connect reuses that address.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener.get() < 0 || bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener.get(), 1) != 0 ||
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ADD_FAILURE() << "listener: " << strerror(errno);
        return {};
    }
    // The client is blocking, so connect returns only after the loopback handshake is done and the
    // connection is already queued for accept4.
    Fd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (client.get() < 0 || connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ADD_FAILURE() << "connect: " << strerror(errno);
        return {};
    }
    Fd accepted(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (accepted.get() < 0) {
        ADD_FAILURE() << "accept: " << strerror(errno);
        return {};
    }
    return { std::move(accepted), std::move(client) };
}

// Checks the count with a non-fatal expectation, so the calling test keeps running if the write
// comes up short.
void writeByte(int fd) {
    char byte = 'x';
    EXPECT_EQ(write(fd, &byte, 1), 1) << strerror(errno);
}

// Tags stand for jobs; any distinct non-null addresses do.
int tagObjects[4];
// Addresses inside one array are distinct by construction. alreadyThere is put into result vectors
// beforehand to show that wait appends instead of clearing.
void* const tagA = &tagObjects[0];
void* const tagB = &tagObjects[1];
void* const alreadyThere = &tagObjects[2];

// ---------------------------------------------------------------------------
// Waiting and waking

TEST(ReadinessPoller, WakeBeforeWaitReturnsWithTheTagsUnchanged) {
    // The idle pair never becomes readable, so each round's only event is the wake. wait must take
    // it without adding a tag, and the entry already in the vector must survive.
    platform::ReadinessPoller poller;
    SocketPair idle = makeUnixPair();
    GTEST_ASSERT_EQ(poller.watch(idle.watched.get(), tagA), 0);
    std::vector<void*> tags{ alreadyThere };
    // Repeated: each wake must be a new event even though the previous ones
    // were never consumed by a read.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(poller.wake(), 0);
        // Timeout -1 blocks, so the test would hang here if the wake did not release the wait.
        poller.wait(-1, tags);
        EXPECT_EQ(tags, std::vector<void*>{ alreadyThere });
    }
}

TEST(ReadinessPoller, ZeroTimeoutOnlyLooks) {
    platform::ReadinessPoller poller;
    SocketPair idle = makeUnixPair();
    GTEST_ASSERT_EQ(poller.watch(idle.watched.get(), tagA), 0);
    std::vector<void*> tags;
    // With timeout 0, wait returns at once. The idle socket has nothing to report, so no tag is
    // appended.
    poller.wait(0, tags);
    EXPECT_TRUE(tags.empty());
}

TEST(ReadinessPoller, ReadableDescriptorsAppendTheirTagsAfterExistingOnes) {
    platform::ReadinessPoller poller;
    SocketPair first = makeUnixPair();
    SocketPair second = makeUnixPair();
    GTEST_ASSERT_EQ(poller.watch(first.watched.get(), tagA), 0);
    GTEST_ASSERT_EQ(poller.watch(second.watched.get(), tagB), 0);
    // Both bytes are written before waiting, so a single wait sees both descriptors ready.
    writeByte(first.peer.get());
    writeByte(second.peer.get());

    std::vector<void*> tags{ alreadyThere };
    poller.wait(-1, tags);
    GTEST_ASSERT_EQ(tags.size(), 3u);
    EXPECT_EQ(tags[0], alreadyThere);
    // Only the position of the earlier entry is checked; the two new tags are compared as a set,
    // so their order does not matter.
    EXPECT_EQ(std::set<void*>(tags.begin() + 1, tags.end()), (std::set<void*>{ tagA, tagB }));
}

TEST(ReadinessPoller, ReportsEachArrivalOnceEvenWhileUnread) {
    platform::ReadinessPoller poller;
    SocketPair pair = makeUnixPair();
    GTEST_ASSERT_EQ(poller.watch(pair.watched.get(), tagA), 0);

    writeByte(pair.peer.get());
    std::vector<void*> tags;
    poller.wait(-1, tags);
    EXPECT_EQ(tags, std::vector<void*>{ tagA });

    // Still readable, but nothing new arrived.
    tags.clear();
    // The first byte was never read, so the socket is still readable, yet wait must report nothing
    // because no new data arrived.
    poller.wait(0, tags);
    EXPECT_TRUE(tags.empty());

    // tags is empty after the previous check. A second arrival is a new event and reports the tag
    // again, even though the first byte is still unread.
    writeByte(pair.peer.get());
    poller.wait(-1, tags);
    EXPECT_EQ(tags, std::vector<void*>{ tagA });
}

TEST(ReadinessPoller, WatchingAgainReplacesTheTag) {
    platform::ReadinessPoller poller;
    SocketPair pair = makeUnixPair();
    GTEST_ASSERT_EQ(poller.watch(pair.watched.get(), tagA), 0);
    // Watching a descriptor that is already watched succeeds and replaces the tag: only tagB may
    // come back, not both tags.
    EXPECT_EQ(poller.watch(pair.watched.get(), tagB), 0);

    writeByte(pair.peer.get());
    std::vector<void*> tags;
    poller.wait(-1, tags);
    EXPECT_EQ(tags, std::vector<void*>{ tagB });
}

TEST(ReadinessPoller, UnwatchedDescriptorsAreNotReported) {
    platform::ReadinessPoller poller;
    SocketPair pair = makeUnixPair();
    GTEST_ASSERT_EQ(poller.watch(pair.watched.get(), tagA), 0);
    poller.unwatch(pair.watched.get());
    poller.unwatch(pair.peer.get()); // never watched: ignored

    // Written after the unwatch calls, so any tag reported would come from a registration that
    // should be gone.
    writeByte(pair.peer.get());
    std::vector<void*> tags;
    poller.wait(0, tags);
    EXPECT_TRUE(tags.empty());
}

// A handshake worker with part of a flight unsent waits for room to write:
// the registration reports writability when the peer drains, not arriving
// data, and switching back to read interest ends that.
TEST(ReadinessPoller, WriteInterestReportsRoomToWriteUntilSwitchedBack) {
    using Interest = platform::ReadinessPoller::Interest;
    platform::ReadinessPoller poller;
    SocketPair pair = makeUnixPair();

    // A writable descriptor is reported once when watched.
    GTEST_ASSERT_EQ(poller.watch(pair.watched.get(), tagA, Interest::Write), 0);
    std::vector<void*> tags;
    poller.wait(0, tags);
    EXPECT_EQ(tags, std::vector<void*>{ tagA });

    char chunk[4096] = {};
    // Fills the watched end's send buffer. The socket is non-blocking, so the loop ends on a
    // failed write, and the assertion confirms the failure was a full buffer.
    while (write(pair.watched.get(), chunk, sizeof(chunk)) > 0) {
    }
    GTEST_ASSERT_EQ(errno, EAGAIN);
    tags.clear();
    // Data now arrives on the watched end. It would wake a read registration, but with write
    // interest it must not.
    writeByte(pair.peer.get());
    poller.wait(0, tags);
    EXPECT_TRUE(tags.empty()) << "arriving data woke a write registration";

    // The peer drains everything: room again.
    while (read(pair.peer.get(), chunk, sizeof(chunk)) > 0) {
    }
    // Draining the peer frees buffer space. The one-second timeout bounds the wait in case room is
    // reported after a delay; tags is still empty from the check above.
    poller.wait(1000, tags);
    EXPECT_EQ(tags, std::vector<void*>{ tagA });

    // Back to read interest: the byte already waiting is reported once, and
    // the room to write no longer is.
    tags.clear();
    // Watching again with a new tag and read interest changes both what is reported and which tag
    // comes back.
    GTEST_ASSERT_EQ(poller.watch(pair.watched.get(), tagB, Interest::Read), 0);
    poller.wait(0, tags);
    // The byte the peer wrote earlier is still unread, so read interest reports it at once. The
    // next zero-timeout wait confirms it is reported only once.
    EXPECT_EQ(tags, std::vector<void*>{ tagB });
    tags.clear();
    poller.wait(0, tags);
    EXPECT_TRUE(tags.empty());
}

// A handshake worker learns about a dead peer only through this: the poller
// must report endings as readable, whatever bits the host sets for them.
TEST(ReadinessPoller, PeerEndingsAndHangUpsDeliverTheTag) {
    // Each case builds a pair and ends the peer in its own way; readErrno states what reading the
    // watched end must give afterwards.
    struct Case {
        const char* name;
        SocketPair (*make)();
        void (*endPeer)(SocketPair&);
        int readErrno; // what a read then reports; 0 for end of stream
    };
    const Case cases[] = {
        { "unix peer closed", makeUnixPair, [](SocketPair& p) { p.peer.reset(); }, 0 },
        { "tcp peer closed", makeTcpPair, [](SocketPair& p) { p.peer.reset(); }, 0 },
        { "tcp peer reset",
          makeTcpPair,
          [](SocketPair& p) {
              // Lingering for zero seconds makes close send a reset.
              linger abortive{ 1, 0 };
              EXPECT_EQ(setsockopt(p.peer.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive)), 0);
              p.peer.reset();
          },
          ECONNRESET },
    };
    using Interest = platform::ReadinessPoller::Interest;
    for (const Case& c : cases) {
        // Every ending is checked under both interests, so a write registration must also be woken
        // when the peer goes away.
        for (Interest interest : { Interest::Read, Interest::Write }) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(interest == Interest::Read ? "read interest" : "write interest");
            // A fresh poller and pair for each combination keep leftover events of one combination
            // out of the next.
            platform::ReadinessPoller poller;
            SocketPair pair = c.make();
            GTEST_ASSERT_EQ(poller.watch(pair.watched.get(), tagA, interest), 0);
            if (interest == Interest::Write) {
                // Room to write is reported at once; the ending must come anew.
                std::vector<void*> initial;
                poller.wait(0, initial);
                EXPECT_EQ(initial, std::vector<void*>{ tagA });
            }
            c.endPeer(pair);

            std::vector<void*> tags;
            // This wait blocks, so an ending that is never reported makes the test hang here
            // instead of failing.
            poller.wait(-1, tags);
            EXPECT_EQ(tags, std::vector<void*>{ tagA });

            char byte;
            // Reading confirms the watched end really saw the ending: 0 bytes after an orderly
            // close, and -1 with ECONNRESET after a reset.
            ssize_t got = read(pair.watched.get(), &byte, 1);
            if (c.readErrno == 0) {
                EXPECT_EQ(got, 0);
            } else {
                EXPECT_EQ(got, -1);
                EXPECT_EQ(errno, c.readErrno);
            }
        }
    }

    // A socket that never connected reports only a hang-up, no input.
    platform::ReadinessPoller poller;
    // The socket never connects, so it has no peer and no data. It is watched with the default
    // interest and must still be reported.
    Fd unconnected(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    GTEST_ASSERT_EQ(poller.watch(unconnected.get(), tagB), 0);
    std::vector<void*> tags;
    poller.wait(-1, tags);
    EXPECT_EQ(tags, std::vector<void*>{ tagB });
}

TEST(ReadinessPoller, MoreReadyDescriptorsThanOneWaitReturnsStayPending) {
    // More pairs than one wait can return, so some ready descriptors must be left over for later
    // waits.
    const int pairCount = platform::ReadinessPoller::maxEventsPerWait + 22;
    rlimit limit;
    GTEST_ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Each pair uses two descriptors, plus a margin. The soft limit is raised toward the hard
    // limit, and the test is skipped if even that is too low.
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < rlim_t(2 * pairCount + 64)) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 2 * pairCount + 64);
        // The result of setrlimit is not checked. The check below compares only the requested
        // value, which the hard limit caps.
        setrlimit(RLIMIT_NOFILE, &limit);
        if (limit.rlim_cur < rlim_t(2 * pairCount + 64)) {
            GTEST_SKIP() << "too few descriptors allowed";
        }
    }

    platform::ReadinessPoller poller;
    std::vector<SocketPair> pairs;
    // The address of each char is a distinct tag, one per pair. The vector is sized up front so
    // the addresses never move.
    std::vector<char> jobs(pairCount);
    std::set<void*> expected;
    for (int i = 0; i < pairCount; ++i) {
        pairs.push_back(makeUnixPair());
        GTEST_ASSERT_EQ(poller.watch(pairs.back().watched.get(), &jobs[i]), 0);
        writeByte(pairs.back().peer.get());
        expected.insert(&jobs[i]);
    }

    std::vector<void*> tags{ alreadyThere };
    poller.wait(-1, tags);
    // The first wait is capped at maxEventsPerWait new tags after the entry that was already
    // there.
    EXPECT_EQ(tags.size(), size_t(1 + platform::ReadinessPoller::maxEventsPerWait));
    // Two more non-blocking waits collect the rest. The final count must equal the pair count, so
    // no ready descriptor may be lost or reported twice.
    poller.wait(0, tags);
    poller.wait(0, tags);

    GTEST_ASSERT_EQ(tags.size(), size_t(1 + pairCount));
    EXPECT_EQ(tags[0], alreadyThere);
    std::set<void*> reported(tags.begin() + 1, tags.end());
    EXPECT_EQ(reported.size(), size_t(pairCount)) << "a tag was reported twice";
    EXPECT_EQ(reported, expected);
}

// ---------------------------------------------------------------------------
// Refusals

TEST(ReadinessPoller, RefusedRegistrationsReturnTheirErrno) {
    platform::ReadinessPoller poller;
    // mkstemp replaces the Xs and opens the file. Unlinking it right away means nothing is left on
    // disk once the descriptor closes.
    char fileName[] = "/tmp/poller-test-XXXXXX";
    Fd file(mkstemp(fileName));
    GTEST_ASSERT_GE(file.get(), 0);
    unlink(fileName);
    // dup yields a valid number that is then closed, so the watch below uses a number that names
    // no open descriptor.
    Fd closed(dup(file.get()));
    int closedNumber = closed.get();
    closed.reset();

    // watch returns the errno of a refusal instead of throwing. A regular file is refused with
    // EPERM, and a closed number or -1 with EBADF.
    EXPECT_EQ(poller.watch(file.get(), tagA), EPERM);
    EXPECT_EQ(poller.watch(closedNumber, tagA), EBADF);
    EXPECT_EQ(poller.watch(-1, tagA), EBADF);
}

TEST(ReadinessPoller, NullTagIsAnInternalError) {
    platform::ReadinessPoller poller;
    SocketPair pair = makeUnixPair();
    // A null tag throws an Error with the internal error code instead of returning an errno. If
    // watch returns normally, the failure is recorded.
    try {
        poller.watch(pair.watched.get(), nullptr);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), error_code_internal_error);
    }
    // Nothing was registered.
    writeByte(pair.peer.get());
    // The write above must produce nothing here, which shows that the failed watch registered
    // nothing.
    std::vector<void*> tags;
    poller.wait(0, tags);
    EXPECT_TRUE(tags.empty());
}

// ---------------------------------------------------------------------------
// Descriptor ownership

std::set<int> openDescriptors() {
    // Lists this process's open descriptors through /proc/self/fd. The directory stream's own
    // descriptor appears in the listing, so it is removed before returning.
    std::set<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        ADD_FAILURE() << "opendir: " << strerror(errno);
        return fds;
    }
    while (dirent* entry = readdir(dir)) {
        // Skips the dot entries; every other name is a descriptor number.
        if (entry->d_name[0] != '.') {
            fds.insert(atoi(entry->d_name));
        }
    }
    fds.erase(dirfd(dir));
    closedir(dir);
    return fds;
}

TEST(ReadinessPoller, OwnsCloseOnExecDescriptorsAndClosesThem) {
    // Snapshots taken before and during construction isolate the descriptors the poller opens.
    // Exactly two are expected, and each must be close-on-exec.
    std::set<int> before = openDescriptors();
    {
        platform::ReadinessPoller poller;
        std::set<int> during = openDescriptors();
        std::vector<int> created;
        std::set_difference(
            during.begin(), during.end(), before.begin(), before.end(), std::back_inserter(created));
        EXPECT_EQ(created.size(), 2u);
        for (int fd : created) {
            SCOPED_TRACE(fd);
            int flags = fcntl(fd, F_GETFD);
            EXPECT_NE(flags, -1);
            EXPECT_TRUE(flags & FD_CLOEXEC);
        }
    }
    // Once the poller's scope has ended, the set must match the first snapshot, so destruction
    // closed both of its descriptors.
    EXPECT_EQ(openDescriptors(), before);
}

// The wake-up must stay the poller's own: letting a caller replace or remove
// its registration would turn wakes into tags or lose them.
TEST(ReadinessPoller, TheWakeUpDescriptorCannotBeTakenOver) {
    std::set<int> before = openDescriptors();
    platform::ReadinessPoller poller;
    std::set<int> during = openDescriptors();
    std::vector<int> created;
    std::set_difference(during.begin(), during.end(), before.begin(), before.end(), std::back_inserter(created));
    GTEST_ASSERT_EQ(created.size(), 2u);
    for (int fd : created) {
        // The return value is ignored; only the outcome matters. Neither watch nor unwatch may
        // disturb the poller's own registration of these descriptors.
        poller.watch(fd, tagA); // refused whatever the errno
        poller.unwatch(fd);
    }
    std::vector<void*> tags;
    // If a tag had been attached to a wake descriptor, the wake would come back as tagA. If the
    // registration had been removed, the blocking wait would hang.
    EXPECT_EQ(poller.wake(), 0);
    poller.wait(-1, tags);
    EXPECT_TRUE(tags.empty());
}

// ---------------------------------------------------------------------------
// Other threads

TEST(ReadinessPoller, WakesFromOtherThreadsReleaseTheOwner) {
    platform::ReadinessPoller poller;
    constexpr int wakerCount = 4;
    constexpr int wakesEach = 500;
    // Release: a waker's wakes come before its count, so the owner that sees the
    // full count has seen every wake that could still be pending.
    std::atomic<int> finished{ 0 };
    std::vector<std::thread> wakers;
    for (int i = 0; i < wakerCount; ++i) {
        // Each waker captures poller and finished by reference. Both outlive the threads, because
        // every thread is joined before the test returns.
        wakers.emplace_back([&] {
            for (int k = 0; k < wakesEach; ++k) {
                EXPECT_EQ(poller.wake(), 0);
            }
            finished.fetch_add(1, std::memory_order_release);
            // This last wake comes after the count, so an owner blocked with a
            // stale count is released to read it again.
            poller.wake();
        });
    }
    std::vector<void*> tags;
    // One wait may consume many pending wakes at once, so the owner keeps waiting until it sees
    // every waker's count.
    while (finished.load(std::memory_order_acquire) < wakerCount) {
        poller.wait(-1, tags);
    }
    for (std::thread& waker : wakers) {
        waker.join();
    }
    // However many wakes pile up, none of them may add a tag.
    EXPECT_TRUE(tags.empty());
}

TEST(ReadinessPoller, ReadinessCausedByAnotherThreadReleasesABlockedWait) {
    platform::ReadinessPoller poller;
    SocketPair pair = makeUnixPair();
    GTEST_ASSERT_EQ(poller.watch(pair.watched.get(), tagA), 0);
    int peer = pair.peer.get();
    // The writer may run before or during the blocking wait; in either case wait must return with
    // tagA.
    std::thread writer([peer] { writeByte(peer); });
    std::vector<void*> tags;
    poller.wait(-1, tags);
    writer.join();
    EXPECT_EQ(tags, std::vector<void*>{ tagA });
}

// ---------------------------------------------------------------------------
// Close-on-exec and the send queue

TEST(CloseOnExec, SetsTheFlag) {
    // Created without SOCK_CLOEXEC, so the flag starts clear, as the assertion confirms.
    Fd fd(socket(AF_INET, SOCK_STREAM, 0));
    GTEST_ASSERT_GE(fd.get(), 0);
    GTEST_ASSERT_EQ(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    platform::setCloseOnExec(fd.get());
    EXPECT_NE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(CloseOnExec, FailureIsLoggedNotThrown) {
    // Drains events captured earlier, so only events from this call are counted.
    takeCapturedTraceEvents();
    // Passing -1 makes the flag update fail, and the failure must come out as a trace event
    // instead of an exception.
    EXPECT_NO_THROW(platform::setCloseOnExec(-1));
    int reported = 0;
    for (const CapturedTraceEvent& event : takeCapturedTraceEvents()) {
        std::string type, severity, code, text;
        // Only events of this type are examined; any other captured events are ignored.
        if (event.fields.tryGetValue("Type", type) && type == "PlatformSetCloseOnExecError") {
            ++reported;
            EXPECT_TRUE(event.fields.tryGetValue("Severity", severity));
            EXPECT_EQ(severity, "30");
            EXPECT_TRUE(event.fields.tryGetValue("UnixErrorCode", code));
            EXPECT_EQ(code, "9"); // EBADF, in hexadecimal
            EXPECT_TRUE(event.fields.tryGetValue("UnixError", text));
            EXPECT_EQ(text, strerror(EBADF));
        }
    }
    // One failed call must yield exactly one event.
    EXPECT_EQ(reported, 1);
}

TEST(SocketSendQueueBytes, CountsWhatThePeerHasNotTakenYet) {
    SocketPair pair = makeUnixPair();
    EXPECT_EQ(platform::socketSendQueueBytes(pair.peer.get()), 0);
    char data[1000] = {};
    GTEST_ASSERT_EQ(write(pair.peer.get(), data, sizeof(data)), ssize_t(sizeof(data)));
    // At least the 1000 bytes written must be counted, because the other end has not read them
    // yet.
    EXPECT_GE(platform::socketSendQueueBytes(pair.peer.get()), int(sizeof(data)));
    GTEST_ASSERT_EQ(read(pair.watched.get(), data, sizeof(data)), ssize_t(sizeof(data)));
    // Once the other end has read everything, the count returns to zero.
    EXPECT_EQ(platform::socketSendQueueBytes(pair.peer.get()), 0);

    // TCP answers too (acknowledgements may arrive at any time, so only the range).
    SocketPair tcp = makeTcpPair();
    GTEST_ASSERT_EQ(write(tcp.peer.get(), data, sizeof(data)), ssize_t(sizeof(data)));
    int queued = platform::socketSendQueueBytes(tcp.peer.get());
    EXPECT_GE(queued, 0);
    EXPECT_LE(queued, int(sizeof(data)));
}

TEST(SocketSendQueueBytes, NonSocketsAreMinusOne) {
    int pipeFds[2];
    GTEST_ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    Fd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    // A pipe is not a socket and -1 is not a descriptor; both give -1.
    EXPECT_EQ(platform::socketSendQueueBytes(writeEnd.get()), -1);
    EXPECT_EQ(platform::socketSendQueueBytes(-1), -1);
}

// Kept last in the file: it makes this thread the network thread for good.
class ManualClockNetworkView final : public ITraceNetworkView {
public:
    // now returns the field time, so the test moves the trace clock by assigning to it.
    double now() const override { return time; }
    bool isSimulated() const override { return false; }
    std::string machine() const override { return "0.0.0.0:0"; }
    double time = 0.0;
};

TEST(CloseOnExecOnTheNetworkThread, RepeatedFailuresAreSuppressedForAMinute) {
    // The suppression map outlives the test: start each run well after the last.
    static double runStart = 0.0;
    // Each run starts 1000 seconds after the previous one, far outside the one-minute window, so
    // suppression state left by an earlier run cannot hide this run's first event.
    runStart += 1000.0;
    ManualClockNetworkView view;
    view.time = runStart;
    // The thread is made the network thread and the view is installed before the failing calls, so
    // every call below goes through the suppression logic.
    BaseTraceEvent::setNetworkThread();
    setTraceNetworkView(&view);
    takeCapturedTraceEvents();
    // First call at the start is logged with count 0. The second, also at the start, is
    // suppressed. The third, at plus 59 seconds, is still within the minute and is suppressed. The
    // fourth, at plus 61 seconds, is logged and reports the 2 suppressed events.
    platform::setCloseOnExec(-1);
    platform::setCloseOnExec(-1);
    view.time += 59.0;
    platform::setCloseOnExec(-1);
    view.time += 2.0;
    platform::setCloseOnExec(-1);
    // The view is uninstalled before it goes out of scope, so the trace code is not left holding a
    // pointer to a destroyed object.
    setTraceNetworkView(nullptr);

    std::vector<std::string> suppressedCounts;
    for (const CapturedTraceEvent& event : takeCapturedTraceEvents()) {
        std::string type, count;
        if (event.fields.tryGetValue("Type", type) && type == "PlatformSetCloseOnExecError") {
            EXPECT_TRUE(event.fields.tryGetValue("SuppressedEventCount", count));
            suppressedCounts.push_back(count);
        }
    }
    // Counts are compared as strings because the captured fields hold them that way.
    EXPECT_EQ(suppressedCounts, (std::vector<std::string>{ "0", "2" }));
}

} // namespace
