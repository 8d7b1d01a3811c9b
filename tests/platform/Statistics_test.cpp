// Machine and process statistics: the /proc and /sys parsers on fixture text,
// the readers on a fixture tree (a partition, a missing field, counters that
// went down), and live readings of this host.

#include <sched.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flow/Platform.h"
#include "flow/network.h"
#include "platform/PlatformFixtures.h"
#include "support/TestHelpers.h"

namespace {

using platformtest::ScratchDirectory;
using platformtest::takeEvents;

// Each case feeds one text to parseMemInfo, and kB values become bytes, so 16384 kB gives 16384 *
// 1024. The two keys may come in either order but both must be present with a number. A key must
// start its line, so XMemTotal does not count. A byte count past INT64_MAX saturates, while a
// value too long to parse at all fails.
TEST(StatisticsParsers, MemInfo) {
    struct Case {
        const char* text;
        bool ok;
        int64_t total, available;
    };
    const Case cases[] = {
        { "MemTotal:       16384 kB\nMemFree:  100 kB\nMemAvailable:    4096 kB\n", true, 16384 * 1024, 4096 * 1024 },
        { "MemAvailable: 1 kB\nMemTotal: 2 kB", true, 2048, 1024 },
        { "MemTotal: 16384 kB\nMemFree: 100 kB\n", false, 0, 0 }, // a kernel without MemAvailable
        { "MemTotal: kB\nMemAvailable: 1 kB\n", false, 0, 0 },
        { "XMemTotal: 5 kB\nMemAvailable: 1 kB\n", false, 0, 0 },
        { "MemTotal: 99999999999999999999 kB\nMemAvailable: 1 kB\n", false, 0, 0 },
        { "MemTotal: 18014398509481983 kB\nMemAvailable: 1 kB\n", true, INT64_MAX, 1024 }, // saturates
        { "", false, 0, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        int64_t total = -1, available = -1;
        // GTEST_ASSERT_EQ stops the whole test at the first case whose success flag differs, so
        // the outputs are compared only when both agree.
        GTEST_ASSERT_EQ(platform::detail::parseMemInfo(c.text, total, available), c.ok);
        if (c.ok) {
            EXPECT_EQ(total, c.total);
            EXPECT_EQ(available, c.available);
        }
    }
}

// Idle is the idle field plus iowait, and total sums the first eight fields. So "cpu  10 20 30 400
// 50 6 7 8 9 10" gives idle 400 + 50 = 450 and total 10 + 20 + 30 + 400 + 50 + 6 + 7 + 8 = 531.
// Only the aggregate "cpu " line is read, fewer than four fields fail, and a sum past UINT64_MAX
// saturates instead of wrapping.
TEST(StatisticsParsers, CpuLine) {
    struct Case {
        const char* text;
        bool ok;
        uint64_t idle, total;
    };
    const Case cases[] = {
        { "cpu  10 20 30 400 50 6 7 8 9 10\ncpu0 1 1 1 1 1 1 1 1\n", true, 450, 531 }, // guest fields not summed
        { "intr 5\ncpu  1 2 3 4\n", true, 4, 10 },                                  // old kernel: 4 fields
        { "cpu0 1 2 3 4 5\n", false, 0, 0 },
        { "cpu  1 2 3\n", false, 0, 0 },
        { "cpu  1 2 x 4\n", false, 0, 0 },
        { "cpu  18446744073709551615 1 1 1 1 1 1 1\n", true, 2, UINT64_MAX },
        { "", false, 0, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uint64_t idle = 0, total = 0;
        GTEST_ASSERT_EQ(platform::detail::parseCpuLine(c.text, idle, total), c.ok);
        if (c.ok) {
            EXPECT_EQ(idle, c.idle);
            EXPECT_EQ(total, c.total);
        }
    }
}

// parseStatm keeps the first two fields (100 and 25) and fails without both. parseBlockStat takes
// the first, fourth, fifth and eighth fields and rejects a seven-field line. parseCounter wants
// only digits before the newline, and an empty line fails.
TEST(StatisticsParsers, StatmBlockStatAndCounters) {
    uint64_t a = 0, b = 0, c = 0, d = 0;
    EXPECT_TRUE(platform::detail::parseStatm("100 25 3 4 0 5 0\n", a, b));
    EXPECT_EQ(a, 100u);
    EXPECT_EQ(b, 25u);
    EXPECT_FALSE(platform::detail::parseStatm("100\n", a, b));
    EXPECT_TRUE(platform::detail::parseBlockStat("  1 2 3 4 5 6 7 8 9 10 11\n", a, b, c, d));
    EXPECT_EQ(std::vector<uint64_t>({ a, b, c, d }), std::vector<uint64_t>({ 1, 4, 5, 8 }));
    EXPECT_FALSE(platform::detail::parseBlockStat("1 2 3 4 5 6 7\n", a, b, c, d));
    EXPECT_TRUE(platform::detail::parseCounter("12345\n", a));
    EXPECT_EQ(a, 12345u);
    EXPECT_FALSE(platform::detail::parseCounter("12x\n", a));
    EXPECT_FALSE(platform::detail::parseCounter("\n", a));
}

// A /proc and /sys of our own making, with the scratch directory's device as
// a partition of a whole disk.
class StatisticsFixture : public ::testing::Test {
protected:
    // Builds the tree that setStatisticsRoot points the readers at. Its worked values: meminfo has
    // 1000 kB total and 250 available, statm has 10 pages with 4 resident, and the cpu line has
    // idle 700 + 100 = 800 out of a total of 1000.
    void SetUp() override {
        root = scratch.path;
        ASSERT_TRUE(platform::createDirectory(root + "/proc/self"));
        ASSERT_TRUE(platform::createDirectory(root + "/sys/dev/block"));
        ASSERT_TRUE(platform::createDirectory(root + "/sys/devices/disk0/part1"));
        ASSERT_TRUE(platform::createDirectory(root + "/sys/class/net/lo/statistics"));
        writeFile(root + "/proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 250 kB\n");
        writeFile(root + "/proc/self/statm", "10 4 1 1 0 1 0\n");
        writeFile(root + "/proc/stat", "cpu  100 0 100 700 100 0 0 0 0 0\n");
        struct stat s;
        GTEST_ASSERT_EQ(stat(root.c_str(), &s), 0);
        // The link is named after the scratch directory's own device, major:minor, under
        // /sys/dev/block, so the disk lookup for scratch.path lands on part1.
        std::string device = std::to_string(major(s.st_dev)) + ":" + std::to_string(minor(s.st_dev));
        GTEST_ASSERT_EQ(symlink("../../devices/disk0/part1", (root + "/sys/dev/block/" + device).c_str()), 0);
        // The partition file marks part1 as a partition, so the readers move up to disk0's stat.
        // Part1's all-9 stat must never show up in a result.
        writeFile(root + "/sys/devices/disk0/part1/partition", "1\n");
        writeFile(root + "/sys/devices/disk0/part1/stat", "9 9 9 9 9 9 9 9 9 9 9\n");
        setDisk("10 0 0 2000 20 0 0 3000 0 0 0\n");
        setTraffic("1000000", "2000000", "30");
        platform::detail::setStatisticsRoot(root);
        // Drops events captured earlier, so each test sees only the events it caused.
        takeCapturedTraceEvents();
    }
    // Clears the root override, so tests after this fixture do not read the fixture tree.
    void TearDown() override { platform::detail::setStatisticsRoot(""); }
    void setDisk(const std::string& text) { writeFile(root + "/sys/devices/disk0/stat", text); }
    void setTraffic(const std::string& sent, const std::string& received, const std::string& packets) {
        writeFile(root + "/sys/class/net/lo/statistics/tx_bytes", sent + "\n");
        writeFile(root + "/sys/class/net/lo/statistics/rx_bytes", received + "\n");
        writeFile(root + "/sys/class/net/lo/statistics/tx_packets", packets + "\n");
    }

    ScratchDirectory scratch;
    std::string root;
    const IPAddress loopback{ 0x7f000001u };
};

TEST_F(StatisticsFixture, ReadersUseTheWholeDiskOfAPartition) {
    MachineRAMInfo ram;
    getMachineRAMInfo(ram);
    EXPECT_EQ(ram.total, 1000 * 1024);
    EXPECT_EQ(ram.available, 250 * 1024);
    // Committed is total minus available: 1000 - 250 = 750 kB, in bytes.
    EXPECT_EQ(ram.committed, 750 * 1024);
    const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    // Statm counts pages, so the 10 and 4 are scaled by the page size.
    EXPECT_EQ(getMemoryUsage(), 10 * page);
    EXPECT_EQ(getResidentMemoryUsage(), 4 * page);
    uint64_t idle = 0, total = 0;
    getMachineLoad(idle, total, false);
    EXPECT_EQ(idle, 800u);
    EXPECT_EQ(total, 1000u);
    // From disk0's "10 0 0 2000 20 0 0 3000 ..." the result carries 2000 and 3000 ticks, their sum
    // 5000, then 10 reads and 20 writes. None of part1's 9s appear.
    EXPECT_EQ(getDiskStatistics(scratch.path), (std::vector<uint64_t>{ 0, 2000, 3000, 5000, 10, 20, 0, 0, 0, 0 }));
    // The outputs are seeded with 7, so the expectation shows that all four are written, the
    // fourth as 0.
    uint64_t c[4] = { 7, 7, 7, 7 };
    getNetworkTraffic(loopback, c[0], c[1], c[2], c[3]);
    EXPECT_EQ(std::vector<uint64_t>(c, c + 4), (std::vector<uint64_t>{ 1000000, 2000000, 30, 0 }));
    // A read that succeeds logs no trace event.
    EXPECT_TRUE(takeCapturedTraceEvents().empty());
}

// Each case damages or removes one file. It expects platform_error and exactly one SevError event
// of the named type, then writes the saved bytes back so the next case starts from the fixture's
// tree.
TEST_F(StatisticsFixture, MissingOrUnreadableTextIsAnError) {
    struct Case {
        const char* file;
        const char* text; // nullptr: remove the file
        const char* event;
        std::function<void()> call;
    };
    uint64_t a = 0, b = 0, c = 0, d = 0;
    MachineRAMInfo ram;
    const Case cases[] = {
        { "/proc/meminfo", "MemTotal: 1000 kB\n", "GetMachineMemInfo", [&] { getMachineRAMInfo(ram); } },
        { "/proc/meminfo", nullptr, "GetMachineMemInfo", [&] { getMachineRAMInfo(ram); } },
        { "/proc/stat", "cpu0 1 2 3 4\n", "GetMachineLoad", [&] { getMachineLoad(a, b, false); } },
        { "/proc/self/statm", "", "GetMemoryUsage", [&] { getMemoryUsage(); } },
        { "/proc/self/statm", nullptr, "GetResidentMemoryUsage", [&] { getResidentMemoryUsage(); } },
        { "/sys/devices/disk0/stat", "1 2 3\n", "IORegistryEntryCreateCFProperties",
          [&] { getDiskStatistics(scratch.path); } },
        { "/sys/devices/disk0/stat", nullptr, "IORegistryEntryCreateCFProperties",
          [&] { getDiskStatistics(scratch.path); } },
        { "/sys/class/net/lo/statistics/rx_bytes", nullptr, "GetNetworkTrafficReadInterfacesError",
          [&] { getNetworkTraffic(loopback, a, b, c, d); } },
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.file) + (k.text ? " damaged" : " missing"));
        std::string path = root + k.file;
        // The file is read before the damage, so the write at the loop's end can restore a deleted
        // file too.
        std::string saved = readFileBytes(path, 1 << 20);
        if (k.text)
            writeFile(path, k.text);
        else
            ASSERT_TRUE(deleteFile(path));
        EXPECT_EQ(thrownErrorCode(k.call), error_code_platform_error);
        auto events = takeEvents(k.event);
        GTEST_ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(field(events[0], "Severity"), std::to_string(SevError));
        writeFile(path, saved);
    }
    // A directory that does not exist makes statfs fail, and each of the two readers logs its own
    // event type.
    EXPECT_EQ(thrownErrorCode([] { getDiskStatistics("/no-such-directory-flow"); }), error_code_platform_error);
    EXPECT_EQ(takeEvents("GetDiskStatisticsStatfsError").size(), 1u);
    int64_t freeBytes = 0, totalBytes = 0;
    EXPECT_EQ(thrownErrorCode([&] { getDiskBytes("/no-such-directory-flow", freeBytes, totalBytes); }),
              error_code_platform_error);
    EXPECT_EQ(takeEvents("GetDiskBytesStatfsError").size(), 1u);
}

// The first call has no earlier sample, so rates are 0 and initialized is false. Absolute values
// such as the 10 disk reads and the RAM sizes are already filled in.
TEST_F(StatisticsFixture, CountersThatWentDownCountAsUnchanged) {
    SystemStatisticsState* state = nullptr;
    SystemStatistics first = getSystemStatistics(scratch.path, &loopback, &state, false);
    // The call stores a new state through the pointer. The unique_ptr frees it at the end, and
    // later calls reuse it through &state.
    std::unique_ptr<SystemStatisticsState> owned(state);
    EXPECT_FALSE(first.initialized);
    EXPECT_EQ(first.megabitsSent, 0);
    EXPECT_EQ(first.diskReadsTotal, 10u);
    EXPECT_EQ(first.machineTotalRAM, 1000 * 1024);
    EXPECT_EQ(first.machineCommittedRAM, 750 * 1024);

    // Idle went down (iowait fell), the disk was reset, traffic kept growing.
    writeFile(root + "/proc/stat", "cpu  200 0 200 700 50 0 0 0 0 0\n");
    // Reads fall from 10 to 1, and ticks fall from 2000 and 3000 to 10, as after a disk reset.
    setDisk("1 0 0 10 2 0 0 10 0 0 0\n");
    // Sent grows by 2000000 bytes, received not at all, and packets by 10.
    setTraffic("3000000", "2000000", "40");
    SystemStatistics second = getSystemStatistics(scratch.path, &loopback, &state, false);
    EXPECT_TRUE(second.initialized);
    EXPECT_GE(second.elapsed, 0);
    // 2000000 bytes * 8 bits / 1e6 = 16 megabits.
    EXPECT_DOUBLE_EQ(second.megabitsSent, 2000000 * 8e-6);
    EXPECT_DOUBLE_EQ(second.megabitsReceived, 0);
    EXPECT_EQ(second.packetsSent, 10u);
    // A counter that went down gives 0 rather than a wrapped difference. So reads, writes and read
    // time are 0, and the whole interval counts as disk idle.
    EXPECT_EQ(second.diskReads, 0);
    EXPECT_EQ(second.diskWrites, 0);
    EXPECT_EQ(second.diskReadSeconds, 0);
    EXPECT_DOUBLE_EQ(second.diskIdleSeconds, second.elapsed);
    // 150 more ticks, none of them idle: the whole interval was busy.
    EXPECT_DOUBLE_EQ(second.machineCPUSeconds, second.elapsed);

    // Without a data directory or an address, those fields stay 0.
    SystemStatistics bare = getSystemStatistics("", nullptr, &state, false);
    EXPECT_EQ(bare.diskTotalBytes, 0);
    EXPECT_EQ(bare.diskReadsTotal, 0u);
    EXPECT_EQ(bare.megabitsSent, 0);
}

// Runs against the real host. The first call fills only absolute values. After a one-second sleep,
// the second call has an elapsed time within 0.5 s of 1 and no negative rates.
TEST(LiveStatistics, TwoCallsASecondApart) {
    ScratchDirectory scratch;
    SystemStatisticsState* state = nullptr;
    const IPAddress loopback(0x7f000001u);
    SystemStatistics first = getSystemStatistics(scratch.path, &loopback, &state, false);
    std::unique_ptr<SystemStatisticsState> owned(state);
    EXPECT_FALSE(first.initialized);
    EXPECT_GT(first.processMemory, 0u);
    EXPECT_GT(first.processResidentMemory, 0u);
    EXPECT_GT(first.machineTotalRAM, 0);
    EXPECT_GT(first.diskTotalBytes, 0);
    EXPECT_GE(first.diskTotalBytes, first.diskFreeBytes);
    threadSleep(1.0);
    SystemStatistics second = getSystemStatistics(scratch.path, &loopback, &state, false);
    EXPECT_TRUE(second.initialized);
    EXPECT_NEAR(second.elapsed, 1.0, 0.5);
    EXPECT_GE(second.processCPUSeconds, 0);
    EXPECT_GE(second.threadCPUSeconds, 0);
    EXPECT_GE(second.machineCPUSeconds, 0);
    EXPECT_LE(second.diskReadSeconds, second.elapsed);
    EXPECT_GE(second.diskIdleSeconds, 0);
    EXPECT_GT(getProcessorTimeProcess(), 0);
}

// A directory with no block device behind it, as /dev/shm is here, gets ten zeros and one SevWarn
// naming the directory instead of an error.
TEST(LiveStatistics, NoBlockDeviceGivesZerosAndAWarning) {
    if (!directoryExists("/dev/shm"))
        GTEST_SKIP() << "no /dev/shm";
    takeCapturedTraceEvents();
    EXPECT_EQ(getDiskStatistics("/dev/shm"), std::vector<uint64_t>(10, 0));
    auto events = takeEvents("GetDiskStatisticsNoBlockDevice");
    GTEST_ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(field(events[0], "Severity"), std::to_string(SevWarn));
    EXPECT_EQ(field(events[0], "Directory"), "/dev/shm");
}

// The IPv4 loopback must map to "lo". The IPv6 loopback is checked only when getInterfaceName
// finds it, since a host may not carry it.
TEST(LiveStatistics, InterfacesByAddress) {
    const char* name = getInterfaceName(IPAddress(0x7f000001u));
    GTEST_ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "lo");
    IPAddress::IPAddressStore v6loopback{};
    v6loopback[15] = 1;
    const char* v6name = getInterfaceName(IPAddress(v6loopback));
    if (v6name != nullptr) {
        EXPECT_STREQ(v6name, "lo");
    }
    const IPAddress documentation(0xc0000201u); // 192.0.2.1, carried by no interface
    EXPECT_EQ(getInterfaceName(documentation), nullptr);
    // With an address that no interface holds, the traffic fields stay 0 on every call, including
    // the later ones that have an earlier sample to compare with.
    SystemStatisticsState* state = nullptr;
    for (int i = 0; i < 3; ++i) {
        SystemStatistics stats = getSystemStatistics("", &documentation, &state, false);
        EXPECT_EQ(stats.megabitsSent, 0);
        EXPECT_EQ(stats.megabitsReceived, 0);
        EXPECT_EQ(stats.packetsSent, 0u);
    }
    // The caller owns the state, so it is deleted here.
    delete state;
    uint64_t c[4] = { 1, 2, 3, 4 };
    // For an address with no interface, getNetworkTraffic leaves its outputs as they were, so 1,
    // 2, 3 and 4 remain.
    getNetworkTraffic(documentation, c[0], c[1], c[2], c[3]);
    EXPECT_EQ(std::vector<uint64_t>(c, c + 4), (std::vector<uint64_t>{ 1, 2, 3, 4 }));
    // On lo the received bytes are nonzero and the fourth output is overwritten with 0.
    getNetworkTraffic(IPAddress(0x7f000001u), c[0], c[1], c[2], c[3]);
    EXPECT_GT(c[1], 0u);
    EXPECT_EQ(c[3], 0u);
}

