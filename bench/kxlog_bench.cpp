// SPDX-License-Identifier: Apache-2.0
// Lines per second through kxLog::Print into a file. By design every line
// takes the semaphore, checks the size, opens, writes unbuffered and closes,
// so this measures the whole per-line cost that the program pays.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "kxlib/log/kxlog.h"

namespace {

// A private directory for the log and the named objects of the run.
struct BenchDir {
    std::string path;
    BenchDir() {
        char tmpl[] = "/tmp/kxlog-bench-XXXXXX";
        path = mkdtemp(tmpl) ? tmpl : "/tmp";
        setenv("SYSLOG1", path.c_str(), 1);
        setenv("TMP", path.c_str(), 1);
        setenv("KXRUNDIR", (path + "/run").c_str(), 1);
        unsetenv("KXSYSLOG");
        unsetenv("KXLOGID");
    }
    ~BenchDir() {
        std::string cmd = "rm -rf '" + path + "'";
        if (system(cmd.c_str()) != 0) { /* best effort */ }
    }
};

// state.range(0): keep size (0 = no trimming); state.range(1): keep-open seconds.
void BM_PrintToFile(benchmark::State& state) {
    BenchDir dir;
    std::string file = dir.path + "/bench.log";
    kxLog log(file.c_str(), "BENCH", 'p');
    log.SetEcho(0, -1);  // no console echo: the file path is what is measured
    uint32_t keep = static_cast<uint32_t>(state.range(0));
    log.SetSizeLimits(keep, keep == 0 ? 0 : keep + keep * 3 / 10);
    log.SetTimeouts(15, static_cast<int32_t>(state.range(1)));
    int n = 0;
    for (auto _ : state) {
        int rc = log.Print('i', "Job #%u -> %s", ++n, "tcp://printer.example:9100");
        benchmark::DoNotOptimize(rc);
    }
    log.Close();
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_PrintToFile)
    ->ArgNames({"keep", "keepOpen"})
    ->Args({0, 0})        // the program's way without limits: open, write, close
    ->Args({100000, 0})   // the program's limits: trimmed at 130000 to 100000
    ->Args({0, 60})       // stream kept open between lines, for comparison
    ->UseRealTime();

BENCHMARK_MAIN();
