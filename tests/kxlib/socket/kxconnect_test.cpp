// SPDX-License-Identifier: Apache-2.0
// Connection set-up and tear-down of the socket object: modes, Open with its
// retries, Listen/Accept, Close, and the option report. Loopback only.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <netdb.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kxlib/socket/kxsocket.h"
#include "kxlib/util/kxerror.h"
#include "kxsocktest.h"
#include "support/forkcheck.h"

namespace {

using socktest::Hermetic;
using socktest::portOf;
using socktest::portOfAny;
using socktest::rawBound;
using socktest::rawBound4;
using socktest::rawBound6;
using socktest::url;

class KxConnect : public Hermetic {};

int countLines(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(KxConnect, ParseModeTable) {
    struct {
        const char* text;
        int32_t rc;
        uint32_t mode;
    } cases[] = {
        {"kxeof", 0, 257}, {"KXTCP", 0, 258}, {"KxNuL", 0, 0},   {"3", 0, 3},          {"0x0A", 0, 10},
        {"012", 0, 10},    {"255", 0, 255},   {" 7", 0, 7},      {"256", 115, 77},     {"-1", 115, 77},
        {"abc", 115, 77},  {"", 115, 77},     {"KXEOFX", 115, 77}, {"4294967296", 115, 77},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        kxSocket s;
        ASSERT_EQ(s.ParseMode("77"), 0);
        EXPECT_EQ(s.ParseMode(c.text), c.rc);
        EXPECT_EQ(s.Mode(), c.mode);  // a rejected text leaves the mode alone
    }
}

// The library's own listener and client: the accepted object inherits the
// listener's mode and exchanges framed messages without being told.
TEST_F(KxConnect, OpenListenAcceptExchange) {
    kxSocket listener;
    ASSERT_EQ(listener.Listen("KXTCP", "tcp://127.0.0.1:0", 5), 0);
    EXPECT_STREQ(listener.PeerName(), "");
    uint16_t port = portOf(listener.Sock());
    ASSERT_NE(port, 0);

    kxSocket client;
    EXPECT_STREQ(client.PeerName(), "");
    ASSERT_EQ(client.Open("kxtcp", nullptr, url(port).c_str(), 5), 0);
    EXPECT_GE(client.Sock(), 0);
    EXPECT_EQ(client.RemoteAddr(), 0x7F000001u);
    EXPECT_EQ(client.RemotePort(), port);
    EXPECT_EQ(client.LocalAddr(), 0u);
    EXPECT_EQ(client.LocalPort(), 0u);
    EXPECT_STREQ(client.PeerName(), "127.0.0.1");

    kxSocket* accepted = nullptr;
    ASSERT_EQ(listener.Accept(&accepted, 0, 5), 0);
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(accepted->Mode(), 258u);
    EXPECT_STREQ(accepted->PeerName(), "127.0.0.1");

    ASSERT_EQ(client.Send("hello", 5, 5, 0), 0);
    char buf[16];
    int32_t len = 0;
    ASSERT_EQ(accepted->Recv(buf, sizeof buf, &len, 5), 0);
    EXPECT_EQ(std::string(buf, len), "hello");
    ASSERT_EQ(accepted->Send("ok", 2, 5, 0), 0);
    ASSERT_EQ(client.Recv(buf, sizeof buf, &len, 5), 0);
    EXPECT_EQ(std::string(buf, len), "ok");
    delete accepted;
    EXPECT_EQ(client.Close(), 0);
    EXPECT_EQ(client.Sock(), -1);
}

TEST_F(KxConnect, AcceptResolvesThePeerName) {
    kxSocket listener;
    ASSERT_EQ(listener.Listen("KXEOF", "tcp://127.0.0.1:0", 5), 0);
    kxSocket client;
    ASSERT_EQ(client.Open("KXEOF", "", url(portOf(listener.Sock())).c_str(), 5), 0);
    kxSocket* accepted = nullptr;
    ASSERT_EQ(listener.Accept(&accepted, 1, 5), 0);
    // /etc/hosts names 127.0.0.1; without a name the dotted form stands.
    EXPECT_STRNE(accepted->PeerName(), "");
    delete accepted;
}

// Nothing listens on a port that a bound socket holds: every connect is
// refused. Time-out 5 gives about three attempts 2 seconds apart (of the
// test's short seconds).
TEST_F(KxConnect, RefusedOpenRetriesUntilTimeout) {
    int blocker = rawBound(-1);
    ASSERT_GE(blocker, 0);
    std::string trace = dir_.file("retry.trc");
    int fds = testenv::countOpenFds();

    kxSocket s;
    s.SetTrace(2, trace.c_str());
    // A second of 100 ms: the time-out lasts 500 ms, the pause 200 ms.
    s.SetTimeUnit(100);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(s.Open("KXEOF", "tcp://*:0", url(portOf(blocker)).c_str(), 5), 166);
    double took = secondsSince(start);
    EXPECT_EQ(s.Sock(), -1);
    EXPECT_EQ(testenv::countOpenFds(), fds);

    std::string text = testenv::readFile(trace);
    int attempts = countLines(text, "SockConnect rc=");
    EXPECT_GE(attempts, 3);
    EXPECT_LE(attempts, 4);
    EXPECT_GE(took, 0.5);
    EXPECT_LT(took, 5.0);
    EXPECT_NE(text.find("Open rc=166 Connection refused"), std::string::npos);
    close(blocker);
}

TEST_F(KxConnect, ShortTimeoutsMakeOneAttempt) {
    int blocker = rawBound(-1);
    ASSERT_GE(blocker, 0);
    for (uint32_t timeout : {0u, 1u}) {
        SCOPED_TRACE(timeout);
        std::string trace = dir_.file("once" + std::to_string(timeout) + ".trc");
        kxSocket s;
        s.SetTrace(2, trace.c_str());
        EXPECT_EQ(s.Open("KXEOF", nullptr, url(portOf(blocker)).c_str(), timeout), 166);
        EXPECT_EQ(countLines(testenv::readFile(trace), "SockConnect rc="), 1);
        EXPECT_EQ(s.Sock(), -1);
    }
    close(blocker);
}

// Each failed attempt of Open is told to its observer with the attempt's
// code and cause in words, while Open goes on retrying; so is a remote host
// the resolver cannot find, in the resolver's words. An observer that no
// longer wants the connection ends the retries at once.
TEST_F(KxConnect, ObserverHearsEachFailedAttempt) {
    struct Heard {
        std::vector<int32_t> codes;
        std::vector<std::string> texts;
        bool goOn = true;
    } heard;
    auto note = [](void* context, int32_t rc, const char* why) {
        Heard* h = static_cast<Heard*>(context);
        h->codes.push_back(rc);
        h->texts.push_back(why);
        return h->goOn;
    };
    int blocker = rawBound(-1);
    ASSERT_GE(blocker, 0);
    kxSocket s;
    // A second of 100 ms: one attempt fits a time-out of 1, the pause 200 ms.
    s.SetTimeUnit(100);
    s.SetOpenObserver(note, &heard);
    EXPECT_EQ(s.Open("KXEOF", nullptr, url(portOf(blocker)).c_str(), 1), 166);
    ASSERT_EQ(heard.codes.size(), 1u);
    EXPECT_EQ(heard.codes[0], 166);
    EXPECT_EQ(heard.texts[0], "Connection refused");

    heard = Heard();
    heard.goOn = false;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(s.Open("KXEOF", nullptr, url(portOf(blocker)).c_str(), 3600), 166);
    EXPECT_EQ(heard.codes.size(), 1u) << "retried after the observer gave up";
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count(), 60);
    close(blocker);

    heard = Heard();
    EXPECT_EQ(s.Open("KXEOF", nullptr, "tcp://no-such-host.invalid:9100", 1), 124);
    ASSERT_EQ(heard.codes.size(), 1u);
    EXPECT_EQ(heard.codes[0], 124);
    EXPECT_EQ(heard.texts[0], s.FailureText(124));
    EXPECT_STRNE(s.FailureText(124), kxErrorText(124));

    // Without an observer nothing is called.
    heard = Heard();
    s.SetOpenObserver(nullptr, nullptr);
    EXPECT_EQ(s.Open("KXEOF", nullptr, "tcp://no-such-host.invalid:9100", 1), 124);
    EXPECT_TRUE(heard.codes.empty());
}

std::string shownEnd(const struct sockaddr_storage& a) {
    char text[80];
    kxSocket::FormatEndPoint(a, text, sizeof text);
    return text;
}

int localFamily(int fd) {
    struct sockaddr_storage a;
    std::memset(&a, 0, sizeof a);
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &len) != 0) return -1;
    return a.ss_family;
}

