// SPDX-License-Identifier: Apache-2.0
// The CUPS backend against a pipe peer of the test's own: device URIs, the
// job's bytes, the server's status line turned into CUPS's exit codes and
// messages, the waiting state, cancel, a server that goes away, and the
// discovery listing from the system profile.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "forkcheck.h"
#include "netjobrig.h"
#include "os2/os2places.h"
#include "os2/os2prf.h"
#include "snmpdrig.h"
#include "snmpprinter.h"
#include "testenv.h"

#ifndef NETJOB_BACKEND_EXE
#error "NETJOB_BACKEND_EXE is set by tests/scripts.cmake"
#endif

namespace {

using testenv::EnvChange;
using testenv::setVar;
using testenv::unsetVar;

// CUPS's backend exit codes, as backend(7) defines them.
const int kOk = 0;
const int kFailed = 1;
const int kStop = 4;
const int kRetry = 6;

std::string patternData(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = char(x & 0xFF);
    }
    return s;
}

// The status line of a delivered job; "{n}" stands for the bytes the peer
// received.
const char kDelivered[] = "DELIVERED job=1 read={n} acked={n} answer=0''\n";

// A pipe server of the test's own at $KXRUNDIR/PIPE/<name>: accepts one
// client, reads the job and writes a status line, as the job pump does. It
// can stop reading after some bytes (a server stuck behind a slow printer)
// or drop the connection (a server that ends); it writes no status when the
// line is empty, and holds it back for a while when asked.
class PipePeer {
public:
    enum Mode { READ_ALL, STALL_AFTER, CLOSE_AFTER };

    PipePeer(const std::string& runDir, const std::string& name, Mode mode, size_t limit = 0,
             const std::string& status = kDelivered, int statusDelayMs = 0, const std::string& interim = "")
        : mode_(mode), limit_(limit), status_(status), statusDelayMs_(statusDelayMs), interim_(interim) {
        testenv::makeDirs(runDir + "/PIPE");
        path_ = runDir + "/PIPE/" + name;
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a;
        memset(&a, 0, sizeof a);
        a.sun_family = AF_UNIX;
        strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
        bool ok = fd_ >= 0 && bind(fd_, (sockaddr*)&a, sizeof a) == 0 && listen(fd_, 4) == 0;
        EXPECT_TRUE(ok) << "pipe peer at " << path_;
        if (ok) thread_ = std::thread([this] { serve(); });
    }
    ~PipePeer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
        unlink(path_.c_str());
    }
    // Waits until the client has closed its end (or the peer gave up).
    bool waitDone(int ms) { return testenv::waitFor([this] { return done_.load(); }, ms); }
    size_t received() const { return count_.load(); }
    bool sawEof() const { return eof_.load(); }
    const std::string& data() const { return data_; }  // valid after waitDone
    void resume() { resume_ = true; }

private:
    void serve() {
        int c = -1;
        while (!stop_ && c < 0) {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) c = accept(fd_, nullptr, nullptr);
        }
        if (c < 0) return;
        char buf[65536];
        while (!stop_) {
            if (mode_ == STALL_AFTER && count_ >= limit_ && !resume_) {
                // netjob's interim line while it cannot reach the printer.
                if (!interim_.empty()) (void)!send(c, interim_.data(), interim_.size(), MSG_NOSIGNAL);
                interim_.clear();
                testenv::sleepMs(20);
                continue;
            }
            if (mode_ == CLOSE_AFTER && count_ >= limit_) break;
            pollfd p = {c, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            size_t want = sizeof buf;
            if (mode_ != READ_ALL && !resume_ && limit_ - count_ < want) want = limit_ - count_;
            ssize_t n = read(c, buf, want);
            if (n == 0) {
                eof_ = true;
                break;
            }
            if (n < 0) break;
            data_.append(buf, size_t(n));
            count_ += size_t(n);
        }
        if (!status_.empty() && !stop_) {
            if (!interim_.empty()) (void)!send(c, interim_.data(), interim_.size(), MSG_NOSIGNAL);
            testenv::waitFor([this] { return stop_.load(); }, statusDelayMs_);
            std::string line = status_;
            for (size_t at; (at = line.find("{n}")) != std::string::npos;)
                line.replace(at, 3, std::to_string(count_.load()));
            (void)!send(c, line.data(), line.size(), MSG_NOSIGNAL);
        }
        close(c);
        done_ = true;
    }

    Mode mode_;
    size_t limit_;
    std::string status_;
    int statusDelayMs_;
    std::string interim_;
    std::string path_;
    int fd_ = -1;
    std::thread thread_;
    std::string data_;
    std::atomic<size_t> count_{0};
    std::atomic<bool> stop_{false}, done_{false}, eof_{false}, resume_{false};
};

class BackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        runDir = tmp.file("run");
        mkdir(runDir.c_str(), 0700);
        profile = tmp.file("OS2SYS.INI");
    }
    // The environment that cupsd gives a backend, plus the backend's own.
    std::vector<EnvChange> env(const std::string& uri) const {
        // The wait notice after 200 ms instead of 5 s.
        std::vector<EnvChange> e = {setVar("KXRUNDIR", runDir),      setVar("KXPROFILE", profile),
                                    setVar("TMP", tmp.path()),       unsetVar("SYSLOG1"),
                                    unsetVar("KXSYSLOG"),            unsetVar("KXTCPIP_TRACE"),
                                    setVar("NETJOB_WAIT_NOTICE_MS", "200")};
        e.push_back(uri.empty() ? unsetVar("DEVICE_URI") : setVar("DEVICE_URI", uri));
        return e;
    }
    // job-id user title copies options [file]
    testenv::ProcResult runJob(const std::string& uri, const std::string& copies,
                               const std::string& file, const std::string& stdinData = "") {
        std::vector<std::string> argv = {NETJOB_BACKEND_EXE, "17", "alice", "report", copies, ""};
        if (!file.empty()) argv.push_back(file);
        return testenv::runProcess(argv, env(uri), tmp.path(), stdinData, 60);
    }

    testenv::TempDir tmp;
    std::string runDir;
    std::string profile;
};

