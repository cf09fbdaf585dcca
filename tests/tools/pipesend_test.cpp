// The pipe client against a pipe served by this test through the platform
// layer: the name rules, the whole job, the exit status that says whether
// the whole job was written, the wait for a server, the progress bar.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "netjobrig.h"
#include "os2/os2handle.h"
#include "os2/os2pipe.h"
#include "testenv.h"

using netjobrig::World;

namespace {

// Serves one pipe in this process: takes one client and reads its job, or
// only the first limit bytes and then drops the client.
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
    void ReadOneJob(size_t limit = SIZE_MAX) {
        reader_ = std::thread([this, limit] {
            if (DosConnectNPipe(pipe_) != NO_ERROR) return;
            std::string buf(32768, '\0');
            for (;;) {
                ULONG got = 0;
                if (DosRead(pipe_, &buf[0], static_cast<ULONG>(buf.size()), &got) != NO_ERROR || got == 0) break;
                job_.append(buf, 0, got);
                if (job_.size() >= limit) break;
            }
            DosDisConnectNPipe(pipe_);
        });
    }
    const std::string& Job() {
        if (reader_.joinable()) reader_.join();
        return job_;
    }

private:
    testenv::ScopedEnv env_;
    HPIPE pipe_ = 0;
    APIRET rc_ = 1;
    std::thread reader_;
    std::string job_;
};

testenv::ProcResult Send(const World& w, const std::vector<std::string>& args, const std::string& stdinData = "") {
    std::vector<std::string> argv = {PIPESEND_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return testenv::runProcess(argv, w.env(), w.cwd(), stdinData, 120);
}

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

TEST(PipeSend, NobodyServingIsAFailure) {
    World w;
    testenv::writeFile(w.file("job.prn"), "data");
    testenv::ProcResult r = Send(w, {"PRT7", w.file("job.prn")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("cannot open \\PIPE\\PRT7"), std::string::npos) << r.err;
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

// The server drops the client after a part of a job that does not fit in
// the buffers in between: the client must not report success.
TEST(PipeSend, JobNotWrittenWholeIsAFailure) {
    World w;
    PipeServer server(w, "\\PIPE\\PRT7");
    ASSERT_EQ(server.rc(), NO_ERROR);
    server.ReadOneJob(65536);
    testenv::writeFile(w.file("job.prn"), netjobrig::patternData(64u << 20, 23));
    testenv::ProcResult r = Send(w, {"PRT7", w.file("job.prn")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("write to \\PIPE\\PRT7 failed after"), std::string::npos) << r.err;
}

TEST(PipeSend, ProgressBarWhenAsked) {
    World w;
    PipeServer server(w, "\\PIPE\\PRT7");
    ASSERT_EQ(server.rc(), NO_ERROR);
    server.ReadOneJob();
    testenv::writeFile(w.file("job.prn"), std::string(3u << 20, 'p'));
    testenv::ProcResult r = Send(w, {"--progress", "PRT7", w.file("job.prn")});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.err.find("[########################################] 100% 3 MiB\n"), std::string::npos) << r.err;
    EXPECT_EQ(server.Job().size(), 3u << 20);
}

TEST(PipeSend, UsageErrors) {
    World w;
    EXPECT_EQ(Send(w, {}).exitCode, 2);
    EXPECT_EQ(Send(w, {"--bogus", "PRT7"}).exitCode, 2);
    EXPECT_EQ(Send(w, {"a", "b", "c"}).exitCode, 2);
    testenv::ProcResult r = Send(w, {"--help"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.rfind("usage: pipesend", 0), 0u);
}