// A printer on one family only is reached by its literal; the local end
// takes the family, and the trace shows the address in bracket form.
TEST_F(KxConnect, PrinterOnOneFamilyOnly) {
    int probe = rawBound6(-1);
    if (probe < 0) GTEST_SKIP() << "this host has no IPv6 loopback (::1) to listen on";
    close(probe);
    struct {
        const char* name;
        int family;
        const char* host;
    } cases[] = {
        {"IPv6 only", AF_INET6, "[::1]"},
        {"IPv4 only", AF_INET, "127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int listener = c.family == AF_INET6 ? rawBound6(4) : rawBound4(4, 0);
        ASSERT_GE(listener, 0);
        const std::string port = std::to_string(portOfAny(listener));
        const std::string trace = dir_.file(std::string(c.family == AF_INET6 ? "six" : "four") + ".trc");
        kxSocket s;
        s.SetTrace(2, trace.c_str());
        ASSERT_EQ(s.Open("KXEOF", "tcp://*:0", ("tcp://" + std::string(c.host) + ":" + port).c_str(), 5), 0);
        EXPECT_EQ(localFamily(s.Sock()), c.family);
        EXPECT_EQ(shownEnd(s.RemoteEnd()), std::string(c.host) + ":" + port);
        EXPECT_NE(testenv::readFile(trace).find("SockConnect " + std::string(c.host) + ":" + port),
                  std::string::npos);
        int peer = accept(listener, nullptr, nullptr);
        ASSERT_GE(peer, 0);
        ASSERT_EQ(s.Send("job", 3, 5, -1), 0);
        EXPECT_EQ(socktest::readToEnd(peer), "job");
        close(peer);
        close(listener);
    }
}

// Runs body in a child process, with a hosts file of the test's own bound
// over /etc/hosts in a private mount namespace when hostsFile is given.
// Returns what body returned, or "child failed: ..." .
std::string inChild(const std::string& hostsFile, const std::function<std::string()>& body) {
    return testenv::runForkedText([&]() -> std::string {
        if (!hostsFile.empty() &&
            (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             mount(hostsFile.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0))
            return "child failed: no private hosts file (" + std::string(strerror(errno)) + ")";
        return body();
    });
}

// The families of name's addresses in the resolver's order, e.g. "64".
std::string familyOrder(const char* name) {
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* list = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &list) != 0) return "";
    std::string order;
    for (struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        const char f = ai->ai_family == AF_INET6 ? '6' : ai->ai_family == AF_INET ? '4' : '?';
        if (order.find(f) == std::string::npos) order += f;
    }
    freeaddrinfo(list);
    return order;
}