// Every URI the backend must refuse, and why a wrong acceptance would hurt.
TEST_F(BackendTest, RefusesEveryUriButALocalPipeAndStopsTheQueue) {
    struct Case {
        const char* uri;
        const char* fault;
    };
    const Case cases[] = {
        {"socket://127.0.0.1:9100", "another backend's scheme taken for ours"},
        {"netjobx:/PIPE/PRT9", "scheme compared only as a prefix"},
        {"netjob://host/PIPE/PRT9", "an authority part taken as a path"},
        {"netjob:PIPE/PRT9", "a relative path accepted"},
        {"netjob:/TMP/PRT9", "a path outside the pipe directory"},
        {"netjob:/PIPE/", "an empty port name"},
        {"netjob:/PIPE", "no port at all"},
        {"netjob:/PIPE/SPOOL/", "a trailing separator: empty port name"},
        {"netjob:/PIPE//PRT9", "an empty component"},
        {"netjob:/PIPE/../PRT9", "a path step out of the pipe directory"},
        {"netjob:/PIPE/./PRT9", "a dot component"},
        {"netjob:/PIPE/PRT9?waittime=0", "another backend's option taken for ours, or into the name"},
        {"netjob:/PIPE/PRT9?unconfirmed=yes", "a value the policy does not have read as one it has"},
        {"netjob:/PIPE/PRT9?unconfirmed", "an option without a value read as the default"},
        {"netjob:/PIPE/PRT9?unconfirmed=", "an empty value read as the default"},
        {"netjob:/PIPE/PRT9?unconfirmd=ok", "a mistyped option name ignored: the queue would retry against the intent"},
        {"netjob:/PIPE/PRT9?unconfirmed=ok&unconfirmed=retry", "two policies at once, one of them silently lost"},
        {"netjob:/PIPE/PRT9?unconfirmed=ok&", "a trailing separator"},
        {"netjob:/PIPE/PRT9?", "an empty option list"},
        {"netjob:/PIPE/PRT9?unconfirmed=ok#x", "a fragment taken into the value"},
        {"netjob:/PIPE/PRT9#x", "a fragment taken into the name"},
        {"netjob:/PIPE/PRT%39", "percent escapes passed through"},
        {"netjob:/PIPE/PRT 9", "a blank in the name"},
        {"netjob:/PIPE/PRT\\9", "a backslash that would add a path level"},
        {"", "an empty URI"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        std::string uri = c.uri;
        auto r = uri.empty() ? testenv::runProcess(
                                   {"/bin/bash", "-c", "exec -a '' \"$0\" 1 u t 1 ''", NETJOB_BACKEND_EXE},
                                   env(""), tmp.path())
                             : runJob(uri, "1", "", "data");
        EXPECT_EQ(r.exitCode, kStop) << c.uri << ": " << c.fault;
        EXPECT_NE(r.err.find("ERROR: Invalid device URI: "), std::string::npos) << c.uri << r.err;
        if (uri.find('?') != std::string::npos) {
            EXPECT_NE(r.err.find("unconfirmed=auto"), std::string::npos) << "the message names the option: " << r.err;
        }
    }
    // A name longer than the server's 79-character pipe names.
    auto r = runJob("netjob:/PIPE/" + std::string(80, 'A'), "1", "", "data");
    EXPECT_EQ(r.exitCode, kStop) << "an over-long name cut to another port's name";
    // Nothing was created for a refused URI.
    EXPECT_FALSE(testenv::fileExists(runDir + "/PIPE")) << "a refused URI reached the pipe directory";
}

TEST_F(BackendTest, AcceptedUrisWithoutServerAskCupsToRetry) {
    // Pipe names are upper case; the scheme and the PIPE component are
    // compared without case, deeper levels are kept.
    const char* uris[] = {"netjob:/PIPE/PRT9",       "NETJOB:/pipe/prt9",
                          "netjob:/PIPE/SPOOL/PRT9", "netjob:/PIPE/A-B_C.D~1",
                          "netjob:/PIPE/PRT9?unconfirmed=ok", "netjob:/PIPE/PRT9?unconfirmed=RETRY",
                          "netjob:/PIPE/PRT9?unconfirmed=auto"};
    for (const char* uri : uris) {
        auto r = runJob(uri, "1", "", "data");
        EXPECT_EQ(r.exitCode, kRetry) << uri << "\n" << r.err;
        EXPECT_NE(r.err.find("ERROR: NETJOB is not serving port \\PIPE\\"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("(socket " + runDir + "/PIPE/"), std::string::npos) << "the socket tried: " << r.err;
        EXPECT_NE(r.err.find("STATE: +offline-report"), std::string::npos) << r.err;
    }
    // A socket file left by a dead server (connection refused) is no server
    // either: the job waits rather than fails.
    testenv::makeDirs(runDir + "/PIPE");
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    std::string path = runDir + "/PIPE/PRT9";
    strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(bind(s, (sockaddr*)&a, sizeof a), 0);
    close(s);  // bound, never listened: refused
    auto r = runJob("netjob:/PIPE/PRT9", "1", "", "data");
    EXPECT_EQ(r.exitCode, kRetry) << r.err;
}

TEST_F(BackendTest, UriFromArgvZeroWhenDeviceUriIsUnset) {
    PipePeer peer(runDir, "PRT9", PipePeer::READ_ALL);
    auto r = testenv::runProcess({"/bin/bash", "-c", "exec -a netjob:/PIPE/PRT9 \"$0\" 1 u t 1 ''",
                                  NETJOB_BACKEND_EXE},
                                 env(""), tmp.path(), "via argv0");
    EXPECT_EQ(r.exitCode, kOk) << r.err;
    ASSERT_TRUE(peer.waitDone(5000));
    EXPECT_EQ(peer.data(), "via argv0");
}

// The job arrives byte for byte, from a file or from standard input; copies
// are the backend's task only when CUPS hands it a file (no filter ran).
TEST_F(BackendTest, WritesTheJobByteForByte) {
    struct Case {
        const char* name;
        size_t size;
        bool fromFile;
        const char* copies;
        int expectCopies;
    };
    const Case cases[] = {
        {"empty job from stdin", 0, false, "1", 1},
        {"several blocks from stdin", 3 * 32768 + 123, false, "1", 1},
        {"file, one copy", 100000, true, "1", 1},
        {"file, three copies in one job", 70000, true, "3", 3},
        {"stdin ignores copies (filters made them)", 5000, false, "3", 1},
        {"garbage copies count as one", 5000, true, "x7", 1},
        {"zero copies count as one", 5000, true, "0", 1},
        {"copies above the limit count as one", 5000, true, "10000", 1},
        {"copies beyond any integer count as one, not the limit", 5000, true, "99999999999999999999999", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string data = patternData(c.size);
        std::string file;
        if (c.fromFile) {
            file = tmp.file("job.bin");
            testenv::writeFile(file, data);
        }
        PipePeer peer(runDir, "PRT9", PipePeer::READ_ALL);
        // runProcess closes stdin at once when it has nothing to feed.
        auto r = runJob("netjob:/PIPE/PRT9", c.copies, file, c.fromFile ? "" : data);
        EXPECT_EQ(r.exitCode, kOk) << r.err;
        ASSERT_TRUE(peer.waitDone(10000));
        std::string expect;
        for (int i = 0; i < c.expectCopies; i++) expect += data;
        EXPECT_EQ(peer.data().size(), expect.size());
        EXPECT_TRUE(peer.data() == expect) << "job bytes differ";
        EXPECT_TRUE(peer.sawEof()) << "the connection must end with an orderly close";
        EXPECT_NE(r.err.find("INFO: Job delivered to the printer by NETJOB port \\PIPE\\PRT9 (socket " + runDir +
                             "/PIPE/PRT9): " + std::to_string(expect.size()) + " bytes"),
                  std::string::npos)
            << r.err;
    }
}

TEST_F(BackendTest, ReportsBadArgumentsAndUnreadableFiles) {
    auto usage = testenv::runProcess({NETJOB_BACKEND_EXE, "1", "u"}, env("netjob:/PIPE/PRT9"), tmp.path());
    EXPECT_EQ(usage.exitCode, kFailed);
    EXPECT_NE(usage.err.find("Usage:"), std::string::npos);

    PipePeer peer(runDir, "PRT9", PipePeer::READ_ALL);
    auto r = runJob("netjob:/PIPE/PRT9", "1", tmp.file("missing.prn"));
    EXPECT_EQ(r.exitCode, kFailed) << r.err;
    EXPECT_NE(r.err.find("ERROR: Unable to open print file"), std::string::npos) << r.err;

    // A print file that opens but cannot be read (the process's own memory
    // at offset 0 gives EIO): the job fails, and the port is never opened,
    // as the job's first bytes never came.
    PipePeer second(runDir, "PRT8", PipePeer::READ_ALL);
    auto unreadable = runJob("netjob:/PIPE/PRT8", "1", "/proc/self/mem");
    EXPECT_EQ(unreadable.exitCode, kFailed) << unreadable.err;
    EXPECT_NE(unreadable.err.find("ERROR: Unable to read print data after 0 bytes: "), std::string::npos)
        << unreadable.err;
    EXPECT_FALSE(second.waitDone(300)) << "the port was opened for a job without bytes";
    EXPECT_EQ(second.received(), 0u);
}

// A backend that may not use the port's socket stops the queue with the
// reason in words: whose socket it is, who may use it, whom the backend
// runs as; not "Permission denied".
TEST_F(BackendTest, ADeniedSocketStopsTheQueueAndSaysWhy) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the backend as another user";
    const std::string setpriv = "/usr/bin/setpriv";
    if (access(setpriv.c_str(), X_OK) != 0) GTEST_SKIP() << "needs " << setpriv << " to run the backend as another user";
    PipePeer peer(runDir, "PRT9", PipePeer::READ_ALL);
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(runDir.c_str(), 0755), 0);
    ASSERT_EQ(chmod((runDir + "/PIPE").c_str(), 0755), 0);
    ASSERT_EQ(chown((runDir + "/PIPE/PRT9").c_str(), 0, 7), 0);
    ASSERT_EQ(chmod((runDir + "/PIPE/PRT9").c_str(), 0660), 0);
    auto r = testenv::runProcess({setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", NETJOB_BACKEND_EXE,
                                  "17", "alice", "t", "1", ""},
                                 env("netjob:/PIPE/PRT9"), "/", "data", 30);
    EXPECT_EQ(r.exitCode, kStop) << r.err;
    EXPECT_NE(r.err.find("ERROR: Unable to open NETJOB port \\PIPE\\PRT9 (socket " + runDir + "/PIPE/PRT9): " +
                         runDir + "/PIPE/PRT9: permission denied: it belongs to user root (uid 0), group lp (gid 7), "
                         "mode 0660: only user root (uid 0) and members of group lp (gid 7) may use it; this runs as "
                         "user nobody (uid 65534), not a member of group lp (gid 7)\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Permission denied"), std::string::npos) << r.err;
}

// A server that ends in the middle of a job: the job is not lost, CUPS is
// asked to send it again.
TEST_F(BackendTest, ServerGoneMidJobAsksForRetry) {
    std::string file = tmp.file("big.bin");
    testenv::writeFile(file, patternData(8 << 20));
    PipePeer peer(runDir, "PRT9", PipePeer::CLOSE_AFTER, 100000, "");
    auto r = runJob("netjob:/PIPE/PRT9", "1", file);
    EXPECT_EQ(r.exitCode, kRetry) << r.err;
    EXPECT_NE(r.err.find("ERROR: Connection to \\PIPE\\PRT9 (socket " + runDir + "/PIPE/PRT9) lost after"),
              std::string::npos)
        << r.err;
}

// What netjob reports, and what CUPS must be told: done only for a job the
// printer has; every other ending keeps the job queued for a retry.
TEST_F(BackendTest, TheServersReportDecidesTheExitCode) {
    struct Case {
        const char* name;
        PipePeer::Mode mode;
        size_t limit;
        std::string status;
        int exitCode;
        std::vector<std::string> errParts;
        const char* fault;
    };
    const std::string where = "\\PIPE\\PRT9 (socket " + runDir + "/PIPE/PRT9)";
    const Case cases[] = {
        {"delivered", PipePeer::READ_ALL, 0, kDelivered, kOk,
         {"INFO: Job delivered to the printer by NETJOB port " + where + ": 70000 bytes (netjob job 1)"},
         "a delivered job not called done"},
        {"delivered with an answer", PipePeer::READ_ALL, 0,
         "DELIVERED job=3 read={n} acked={n} answer=12'@PJL READY\\x0D\\x0A'\n", kOk,
         {"INFO: Printer answered (12 bytes): @PJL READY\\x0D\\x0A\n"}, "the printer's answer not shown"},
        {"delivered with the printer's page count", PipePeer::READ_ALL, 0,
         "DELIVERED job=4 read={n} acked={n} pages=5 answer=0''\n", kOk,
         {"PAGE: total 5\n", "INFO: Job delivered to the printer by NETJOB port " + where +
                                  ": 70000 bytes, 5 pages (netjob job 4)"},
         "CUPS's page log without the printer's count"},
        {"a cut answer says so", PipePeer::READ_ALL, 0, "DELIVERED job=3 read={n} acked={n} answer=32767'ABC'\n", kOk,
         {"INFO: Printer answered (32767 bytes): ABC...\n"}, "a cut answer shown as whole"},
        {"printer reset: not delivered", PipePeer::READ_ALL, 0,
         "UNDELIVERED job=5 read={n} acked=1000 step=answer rc=160 text='Connection reset by peer' answer=0''\n",
         kRetry,
         {"ERROR: NETJOB port " + where +
          " did not deliver the job (netjob job 5): the printer did not acknowledge every byte (answer): rc=160 "
          "Connection reset by peer; the printer acknowledged 1000 of 70000 bytes; the job will be retried"},
         "a job the printer lost called done"},
        {"Open failed", PipePeer::READ_ALL, 0,
         "UNDELIVERED job=2 read={n} acked=0 step=open rc=115 text='Malformed URL' answer=0''\n", kRetry,
         {"the printer connection could not be opened (open): rc=115 Malformed URL"}, "an unreachable printer"},
        {"the server stopped reading and reported why", PipePeer::CLOSE_AFTER, 100000,
         "UNDELIVERED job=2 read=100000 acked=0 step=send rc=160 text='Connection reset by peer' answer=0''\n",
         kRetry, {"sending to the printer failed (send): rc=160"}, "the report lost behind a failed write"},
        {"no report: netjob stopped or killed", PipePeer::READ_ALL, 0, "", kRetry,
         {"ERROR: No delivery status from NETJOB port " + where + " after 70000 bytes"},
         "a job without a report called done"},
        {"a cut report", PipePeer::READ_ALL, 0, "DELIVERED job=1 read={n}", kRetry, {"ERROR: No delivery status"},
         "half a line taken for a report"},
        {"a report that does not confirm the job", PipePeer::READ_ALL, 0,
         "DELIVERED job=1 read={n} acked=5 answer=0''\n", kRetry,
         {"ERROR: Unreadable status from NETJOB port " + where + ": DELIVERED job=1 read=70000 acked=5"},
         "a contradictory report taken as delivered"},
    };
    std::string file = tmp.file("job.bin");
    testenv::writeFile(file, patternData(70000));
    testenv::writeFile(tmp.file("big.bin"), patternData(8 << 20));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipePeer peer(runDir, "PRT9", c.mode, c.limit, c.status);
        auto r = runJob("netjob:/PIPE/PRT9", "1", c.mode == PipePeer::CLOSE_AFTER ? tmp.file("big.bin") : file);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.fault << "\n" << r.err;
        for (const std::string& part : c.errParts) EXPECT_NE(r.err.find(part), std::string::npos) << part << "\n" << r.err;
        EXPECT_EQ(r.err.find("PAGE:") != std::string::npos, c.status.find(" pages=") != std::string::npos)
            << "a page count only where the printer gave one: " << r.err;
        if (c.exitCode == kOk) {
            EXPECT_EQ(r.err.find("ERROR:"), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err.find("INFO: Job delivered"), std::string::npos) << r.err;
        }
    }
}

