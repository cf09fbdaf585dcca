// SPDX-License-Identifier: Apache-2.0
// Test rig for the print port server and its helper programs: a private
// world of directories and environment per test, the real netjob, the
// loopback printer and the pipe client as child processes, and readers for
// the log files they write.
//
// Plain POSIX and the standard library only, so that every test program
// can link it.
#ifndef TESTS_SUPPORT_NETJOBRIG_H
#define TESTS_SUPPORT_NETJOBRIG_H

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testenv.h"

namespace netjobrig {

// One private world: log directory (SYSLOG1), TMP, named-object directory
// (KXRUNDIR, created by the program), system profile (KXPROFILE) and a
// current directory, all inside one temporary directory.
class World {
public:
    World();
    std::string root() const { return dir_.path(); }
    std::string log() const { return dir_.file("log"); }
    std::string tmp() const { return dir_.file("tmp"); }
    std::string run() const { return dir_.file("run"); }
    std::string profile() const { return dir_.file("OS2SYS.INI"); }
    std::string cwd() const { return dir_.file("cwd"); }
    std::string file(const std::string& name) const { return dir_.file(name); }
    // Host path of the socket that serves the pipe \PIPE\<name> (upper case).
    std::string pipeSocket(const std::string& name) const;
    // The environment of a child: the world's variables set, the others of
    // the system (KXSYSLOG, KXTCPIP_TRACE, KXLOGID) unset, no pause between
    // jobs (NETJOB_JOB_PAUSE=0: no test waits out the 2.2 s of production;
    // a test of the pause sets its own); extra applied last.
    std::vector<testenv::EnvChange> env(const std::vector<testenv::EnvChange>& extra = {}) const;

private:
    testenv::TempDir dir_;
};

// One line of a log file, split at its prefix.
struct LogLine {
    std::string stamp;    // %Y%m%d-%H%M%S
    char level = 0;
    std::string name;
    std::string pid;      // upper-case hexadecimal
    std::string message;
    bool wellFormed = false;  // prefix as the log writes it, ended by CR LF
    std::string raw;
};
std::vector<LogLine> readLog(const std::string& path);
// "L message" per line, in order.
std::vector<std::string> logMessages(const std::string& path);
// Whether some line of the file holds text (raw), polling until timeoutMs.
bool waitForText(const std::string& path, const std::string& text, int timeoutMs);
// Upper-case hexadecimal of a process id, at least 4 digits.
std::string pidHex(pid_t pid);

// Bytes with every value, CR, LF and NUL among them, from a seed.
std::string patternData(size_t size, unsigned seed);

// Number of open descriptors of another process; -1 when unreadable.
int countProcessFds(pid_t pid);

// Connects to a pipe's socket directly, as a client that keeps its end
// open; -1 on failure. The caller closes it.
int connectPipe(const std::string& socketPath);
bool writeAll(int fd, const std::string& data);

// FNV-1a over n bytes, continued from h: a job compared by hash and size
// without being kept.
const uint64_t kHashStart = 14695981039346656037ull;
uint64_t hashBytes(const void* data, size_t n, uint64_t h = kHashStart);
inline uint64_t hashOf(const std::string& s) { return hashBytes(s.data(), s.size()); }

// The client side of the port's protocol, on a socket from connectPipe:
// ends the job with shutdown(SHUT_WR), then reads the one verdict line;
// interim WAITING lines before it go to *waiting (may be null), whole.
// Returns what arrived up to and including the line feed, or up to the end
// of the connection, a reset or timeoutMs ("" when nothing came); *complete
// (may be null) tells whether a line feed ended it. Closes nothing.
std::string readStatus(int fd, int timeoutMs, bool* complete = nullptr, std::vector<std::string>* waiting = nullptr);
// A whole client: connects, writes data (a write that fails because the
// server stopped reading is no reason to skip the status), ends the job and
// reads the status. "" when it could not connect or nothing came.
std::string printJob(const std::string& socketPath, const std::string& data, int timeoutMs = 60000,
                     std::vector<std::string>* waiting = nullptr);

// Starts argv as a child whose standard output is outFd (-1: closed) and
// whose standard error goes to errFile, with env applied and cwd as its
// directory; its pid, or -1. The caller reaps it.
pid_t spawnWithStdout(const std::vector<std::string>& argv, const std::vector<testenv::EnvChange>& env,
                      const std::string& cwd, int outFd, const std::string& errFile);

// A printer made for one fault, in a thread of the test, for what the
// loopback printer cannot do. It listens on a free port of 127.0.0.1 and
// serves connections one after another as the fault says.
struct PeerFault {
    int receiveBuffer = 0;    // SO_RCVBUF of the listener (0: the host's); small
                              // makes the acknowledgements wait for the reads
    int startPauseMs = 0;     // pause after the accept, before anything else
    size_t statusFirst = 0;   // bytes of status sent before the job is read
    size_t readChunk = 65536; // at most this much per read
    int readPauseMs = 0;      // pause after each read
    size_t resetAfter = 0;    // reset (linger 0) once this many bytes arrived; 0: never
    std::string answer;       // sent after the end of the job, then closed
    bool holdOpen = false;    // after the end of the job neither answer nor close
    bool resetAtStart = false;  // reset (linger 0) after the start pause, reading nothing
    bool resetAtEnd = false;    // read the whole job, then reset instead of closing
    size_t closeAfter = 0;      // close (in order) once this many bytes arrived, unread
                                // data left behind; 0: never
    bool shutFirst = false;     // close its sending side at once, then read the job
    bool hash = true;         // false: only count the bytes (for jobs of gigabytes)
};

// What one connection brought.
struct PeerJob {
    uint64_t bytes = 0;
    uint64_t hash = kHashStart;
    bool ended = false;  // the sender's half-close arrived
    std::chrono::steady_clock::time_point endedAt;  // when it arrived
    bool reset = false;  // the sender reset the connection
    bool cut = false;    // this printer reset it (resetAfter)
};

class PeerPrinter {
public:
    explicit PeerPrinter(const PeerFault& fault) : fault_(fault) {}
    ~PeerPrinter();  // stops the thread, closes everything
    PeerPrinter(const PeerPrinter&) = delete;
    PeerPrinter& operator=(const PeerPrinter&) = delete;
    bool start();
    unsigned port() const { return port_; }
    std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
    // Waits until n connections have been read to their end (a held one
    // counts once its job is read); false after timeoutMs.
    bool waitJobs(size_t n, int timeoutMs);
    std::vector<PeerJob> jobs();
    // Bytes of the connection in progress so far.
    uint64_t bytesNow() const { return current_.load(); }

private:
    void run();
    bool serve(int fd, PeerJob* job);
    bool pause(int ms);