// A listener of the family ('4' or '6') on port: listening, only bound
// (connects refused), or listening with a full queue (connects unanswered).
enum class PeerKind { Listening, Refusing, Silent };
int peerOn(char family, uint16_t port, PeerKind kind) {
    const int backlog = kind == PeerKind::Refusing ? -1 : kind == PeerKind::Silent ? 0 : 8;
    const int fd = family == '6' ? rawBound6(backlog, port) : rawBound4(backlog, port);
    if (fd < 0 || kind != PeerKind::Silent) return fd;
    // Fill the queue: the host drops further connects' first packets.
    for (int i = 0; i < 4; ++i) {
        const int c = socket(family == '6' ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        struct sockaddr_storage a;
        std::memset(&a, 0, sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &len);
        connect(c, reinterpret_cast<struct sockaddr*>(&a), len);  // left open on purpose until the test ends
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return fd;
}

// A name with addresses of both families, the printer reachable on one of
// them only: the connect gets through whichever family is first, and an
// address that does not answer holds it up by 250 ms only (Happy Eyeballs),
// not for the host's whole connect time-out.
TEST_F(KxConnect, NameOfBothFamiliesReachesThePrinterOnEither) {
    if (rawBound6(-1) < 0) GTEST_SKIP() << "this host has no IPv6 loopback (::1) to listen on";
    const std::string hosts = dir_.file("hosts");
    {
        FILE* f = std::fopen(hosts.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("127.0.0.1 localhost\n::1 both.netjob.test\n127.0.0.1 both.netjob.test\n", f);
        std::fclose(f);
    }
    // A hosts file of the test's own needs a private mount namespace (root);
    // else "localhost" serves when this host maps it to both families.
    std::string name = "both.netjob.test";
    std::string hostsFile = hosts;
    std::string order = inChild(hostsFile, [&] { return familyOrder(name.c_str()); });
    if (order.size() != 2) {
        name = "localhost";
        hostsFile.clear();
        order = familyOrder("localhost");
    }
    if (order.size() != 2)
        GTEST_SKIP() << "no name resolves to both families here: a private hosts file needs root and a mount "
                        "namespace (got '"
                     << inChild(hosts, [] { return std::string("ok"); })
                     << "'), and /etc/hosts maps localhost to one family only";

    struct {
        const char* what;
        PeerKind first;
        PeerKind second;
        char winner;  // 0: the first family, 1: the second
        bool staggered;
    } cases[] = {
        {"printer on the first family only", PeerKind::Listening, PeerKind::Refusing, 0, false},
        {"printer on the second family only", PeerKind::Refusing, PeerKind::Listening, 1, false},
        {"first family silent, printer on the second", PeerKind::Silent, PeerKind::Listening, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " (" + name + ", order " + order + ")");
        int a = -1, b = -1;
        for (int tries = 0; tries < 20 && b < 0; ++tries) {
            if (a >= 0) close(a);
            a = peerOn(order[0], 0, c.first);
            ASSERT_GE(a, 0);
            b = peerOn(order[1], portOfAny(a), c.second);
        }
        ASSERT_GE(b, 0) << "no port free on both families";
        const std::string target = "tcp://" + name + ":" + std::to_string(portOfAny(a));
        const std::string trace = dir_.file("both.trc");
        std::remove(trace.c_str());
        const std::string result = inChild(hostsFile, [&] {
            kxSocket s;
            s.SetTrace(2, trace.c_str());
            const auto start = std::chrono::steady_clock::now();
            const int32_t rc = s.Open("KXEOF", nullptr, target.c_str(), 5);
            const long ms = static_cast<long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
            const int family = rc == 0 ? localFamily(s.Sock()) : 0;
            return std::to_string(rc) + " " + (family == AF_INET6 ? "6" : family == AF_INET ? "4" : "-") + " " +
                   std::to_string(ms);
        });
        int rc = -1;
        char family = 0;
        long ms = -1;
        ASSERT_EQ(std::sscanf(result.c_str(), "%d %c %ld", &rc, &family, &ms), 3) << result;
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(family, order[static_cast<size_t>(c.winner)]);
        if (c.staggered) {
            EXPECT_GE(ms, 240);
        }
        EXPECT_LT(ms, 2000);
        const std::string text = testenv::readFile(trace);
        // Both families were tried only when the first did not connect.
        EXPECT_EQ(countLines(text, "SockConnect ") - countLines(text, "SockConnect rc="), c.winner == 0 ? 1 : 2)
            << text;
        close(a);
        close(b);
    }
}

// A name the resolver cannot look up is an outage like a refused connect:
// each attempt looks it up again within the open time-out, and the observer
// hears the resolver's own reason. A private hosts file gains the name
// after the first failure; the next attempt reaches the printer.
TEST_F(KxConnect, NameLookUpFailureIsRetriedUntilTheNameResolves) {
    const std::string hosts = dir_.file("hosts");
    auto writeHosts = [&hosts](const char* text) {
        FILE* f = std::fopen(hosts.c_str(), "w");
        if (f == nullptr) return false;
        std::fputs(text, f);
        return std::fclose(f) == 0;
    };
    ASSERT_TRUE(writeHosts("127.0.0.1 localhost\n"));
    const std::string probe = inChild(hosts, [] { return std::string("ok"); });
    if (probe != "ok") GTEST_SKIP() << "a private hosts file needs root and a mount namespace: " << probe;
    kxSocket listener;
    ASSERT_EQ(listener.Listen("KXEOF", "tcp://127.0.0.1:0", 5), 0);
    const std::string target = "tcp://later.netjob.invalid:" + std::to_string(portOf(listener.Sock()));
    const std::string trace = dir_.file("later.trc");
    const std::string result = inChild(hosts, [&] {
        struct Heard {
            std::function<bool(const char*)> write;
            std::string said;
        } heard{writeHosts, ""};
        kxSocket s;
        s.SetTrace(1, trace.c_str());
        // A second of 50 ms: the pause between attempts is 100 ms.
        s.SetTimeUnit(50);
        s.SetOpenObserver(
            [](void* context, int32_t rc, const char* why) {
                Heard* h = static_cast<Heard*>(context);
                h->said += std::to_string(rc) + " " + why + ";";
                h->write("127.0.0.1 localhost\n127.0.0.1 later.netjob.invalid\n");
                return true;
            },
            &heard);
        const int32_t rc = s.Open("KXEOF", nullptr, target.c_str(), 100);
        return std::to_string(rc) + "|" + heard.said;
    });
    const size_t bar = result.find('|');
    ASSERT_NE(bar, std::string::npos) << result;
    EXPECT_EQ(result.substr(0, bar), "0");
    const std::string said = result.substr(bar + 1);
    // One failed look-up, told with the resolver's reason, not "No such
    // file or directory".
    EXPECT_EQ(said.rfind("124 ", 0), 0u) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), ';'), 1) << said;
    EXPECT_EQ(said.find(kxErrorText(124)), std::string::npos) << said;
    EXPECT_NE(testenv::readFile(trace).find("Open rc=124 '" + target + "'"), std::string::npos);

    // A name that never resolves is tried until the time-out and then
    // fails with the resolver's reason; no socket stays.
    ASSERT_TRUE(writeHosts("127.0.0.1 localhost\n"));
    const std::string never = inChild(hosts, [&] {
        int heard = 0;
        kxSocket s;
        s.SetTimeUnit(50);
        s.SetOpenObserver(
            [](void* context, int32_t, const char*) {
                ++*static_cast<int*>(context);
                return true;
            },
            &heard);
        const int32_t rc = s.Open("KXEOF", nullptr, target.c_str(), 6);
        const bool reason = std::strcmp(s.FailureText(rc), kxErrorText(rc)) != 0;
        return std::to_string(rc) + " " + std::to_string(heard) + " " + (reason ? "reason" : "no-reason") + " " +
               std::to_string(s.Sock());
    });
    int rc = 0, heard = 0, sock = 0;
    char reason[16] = "";
    ASSERT_EQ(std::sscanf(never.c_str(), "%d %d %15s %d", &rc, &heard, reason, &sock), 4) << never;
    EXPECT_EQ(rc, 124);
    EXPECT_GE(heard, 2) << "looked up again within the time-out";
    EXPECT_STREQ(reason, "reason");
    EXPECT_EQ(sock, -1);
}

