// SPDX-License-Identifier: Apache-2.0
#include "testenv.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testenv {

// Builds the template from $TMPDIR when it is set and non-empty, otherwise /tmp. mkdtemp rewrites
// the trailing XXXXXX in place, so it gets a writable NUL-terminated copy. Failure throws, so no
// TempDir exists without its directory.
TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/netjob-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

// Removes the whole tree through the shell; the exit status is ignored so that the destructor
// never throws.
TempDir::~TempDir() {
    std::string cmd = "rm -rf '" + path_ + "'";
    if (system(cmd.c_str()) != 0) { /* best effort */ }
}

// Each remembered variable gets back the value it had before its first change, or is removed if it
// did not exist then.
ScopedEnv::~ScopedEnv() {
    for (auto& kv : saved_) {
        if (kv.second.first) setenv(kv.first.c_str(), kv.second.second.c_str(), 1);
        else unsetenv(kv.first.c_str());
    }
}
// Only a name's first change records its state. After set("A","1") and then set("A","2"), the
// destructor restores A's value from before "1". The pair holds whether the variable existed, and
// its value.
void ScopedEnv::remember(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = getenv(name.c_str());
    saved_[name] = v ? std::make_pair(true, std::string(v)) : std::make_pair(false, std::string());
}
void ScopedEnv::set(const std::string& name, const std::string& value) {
    remember(name);
    setenv(name.c_str(), value.c_str(), 1);
}
void ScopedEnv::unset(const std::string& name) {
    remember(name);
    unsetenv(name.c_str());
}

// A missing or unreadable file gives an empty string; no error is reported.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
// Truncates any existing content; a failed open or write goes unreported.
void writeFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}
// lstat tests the link itself, so a symlink to a missing target still counts as existing.
bool fileExists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}
// Creates each prefix in turn: "/a/b/c" gives mkdir of "/a", then "/a/b", then "/a/b/c". Empty
// components from "//" are skipped, and mkdir errors such as EEXIST are ignored.
void makeDirs(const std::string& path) {
    std::string cur;
    std::stringstream ss(path);
    std::string part;
    if (!path.empty() && path[0] == '/') cur = "";
    while (std::getline(ss, part, '/')) {
        if (part.empty()) continue;
        cur += "/" + part;
        mkdir(cur.c_str(), 0755);
    }
}
// A trailing separator adds no empty last element: "a\nb\n" gives {"a","b"}, while "a\n\nb" gives
// {"a","","b"}. Empty text gives no lines.
std::vector<std::string> splitLines(const std::string& text, const std::string& sep) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t e = text.find(sep, pos);
        if (e == std::string::npos) { lines.push_back(text.substr(pos)); break; }
        lines.push_back(text.substr(pos, e - pos));
        pos = e + sep.size();
    }
    return lines;
}

// Runs in the forked child before exec, so the changes reach that child only. Later entries for
// the same name win.
static void applyEnv(const std::vector<EnvChange>& env) {
    for (auto& e : env) {
        if (e.unset) unsetenv(e.name.c_str());
        else setenv(e.name.c_str(), e.value.c_str(), 1);
    }
}

