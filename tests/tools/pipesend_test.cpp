// SPDX-License-Identifier: Apache-2.0
// The pipe client against a pipe served by this test through the platform
// layer: the name rules, the whole job, the server's status line turned into
// the exit status, the old write-and-close, the wait for a server, a slow
// producer, the progress bar and the messages.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "netjobrig.h"
#include "os2/os2readwrite.h"
#include "os2/os2pipe.h"
#include "testenv.h"

using netjobrig::World;

namespace {

// "{n}" stands for the bytes the server read: a verdict that does not fit
// the job as written confirms nothing.
const char kDelivered[] = "DELIVERED job=1 read={n} acked={n} answer=0''\n";

// Serves one pipe in this process as the job pump does: takes one client,
// reads its job (or only the first limit bytes), writes a status line (none
// when it is empty) and drops the client.
// A client that never comes fails the test within this, instead of
// hanging it until ctest's own time-out.
const ULONG kClientWaitMs = 60000;

class PipeServer {
public:
    PipeServer(const World& w, const std::string& name) {
        env_.set("KXRUNDIR", w.run());
        rc_ = DosCreateNPipe(name.c_str(), &pipe_, NP_ACCESS_DUPLEX | NP_NOINHERIT, NP_WAIT | NP_TYPE_MESSAGE | 1,
                             1024, 32768, 5000);
    }
    ~PipeServer() {
        if (reader_.joinable()) reader_.join();
        if (rc_ == NO_ERROR) DosClose(pipe_);
    }
    APIRET rc() const { return rc_; }
    // For a test that serves the pipe in a way of its own.
    HPIPE Handle() const { return pipe_; }
    void ReadOneJob(const std::string& status = kDelivered, size_t limit = SIZE_MAX) {
        reader_ = std::thread([this, status, limit] {
            if (os2ConnectNPipeTimeout(pipe_, kClientWaitMs) != NO_ERROR) return;
            std::string buf(32768, '\0');
            for (;;) {
                ULONG got = 0;
                if (DosRead(pipe_, &buf[0], static_cast<ULONG>(buf.size()), &got) != NO_ERROR || got == 0) break;
                job_.append(buf, 0, got);
                received_ = job_.size();
                if (job_.size() >= limit) break;
            }
            ULONG written = 0;
            std::string line = status;
            for (size_t at; (at = line.find("{n}")) != std::string::npos;) line.replace(at, 3, std::to_string(job_.size()));
            if (!line.empty()) DosWrite(pipe_, line.data(), static_cast<ULONG>(line.size()), &written);
            DosDisConnectNPipe(pipe_);
        });
    }
    const std::string& Job() {
        if (reader_.joinable()) reader_.join();
        return job_;
    }
    size_t Received() const { return received_.load(); }

private:
    testenv::ScopedEnv env_;
    HPIPE pipe_ = 0;
    APIRET rc_ = 1;
    std::thread reader_;
    std::string job_;
    std::atomic<size_t> received_{0};
};

testenv::ProcResult Send(const World& w, const std::vector<std::string>& args, const std::string& stdinData = "") {
    std::vector<std::string> argv = {PIPESEND_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return testenv::runProcess(argv, w.env(), w.cwd(), stdinData, 120);
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(PipeSend, BareNameGetsThePipePrefixAndTheWholeFileArrives) {
    World w;
    PipeServer server(w, "\\PIPE\\PRT7");
    ASSERT_EQ(server.rc(), NO_ERROR);
    server.ReadOneJob();
    const std::string data = netjobrig::patternData(5u << 20, 21);
    testenv::writeFile(w.file("job.prn"), data);
    testenv::ProcResult r = Send(w, {"prt7", w.file("job.prn")});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "") << "no progress bar when standard error is a file";
    EXPECT_TRUE(server.Job() == data);
}

TEST(PipeSend, FullNameAndStandardInput) {
    World w;
    PipeServer server(w, "\\PIPE\\SPOOL\\PRT7");
    ASSERT_EQ(server.rc(), NO_ERROR);
    server.ReadOneJob();
    const std::string data = netjobrig::patternData(200000, 22);
    testenv::ProcResult r = Send(w, {"--no-progress", "\\pipe\\spool\\prt7"}, data);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(server.Job() == data);
}

// --count cuts the input: from /dev/zero it makes a job of that size.
TEST(PipeSend, CountLimitsTheJob) {
    World w;
    PipeServer server(w, "\\PIPE\\PRT7");
    ASSERT_EQ(server.rc(), NO_ERROR);
    server.ReadOneJob();
    testenv::ProcResult r = Send(w, {"--count", "100001", "--block", "4096", "PRT7", "/dev/zero"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(server.Job() == std::string(100001, '\0'));
}

TEST(PipeSend, NobodyServingIsAFailureThatNamesTheSocket) {
    World w;
    testenv::writeFile(w.file("job.prn"), "data");
    testenv::ProcResult r = Send(w, {"PRT7", w.file("job.prn")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Has(r.err, "cannot open \\PIPE\\PRT7 (socket " + w.pipeSocket("PRT7") + ")")) << r.err;
}

TEST(PipeSend, WaitsForAServerThatComesLater) {
    World w;
    testenv::writeFile(w.file("job.prn"), "later");
    testenv::Child client;
    ASSERT_TRUE(client.start({PIPESEND_EXE, "--wait", "20", "PRT7", w.file("job.prn")}, w.env(), w.cwd()));
    testenv::sleepMs(1000);
    PipeServer server(w, "\\PIPE\\PRT7");
    ASSERT_EQ(server.rc(), NO_ERROR);
    server.ReadOneJob();
    ASSERT_TRUE(client.wait(20000));
    EXPECT_EQ(client.exitCode(), 0);
    EXPECT_EQ(server.Job(), "later");
}

// What the server reports, and the exit status and message it must give.
TEST(PipeSend, TheServersReportIsTheExitStatus) {
    struct Case {
        const char* name;
        std::string status;  // the server's line; empty: it closes without one
        std::vector<std::string> options;
        int exitCode;
        std::string errPart;  // in standard error; empty: nothing there
    };
    const std::string reset =
        "UNDELIVERED job=4 read=60000 acked=1000 step=answer rc=160 text='Connection reset by peer' answer=0''\n";
    const Case cases[] = {
        {"delivered: success, silent", "DELIVERED job=1 read=60000 acked=60000 answer=2'OK'\n", {}, 0, ""},
        {"not delivered: its own code and netjob's reason", reset, {}, 3,
         "job 4 on \\PIPE\\PRT7 (socket "},
        {"the reason is spelt out", reset, {}, 3,
         "the printer did not acknowledge every byte (answer): rc=160 Connection reset by peer; the printer "
         "acknowledged 1000 of 60000 bytes"},
        {"the printer's answer on a failure",
         "UNDELIVERED job=2 read=5 acked=0 step=send rc=160 text='x' answer=6'ERR\\x0D\\x0A'\n", {}, 3,
         "the printer answered 6 bytes: ERR\\x0D\\x0A"},
        {"Open failed", "UNDELIVERED job=2 read=5 acked=0 step=open rc=166 text='Connection refused' answer=0''\n",
         {}, 3, "the printer connection could not be opened (open): rc=166"},
        {"no report: the server stopped or was killed", "", {}, 4,
         "no delivery status from \\PIPE\\PRT7 (socket "},
        {"a cut report is no report", "DELIVERED job=1 read=60000", {}, 4, "no delivery status"},
        {"a report that does not confirm the job", "DELIVERED job=1 read=60000 acked=59999 answer=0''\n", {}, 4,
         "unreadable status"},
        {"another kind of server", "OK\n", {}, 4, "unreadable status"},
        {"unconfirmed: its own code and the reason spelt out",
         "UNCONFIRMED job=6 read=60000 acked=60000 reason=silent rc=0 text='' answer=0''\n", {}, 5,
         "job 6 on \\PIPE\\PRT7 (socket "},
        {"unconfirmed names the reason",
         "UNCONFIRMED job=6 read=60000 acked=59000 reason=reset rc=160 text='Connection reset by peer' answer=0''\n", {},
         5,
         "not confirmed: the printer reset the connection after the whole job was sent (reset): rc=160 Connection "
         "reset by peer; every byte was sent"},
        {"a verdict for fewer bytes than were written does not confirm the job",
         "DELIVERED job=1 read=59999 acked=59999 answer=0''\n", {}, 4, "netjob read 59999 bytes of a job of 60000"},
        {"interim lines are read past to the verdict",
         "WAITING job=6 step=open rc=166 text='Connection refused' since=0\n"
         "WAITING job=6 step=open rc=166 text='Connection refused' since=30\n"
         "DELIVERED job=6 read=60000 acked=60000 answer=0''\n",
         {}, 0, "netjob keeps trying (30 s)"},
        {"a stall's interim line says what happens, not that something failed",
         "WAITING job=6 step=send rc=0 text='the printer is not taking data' since=5 acked=65536\n"
         "DELIVERED job=6 read=60000 acked=60000 answer=0''\n",
         {}, 0,
         "waits: the printer is not taking data; it has acknowledged 65536 bytes of the job; netjob keeps trying "
         "(5 s)"},
        {"an interim line alone is no report", "WAITING job=6 step=open rc=166 text='Connection refused' since=0\n",
         {}, 4, "no delivery status"},
        {"the old way ignores the report", reset, {"--no-status"}, 0, ""},
        {"the old way needs none", "", {"--no-status"}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        PipeServer server(w, "\\PIPE\\PRT7");
        ASSERT_EQ(server.rc(), NO_ERROR);
        server.ReadOneJob(c.status);
        const std::string data = netjobrig::patternData(60000, 24);
        testenv::writeFile(w.file("job.prn"), data);
        std::vector<std::string> args = c.options;
        args.push_back("PRT7");
        args.push_back(w.file("job.prn"));
        testenv::ProcResult r = Send(w, args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        if (c.status.rfind("WAITING job=6 step=open", 0) == 0) {
            EXPECT_TRUE(Has(r.err, "pipesend: job 6 on \\PIPE\\PRT7 waits: the printer connection could not be "
                                   "opened (open): rc=166 Connection refused; netjob keeps trying (0 s)\n"))
                << r.err;
        }
        if (c.errPart.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_TRUE(Has(r.err, c.errPart)) << r.err;
        }
        EXPECT_EQ(r.out, "") << "the report goes to standard output only when asked";
        EXPECT_TRUE(server.Job() == data);
    }
}

TEST(PipeSend, ShowStatusWritesTheLineAsItCame) {
    World w;
    PipeServer server(w, "\\PIPE\\PRT7");
    ASSERT_EQ(server.rc(), NO_ERROR);
    const std::string line = "DELIVERED job=9 read=3 acked=3 answer=4'\\x1B%-1'\n";
    server.ReadOneJob(line);
    testenv::ProcResult r = Send(w, {"--show-status", "PRT7"}, "abc");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, line);
}

// A server that takes nothing more after a part of a job too large for the
// buffers in between: the client must not report success. When the server
// said why before it let go, that report counts.
TEST(PipeSend, JobNotWrittenWholeIsAFailure) {
    struct Case {
        const char* name;
        std::string status;
        std::vector<std::string> options;
        int exitCode;
        std::string errPart;
    };
    const Case cases[] = {
        {"no report: the server went away", "", {}, 4, "no delivery status from \\PIPE\\PRT7 (socket "},
        {"the server's report of the failed send",
         "UNDELIVERED job=1 read=65536 acked=0 step=send rc=160 text='Connection reset by peer' answer=0''\n", {}, 3,
         "sending to the printer failed (send)"},
        {"the old way: a failed write", "", {"--no-status"}, 1, "write to \\PIPE\\PRT7 (socket "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        PipeServer server(w, "\\PIPE\\PRT7");
        ASSERT_EQ(server.rc(), NO_ERROR);
        server.ReadOneJob(c.status, 65536);
        testenv::writeFile(w.file("job.prn"), netjobrig::patternData(64u << 20, 23));
        std::vector<std::string> args = c.options;
        args.push_back("PRT7");
        args.push_back(w.file("job.prn"));
        testenv::ProcResult r = Send(w, args);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_TRUE(Has(r.err, c.errPart)) << r.err;
    }
}

// A producer that writes a little and then waits: what has arrived goes
// into the pipe at once. The producer goes on only once the server holds
// its first bytes, so a client that waits for a full block never finishes
// in time.
TEST(PipeSend, PassesOnWhatASlowProducerHasWritten) {
    World w;
    PipeServer server(w, "\\PIPE\\PRT7");
    ASSERT_EQ(server.rc(), NO_ERROR);
    server.ReadOneJob();
    const std::string flag = w.file("go");
    const std::string script = "printf first; i=0; while [ ! -e '" + flag +
                               "' ] && [ $i -lt 300 ]; do sleep 0.05; i=$((i+1)); done; printf second";
    testenv::Child client;
    ASSERT_TRUE(client.start({"/bin/sh", "-c", "(" + script + ") | '" PIPESEND_EXE "' --no-progress PRT7"}, w.env(),
                             w.cwd()));
    const bool early = testenv::waitFor([&] { return server.Received() >= 5; }, 10000);
    testenv::writeFile(flag, "");
    ASSERT_TRUE(client.wait(30000));
    EXPECT_TRUE(early) << "the first bytes waited for the producer's end";
    EXPECT_EQ(client.exitCode(), 0);
    EXPECT_EQ(server.Job(), "firstsecond");
}

TEST(PipeSend, ProgressBarWhenAsked) {
    World w;
    PipeServer server(w, "\\PIPE\\PRT7");
    ASSERT_EQ(server.rc(), NO_ERROR);
    server.ReadOneJob();
    testenv::writeFile(w.file("job.prn"), std::string(3u << 20, 'p'));
    testenv::ProcResult r = Send(w, {"--progress", "PRT7", w.file("job.prn")});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(Has(r.err, "[########################################] 100% 3 MiB\n")) << r.err;
    EXPECT_EQ(server.Job().size(), 3u << 20);
}

TEST(PipeSend, UsageErrors) {
    World w;
    EXPECT_EQ(Send(w, {}).exitCode, 2);
    EXPECT_EQ(Send(w, {"--bogus", "PRT7"}).exitCode, 2);
    EXPECT_EQ(Send(w, {"a", "b", "c"}).exitCode, 2);
    // A bad value is named as such, not as an unknown option.
    const struct {
        std::vector<std::string> args;
        const char* message;
    } values[] = {
        {{"--block", "0", "PRT7"}, "bad value for --block: 0"},
        {{"--block", "67108865", "PRT7"}, "bad value for --block: 67108865"},
        {{"--block", "-5", "PRT7"}, "bad value for --block: -5"},
        {{"--wait", "soon", "PRT7"}, "bad value for --wait: soon"},
        {{"--count", "1k", "PRT7"}, "bad value for --count: 1k"},
        {{"--status-timeout", "", "PRT7"}, "bad value for --status-timeout: "},
        {{"PRT7", "--block"}, "bad value for --block: (none)"},
    };
    for (const auto& v : values) {
        testenv::ProcResult r = Send(w, v.args);
        EXPECT_EQ(r.exitCode, 2) << v.message;
        EXPECT_TRUE(Has(r.err, v.message)) << r.err;
    }
    // A name the server would never serve is refused before anything is
    // opened.
    testenv::ProcResult bad = Send(w, {"\\PIPE\\PRT%7", w.file("missing.prn")});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_TRUE(Has(bad.err, "invalid pipe name \\PIPE\\PRT%7: a % is not allowed")) << bad.err;
    testenv::ProcResult r = Send(w, {"--help"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.rfind("usage: pipesend", 0), 0u);
}

// An input that ends with no bytes is still a job: pipesend, which opens the
// pipe only with the job's first bytes in hand, opens it at the input's end
// and sends the empty job, with and without the report.
TEST(PipeSend, AnEmptyInputIsSentAsAnEmptyJob) {
    for (const bool status : {true, false}) {
        SCOPED_TRACE(status ? "awaiting the report" : "--no-status");
        World w;
        PipeServer server(w, "\\PIPE\\PRT7");
        ASSERT_EQ(server.rc(), NO_ERROR);
        server.ReadOneJob();
        std::vector<std::string> args;
        if (!status) args.push_back("--no-status");
        args.push_back("PRT7");
        testenv::ProcResult r = Send(w, args, "");
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // The server's reader ends at once only when a client came (it
        // waits kClientWaitMs for one that does not).
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(server.Job(), "");
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << "the pipe was not opened";
    }
}

// An input that opens but cannot be read (the process's own memory at
// offset 0 gives EIO) is a job not sent, with or without the server's
// report: its bytes never came, so nothing may say it was delivered.
TEST(PipeSend, AnInputThatCannotBeReadIsNotSent) {
    for (const bool status : {true, false}) {
        SCOPED_TRACE(status ? "awaiting the report" : "--no-status");
        World w;
        PipeServer server(w, "\\PIPE\\PRT7");
        ASSERT_EQ(server.rc(), NO_ERROR);
        std::vector<std::string> args;
        if (!status) args.push_back("--no-status");
        args.push_back("PRT7");
        args.push_back("/proc/self/mem");
        testenv::ProcResult r = Send(w, args);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_TRUE(Has(r.err, "pipesend: cannot read /proc/self/mem after 0 bytes: ")) << r.err;
        // The job's first bytes never came: the pipe was never opened (a
        // client that connected and left would still wait to be taken).
        EXPECT_NE(os2ConnectNPipeTimeout(server.Handle(), 200), NO_ERROR) << "the pipe was opened";
    }
}

// A status wait with a limit: a server that keeps the report back gives
// "no status" once the limit is up.
TEST(PipeSend, StatusTimeoutEndsTheWait) {
    World w;
    PipeServer port(w, "\\PIPE\\PRT7");
    ASSERT_EQ(port.rc(), NO_ERROR);
    const HPIPE pipe = port.Handle();
    std::atomic<bool> done{false};
    std::thread holder([&] {
        if (os2ConnectNPipeTimeout(pipe, kClientWaitMs) != NO_ERROR) return;
        testenv::waitFor([&] { return done.load(); }, 60000);  // reads nothing, reports nothing
        DosDisConnectNPipe(pipe);
    });
    testenv::ProcResult r = Send(w, {"--status-timeout", "1", "PRT7"}, "abc");
    done = true;
    holder.join();
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_TRUE(Has(r.err, "no report within the --status-timeout")) << r.err;
}

// netjob takes the first part of a large job and then nothing while it
// retries the printer: its interim line reaches standard error while the
// client still has most of the job to write, and the verdict after the
// rest still counts.
TEST(PipeSend, ShowsWhyTheServerWaitsWhileItCannotWrite) {
    World w;
    PipeServer port(w, "\\PIPE\\PRT7");
    ASSERT_EQ(port.rc(), NO_ERROR);
    const HPIPE pipe = port.Handle();
    const std::string data = netjobrig::patternData(32u << 20, 25);
    testenv::writeFile(w.file("job.prn"), data);
    std::atomic<bool> resume{false};
    std::string job;
    std::thread server([&] {
        if (os2ConnectNPipeTimeout(pipe, kClientWaitMs) != NO_ERROR) return;
        std::string buf(32768, '\0');
        ULONG got = 0;
        ULONG written = 0;
        if (DosRead(pipe, &buf[0], 32768, &got) != NO_ERROR) return;
        job.append(buf, 0, got);
        const std::string waiting = "WAITING job=3 step=open rc=166 text='Connection refused' since=0\n";
        DosWrite(pipe, waiting.data(), static_cast<ULONG>(waiting.size()), &written);
        testenv::waitFor([&] { return resume.load(); }, 30000);
        for (;;) {
            if (DosRead(pipe, &buf[0], 32768, &got) != NO_ERROR || got == 0) break;
            job.append(buf, 0, got);
        }
        const std::string verdict =
            "DELIVERED job=3 read=" + std::to_string(job.size()) + " acked=" + std::to_string(job.size()) + " answer=0''\n";
        DosWrite(pipe, verdict.data(), static_cast<ULONG>(verdict.size()), &written);
        DosDisConnectNPipe(pipe);
    });
    testenv::Child client;
    ASSERT_TRUE(client.start({PIPESEND_EXE, "--no-progress", "PRT7", w.file("job.prn")}, w.env(), w.cwd(),
                             w.file("out"), w.file("err")));
    const bool heard = testenv::waitFor(
        [&] { return Has(testenv::readFile(w.file("err")), "waits: the printer connection could not be opened"); },
        15000);
    resume = true;
    const bool ended = client.wait(60000);
    server.join();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(heard) << "the interim line was not shown while the client waited: " << testenv::readFile(w.file("err"));
    EXPECT_EQ(client.exitCode(), 0) << testenv::readFile(w.file("err"));
    EXPECT_TRUE(job == data);
}

// A client that may not use the port's socket is told whose socket it is,
// who may use it and whom it runs as, not merely "Permission denied"; a port
// nobody serves says so. The client runs as nobody (root makes the test's
// files and sockets another user's); a member of the socket's group gets
// through the same set-up.
TEST(PipeSend, ADeniedSocketNamesItsOwnerAndWhoMayUseIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the client as another user";
    const std::string setpriv = "/usr/bin/setpriv";
    if (access(setpriv.c_str(), X_OK) != 0) GTEST_SKIP() << "needs " << setpriv << " to run the client as another user";
    struct Case {
        const char* name;
        mode_t pipeDirMode;
        const char* port;        // the port the client opens (the server serves PRT7)
        const char* groups;      // the client's supplementary groups
        int exitCode;
        std::string errPart;     // "{run}" stands for the run directory
        const char* uid = "65534";   // the client's user
        bool serviceRunDir = false;  // the run directory another user's, group lp, 0750, as a service's
    };
    const std::string nobody = "this runs as user nobody (uid 65534), not a member of group lp (gid 7)";
    const Case cases[] = {
        {"the socket's mode refuses", 0755, "PRT7", "65534", 1,
         "{run}/PIPE/PRT7: permission denied: it belongs to user root (uid 0), group lp (gid 7), mode 0660: only "
         "user root (uid 0) and members of group lp (gid 7) may use it; " + nobody + "\n"},
        {"a directory on the way refuses", 0750, "PRT7", "65534", 1,
         "{run}/PIPE: permission denied: it belongs to user root (uid 0), group lp (gid 7), mode 0750: only user "
         "root (uid 0) and members of group lp (gid 7) may enter it; " + nobody + "\n"},
        {"a port nobody serves is no refusal", 0755, "PRT8", "65534", 1,
         "cannot open \\PIPE\\PRT8 (socket {run}/PIPE/PRT8): No such file or directory; no netjob serves this port"},
        {"a member of the group gets through", 0750, "PRT7", "65534,7", 0, ""},
        // Root is a client like any other at a service's socket: the way in
        // is the group, and the message says how to print as its member.
        {"root outside the service's group is told the fix", 0755, "PRT7", "0", 1,
         "pipesend: only members of the socket's group lp may print into it: run pipesend as one, for example\n"
         "  sudo -u lp env KXRUNDIR={run} pipesend PRT7 -\n",
         "0", true},
        {"root in the service's group gets through", 0755, "PRT7", "0,7", 0, "", "0", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        ASSERT_EQ(chmod(w.root().c_str(), 0755), 0);
        PipeServer server(w, "\\PIPE\\PRT7");
        ASSERT_EQ(server.rc(), NO_ERROR);
        server.ReadOneJob();
        const std::string sock = w.pipeSocket("PRT7");
        ASSERT_EQ(chmod(w.run().c_str(), c.serviceRunDir ? 0750 : 0755), 0);
        if (c.serviceRunDir) {
            ASSERT_EQ(chown(w.run().c_str(), 65534, 7), 0);
        }
        ASSERT_EQ(chown((w.run() + "/PIPE").c_str(), 0, 7), 0);
        ASSERT_EQ(chmod((w.run() + "/PIPE").c_str(), c.pipeDirMode), 0);
        ASSERT_EQ(chown(sock.c_str(), 0, 7), 0);
        ASSERT_EQ(chmod(sock.c_str(), 0660), 0);
        testenv::ProcResult r = testenv::runProcess(
            {setpriv, std::string("--reuid=") + c.uid, std::string("--regid=") + c.uid, std::string("--groups=") + c.groups,
             PIPESEND_EXE,
             "--no-progress", c.port},
            w.env(), w.cwd(), "job", 30);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        std::string part = c.errPart;
        for (size_t at; (at = part.find("{run}")) != std::string::npos;) part.replace(at, 5, w.run());
        if (part.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_TRUE(Has(r.err, part)) << r.err;
            EXPECT_FALSE(Has(r.err, "Permission denied")) << "the bare system text: " << r.err;
        }
        if (c.exitCode != 0) {
            // Unblock the server's wait for a client (root's way in again).
            if (c.serviceRunDir) {
                ASSERT_EQ(chown(w.run().c_str(), 0, 0), 0);
            }
            testenv::runProcess({PIPESEND_EXE, "--no-status", "PRT7"}, w.env(), w.cwd(), "", 30);
        }
    }
}