// A bind that fails leaves the new socket in the object (the caller may
// inspect it); the next Open on the same object must close it rather than
// lose it, as the job pump opens again without a Close.
TEST_F(KxConnect, FailedOpensLeakNoDescriptor) {
    int busy = rawBound(4);
    ASSERT_GE(busy, 0);
    std::string local = url(portOf(busy));
    int fds = testenv::countOpenFds();
    kxSocket s;
    for (int round = 0; round < 50; ++round) {
        ASSERT_EQ(s.Open("KXEOF", local.c_str(), "tcp://127.0.0.1:1", 5), 154) << round;
        EXPECT_GE(s.Sock(), 0);
    }
    EXPECT_LE(testenv::countOpenFds(), fds + 1);
    // A rejected mode or URL also gives up the leftover socket.
    EXPECT_EQ(s.Open("bad", nullptr, "tcp://127.0.0.1:1", 5), 115);
    EXPECT_EQ(s.Sock(), -1);
    EXPECT_EQ(testenv::countOpenFds(), fds);

    // The same through Listen on a busy port.
    for (int round = 0; round < 50; ++round) ASSERT_EQ(s.Listen("KXEOF", local.c_str(), 1), 154);
    EXPECT_LE(testenv::countOpenFds(), fds + 1);
    EXPECT_EQ(s.Close(), 0);
    EXPECT_EQ(testenv::countOpenFds(), fds);
    close(busy);
}