    PeerFault fault_;
    int listenFd_ = -1;
    unsigned port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> current_{0};
    std::mutex lock_;
    std::vector<PeerJob> jobs_;
};

// The loopback printer as a child process.
class Printer {
public:
    explicit Printer(const World& world, const std::string& exe) : world_(world), exe_(exe) {}
    // Starts it on a free port of host (127.0.0.1, or [::1]); true once it
    // announced it.
    bool start(const std::vector<std::string>& options = {}, const std::string& host = "127.0.0.1");
    unsigned port() const { return port_; }
    std::string url() const { return "tcp://" + host_ + ":" + std::to_string(port_); }
    std::string jobPath(unsigned n) const;
    std::string output() const;
    bool waitForOutput(const std::string& text, int timeoutMs) const;
    testenv::Child& child() { return child_; }

private:
    const World& world_;
    std::string exe_;
    std::string host_ = "127.0.0.1";
    unsigned port_ = 0;
    testenv::Child child_;
};

// The server as a child process with the world's environment.
class Server {
public:
    explicit Server(const World& world, const std::string& exe, const std::string& tag = "netjob")
        : world_(world), exe_(exe), tag_(tag) {}
    bool start(const std::vector<std::string>& args, const std::vector<testenv::EnvChange>& extraEnv = {});
    // Waits until the pipe's socket exists (the stop handlers are in place
    // by then) or the server ended; true when it serves.
    bool waitServing(const std::string& pipeSocket, int timeoutMs = 10000);
    std::string output() const;
    std::string errors() const;
    testenv::Child& child() { return child_; }
    pid_t pid() const { return pid_; }

private:
    const World& world_;
    std::string exe_;
    std::string tag_;
    pid_t pid_ = -1;
    testenv::Child child_;
};

}  // namespace netjobrig

#endif
