// SPDX-License-Identifier: Apache-2.0
// Test support: private temporary directories, scoped environment changes,
// files, and real child processes with captured output.
#ifndef TESTS_SUPPORT_TESTENV_H
#define TESTS_SUPPORT_TESTENV_H

#include <sys/types.h>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testenv {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Sets or unsets environment variables; restores them when destroyed.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);

private:
    void remember(const std::string& name);
    std::map<std::string, std::pair<bool, std::string>> saved_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);
bool fileExists(const std::string& path);
void makeDirs(const std::string& path);
std::vector<std::string> splitLines(const std::string& text, const std::string& sep = "\n");
// Whether this host can bind a socket to the IPv6 loopback address ::1
// (some containers have no IPv6 at all).
bool hasIpv6Loopback();

// Environment changes for a child: value set, or unset when the optional
// flag says so (use unsetVar()).
struct EnvChange {
    std::string name;
    std::string value;
    bool unset = false;
};
inline EnvChange setVar(const std::string& n, const std::string& v) { return EnvChange{n, v, false}; }
inline EnvChange unsetVar(const std::string& n) { return EnvChange{n, "", true}; }

struct ProcResult {
    int exitCode = -1;  // -1 when killed by a signal or timed out
    int signal = 0;
    bool timedOut = false;
    std::string out;
    std::string err;
};

// Runs argv to its end (killed after timeoutSec), feeding stdinData.
ProcResult runProcess(const std::vector<std::string>& argv, const std::vector<EnvChange>& env = {},
                      const std::string& cwd = "", const std::string& stdinData = "",
                      int timeoutSec = 60);

// A child running in the background; its output goes to files.
class Child {
public:
    Child() = default;
    ~Child();  // kills (SIGKILL) and reaps a child still running
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    bool start(const std::vector<std::string>& argv, const std::vector<EnvChange>& env = {},
               const std::string& cwd = "", const std::string& outFile = "",
               const std::string& errFile = "");
    pid_t pid() const { return pid_; }
    bool running();
    void signal(int sig);
    // Waits for the end; false on time-out. exitCode/termSignal then valid.
    bool wait(int timeoutMs);
    int exitCode() const { return exitCode_; }
    int termSignal() const { return termSignal_; }

private:
    pid_t pid_ = -1;
    int exitCode_ = -1;
    int termSignal_ = 0;
};

// Waits until pred() holds, polling every 20 ms; false after timeoutMs.
template <class Pred>
bool waitFor(Pred pred, int timeoutMs);
void sleepMs(int ms);

// Number of open descriptors of this process.
int countOpenFds();
// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t freeLoopbackPort();

// A TCP port on 127.0.0.1 that refuses every connect while the object
// lives: it is bound and never listens, so that no other test's listener
// takes it meanwhile (a port that was only free a moment ago may be
// handed out again at once on a busy machine). port() is 0 when none
// could be bound.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace testenv

#include <chrono>
#include <thread>
template <class Pred>
bool testenv::waitFor(Pred pred, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

#endif
