// SPDX-License-Identifier: Apache-2.0
// Benchmarks of the socket object on loopback (127.0.0.1):
//  - KXEOF bulk transfer in 32 KB blocks, against a plain send/recv loop on
//    the same kind of connection (the ceiling for this design);
//  - terminator-byte messages per second and socket reads per message for
//    1,000,000 short messages (the receive buffer promises one read per
//    8 KB block, not one per message);
//  - Crc16 throughput.
// Run: build with -DNETJOB_BENCH=ON, then bench/kxsocket_bench.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "kxlib/socket/kxsocket.h"

// Counts the socket reads of the whole process: this definition takes the
// place of the C library's recv for the library code linked in here.
static std::atomic<long> recvCalls{0};
extern "C" ssize_t recv(int fd, void* buf, size_t n, int flags) {
    recvCalls.fetch_add(1, std::memory_order_relaxed);
    return recvfrom(fd, buf, n, flags, nullptr, nullptr);
}

namespace {

const size_t kBlock = 32 * 1024;

uint16_t portOf(int fd) {
    struct sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

std::string url(uint16_t port) { return "tcp://127.0.0.1:" + std::to_string(port); }

// A client and its accepted peer, both kxSocket, in the given mode.
struct Pair {
    kxSocket listener;
    kxSocket client;
    kxSocket* server = nullptr;
    bool open(const char* mode) {
        if (listener.Listen(mode, "tcp://127.0.0.1:0", 4) != 0) return false;
        if (client.Open(mode, nullptr, url(portOf(listener.Sock())).c_str(), 5) != 0) return false;
        return listener.Accept(&server, 0, 5) == 0;
    }
    ~Pair() { delete server; }
};

void BM_EofBulk_kxSocket(benchmark::State& state) {
    Pair p;
    if (!p.open("KXEOF")) {
        state.SkipWithError("no loopback connection");
        return;
    }
    std::thread reader([&] {
        std::vector<char> buf(kBlock);
        int32_t len = 0;
        while (p.server->Recv(buf.data(), static_cast<int32_t>(kBlock), &len, 120) == 0) {
        }
    });
    std::vector<char> block(kBlock, 'x');
    for (auto _ : state) {
        if (p.client.Send(block.data(), static_cast<int32_t>(kBlock), 120, 0) != 0) {
            state.SkipWithError("send failed");
            break;
        }
    }
    p.client.Send(nullptr, 0, 120, 1);
    reader.join();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBlock));
}
BENCHMARK(BM_EofBulk_kxSocket)->UseRealTime();

void BM_EofBulk_plain(benchmark::State& state) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<struct sockaddr*>(&a), sizeof a);
    listen(listener, 4);
    a.sin_port = htons(portOf(listener));
    int client = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(client, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
        state.SkipWithError("no loopback connection");
        return;
    }
    int server = accept(listener, nullptr, nullptr);
    std::thread reader([&] {
        std::vector<char> buf(kBlock);
        while (recv(server, buf.data(), kBlock, 0) > 0) {
        }
    });
    std::vector<char> block(kBlock, 'x');
    for (auto _ : state) {
        if (send(client, block.data(), kBlock, MSG_NOSIGNAL) != static_cast<ssize_t>(kBlock)) {
            state.SkipWithError("send failed");
            break;
        }
    }
    shutdown(client, SHUT_WR);
    reader.join();
    close(server);
    close(client);
    close(listener);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBlock));
}
BENCHMARK(BM_EofBulk_plain)->UseRealTime();

// Each iteration receives one 16-byte message (15 bytes and the line feed)
// that a raw peer wrote in large blocks.
void BM_EtxMessages(benchmark::State& state) {
    const size_t messages = static_cast<size_t>(state.max_iterations);
    std::string one = "message-0000000\n";
    std::string all;
    all.reserve(messages * one.size());
    for (size_t i = 0; i < messages; ++i) all += one;

    Pair p;
    if (!p.open("10")) {
        state.SkipWithError("no loopback connection");
        return;
    }
    std::thread writer([&] {
        size_t off = 0;
        while (off < all.size()) {
            ssize_t w = send(p.server->Sock(), all.data() + off, std::min<size_t>(all.size() - off, 1 << 20),
                             MSG_NOSIGNAL);
            if (w <= 0) break;
            off += static_cast<size_t>(w);
        }
    });
    char buf[64];
    int32_t len = 0;
    long before = recvCalls.load();
    for (auto _ : state) {
        if (p.client.Recv(buf, sizeof buf, &len, 120) != 0 || len != 15) {
            state.SkipWithError("receive failed");
            break;
        }
    }
    long reads = recvCalls.load() - before;
    writer.join();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["reads"] = static_cast<double>(reads);
    state.counters["reads_per_msg"] = static_cast<double>(reads) / static_cast<double>(state.iterations());
    state.counters["bytes_per_read"] =
        static_cast<double>(state.iterations() * one.size()) / static_cast<double>(reads ? reads : 1);
}
BENCHMARK(BM_EtxMessages)->Iterations(1000000)->UseRealTime();

void BM_Crc16(benchmark::State& state) {
    std::vector<uint8_t> data(static_cast<size_t>(state.range(0)));
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
    uint16_t crc = 0;
    for (auto _ : state) {
        crc = kxSocket::Crc16(data.data(), static_cast<uint32_t>(data.size()), crc);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc16)->Arg(64 * 1024);

}  // namespace

BENCHMARK_MAIN();