// A page count no reader holds (CUPS's page log reads it as a C int) is
// no count: the job is done, and CUPS hears of no pages.
TEST_F(BackendTest, APageCountBeyondCupsIsNotPassedOn) {
    std::string file = tmp.file("job.bin");
    testenv::writeFile(file, "abc\f");
    PipePeer peer(runDir, "PRT9", PipePeer::READ_ALL, 0, "DELIVERED job=4 read={n} acked={n} pages=4294967295 answer=0''\n");
    auto r = runJob("netjob:/PIPE/PRT9", "1", file);
    EXPECT_EQ(r.exitCode, kOk) << r.err;
    EXPECT_EQ(r.err.find("PAGE:"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("4294967295"), std::string::npos) << r.err;
}

// A job that went to the printer whole but that the printer did not
// confirm: each policy of the device URI against each way it can end. A
// retry may print the job twice, a completion may lose it; every
// completion leaves a warning on the queue, and a confirmed job clears it.
TEST_F(BackendTest, UnconfirmedJobsFollowTheUrisPolicy) {
    struct Case {
        const char* policy;  // the URI's option; "" for none
        const char* reason;
        int rc;
        int exitCode;
        const char* fault;
    };
    const Case cases[] = {
        {"", "reset", 160, kRetry, "a printer's reset taken as success by default"},
        {"", "early-close", 0, kRetry, "a printer that closed before the job's end taken as success"},
        {"", "silent", 0, kOk, "a silent printer's job retried without end"},
        {"?unconfirmed=auto", "silent", 0, kOk, "auto given explicitly differs from the default"},
        {"", "pjl-timeout", 160, kRetry, "a reset under PJL taken as success"},
        {"", "pjl-timeout", 163, kRetry, "a half-close refused after a reset taken as success"},
        {"", "pjl-timeout", 0, kOk, "an orderly end under PJL retried"},
        {"", "no-pjl", 135, kRetry, "a send broken by a reset taken as success"},
        {"", "no-pjl", 140, kOk, "a time-out taken for the printer's error signal"},
        {"", "canceled", 0, kOk, "a job cancelled at the printer sent again"},
        // netjob's attention limit ended the wait with the job's rest
        // unacknowledged: the printer may hold a part of it only.
        {"", "attention", 140, kRetry, "a job whose rest the printer never acknowledged taken as printed"},
        {"?unconfirmed=ok", "attention", 140, kOk, "ok ignored when the attention limit ended the wait"},
        {"?unconfirmed=retry", "silent", 0, kRetry, "retry ignored for a silent printer"},
        {"?unconfirmed=retry", "canceled", 0, kRetry, "retry ignored for a cancel"},
        {"?unconfirmed=ok", "reset", 160, kOk, "ok ignored for a resetting printer"},
        {"?unconfirmed=ok", "early-close", 0, kOk, "ok ignored for an early close"},
        // The printer's counter settled without moving: it took the job and
        // printed nothing, and would do the same again.
        {"", "no-pages", 0, kOk, "a job the printer printed nothing of sent again"},
        {"?unconfirmed=retry", "no-pages", 0, kOk, "a job the printer printed nothing of sent again on retry"},
        {"?unconfirmed=ok", "no-pages", 0, kOk, "ok ignored for a job without pages"},
    };
    std::string file = tmp.file("job.bin");
    testenv::writeFile(file, patternData(70000));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.policy) + " " + c.reason + " rc=" + std::to_string(c.rc));
        const std::string status = std::string("UNCONFIRMED job=8 read={n} acked={n} reason=") + c.reason +
                                   " rc=" + std::to_string(c.rc) + " text='" + (c.rc ? "cause" : "") + "' answer=0''\n";
        PipePeer peer(runDir, "PRT9", PipePeer::READ_ALL, 0, status);
        auto r = runJob(std::string("netjob:/PIPE/PRT9") + c.policy, "1", file);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.fault << "\n" << r.err;
        const std::string reason = std::string("(") + c.reason + ")";
        if (c.exitCode == kOk) {
            EXPECT_NE(r.err.find("STATE: +netjob-unconfirmed-warning\n"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("WARNING: Printer did not confirm the job " + reason + ": "), std::string::npos)
                << "the warning names the reason: " << r.err;
            EXPECT_NE(r.err.find("NETJOB port \\PIPE\\PRT9 (socket " + runDir + "/PIPE/PRT9) sent all 70000 bytes"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(r.err.find("ERROR:"), std::string::npos) << r.err;
        } else {
            EXPECT_NE(r.err.find("ERROR: NETJOB port \\PIPE\\PRT9 (socket " + runDir +
                                 "/PIPE/PRT9) sent the whole job but the printer did not confirm it (netjob job 8): "),
                      std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find(reason + (c.rc ? ": rc=" + std::to_string(c.rc) + " cause" : "") + "; the job will be retried by unconfirmed="),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(r.err.find("WARNING:"), std::string::npos) << r.err;
        }
        EXPECT_EQ(r.err.find("INFO: Job delivered"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("PAGE:"), std::string::npos) << r.err;
    }
    // A confirmed job takes the warning off the queue.
    PipePeer peer(runDir, "PRT9", PipePeer::READ_ALL);
    auto r = runJob("netjob:/PIPE/PRT9", "1", file);
    EXPECT_EQ(r.exitCode, kOk) << r.err;
    EXPECT_NE(r.err.find("STATE: -netjob-unconfirmed-warning\n"), std::string::npos) << r.err;
}

// A server that takes nothing for a while, and one whose report is slow:
// the queue shows that it waits for the printer, with netjob's reason when
// it gives one as the printer-state reason (lpstat -p reads the STATE
// keyword), each of netjob's lines once, and the state goes once the wait
// is over. Without netjob's word the backend claims no reason: it does not
// know that netjob is connecting.
TEST_F(BackendTest, ShowsTheWaitForThePrinterAndClearsIt) {
    struct Case {
        const char* name;
        PipePeer::Mode mode;
        int statusDelayMs;
        std::string interim;  // netjob's interim line
        std::string shown;    // what the queue's message must say
        std::string reason = "";  // the printer-state reason shown, then taken off; "": none at all
    };
    const std::string refused = "WAITING job=4 step=open rc=166 text='Connection refused' since=0\n";
    const std::string why =
        "STATE: +connecting-to-device\nINFO: Waiting for the printer of NETJOB port \\PIPE\\PRT9: the printer "
        "connection could not be opened: Connection refused (rc=166) for 0 s, netjob keeps trying\n";
    const Case cases[] = {
        {"the server takes nothing (netjob retries a printer)", PipePeer::STALL_AFTER, 0, "",
         "INFO: Waiting for the printer of NETJOB port \\PIPE\\PRT9 ("},
        {"the report is slow (the printer reads slowly)", PipePeer::READ_ALL, 1500, "",
         "INFO: Waiting for the printer of NETJOB port \\PIPE\\PRT9 ("},
        {"netjob says why it takes nothing", PipePeer::STALL_AFTER, 0, refused, why, "connecting-to-device"},
        {"netjob says why its report is late", PipePeer::READ_ALL, 1500, refused, why, "connecting-to-device"},
        // The printer's own count, not the bytes in the pipe, and its report.
        {"netjob says the printer takes no data", PipePeer::STALL_AFTER, 0,
         "WAITING job=4 step=send rc=0 text='the printer is not taking data' since=5 acked=131072 "
         "printer=media-empty later=1\n",
         "STATE: +netjob-printer-not-taking-data-warning\nINFO: NETJOB port \\PIPE\\PRT9: the printer is not "
         "taking data for 5 s; it has acknowledged 131072 bytes of the job; the printer reports: media-empty; "
         "netjob waits for it\n",
         "netjob-printer-not-taking-data-warning"},
        // A printer that answers nothing is not one that takes no data.
        {"netjob says the printer does not answer", PipePeer::STALL_AFTER, 0,
         "WAITING job=4 step=send rc=140 text='the printer does not answer' since=7 acked=65536\n",
         "STATE: +netjob-printer-not-answering-warning\nINFO: NETJOB port \\PIPE\\PRT9: the printer does not "
         "answer for 7 s; it has acknowledged 65536 bytes of the job; netjob waits for it\n",
         "netjob-printer-not-answering-warning"},
    };
    std::string file = tmp.file("big.bin");
    testenv::writeFile(file, patternData(16 << 20));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipePeer peer(runDir, "PRT9", c.mode, 65536, kDelivered, c.statusDelayMs, c.interim);
        std::string err = tmp.file("err.txt");
        testenv::Child backend;
        ASSERT_TRUE(backend.start({NETJOB_BACKEND_EXE, "17", "alice", "big", "1", "", file}, env("netjob:/PIPE/PRT9"),
                                  tmp.path(), "", err));
        // Seen while the backend still waits: before the job's end.
        const bool shown = testenv::waitFor(
            [&] {
                const std::string text = testenv::readFile(err);
                return text.find(c.shown) != std::string::npos && text.find("INFO: Job delivered") == std::string::npos;
            },
            15000);
        EXPECT_TRUE(shown) << testenv::readFile(err);
        if (!c.interim.empty()) {
            // The pipe's buffers took bytes after netjob stopped reading:
            // its reason must stay the message, not give way to a notice
            // that knows less.
            testenv::sleepMs(600);
            const std::string text = testenv::readFile(err);
            EXPECT_EQ(text.find(" bytes handed to netjob)", text.find(c.shown)), std::string::npos) << text;
        }
        peer.resume();
        ASSERT_TRUE(backend.wait(30000));
        EXPECT_EQ(backend.exitCode(), kOk);
        const std::string text = testenv::readFile(err);
        const size_t sending = text.find("INFO: Sending job");
        // Only netjob's reason, set once.
        for (const std::string other : {"connecting-to-device", "netjob-printer-not-taking-data-warning",
                                        "netjob-printer-not-answering-warning"}) {
            if (other == c.reason) continue;
            EXPECT_EQ(text.find("STATE: +" + other, sending), std::string::npos) << "not netjob's reason: " << text;
        }
        if (!c.reason.empty()) {
            const size_t on = text.rfind("STATE: +" + c.reason);
            const size_t off = text.rfind("STATE: -" + c.reason);
            EXPECT_TRUE(on != std::string::npos && off != std::string::npos && off > on) << "the state stays: " << text;
            EXPECT_EQ(text.find("STATE: +" + c.reason, sending), on) << "set twice: " << text;
        }
        // Each of netjob's lines once, and each wait's message once.
        const size_t first = text.find(c.shown);
        EXPECT_EQ(text.find(c.shown, first + 1), std::string::npos) << "shown twice: " << text;
        EXPECT_NE(text.find("INFO: Job delivered"), std::string::npos) << text;
        EXPECT_TRUE(peer.data() == patternData(16 << 20));
    }
}

// netjob sends its WAITING lines 30 s apart at most; between them the
// queue's message counts on by the backend's own clock (every
// NETJOB_WAIT_UPDATE_MS, 10 s by default), so that lpstat never shows an
// old count, and the printer-state reason is set once.
TEST_F(BackendTest, TheWaitsCountStaysCurrentBetweenNetjobsLines) {
    struct Case {
        const char* name;
        std::string interim;
        std::string later;  // the message two seconds on
        std::string reason;
    } cases[] = {
        {"netjob cannot reach the printer", "WAITING job=4 step=open rc=166 text='Connection refused' since=3\n",
         "Connection refused (rc=166) for 5 s, netjob keeps trying\n", "connecting-to-device"},
        {"the printer takes no data",
         "WAITING job=4 step=send rc=0 text='the printer is not taking data' since=6 acked=4096\n",
         "the printer is not taking data for 8 s; it has acknowledged 4096 bytes", "netjob-printer-not-taking-data-warning"},
    };
    const std::string file = tmp.file("big.bin");
    testenv::writeFile(file, patternData(16 << 20));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipePeer peer(runDir, "PRT9", PipePeer::STALL_AFTER, 65536, kDelivered, 0, c.interim);
        std::vector<EnvChange> e = env("netjob:/PIPE/PRT9");
        e.push_back(setVar("NETJOB_WAIT_UPDATE_MS", "500"));
        const std::string err = tmp.file(std::string("err-") + std::to_string(&c - cases) + ".txt");
        testenv::Child backend;
        ASSERT_TRUE(backend.start({NETJOB_BACKEND_EXE, "17", "alice", "big", "1", "", file}, e, tmp.path(), "", err));
        EXPECT_TRUE(testenv::waitFor([&] { return testenv::readFile(err).find(c.later) != std::string::npos; }, 10000))
            << testenv::readFile(err);
        peer.resume();
        ASSERT_TRUE(backend.wait(30000));
        EXPECT_EQ(backend.exitCode(), kOk);
        const std::string text = testenv::readFile(err);
        const size_t on = text.find("STATE: +" + c.reason, text.find("INFO: Sending job"));
        EXPECT_NE(on, std::string::npos) << text;
        EXPECT_EQ(text.find("STATE: +" + c.reason, on + 1), std::string::npos) << "set twice: " << text;
        EXPECT_EQ(text.find(c.later, text.find(c.later) + 1), std::string::npos) << "the same count twice: " << text;
        EXPECT_TRUE(peer.data() == patternData(16 << 20));
    }
}

// A queue that is a member of a class (CUPS sets CLASS): netjob's first word
// that the printer cannot be reached makes the backend hang up at once (so
// that netjob sends nothing of the job), say so, wait a moment and report
// this printer failed, so that CUPS moves the job to the next printer of the
// class. Alone, the queue waits for its printer as ever; in a class with its
// printer up, the job is printed here.
TEST_F(BackendTest, AClassMemberGivesUpAPrinterThatCannotBeReached) {
    const std::string refused = "WAITING job=4 step=open rc=166 text='Connection refused' since=0\n";
    struct Case {
        const char* name;
        const char* cls;  // CLASS, null: unset
        PipePeer::Mode mode;
        std::string interim;
        int exitCode;
    } cases[] = {
        {"a class member, its printer down: the next printer", "OFFICE", PipePeer::STALL_AFTER, refused, kFailed},
        {"a class member, its printer up: printed here", "OFFICE", PipePeer::READ_ALL, "", kOk},
        {"no class: waits for its printer", nullptr, PipePeer::STALL_AFTER, refused, kOk},
        {"an empty CLASS is none", "", PipePeer::STALL_AFTER, refused, kOk},
    };
    const std::string file = tmp.file("job.bin");
    const std::string data = patternData(20000);
    testenv::writeFile(file, data);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The stalled peer reads 1000 bytes, says why it waits, and reads on
        // only when resumed: a client that stays gets its job through.
        PipePeer peer(runDir, "PRT9", c.mode, 1000, kDelivered, 0, c.interim);
        std::vector<EnvChange> e = env("netjob:/PIPE/PRT9");
        e.push_back(setVar("NETJOB_CLASS_WAIT_MS", "2500"));
        e.push_back(c.cls ? setVar("CLASS", c.cls) : unsetVar("CLASS"));
        const std::string err = tmp.file("err.txt");
        testenv::Child backend;
        ASSERT_TRUE(backend.start({NETJOB_BACKEND_EXE, "17", "alice", "t", "1", "", file}, e, tmp.path(), "", err));
        if (c.exitCode == kFailed) {
            // The hang-up comes before the wait: the peer sees the client
            // gone while the backend still waits.
            ASSERT_TRUE(testenv::waitFor(
                [&] { return testenv::readFile(err).find("queuing on the next") != std::string::npos; }, 10000))
                << testenv::readFile(err);
            peer.resume();
            ASSERT_TRUE(peer.waitDone(1500)) << "the connection is still open";
            EXPECT_TRUE(peer.sawEof());
            EXPECT_TRUE(backend.running()) << "no wait before CUPS was told";
            ASSERT_TRUE(backend.wait(10000));
        } else {
            if (c.mode == PipePeer::STALL_AFTER) {
                ASSERT_TRUE(testenv::waitFor(
                    [&] { return testenv::readFile(err).find("netjob keeps trying") != std::string::npos; }, 10000))
                    << testenv::readFile(err);
                testenv::sleepMs(500);
                EXPECT_TRUE(backend.running()) << testenv::readFile(err);
                peer.resume();
            }
            ASSERT_TRUE(backend.wait(30000));
            EXPECT_TRUE(peer.data() == data);
        }
        EXPECT_EQ(backend.exitCode(), c.exitCode) << testenv::readFile(err);
        const std::string text = testenv::readFile(err);
        const std::string next =
            "INFO: The printer of NETJOB port \\PIPE\\PRT9 cannot be reached: the printer connection could not be "
            "opened: Connection refused (rc=166); called off: nothing was sent; queuing on the next printer of the "
            "class\n";
        EXPECT_EQ(text.find(next) != std::string::npos, c.exitCode == kFailed) << text;
        if (c.exitCode == kFailed) {
            EXPECT_EQ(text.find("STATE: +connecting-to-device", text.find("INFO: Sending job")), std::string::npos)
                << "a class member does not show a wait it does not make: " << text;
            EXPECT_EQ(text.find("ERROR:"), std::string::npos) << text;
        }
    }
}

