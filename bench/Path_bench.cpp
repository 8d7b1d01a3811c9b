// Lexical path normalisation: platform::cleanPath against
// std::filesystem::path::lexically_normal over one table of paths (absolute
// and relative, "." and ".." runs, repeated separators, long names).
#include "BenchRatio.h"

#include <filesystem>
#include <string>
#include <vector>

#include "flow/Platform.h"

namespace {

// Built once on first call and shared by both benchmarks, so both normalise the same 15 strings in
// the same order, with construction kept out of the timed loops.
const std::vector<std::string>& paths() {
    static const std::vector<std::string> table = {
        "/",
        ".",
        "..",
        "a/b/c",
        "/usr/local/etc/ryxstore/ryx.cluster",
        "/a/b/.././../c/./././////./d/..//",
        "a/b/.././../c/./././////./d/..//",
        "../.././",
        "../a/b/..//",
        "/../foo/bar///",
        "data/5676202155931feac1bbd501d491170b/0/data.sst",
        "kvranges/snapshot.000000000000000001//0/range,1,abc,1048576",
        "/var/lib/ryxstore/data/4500/storage-0123456789abcdef/../logqueue-V_4-0123456789abcdef.sqlite",
        "./trace.127.0.0.1.4500.1700000000.abcdef.0.1.xml",
        "/home/user/project/build/../src/./flow/include/flow/../../Platform.cpp",
    };
    return table;
}

// Each iteration cleans all 15 paths; DoNotOptimize keeps each result so the call cannot be
// dropped as unused.
void BM_CleanPath_Flow(benchmark::State& state) {
    for (auto _ : state) {
        for (const std::string& p : paths())
            benchmark::DoNotOptimize(platform::cleanPath(p));
    }
}
BENCHMARK(BM_CleanPath_Flow);

// Each path is first built into a std::filesystem::path, so that construction counts in this
// benchmark's time.
void BM_CleanPath_StdLexicallyNormal(benchmark::State& state) {
    for (auto _ : state) {
        for (const std::string& p : paths())
            benchmark::DoNotOptimize(std::filesystem::path(p).lexically_normal().native());
    }
}
BENCHMARK(BM_CleanPath_StdLexicallyNormal);

// The two names must match the registered benchmark names exactly, and the label's "15 paths" must
// follow the table's size.
flowbench::Ratio cleanPathRatio("cleanPath vs path::lexically_normal (15 paths)",
                                "BM_CleanPath_Flow",
                                "BM_CleanPath_StdLexicallyNormal",
                                1.0);

} // namespace

FLOW_BENCH_MAIN()