TEST_F(KxConnect, RejectedArgumentsCreateNoSocket) {
    struct {
        const char* mode;
        const char* local;
        std::string remote;
        int32_t rc;
        std::string named;  // the text the trace must blame
    } cases[] = {
        {"KXNONE", nullptr, "tcp://127.0.0.1:1", 115, "KXNONE"},
        {"KXEOF", "tcp://*:x", "tcp://127.0.0.1:1", 115, "tcp://*:x"},
        {"KXEOF", nullptr, "127.0.0.1:1", 115, "127.0.0.1:1"},
        {"KXEOF", nullptr, "nosuchscheme://127.0.0.1:1", 124, "nosuchscheme://127.0.0.1:1"},
        // A remote end needs a port from 1 to 65535; port 0 was retried for
        // the whole time-out, the others reached a wrapped port.
        {"KXEOF", nullptr, "tcp://127.0.0.1", 115, "tcp://127.0.0.1"},
        {"KXEOF", nullptr, "tcp://127.0.0.1:0", 115, "tcp://127.0.0.1:0"},
        {"KXEOF", nullptr, "tcp://127.0.0.1:-1", 115, "tcp://127.0.0.1:-1"},
        {"KXEOF", nullptr, "tcp://127.0.0.1:65536", 115, "tcp://127.0.0.1:65536"},
        {"KXEOF", nullptr, "tcp://127.0.0.1:98427", 115, "tcp://127.0.0.1:98427"},
        {"KXEOF", "tcp://*:65536", "tcp://127.0.0.1:1", 115, "tcp://*:65536"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remote);
        // The trace is written through text translation: CR LF on disk.
        std::string trace = dir_.file("reject.trc");
        kxSocket s;
        s.SetTrace(1, trace.c_str());
        EXPECT_EQ(s.Open(c.mode, c.local, c.remote.c_str(), 5), c.rc);
        EXPECT_EQ(s.Sock(), -1);
        EXPECT_NE(testenv::readFile(trace).find("Open rc=" + std::to_string(c.rc) + " '" + c.named + "'\r\n"),
                  std::string::npos);
    }
    kxSocket s;
    EXPECT_EQ(s.Listen("KXEOF", nullptr, 1), 115);
    EXPECT_EQ(s.Listen("KXEOF", "", 1), 115);
    EXPECT_EQ(s.Listen("KXEOF", "tcp://127.0.0.1:98427", 1), 115);
    EXPECT_EQ(s.Sock(), -1);
}