// A cancel while the whole job is written and the backend waits for the
// report: it ends at once and clears the waiting state. What it says
// follows netjob's last word: while netjob cannot reach the printer, the
// hang-up calls the job off and nothing is sent; otherwise the job may
// still be printed.
TEST_F(BackendTest, CancelWhileWaitingForTheReport) {
    struct Case {
        const char* name;
        std::string interim;  // netjob's last word before the cancel
        std::string said;     // the backend's last lines
    } cases[] = {
        {"no word from netjob", "",
         "ERROR: Job cancelled after 20000 bytes, all of the job; NETJOB may still deliver it to the printer\n"},
        {"netjob cannot reach the printer", "WAITING job=4 step=open rc=166 text='Connection refused' since=0\n",
         "STATE: -connecting-to-device\nINFO: Job cancelled while NETJOB could not reach the printer: called off: "
         "nothing was sent\n"},
        {"the printer takes no data", "WAITING job=4 step=send rc=0 text='the printer is not taking data' since=5 "
         "acked=0\n",
         "STATE: -netjob-printer-not-taking-data-warning\nERROR: Job cancelled after 20000 bytes, all of the job; "
         "NETJOB may still deliver it to the printer\n"},
    };
    const std::string file = tmp.file("job.bin");
    testenv::writeFile(file, patternData(20000));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipePeer peer(runDir, "PRT9", PipePeer::READ_ALL, 0, kDelivered, 60000, c.interim);
        const std::string err = tmp.file(std::string("err-") + std::to_string(&c - cases) + ".txt");
        testenv::Child backend;
        ASSERT_TRUE(backend.start({NETJOB_BACKEND_EXE, "17", "alice", "t", "1", "", file}, env("netjob:/PIPE/PRT9"),
                                  tmp.path(), "", err));
        const std::string waiting = c.interim.empty()                                  ? "INFO: Waiting"
                                    : c.interim.find("step=open") != std::string::npos ? "netjob keeps trying"
                                                                                       : "netjob waits for it";
        ASSERT_TRUE(testenv::waitFor(
            [&] {
                const std::string text = testenv::readFile(err);
                return text.find(waiting, text.find("INFO: Sending job")) != std::string::npos;
            },
            15000))
            << testenv::readFile(err);
        const auto t0 = std::chrono::steady_clock::now();
        backend.signal(SIGTERM);
        ASSERT_TRUE(backend.wait(5000)) << "a cancel must end the wait at once";
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count(),
                  5000);
        EXPECT_EQ(backend.exitCode(), kFailed);
        const std::string text = testenv::readFile(err);
        EXPECT_EQ(text.substr(text.size() - std::min(text.size(), c.said.size())), c.said) << text;
    }
}

