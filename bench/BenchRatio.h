// Shared by every benchmark program: a console reporter that remembers the CPU
// time per iteration of each run, and prints, for each registered pair, how many
// times faster ours is than the peer measured in the same run (peer / ours),
// and for each registered bound, a counter of one run against its upper limit.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace flowbench {

struct RatioPair {
    std::string label, ours, peer;
    double goal; // the least acceptable peer/ours ratio; 0 for "report only"
    bool realTime = false; // compare wall-clock time (manual-time and multi-thread runs)
};

inline std::vector<RatioPair>& ratioPairs() {
    static std::vector<RatioPair> pairs;
    return pairs;
}

struct BoundRow {
    std::string label, run, counter;
    double most; // the largest acceptable value of the counter
};

inline std::vector<BoundRow>& boundRows() {
    static std::vector<BoundRow> rows;
    return rows;
}

// Registers a pair at static initialisation: names are full benchmark run names
// as Google Benchmark prints them (e.g. "BM_Alloc<Fast>/64").
struct Ratio {
    Ratio(std::string label, std::string ours, std::string peer, double goal = 0, bool realTime = false) {
        ratioPairs().push_back({std::move(label), std::move(ours), std::move(peer), goal, realTime});
    }
};

// Registers a bound at static initialisation: `run` is the full run name,
// `counter` one of the run's user counters.
struct Bound {
    Bound(std::string label, std::string run, std::string counter, double most) {
        boundRows().push_back({std::move(label), std::move(run), std::move(counter), most});
    }
};

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !run.error_occurred) {
                cpuTimePerIteration[run.benchmark_name()] = run.GetAdjustedCPUTime();
                realTimePerIteration[run.benchmark_name()] = run.GetAdjustedRealTime();
                for (const auto& [name, counter] : run.counters)
                    counterValues[run.benchmark_name() + "#" + name] = counter.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Prints every pair; returns false when a pair with a goal misses it.
    bool printRatios() const {
        bool allMet = true;
        std::printf("\n%-56s %10s %8s\n", "ratio (peer time / our time)", "ratio", "goal");
        for (const auto& p : ratioPairs()) {
            const auto& times = p.realTime ? realTimePerIteration : cpuTimePerIteration;
            auto o = times.find(p.ours);
            auto q = times.find(p.peer);
            if (o == times.end() || q == times.end() || o->second <= 0) {
                std::printf("%-56s %10s\n", p.label.c_str(), "not run");
                continue;
            }
            double r = q->second / o->second;
            bool met = p.goal <= 0 || r >= p.goal;
            allMet = allMet && met;
            if (p.goal > 0)
                std::printf("%-56s %9.2fx %7.2fx%s\n", p.label.c_str(), r, p.goal, met ? "" : "  MISSED");
            else
                std::printf("%-56s %9.2fx %8s\n", p.label.c_str(), r, "-");
        }
        if (!boundRows().empty())
            std::printf("\n%-56s %10s %8s\n", "bound (at most)", "value", "limit");
        for (const auto& b : boundRows()) {
            auto v = counterValues.find(b.run + "#" + b.counter);
            if (v == counterValues.end()) {
                std::printf("%-56s %10s\n", b.label.c_str(), "not run");
                continue;
            }
            bool met = v->second <= b.most;
            allMet = allMet && met;
            std::printf("%-56s %10.0f %8.0f%s\n", b.label.c_str(), v->second, b.most, met ? "" : "  MISSED");
        }
        return allMet;
    }

private:
    std::map<std::string, double> cpuTimePerIteration;
    std::map<std::string, double> realTimePerIteration;
    std::map<std::string, double> counterValues;
};

inline int runBenchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    reporter.printRatios();
    return 0;
}

} // namespace flowbench

#define FLOW_BENCH_MAIN()                                                                                              \
    int main(int argc, char** argv) { return flowbench::runBenchmarks(argc, argv); }