TEST_F(KxConnect, AcceptTimesOutWithoutObject) {
    kxSocket listener;
    ASSERT_EQ(listener.Listen("KXEOF", "tcp://127.0.0.1:0", 5), 0);
    kxSocket* accepted = reinterpret_cast<kxSocket*>(&listener);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(listener.Accept(&accepted, 0, 1), 140);
    EXPECT_GE(secondsSince(start), 1.0);
    EXPECT_EQ(accepted, nullptr);
}

TEST_F(KxConnect, CloseWithoutSocket) {
    kxSocket s;
    EXPECT_EQ(s.Close(), 0);
    EXPECT_EQ(s.Close(60), 0);
    EXPECT_EQ(s.SockClose(), 0);
    EXPECT_EQ(s.SockClose(), 0);
    EXPECT_EQ(s.SockShutdown('t'), 115);
    EXPECT_FALSE(testenv::fileExists(dir_.file("kxtcpip.trc")));
}

std::string reportOf(kxSocket& s, const std::string& path) {
    std::fflush(stdout);
    int saved = dup(1);
    FILE* f = std::fopen(path.c_str(), "w");
    dup2(fileno(f), 1);
    s.ReportOptions();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::fclose(f);
    return testenv::readFile(path);
}

TEST_F(KxConnect, OptionReport) {
    kxSocket none;
    std::string text = reportOf(none, dir_.file("none.txt"));
    EXPECT_EQ(text.rfind("Options for Socket #-1 \n", 0), 0u);
    EXPECT_NE(text.find("SO_DEBUG        0001(-1) = 0\n"), std::string::npos);
    EXPECT_NE(text.find("SO_LINGER       0080(-1) = 0,0\n"), std::string::npos);
    EXPECT_EQ(countLines(text, "(-1) = "), 21);

    kxSocket listener;
    ASSERT_EQ(listener.Listen("KXEOF", "tcp://127.0.0.1:0", 5), 0);
    kxSocket client;
    ASSERT_EQ(client.Open("KXEOF", nullptr, url(portOf(listener.Sock())).c_str(), 5), 0);
    text = reportOf(client, dir_.file("open.txt"));
    EXPECT_NE(text.find("Options for Socket #" + std::to_string(client.Sock()) + " \n"), std::string::npos);
    EXPECT_NE(text.find("SO_REUSEADDR    0004( 0) = 1\n"), std::string::npos);
    EXPECT_NE(text.find("SO_LINGER       0080( 0) = 1,60\n"), std::string::npos);
    EXPECT_NE(text.find("SO_TYPE         1008( 0) = 1\n"), std::string::npos);
    EXPECT_NE(text.find("SO_SNDTIMEO     1005( 0) = 0,0\n"), std::string::npos);
    // Options this host lacks show a failed query and 0.
    EXPECT_NE(text.find("SO_USELOOPBACK  0040(-1) = 0\n"), std::string::npos);
    EXPECT_NE(text.find("SO_OPTIONS      1010(-1) = 0\n"), std::string::npos);
    EXPECT_EQ(countLines(text, "\n"), 22);

    std::string listening = reportOf(listener, dir_.file("listen.txt"));
    EXPECT_NE(listening.find("SO_ACCEPTCONN   0002( 0) = 1\n"), std::string::npos);
}

}  // namespace
