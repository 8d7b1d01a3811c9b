// The trace log against spdlog's asynchronous logger: events per second into
// rolling 10 MiB files through the writer thread (1 and 4 logging threads,
// until every record is written), and the calling thread's cost per event.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "BenchRatio.h"
#include "flow/Knobs.h"
#include "flow/TLSConfig.h"
#include "flow/TraceLog.h"

#ifdef FLOW_BENCH_HAVE_SPDLOG
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#endif

namespace {

namespace fs = std::filesystem;

constexpr uint64_t rollBytes = 10 * 1024 * 1024;
constexpr int eventsPerRun = 200000;

// Just enough of a network for the trace log: a clock, thread start-up, and hand-offs
// that are declined (the file writer's bookkeeping on the network thread is skipped).
class BenchNetwork final : public INetwork {
public:
    double now() const override { return ::timer_monotonic(); }
    double timer() override { return ::timer(); }
    double timer_monotonic() override { return ::timer_monotonic(); }
    Future<Void> delay(double, TaskPriority) override { return Never(); }
    Future<Void> yield(TaskPriority) override { return Void(); }
    bool check_yield(TaskPriority) override { return false; }
    TaskPriority getCurrentTask() const override { return TaskPriority::Min; }
    void setCurrentTask(TaskPriority) override {}
    void* global(int) const override { return nullptr; }
    void setGlobal(size_t, void*) override {}
    void stop() override {}
    void addStopCallback(std::function<void()>) override {}
    bool isSimulated() const override { return false; }
    bool isOnMainThread() const override { return false; }
    THREAD_HANDLE startThread(void* (*func)(void*), void* arg, int stackSize, const char* name) override {
        return ::startThread(func, arg, stackSize, name);
    }
    void run() override {}
    bool checkRunnable() override { return true; }
    void onMainThread(Promise<Void>&&, TaskPriority) override {}
    const TLSConfig& getTLSConfig() const override { return tlsConfig; }
    void getDiskBytes(const std::string& directory, int64_t& free, int64_t& total) override {
        ::getDiskBytes(directory, free, total);
    }

private:
    TLSConfig tlsConfig;
};

// The files are only somewhere to write to, and a run writes up to a GiB of them: none
// is left behind. Made on first use, so it goes before the trace log does.
struct BenchFiles {
    fs::path root = fs::temp_directory_path() / ("flow-trace-bench-" + std::to_string(getpid()));
    ~BenchFiles() {
        closeTraceFile();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

std::string benchDirectory(const char* name) {
    static BenchFiles files;
    fs::path dir = files.root / name;
    fs::create_directories(dir);
    return dir.string();
}

// Flushes the process log every TRACE_FLUSH_INTERVAL, as the network's recurring flush does.
class Flusher {
public:
    Flusher() {
        thread = std::thread([this] {
            while (!stop.load(std::memory_order_acquire)) {
                (void)flushTraceFile();
                std::this_thread::sleep_for(std::chrono::duration<double>(FLOW_KNOBS->TRACE_FLUSH_INTERVAL));
            }
        });
    }
    ~Flusher() {
        stop.store(true, std::memory_order_release);
        thread.join();
    }

private:
    std::atomic<bool> stop{ false };
    std::thread thread;
};

void openOurs() {
    static bool opened = [] {
        g_network = new BenchNetwork();
        // spdlog's logger below blocks its caller when its queue is full and so writes every
        // line; ours drops records past its backlog bound instead, and a dropped record is no
        // event in a file. The bound is raised past what a run holds, and every run checks
        // that all its events reached the files.
        g_traceLog.setMaxWriterBacklogBytes(uint64_t(4) << 30);
        openTraceFile(Optional<NetworkAddress>(), rollBytes, 1024ULL * 1024 * 1024, benchDirectory("flow"), "bench");
        return true;
    }();
    (void)opened;
}

// Counts the benchmark's records that reached the trace files since the last call: the
// bytes of each file are read once, and a file is deleted only long after it was read.
class WrittenEvents {
public:
    int64_t countNew() {
        int64_t count = 0;
        for (const auto& entry : fs::directory_iterator(benchDirectory("flow"))) {
            std::string path = entry.path().string();
            std::ifstream file(path, std::ios::binary);
            uint64_t& done = readBytes[path];
            file.seekg(static_cast<std::streamoff>(done));
            std::string line;
            while (std::getline(file, line)) {
                if (file.eof())
                    break; // a line still being written is read whole next time
                done += line.size() + 1;
                if (line.find("Type=\"BenchEvent\"") != std::string::npos)
                    ++count;
            }
        }
        return count;
    }

private:
    std::map<std::string, uint64_t> readBytes;
};

WrittenEvents& writtenEvents() {
    static WrittenEvents events;
    return events;
}

void logOne(int i) {
    TraceEvent(SevInfo, "BenchEvent")
        .detail("Alpha", i)
        .detail("Beta", "some short text")
        .detail("Gamma", 3.25)
        .detail("Delta", static_cast<int64_t>(i) * 7919)
        .detail("Epsilon", "another value here");
}

void BM_Throughput_Flow(benchmark::State& state) {
    openOurs();
    Flusher flusher;
    int threads = static_cast<int>(state.range(0));
    writtenEvents().countNew();
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> loggers;
        for (int t = 0; t < threads; ++t)
            loggers.emplace_back([threads] {
                for (int i = 0; i < eventsPerRun / threads; ++i)
                    logOne(i);
            });
        for (auto& thread : loggers)
            thread.join();
        flushTraceFileVoid(); // until everything is written
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        int64_t written = writtenEvents().countNew();
        if (written != eventsPerRun / threads * threads) {
            state.SkipWithError(("only " + std::to_string(written) + " events reached the files").c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * eventsPerRun);
}
BENCHMARK(BM_Throughput_Flow)->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_CallingThread_Flow(benchmark::State& state) {
    openOurs();
    Flusher flusher;
    int i = 0;
    for (auto _ : state)
        logOne(++i);
    flushTraceFileVoid();
}
BENCHMARK(BM_CallingThread_Flow)->Unit(benchmark::kNanosecond);

#ifdef FLOW_BENCH_HAVE_SPDLOG
// A line of the same length and the same formatting work as the trace record.
void logOneSpdlog(spdlog::logger& logger, int i) {
    logger.info("<Event Severity=\"10\" Time=\"{:.6f}\" DateTime=\"2026-01-01T00:00:00Z\" Type=\"BenchEvent\" "
                "ID=\"0000000000000000\" Alpha=\"{}\" Beta=\"{}\" Gamma=\"{}\" Delta=\"{}\" Epsilon=\"{}\" "
                "ThreadID=\"{}\" LogGroup=\"default\" />",
                timer_monotonic(),
                i,
                "some short text",
                3.25,
                static_cast<int64_t>(i) * 7919,
                "another value here",
                static_cast<unsigned long long>(1234567890123456789ULL));
}

void BM_Throughput_Spdlog(benchmark::State& state) {
    int threads = static_cast<int>(state.range(0));
    std::string path = benchDirectory("spdlog") + "/bench.log";
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        {
            auto pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
            auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, rollBytes, 3);
            auto logger = std::make_shared<spdlog::async_logger>(
                "bench", sink, pool, spdlog::async_overflow_policy::block);
            logger->set_pattern("%v");
            std::vector<std::thread> loggers;
            for (int t = 0; t < threads; ++t)
                loggers.emplace_back([&logger, threads] {
                    for (int i = 0; i < eventsPerRun / threads; ++i)
                        logOneSpdlog(*logger, i);
                });
            for (auto& thread : loggers)
                thread.join();
            logger.reset();
            // The pool drains its queue before its thread ends: every line is written.
            pool.reset();
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations() * eventsPerRun);
}
BENCHMARK(BM_Throughput_Spdlog)->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_CallingThread_Spdlog(benchmark::State& state) {
    std::string path = benchDirectory("spdlog") + "/calling.log";
    auto pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, rollBytes, 3);
    auto logger = std::make_shared<spdlog::async_logger>("calling", sink, pool, spdlog::async_overflow_policy::block);
    logger->set_pattern("%v");
    int i = 0;
    for (auto _ : state)
        logOneSpdlog(*logger, ++i);
}
BENCHMARK(BM_CallingThread_Spdlog)->Unit(benchmark::kNanosecond);

flowbench::Ratio oneThread("trace events/s into rolling files, 1 thread (vs spdlog async)",
                           "BM_Throughput_Flow/1/min_time:2.000/manual_time",
                           "BM_Throughput_Spdlog/1/min_time:2.000/manual_time",
                           1.0,
                           true);
flowbench::Ratio fourThreads("trace events/s into rolling files, 4 threads (vs spdlog async)",
                             "BM_Throughput_Flow/4/min_time:2.000/manual_time",
                             "BM_Throughput_Spdlog/4/min_time:2.000/manual_time",
                             1.0,
                             true);
flowbench::Ratio callingThread("calling-thread cost per event (vs spdlog async)",
                               "BM_CallingThread_Flow",
                               "BM_CallingThread_Spdlog",
                               1.0);
#endif

} // namespace

FLOW_BENCH_MAIN()