// A cancel while the filters have not yet sent the job's first byte: the
// port was never opened, and the message says that nothing was sent.
TEST_F(BackendTest, CancelBeforeTheInputBegins) {
    PipePeer peer(runDir, "PRT9", PipePeer::READ_ALL);
    const std::string fifo = tmp.file("filters.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string err = tmp.file("err.txt");
    testenv::Child backend;
    ASSERT_TRUE(backend.start({NETJOB_BACKEND_EXE, "17", "alice", "t", "1", "", fifo}, env("netjob:/PIPE/PRT9"),
                              tmp.path(), "", err));
    // The filters' end of the pipe, open and silent.
    int filters = -1;
    ASSERT_TRUE(testenv::waitFor([&] { return (filters = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, 10000));
    testenv::sleepMs(300);
    backend.signal(SIGTERM);
    ASSERT_TRUE(backend.wait(5000));
    close(filters);
    EXPECT_EQ(backend.exitCode(), kFailed);
    EXPECT_EQ(testenv::readFile(err), "ERROR: Job cancelled before it reached NETJOB: nothing was sent\n");
    EXPECT_FALSE(peer.waitDone(200)) << "the port was opened";
}

// A cancel (SIGTERM from cupsd) while the server does not read: the backend
// stops, closes its end so that the server sees the end of the job, and
// reports the partial job instead of success.
TEST_F(BackendTest, CancelClosesTheConnectionAndFails) {
    std::string file = tmp.file("big.bin");
    const size_t size = 64 << 20;
    testenv::writeFile(file, patternData(size));
    PipePeer peer(runDir, "PRT9", PipePeer::STALL_AFTER, 65536);
    std::string err = tmp.file("err.txt");
    testenv::Child backend;
    std::vector<std::string> argv = {NETJOB_BACKEND_EXE, "17", "alice", "big", "1", "", file};
    ASSERT_TRUE(backend.start(argv, env("netjob:/PIPE/PRT9"), tmp.path(), "", err));
    ASSERT_TRUE(testenv::waitFor([&] { return peer.received() >= 65536; }, 10000));
    testenv::sleepMs(300);  // let the backend block in its write
    backend.signal(SIGTERM);
    ASSERT_TRUE(backend.wait(10000)) << "the cancel must end a blocked write";
    EXPECT_EQ(backend.exitCode(), kFailed);
    std::string text = testenv::readFile(err);
    EXPECT_NE(text.find("ERROR: Job cancelled after"), std::string::npos) << text;
    peer.resume();
    ASSERT_TRUE(peer.waitDone(10000));
    EXPECT_TRUE(peer.sawEof()) << "the server must see the end of the job";
    EXPECT_LT(peer.received(), size);
    // What arrived is a clean prefix of the job.
    EXPECT_TRUE(peer.data() == patternData(size).substr(0, peer.received()));
}

// Discovery lists the pipe ports of the system profile in CUPS's format and
// leaves out keys that are no pipe or would need escaping in a URI.
TEST_F(BackendTest, DiscoveryListsRegisteredPipePorts) {
    {
        testenv::ScopedEnv scoped;
        scoped.set("KXPROFILE", profile);
        const char* keys[] = {"\\PIPE\\PRT2", "LPT1", "\\PIPE\\SPOOL\\PRT3", "\\PIPE\\BAD NAME",
                              "\\PIPE\\..\\X", "\\pipe\\prt4"};
        for (const char* k : keys) ASSERT_TRUE(PrfWriteProfileData(HINI_SYSTEMPROFILE, "PM_SPOOLER_PORT", k, ";", 2));
        ASSERT_TRUE(PrfWriteProfileData(HINI_SYSTEMPROFILE, "OTHER_APP", "\\PIPE\\NOTAPORT", ";", 2));
    }
    auto r = testenv::runProcess({NETJOB_BACKEND_EXE}, env(""), tmp.path());
    EXPECT_EQ(r.exitCode, kOk) << r.err;
    EXPECT_EQ(r.out,
              "direct netjob:/PIPE/PRT2 \"Unknown\" \"NETJOB port \\\\PIPE\\\\PRT2\"\n"
              "direct netjob:/PIPE/SPOOL/PRT3 \"Unknown\" \"NETJOB port \\\\PIPE\\\\SPOOL\\\\PRT3\"\n"
              "direct netjob:/PIPE/PRT4 \"Unknown\" \"NETJOB port \\\\PIPE\\\\PRT4\"\n");
}

// Discovery lists every registered port, however many: 6002 ports once
// listed 3856, the last cut to a fragment that named another port.
TEST_F(BackendTest, DiscoveryListsSixThousandPortsWhole) {
    std::string text = "[PM_SPOOLER_PORT]\n";
    std::string expected;
    for (int i = 0; i < 6002; ++i) {
        const std::string port = "PORT" + std::to_string(i);
        text += "\\\\PIPE\\\\SPOOL\\\\" + port + "=;\\0\n";
        expected += "direct netjob:/PIPE/SPOOL/" + port + " \"Unknown\" \"NETJOB port \\\\PIPE\\\\SPOOL\\\\" + port +
                    "\"\n";
    }
    testenv::writeFile(profile, text);
    auto r = testenv::runProcess({NETJOB_BACKEND_EXE}, env(""), tmp.path());
    EXPECT_EQ(r.exitCode, kOk) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 6002);
    EXPECT_TRUE(r.out == expected) << "first difference at byte "
                                   << std::mismatch(r.out.begin(), r.out.end(), expected.begin()).first - r.out.begin();
}

// The system's places as the backend finds them, made the test's own: in a
// private mount namespace of the child, a fresh tmpfs over each place's
// parent holds the place as a bind mount of a directory of the test. The
// backend looks in the real paths; nothing outside the child sees them, so
// an installed netjob and parallel runs are left alone.
struct OwnPlace {
    std::string place;  // e.g. /run/netjob
    std::string own;    // the test's directory that stands in for it
};

// In the child, before it drops root. 0, or the errno of the failed step.
int MountOwnPlaces(const std::vector<OwnPlace>& places) {
    if (unshare(CLONE_NEWNS) != 0) return errno;
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
    for (const OwnPlace& p : places) {
        const std::string parent = p.place.substr(0, p.place.rfind('/'));
        if (mount("tmpfs", parent.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) return errno;
        if (mkdir(p.place.c_str(), 0755) != 0) return errno;
        if (mount(p.own.c_str(), p.place.c_str(), nullptr, MS_BIND, nullptr) != 0) return errno;
    }
    return 0;
}

// Runs the backend with an empty environment, as the user and group given,
// with argv[0] as CUPS sets it (the device URI) and stdin from a file, with
// the test's own directories in the system's places.
struct BareRun {
    int exitCode = -1;
    int mountErr = 0;  // the private places could not be made
    std::string out, err;
};
const int kMountFailed = 123;
BareRun RunBare(const testenv::TempDir& tmp, const std::string& exe, uid_t uid, gid_t gid, const std::string& argv0,
                const std::vector<std::string>& args, const std::string& stdinData,
                const std::vector<OwnPlace>& places) {
    BareRun r;
    const std::string in = tmp.file("bare.in"), out = tmp.file("bare.out"), err = tmp.file("bare.err");
    testenv::writeFile(in, stdinData);
    pid_t pid = fork();
    if (pid < 0) return r;
    if (pid == 0) {
        // The files are opened before the user changes: lp may not enter
        // the test's directory.
        int i = open(in.c_str(), O_RDONLY), o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
            e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (i < 0 || o < 0 || e < 0 || dup2(i, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(120);
        const int mountErr = MountOwnPlaces(places);
        if (mountErr != 0) {
            dprintf(2, "%s", strerror(mountErr));
            _exit(kMountFailed);
        }
        if (chdir("/") != 0 || setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(121);
        std::vector<char*> argv = {const_cast<char*>(argv0.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        char* noEnvironment[] = {nullptr};
        execve(exe.c_str(), argv.data(), noEnvironment);
        _exit(122);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    r.out = testenv::readFile(out);
    r.err = testenv::readFile(err);
    if (r.exitCode == kMountFailed) r.mountErr = 1;
    return r;
}

// The standard install: CUPS runs the backend with no KXRUNDIR and no
// KXPROFILE (no SetEnv in cups-files.conf), as lp for the installed 0755
// backend and as root for a 0700 one. It must find the servers in the
// system's places, not in the per-user places of its user, where no server
// listens. The test's own pipe server and profile stand in for netjob's,
// with the unit's modes, in those places of a private mount namespace.
TEST_F(BackendTest, EmptyEnvironmentFindsTheSystemServers) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount the system's places privately and to run as lp";
    const gid_t lp = 7;
    const std::string ownRun = tmp.file("sysrun"), ownState = tmp.file("sysstate");
    for (const std::string& d : {ownRun, ownState}) {
        ASSERT_EQ(mkdir(d.c_str(), 0750), 0);
        ASSERT_EQ(chown(d.c_str(), 0, lp), 0);
        ASSERT_EQ(chmod(d.c_str(), 0750), 0);
    }
    const std::string place = OS2_SYSTEM_PROFILE;
    const std::vector<OwnPlace> places = {{OS2_SYSTEM_RUN_DIR, ownRun},
                                          {place.substr(0, place.rfind('/')), ownState}};
    const std::string profileFile = ownState + place.substr(place.rfind('/'));
    {
        testenv::ScopedEnv scoped;
        scoped.set("KXPROFILE", profileFile);
        ASSERT_TRUE(PrfWriteProfileData(HINI_SYSTEMPROFILE, "PM_SPOOLER_PORT", "\\PIPE\\PRT9", ";", 2));
    }
    ASSERT_EQ(chown(profileFile.c_str(), 0, lp), 0);
    ASSERT_EQ(chmod(profileFile.c_str(), 0640), 0);

    // The build tree may sit in a directory that lp cannot enter (a private
    // checkout); lp runs an installed copy, as CUPS would.
    testenv::TempDir installed;
    ASSERT_EQ(chmod(installed.path().c_str(), 0755), 0);
    const std::string exe = installed.file("netjob");
    testenv::writeFile(exe, testenv::readFile(NETJOB_BACKEND_EXE));
    ASSERT_EQ(chmod(exe.c_str(), 0755), 0);

    struct Case {
        const char* who;
        uid_t uid;
        gid_t gid;
    } cases[] = {{"lp (backend 0755)", 7, lp}, {"root (backend 0700)", 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        BareRun list = RunBare(tmp, exe, c.uid, c.gid, "netjob", {}, "", places);
        if (list.mountErr) GTEST_SKIP() << "cannot mount the system's places privately here: " << list.err;
        EXPECT_EQ(list.exitCode, kOk) << list.err;
        EXPECT_EQ(list.out, "direct netjob:/PIPE/PRT9 \"Unknown\" \"NETJOB port \\\\PIPE\\\\PRT9\"\n");

        PipePeer peer(ownRun, "PRT9", PipePeer::READ_ALL);
        // The unit's modes: only the server's user creates entries; the
        // group lp may enter and connect.
        ASSERT_EQ(chown((ownRun + "/PIPE").c_str(), 0, lp), 0);
        ASSERT_EQ(chmod((ownRun + "/PIPE").c_str(), 0750), 0);
        ASSERT_EQ(chown((ownRun + "/PIPE/PRT9").c_str(), 0, lp), 0);
        ASSERT_EQ(chmod((ownRun + "/PIPE/PRT9").c_str(), 0660), 0);
        BareRun job = RunBare(tmp, exe, c.uid, c.gid, "netjob:/PIPE/PRT9", {"17", "alice", "report", "1", ""},
                              "from a bare environment", places);
        EXPECT_EQ(job.exitCode, kOk) << job.err;
        ASSERT_TRUE(peer.waitDone(10000));
        EXPECT_EQ(peer.data(), "from a bare environment");
    }
}

TEST_F(BackendTest, DiscoveryWithoutProfileListsNothing) {
    auto r = testenv::runProcess({NETJOB_BACKEND_EXE}, env(""), tmp.path());
    EXPECT_EQ(r.exitCode, kOk) << r.err;
    EXPECT_EQ(r.out, "");
}

// The backend's three policies against real printers of our own, behind a
// real netjob: one that resets the connection once it has read the whole
// job, and one that reads it and then stays silent. Each row checks the
// exit code CUPS gets, the warning that every completion without
// confirmation carries, and that the printer program read every byte (so
// a retry prints the job twice, and a completion loses nothing).
struct PolicyRow {
    const char* name;
    const char* policy;  // the URI's option, "" for the default
    bool resets;         // else silent
    int exitCode;
};

void PrintTo(const PolicyRow& row, std::ostream* os) { *os << row.name; }

class BackendPolicy : public ::testing::TestWithParam<PolicyRow> {};

TEST_P(BackendPolicy, AgainstAPrinterThatDoesNotConfirm) {
    const PolicyRow& row = GetParam();
    const size_t size = 200000;
    netjobrig::PeerFault fault;
    if (row.resets) fault.resetAfter = size;
    else fault.holdOpen = true;
    netjobrig::PeerPrinter printer(fault);
    ASSERT_TRUE(printer.start());
    netjobrig::World w;
    netjobrig::Server server(w, NETJOB_EXE);
    ASSERT_TRUE(server.start({"PRT4", printer.url()}, {setVar("NETJOB_JOB_PAUSE", "0"),
                                                        setVar("NETJOB_TRANSFER_TIMEOUT", "1")}));
    ASSERT_TRUE(server.waitServing(w.pipeSocket("PRT4"))) << server.output();
    const std::string job = patternData(size);
    testenv::writeFile(w.file("job.bin"), job);
    auto r = testenv::runProcess({NETJOB_BACKEND_EXE, "17", "alice", "t", "1", "", w.file("job.bin")},
                                 w.env({setVar("DEVICE_URI", std::string("netjob:/PIPE/PRT4") + row.policy),
                                        setVar("NETJOB_WAIT_NOTICE_MS", "200")}),
                                 w.cwd(), "", 60);
    EXPECT_EQ(r.exitCode, row.exitCode) << r.err << server.output();
    const std::string reason = row.resets ? "(reset)" : "(silent)";
    if (row.exitCode == kOk) {
        EXPECT_NE(r.err.find("WARNING: Printer did not confirm the job " + reason), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("STATE: +netjob-unconfirmed-warning"), std::string::npos) << r.err;
    } else {
        EXPECT_NE(r.err.find("sent the whole job but the printer did not confirm it (netjob job 1): "),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
    }
    ASSERT_TRUE(printer.waitJobs(1, 10000));
    const std::vector<netjobrig::PeerJob> jobs = printer.jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].bytes, size) << "the printer program read other than the whole job";
    EXPECT_EQ(jobs[0].hash, netjobrig::hashOf(job));
}

INSTANTIATE_TEST_SUITE_P(
    Printers, BackendPolicy,
    ::testing::Values(PolicyRow{"ResettingByDefaultRetries", "", true, kRetry},
                      PolicyRow{"ResettingUnderRetryRetries", "?unconfirmed=retry", true, kRetry},
                      PolicyRow{"ResettingUnderOkCompletes", "?unconfirmed=ok", true, kOk},
                      PolicyRow{"SilentByDefaultCompletes", "", false, kOk},
                      PolicyRow{"SilentUnderRetryRetries", "?unconfirmed=retry", false, kRetry},
                      PolicyRow{"SilentUnderOkCompletes", "?unconfirmed=ok", false, kOk}),
    [](const ::testing::TestParamInfo<PolicyRow>& info) { return std::string(info.param.name); });

// A client whose input is slow to begin (CUPS's filters rendering the
// first page, a program writing into pipesend): it opens the port only with
// the job's first bytes in hand, so netjob's first-byte time-out does not
// let it go; meanwhile the backend tells CUPS nothing. The job is printed
// once, whole. A client that connects and sends nothing is still let go.
struct SlowInputRow {
    const char* name;
    const char* client;  // run as "$0 ..." with the job on standard input
    int delivered;       // the client's exit code for a delivered job
};

void PrintTo(const SlowInputRow& row, std::ostream* os) { *os << row.name; }

class SlowInput : public ::testing::TestWithParam<SlowInputRow> {};

TEST_P(SlowInput, PrintedOnceThoughItsFirstByteIsLate) {
    const SlowInputRow& row = GetParam();
    netjobrig::PeerPrinter printer(netjobrig::PeerFault{});
    ASSERT_TRUE(printer.start());
    netjobrig::World w;
    netjobrig::Server server(w, NETJOB_EXE);
    ASSERT_TRUE(server.start({"PRT4", printer.url()}, {setVar("NETJOB_FIRST_BYTE_TIMEOUT", "1"),
                                                        setVar("NETJOB_CLIENT_TIMEOUT", "600")}));
    ASSERT_TRUE(server.waitServing(w.pipeSocket("PRT4"))) << server.output();
    const std::string job = patternData(300000);
    testenv::writeFile(w.file("job.bin"), job);
    // The input's first byte comes 2.5 s after the client started.
    const std::string script = std::string("(sleep 2.5; cat job.bin) | ") + row.client;
    const std::string cwd = w.root();
    const std::string err = w.file("client.err");
    testenv::Child client;
    ASSERT_TRUE(client.start({"/bin/sh", "-c", script, NETJOB_BACKEND_EXE, PIPESEND_EXE},
                             w.env({setVar("DEVICE_URI", "netjob:/PIPE/PRT4"), setVar("NETJOB_WAIT_NOTICE_MS", "200")}),
                             cwd, "", err));
    testenv::sleepMs(1500);
    EXPECT_EQ(testenv::readFile(err), "") << "told CUPS something while the input had not begun";
    ASSERT_TRUE(client.wait(30000));
    const std::string text = testenv::readFile(err);
    EXPECT_EQ(client.exitCode(), row.delivered) << text << testenv::readFile(w.log() + "/PRT4.log");
    ASSERT_TRUE(printer.waitJobs(1, 10000));
    const std::vector<netjobrig::PeerJob> jobs = printer.jobs();
    ASSERT_EQ(jobs.size(), 1u) << text;
    EXPECT_EQ(jobs[0].bytes, job.size());
    EXPECT_EQ(jobs[0].hash, netjobrig::hashOf(job));

    // The time-out still holds for a client that connects and sends nothing.
    const int idle = netjobrig::connectPipe(w.pipeSocket("PRT4"));
    ASSERT_GE(idle, 0);
    const std::string status = netjobrig::readStatus(idle, 10000);
    close(idle);
    EXPECT_EQ(status, "UNDELIVERED job=2 read=0 acked=0 step=read rc=140 text='Connection timed out' answer=0''\n");
}

INSTANTIATE_TEST_SUITE_P(
    Clients, SlowInput,
    ::testing::Values(SlowInputRow{"CupsBackendBehindSlowFilters", "\"$0\" 17 alice t 1 ''", kOk},
                      SlowInputRow{"PipesendFromAPipe", "\"$1\" PRT4", 0}),
    [](const ::testing::TestParamInfo<SlowInputRow>& info) { return std::string(info.param.name); });

// A network that drops the printer's packets mid-job (a switch that
// reboots): netjob says the printer does not answer, and the queue shows that
// as its own reason, not as a printer that takes no data; when the network
// is back the reason goes and the job is completed, printed whole and once.
// The real netjob, backend and loopback printer in a network namespace of
// the test's own, the drop an iptables rule on its loopback device.
TEST(BackendPrinterState, APrinterThatDoesNotAnswerIsShownSo) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and iptables";
    const std::string result = testenv::runForkedText([&]() -> std::string {
        auto run = [](const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; };
        if (unshare(CLONE_NEWNET) != 0) return "skip: no network namespace of its own";
        if (!run("ip link set lo up")) return "skip: the loopback device cannot be switched on";
        if (!run("iptables -w 10 -L INPUT -n")) return "skip: no working iptables here";
        netjobrig::World w;
        netjobrig::Printer printer(w, LOOPPRINTER_EXE);
        if (!printer.start({"--rate", "2000000"})) return "error: printer: " + printer.output();
        netjobrig::Server server(w, NETJOB_EXE);
        // WAITING lines every second: a stall that netjob first finds alive
        // (the slow printer's window closed at the drop) and then gone is
        // told within the test's wait, not 30 s later.
        if (!server.start({"PRT4", printer.url()},
                          {setVar("NETJOB_STALL_NOTICE", "1"), setVar("NETJOB_TRANSFER_TIMEOUT", "2"),
                           setVar("NETJOB_TEST_WAITING_MS", "1000")}) ||
            !server.waitServing(w.pipeSocket("PRT4")))
            return "error: netjob did not serve";
        const std::string job = patternData(8000000);
        testenv::writeFile(w.file("job.bin"), job);
        const std::string err = w.file("backend.err");
        testenv::Child backend;
        if (!backend.start({NETJOB_BACKEND_EXE, "17", "alice", "t", "1", "", w.file("job.bin")},
                           w.env({setVar("DEVICE_URI", "netjob:/PIPE/PRT4"), setVar("NETJOB_WAIT_NOTICE_MS", "200")}),
                           w.cwd(), "", err))
            return "error: the backend did not start";
        const bool started = testenv::waitFor(
            [&] { return testenv::readFile(printer.jobPath(1)).size() >= 1000000; }, 20000);
        const bool ruled = started && run("iptables -w 10 -I INPUT -i lo -j DROP");
        const bool shown = ruled && testenv::waitFor(
                                        [&] {
                                            return testenv::readFile(err).find(
                                                       "STATE: +netjob-printer-not-answering-warning\n") !=
                                                   std::string::npos;
                                        },
                                        10000);
        const bool waiting = backend.running();
        if (ruled) run("iptables -w 10 -D INPUT -i lo -j DROP");
        const bool ended = backend.wait(60000);
        printer.waitForOutput("job 1 ", 5000);
        const bool whole = testenv::readFile(printer.jobPath(1)) == job;
        const bool twice = testenv::fileExists(printer.jobPath(2));
        // (The rules' lock is the host's: -w waits for other namespaces' users.)
        if (!started || !ruled) return "error: the drop did not begin";
        return std::string(shown ? "shown" : "not shown") + "\n" + (waiting ? "waiting" : "ended early") + "\n" +
               (ended ? std::to_string(backend.exitCode()) : "still running") + "\n" + (whole ? "whole" : "not whole") +
               "\n" + (twice ? "twice" : "once") + "\n" + testenv::readFile(err);
    });
    if (result.rfind("skip: ", 0) == 0) GTEST_SKIP() << result;
    const std::vector<std::string> lines = testenv::splitLines(result);
    ASSERT_GE(lines.size(), 5u) << result;
    EXPECT_EQ(lines[0], "shown") << result;
    EXPECT_EQ(lines[1], "waiting") << result;
    EXPECT_EQ(lines[2], std::to_string(kOk)) << result;
    EXPECT_EQ(lines[3], "whole") << result;
    EXPECT_EQ(lines[4], "once") << result;
    const size_t on = result.find("STATE: +netjob-printer-not-answering-warning\n");
    EXPECT_NE(result.find("STATE: -netjob-printer-not-answering-warning\n", on), std::string::npos)
        << "the reason stays after the network is back: " << result;
    EXPECT_NE(result.find("the printer does not answer for "), std::string::npos) << result;
    EXPECT_EQ(result.find("STATE: +connecting-to-device", result.find("INFO: Sending job")), std::string::npos) << result;
}

// The real netjob behind the backend, its printer out of paper part-way
// through the job and the printer's agent saying so: CUPS is told
// media-empty (an error) while the job waits, and that it cleared once
// the person added paper; the job is completed, printed whole and once.
TEST(BackendPrinterState, PaperOutIsShownUntilPaperIsAdded) {
    if (!testenv::SnmpdRig::Available()) GTEST_SKIP() << "snmpd is not installed (scripts/packages.sh adds it)";
    netjobrig::World w;
    testenv::SnmpdRig agent(w.tmp());
    netjobrig::ServeHealthyPrinter(agent);
    netjobrig::PaperOut paper(w, agent);
    paper.runOut();
    ASSERT_TRUE(agent.start()) << agent.log();
    netjobrig::Printer printer(w, LOOPPRINTER_EXE);
    ASSERT_TRUE(printer.start(paper.printerOptions(65536))) << printer.output();
    netjobrig::Server server(w, NETJOB_EXE);
    ASSERT_TRUE(server.start({"PRT4", printer.url()}, paper.serverEnv())) << server.output();
    ASSERT_TRUE(server.waitServing(w.pipeSocket("PRT4"))) << server.output();
    const std::string job = patternData(8u << 20);
    testenv::writeFile(w.file("job.bin"), job);
    const std::string err = w.file("backend.err");
    testenv::Child backend;
    ASSERT_TRUE(backend.start({NETJOB_BACKEND_EXE, "17", "alice", "t", "1", "", w.file("job.bin")},
                              w.env({setVar("DEVICE_URI", "netjob:/PIPE/PRT4"), setVar("NETJOB_WAIT_NOTICE_MS", "200")}),
                              w.cwd(), "", err));
    const bool shown = testenv::waitFor(
        [&] { return testenv::readFile(err).find("STATE: +media-empty-error\n") != std::string::npos; }, 20000);
    const bool waiting = backend.running();
    paper.addPaper();
    ASSERT_TRUE(backend.wait(60000));
    const std::string text = testenv::readFile(err);
    ASSERT_TRUE(shown) << text << testenv::readFile(w.log() + "/PRT4.log");
    EXPECT_TRUE(waiting) << "the backend ended before the paper was added: " << text;
    EXPECT_EQ(backend.exitCode(), kOk) << text;
    const size_t on = text.find("STATE: +media-empty-error\n");
    const size_t off = text.find("STATE: -media-empty-error\n");
    EXPECT_TRUE(off != std::string::npos && off > on) << "the reason stays after the paper was added: " << text;
    EXPECT_EQ(text.find("STATE: +media-empty-error", on + 1), std::string::npos) << "shown twice: " << text;
    // Connected, the printer not reading: the queue names the stall, and
    // does not claim that it is connecting.
    EXPECT_NE(text.find("STATE: +netjob-printer-not-taking-data-warning"), std::string::npos) << text;
    EXPECT_EQ(text.find("STATE: +connecting-to-device", text.find("INFO: Sending job")), std::string::npos) << text;
    EXPECT_NE(text.find("INFO: Job delivered"), std::string::npos) << text;
    ASSERT_TRUE(printer.waitForOutput("job 1 8388608 bytes", 5000)) << printer.output();
    EXPECT_TRUE(testenv::readFile(printer.jobPath(1)) == job) << "the job arrived other than whole";
    EXPECT_FALSE(testenv::fileExists(printer.jobPath(2))) << "the job was sent twice";
}

}  // namespace
