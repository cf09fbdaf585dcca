// SPDX-License-Identifier: Apache-2.0
// Hex-dump throughput. As a Google Benchmark it dumps a 64 MiB buffer to
// /dev/null through kxHexDump; with "--dump FILE" it dumps the file to
// standard output, so that bench/hexdump.sh can time it as a whole process
// against xxd on the same data.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "kxlib/log/kxhexdump.h"
#include "os2/os2file.h"

namespace {

const size_t kSize = 64u << 20;

void BM_HexDumpDevNull(benchmark::State& state) {
    std::vector<unsigned char> data(kSize);
    uint32_t x = 1;
    for (auto& b : data) b = static_cast<unsigned char>((x = x * 1103515245u + 12345u) >> 16);
    int fd = os2SOpen("/dev/null", OS2_O_WRONLY, OS2_SH_DENYNO, 0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(kxHexDump(fd, data.data(), static_cast<uint32_t>(data.size())));
    }
    os2Close(fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

int dumpFile(const char* path) {
    FILE* in = std::fopen(path, "rb");
    if (in == nullptr) return 2;
    std::vector<unsigned char> data;
    unsigned char block[65536];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, in)) > 0) data.insert(data.end(), block, block + n);
    std::fclose(in);
    return kxDumpStdout(data.data(), static_cast<uint32_t>(data.size()));
}

}  // namespace

BENCHMARK(BM_HexDumpDevNull)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--dump") == 0) return dumpFile(argv[2]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