// Regression: an address given a label is listed under "lo:flow", which has no
// /sys statistics, so reading its traffic failed. Runs in a network namespace
// of its own, or skips.
TEST(LiveStatistics, TrafficOfALabelledAddressIsItsDevices) {
    // The child makes its own network namespace, brings lo up and adds the labelled address. Any
    // failure in that setup returns 77, which the parent turns into a skip. Codes 1 to 3 tell
    // which later check failed.
    int status = platformtest::runInChild([] {
        if (unshare(CLONE_NEWNET) != 0 ||
            system("ip link set lo up && ip addr add 192.0.2.77/32 dev lo label lo:flow") != 0)
            return 77;
        const IPAddress labelled(0xc000024du); // 192.0.2.77
        const char* name = getInterfaceName(labelled);
        if (name == nullptr || std::string(name) != "lo:flow")
            return 1;
        uint64_t c[4] = { 1, 1, 1, 1 };
        // thrownErrorCode gives -1 when nothing is thrown, so any error from the read returns 2.
        int code = thrownErrorCode([&] { getNetworkTraffic(labelled, c[0], c[1], c[2], c[3]); });
        if (code != -1)
            return 2;
        // The fourth output was seeded with 1, so a 0 shows that the read wrote its results.
        return c[3] == 0 ? 0 : 3;
    });
    if (status == 77)
        GTEST_SKIP() << "cannot make a network namespace with a labelled address";
    EXPECT_EQ(status, 0);
}

} // namespace