// The pointers borrow the strings' buffers, so argv must outlive the result. The final null ends
// the list, as execv requires.
static std::vector<char*> makeArgv(const std::vector<std::string>& argv) {
    std::vector<char*> v;
    for (auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

// A write into a child's standard input with SIGPIPE held back: a child
// that ends before it has read everything must not end the test program;
// the write fails with EPIPE instead, and the SIGPIPE it raised is taken
// away (one that was pending before stays).
static ssize_t writeToChild(int fd, const void* data, size_t n) {
    sigset_t pipeOnly, old, pending;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
    // The SIGPIPE pending state is checked before the write. This tells a signal raised by this
    // write apart from one that was already waiting.
    sigpending(&pending);
    const bool pendingBefore = sigismember(&pending, SIGPIPE) == 1;
    const ssize_t w = write(fd, data, n);
    // errno is saved because the mask and signal calls that follow may change it. It is restored
    // before returning, so the caller sees the write's own error.
    const int err = errno;
    if (w < 0 && err == EPIPE && !pendingBefore) {
        const struct timespec none = {0, 0};
        // A zero timeout makes sigtimedwait take the pending SIGPIPE without blocking. It is
        // retried only on EINTR.
        while (sigtimedwait(&pipeOnly, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return w;
}

ProcResult runProcess(const std::vector<std::string>& argv, const std::vector<EnvChange>& env,
                      const std::string& cwd, const std::string& stdinData, int timeoutSec) {
    ProcResult r;
    int inP[2], outP[2], errP[2];
    // If any pipe cannot be made, the default result is returned: exitCode -1 and empty output.
    if (pipe2(inP, O_CLOEXEC) || pipe2(outP, O_CLOEXEC) || pipe2(errP, O_CLOEXEC)) return r;
    pid_t pid = fork();
    if (pid == 0) {
        // The child leads its own process group, so a timeout can kill its descendants too through
        // kill(-pid).
        setpgid(0, 0);
        // All pipe ends are O_CLOEXEC; only these dup2 copies on 0, 1 and 2 survive exec.
        dup2(inP[0], 0);
        dup2(outP[1], 1);
        dup2(errP[1], 2);
        applyEnv(env);
        // Exit code 126 marks a failed chdir and 127 a failed exec, as shells use them.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        auto v = makeArgv(argv);
        execv(v[0], v.data());
        _exit(127);
    }
    // The parent drops the child's ends. Otherwise the output pipes would never report EOF,
    // because the parent would still hold a writer.
    close(inP[0]);
    close(outP[1]);
    close(errP[1]);
    size_t inPos = 0;
    int inFd = inP[1];
    // With no input, stdin is closed at once and the child sees EOF. Otherwise the write end is
    // non-blocking, so a full pipe cannot stall the loop that drains the child's output.
    if (stdinData.empty()) { close(inFd); inFd = -1; }
    else fcntl(inFd, F_SETFL, O_NONBLOCK);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
    bool outOpen = true, errOpen = true;
    char buf[65536];
    while (outOpen || errOpen) {
        struct pollfd fds[3];
        int n = 0;
        if (outOpen) fds[n++] = {outP[0], POLLIN, 0};
        if (errOpen) fds[n++] = {errP[0], POLLIN, 0};
        if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        // When time runs out, both the group and the child itself get SIGKILL. timedOut then keeps
        // exitCode at -1 below.
        if (left <= 0) {
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            r.timedOut = true;
            break;
        }
        // Each wait is capped at 200 ms, so the deadline is checked at least that often.
        int pr = poll(fds, n, (int)std::min<long long>(left, 200));
        if (pr < 0 && errno != EINTR) break;
        for (int i = 0; i < n; i++) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == inFd) {
                ssize_t w = writeToChild(inFd, stdinData.data() + inPos, stdinData.size() - inPos);
                if (w > 0) inPos += (size_t)w;
                // EAGAIN keeps the rest for the next POLLOUT. Any other error, such as EPIPE from
                // a child that has ended, drops the rest so that stdin gets closed.
                if (w < 0 && errno != EAGAIN) inPos = stdinData.size();
                if (inPos >= stdinData.size()) { close(inFd); inFd = -1; }
                continue;
            }
            // A read of 0 (EOF) or an error stops polling that stream.
            ssize_t rd = read(fds[i].fd, buf, sizeof buf);
            if (rd <= 0) {
                if (fds[i].fd == outP[0]) outOpen = false; else errOpen = false;
            } else {
                (fds[i].fd == outP[0] ? r.out : r.err).append(buf, (size_t)rd);
            }
        }
    }
    if (inFd >= 0) close(inFd);
    close(outP[0]);
    close(errP[0]);
    int status = 0;
    // Reaps the child even after a timeout kill; waitpid is retried on EINTR.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status) && !r.timedOut) r.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    return r;
}

// Acts only while pid_ is positive, that is, started and not yet seen ended by running().
Child::~Child() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int st;
        waitpid(pid_, &st, 0);
    }
}

bool Child::start(const std::vector<std::string>& argv, const std::vector<EnvChange>& env,
                  const std::string& cwd, const std::string& outFile, const std::string& errFile) {
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // Stdin reads /dev/null. Output and error go to files truncated on each start, or to
        // /dev/null when no name is given.
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        int o = outFile.empty() ? devnull : open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = errFile.empty() ? devnull : open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        // Stop signals must reach the child with their default disposition.
        sigset_t none;
        sigemptyset(&none);
        // The signal mask survives fork and exec, so signals blocked in the test program would
        // otherwise stay blocked in the child.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        applyEnv(env);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        auto v = makeArgv(argv);
        execv(v[0], v.data());
        _exit(127);
    }
    // A failed exec still counts as a start; its end shows later as exit code 127, or 126 for
    // chdir.
    pid_ = pid;
    return true;
}

// Reaps without blocking. Once the child has ended, this stores the exit code (-1 if it was
// signalled) and the signal (0 if it exited), and sets pid_ to -1 so that later calls and the
// destructor do nothing. A waitpid error reports "running".
bool Child::running() {
    if (pid_ <= 0) return false;
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        exitCode_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        termSignal_ = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
        pid_ = -1;
        return false;
    }
    return true;
}

void Child::signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
}

// Polls running() every 20 ms through waitFor.
bool Child::wait(int timeoutMs) {
    return waitFor([this] { return !running(); }, timeoutMs);
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Counts the entries of /proc/self/fd, skipping "." and "..". Gives -1 when that directory cannot
// be opened.
int countOpenFds() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') n++;
    }
    closedir(d);
    return n - 1;  // the directory stream itself
}

// Binding port 0 makes the kernel choose a free port, read back with getsockname. The socket is
// closed before returning, so another bind may take the port first.
uint16_t freeLoopbackPort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    bind(s, (struct sockaddr*)&a, sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, (struct sockaddr*)&a, &len);
    close(s);
    return ntohs(a.sin_port);
}

// port_ stays 0 when socket, bind or getsockname fails. The bound socket stays open until
// destruction, which keeps the port reserved.
RefusingPort::RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd_, reinterpret_cast<struct sockaddr*>(&a), &len) == 0)
        port_ = ntohs(a.sin_port);
}

RefusingPort::~RefusingPort() {
    if (fd_ >= 0) close(fd_);
}

// A successful bind to ::1 port 0 shows that the address exists; the socket is closed at once.
bool hasIpv6Loopback() {
    const int s = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    struct sockaddr_in6 a;
    memset(&a, 0, sizeof a);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

}  // namespace testenv
