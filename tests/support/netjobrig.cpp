// SPDX-License-Identifier: Apache-2.0
#include "netjobrig.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>

namespace netjobrig {

// Makes the log, temporary and working directories up front, so that a server or printer started
// later finds its SYSLOG1, TMP and current directory already in place.
World::World() {
    testenv::makeDirs(log());
    testenv::makeDirs(tmp());
    testenv::makeDirs(cwd());
}

// The socket's leaf is the pipe name in upper case under the run directory's PIPE folder; "prt2"
// and "PRT2" both give <run>/PIPE/PRT2.
std::string World::pipeSocket(const std::string& name) const {
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return run() + "/PIPE/" + upper;
}

// The fixed settings come first and extra is appended after them. Because spawnWithStdout applies
// the changes in order, a later entry for the same name wins, so a caller's TMP or SYSLOG1
// overrides the world's own.
std::vector<testenv::EnvChange> World::env(const std::vector<testenv::EnvChange>& extra) const {
    std::vector<testenv::EnvChange> e = {
        testenv::setVar("SYSLOG1", log()),       testenv::setVar("TMP", tmp()),
        testenv::setVar("KXRUNDIR", run()),      testenv::setVar("KXPROFILE", profile()),
        testenv::unsetVar("KXSYSLOG"),           testenv::unsetVar("KXTCPIP_TRACE"),
        testenv::unsetVar("KXLOGID"),           testenv::setVar("NETJOB_JOB_PAUSE", "0"),
        // Names the tests look up must fail fast: the system resolver's own
        // limits (5 s, two attempts) wait out a slow or unreachable server.
        testenv::setVar("RES_OPTIONS", "timeout:1 attempts:1"),
        // The printer's SNMP agent is asked only by the tests about it (with
        // an agent of their own): the others must not depend on whatever
        // answers at port 161 of the machine.
        testenv::setVar("NETJOB_SNMP", "off"),
    };
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
}

// False when the range runs past the end of s, so a short line fails the check instead of being
// read out of bounds.
static bool allOf(const std::string& s, size_t from, size_t n, int (*pred)(int)) {
    if (from + n > s.size()) return false;
    for (size_t i = from; i < from + n; ++i)
        if (!pred(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

static int isUpperHex(int c) { return isdigit(c) || (c >= 'A' && c <= 'F'); }

// Fills the fields only as far as the line parses; a line that stops early keeps the defaults for
// the rest, and wellFormed is set only at the very end.
static LogLine parseLine(const std::string& raw) {
    LogLine l;
    l.raw = raw;
    // The CRLF ending is checked on the raw text and then stripped, so the fields never carry the
    // '\r'; wellFormed still requires the ending.
    bool crlf = raw.size() >= 2 && raw.compare(raw.size() - 2, 2, "\r\n") == 0;
    std::string s = crlf ? raw.substr(0, raw.size() - 2) : raw;
    // 20240131-235959 N NETJOB:01A3 message
    if (s.size() < 19 || !allOf(s, 0, 8, isdigit) || s[8] != '-' || !allOf(s, 9, 6, isdigit) || s[15] != ' ' ||
        s[17] != ' ')
        return l;
    l.stamp = s.substr(0, 15);
    l.level = s[16];
    // The search for the colon starts at 18, where the name begins, so a colon in the stamp or the
    // level cannot be taken for it.
    size_t colon = s.find(':', 18);
    if (colon == std::string::npos) return l;
    l.name = s.substr(18, colon - 18);
    size_t blank = s.find(' ', colon);
    if (blank == std::string::npos) return l;
    l.pid = s.substr(colon + 1, blank - colon - 1);
    l.message = s.substr(blank + 1);
    // A line is well formed when it ended in CRLF, its name has at most 8 characters, its pid has
    // at least 4 upper-case hex digits (as pidHex writes them), and no other '\r' remains.
    l.wellFormed = crlf && l.name.size() <= 8 && l.pid.size() >= 4 && allOf(l.pid, 0, l.pid.size(), isUpperHex) &&
                   s.find('\r') == std::string::npos;
    return l;
}

// Each piece keeps its '\n', so parseLine can tell a CRLF ending from a bare LF. A final piece
// without a newline is still returned.
std::vector<LogLine> readLog(const std::string& path) {
    std::vector<LogLine> lines;
    std::string text = testenv::readFile(path);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t e = text.find('\n', pos);
        size_t end = e == std::string::npos ? text.size() : e + 1;
        lines.push_back(parseLine(text.substr(pos, end - pos)));
        pos = end;
    }
    return lines;
}

std::vector<std::string> logMessages(const std::string& path) {
    std::vector<std::string> out;
    for (const LogLine& l : readLog(path)) out.push_back(std::string(1, l.level) + " " + l.message);
    return out;
}

bool waitForText(const std::string& path, const std::string& text, int timeoutMs) {
    return testenv::waitFor([&] { return testenv::readFile(path).find(text) != std::string::npos; }, timeoutMs);
}

// Pads to at least four upper-case hex digits, as the log's pid field has them; pid 419 gives
// "01A3", and larger pids give more digits.
std::string pidHex(pid_t pid) {
    char buf[32];
    snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(pid));
    return buf;
}

// The same size and seed always give the same bytes, so a receiver's copy can be compared with a
// fresh call.
std::string patternData(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(gen() & 0xFF);
    // Make sure the bytes that a text translation would touch are there.
    const char special[] = {'\r', '\n', '\0', '\x1a', '\r', '\r', '\n', '\n'};
    // The special bytes go to positions (i * 7919) % size; for size 100 these are 0, 19, 38, 57,
    // 76, 95, 14 and 33. With fewer than 8 bytes, only the first size specials are placed.
    for (size_t i = 0; i < sizeof special && i < size; ++i) s[(i * 7919) % size] = special[i];
    return s;
}

// Counts the entries of /proc/<pid>/fd that do not start with '.', skipping "." and ".."; gives -1
// when that directory cannot be opened.
int countProcessFds(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (!d) return -1;
    int n = 0;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

int connectPipe(const std::string& socketPath) {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    // The path must fit in sun_path together with its terminating NUL, or the connect would go to
    // a cut-off name.
    if (socketPath.size() >= sizeof a.sun_path) {
        close(s);
        return -1;
    }
    memcpy(a.sun_path, socketPath.c_str(), socketPath.size() + 1);
    // The socket's name appears at bind(), and the server listens a moment
    // later: a connect in between is refused although the server is up. A
    // real client waits for the pipe (pipesend --wait); so does this one, a
    // few seconds, so that a loaded machine does not fail a test that only
    // saw the name early.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Only ECONNREFUSED is retried, every 10 ms for up to 5 s; any other error, such as a missing
    // socket file, fails at once.
    while (connect(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
        if (errno != ECONNREFUSED || std::chrono::steady_clock::now() >= end) {
            close(s);
            return -1;
        }
        usleep(10000);
    }
    return s;
}

// MSG_NOSIGNAL turns a peer that has gone away into an error return instead of SIGPIPE. A send
// that moves nothing also ends the loop with false.
bool writeAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The byte hash is chained through h, so hashing a stream chunk by chunk gives the same result as
// hashing it whole; PeerPrinter relies on this per recv.
uint64_t hashBytes(const void* data, size_t n, uint64_t h) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return h;
}

// Reads one byte at a time so that nothing past the status line is consumed. "WAITING " lines are
// collected and skipped. On timeout, close or reset, the partial line is returned with complete
// left false.
std::string readStatus(int fd, int timeoutMs, bool* complete, std::vector<std::string>* waiting) {
    if (complete) *complete = false;
    std::string line;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The time left is recomputed on every pass, so timeoutMs bounds the whole wait, not each
        // byte.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return line;
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return line;
        char c;
        ssize_t n = recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return line;  // the end of the connection, or a reset
        line += c;
        if (c == '\n' && line.compare(0, 8, "WAITING ") == 0) {
            if (waiting) waiting->push_back(line);
            line.clear();
        } else if (c == '\n') {
            if (complete) *complete = true;
            return line;
        }
    }
}

// Half-closing the write side tells the server that the job data has ended. The result is the
// status line, or "" when the connection could not be made.
std::string printJob(const std::string& socketPath, const std::string& data, int timeoutMs,
                     std::vector<std::string>* waiting) {
    int fd = connectPipe(socketPath);
    if (fd < 0) return "";
    writeAll(fd, data);
    shutdown(fd, SHUT_WR);
    std::string status = readStatus(fd, timeoutMs, nullptr, waiting);
    close(fd);
    return status;
}

// The parent gets the pid, or -1 when fork fails. In the child, stdin is /dev/null, stderr goes to
// errFile, and stdout goes to outFd or is closed. The signal mask is emptied because exec keeps
// it. Exit 126 means the chdir failed, 127 means the exec failed. execv does not search PATH, so
// argv[0] must be a path.
pid_t spawnWithStdout(const std::vector<std::string>& argv, const std::vector<testenv::EnvChange>& env,
                      const std::string& cwd, int outFd, const std::string& errFile) {
    std::vector<char*> v;
    for (const auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    pid_t pid = fork();
    if (pid != 0) return pid;
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, 2);
    if (outFd >= 0) dup2(outFd, 1);
    else close(1);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const auto& e : env) {
        if (e.unset) unsetenv(e.name.c_str());
        else setenv(e.name.c_str(), e.value.c_str(), 1);
    }
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execv(v[0], v.data());
    _exit(127);
}

// run polls at 50 ms and pause sleeps in 10 ms steps, so after stop_ is set the join returns
// within about that time, even for a held connection.
PeerPrinter::~PeerPrinter() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) close(listenFd_);
}

// Binds loopback port 0 and reads back the port the kernel chose, then starts the thread that
// accepts connections.
bool PeerPrinter::start() {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) return false;
    // Set before listen: accepted connections take it, and the window they
    // offer at the start follows from it.
    if (fault_.receiveBuffer > 0)
        setsockopt(listenFd_, SOL_SOCKET, SO_RCVBUF, &fault_.receiveBuffer, sizeof fault_.receiveBuffer);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listenFd_, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 || listen(listenFd_, 16) != 0 ||
        getsockname(listenFd_, reinterpret_cast<struct sockaddr*>(&a), &len) != 0)
        return false;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
    return true;
}

bool PeerPrinter::waitJobs(size_t n, int timeoutMs) {
    return testenv::waitFor([&] { return jobs().size() >= n; }, timeoutMs);
}

// Returns a copy taken under the lock, since the printer's thread appends to jobs_ at the same
// time.
std::vector<PeerJob> PeerPrinter::jobs() {
    std::lock_guard<std::mutex> hold(lock_);
    return jobs_;
}

// Sleeps ms in small steps; false once the printer is told to stop.
bool PeerPrinter::pause(int ms) {
    // The sleep goes in 10 ms steps, so it can run up to 9 ms past ms; for example, 15 ms sleeps
    // 20.
    for (int slept = 0; slept < ms && !stop_; slept += 10) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !stop_;
}

// Waits until fd is ready for events; false once the printer must stop.
static bool waitReady(int fd, short events, const std::atomic<bool>& stop) {
    // The 50 ms poll is what lets a stop request be seen while nothing arrives.
    while (!stop) {
        struct pollfd p = {fd, events, 0};
        int r = poll(&p, 1, 50);
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
    return false;
}

// Connections are served one at a time. current_ is reset for each one. A held connection was
// recorded inside serve, so it is not pushed again. A cut one was already closed by serve, so it
// is not closed twice.
void PeerPrinter::run() {
    while (!stop_) {
        if (!waitReady(listenFd_, POLLIN, stop_)) return;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        PeerJob job;
        current_ = 0;
        bool held = serve(fd, &job);
        if (!held) {
            std::lock_guard<std::mutex> hold(lock_);
            jobs_.push_back(job);
        }
        if (!job.cut) close(fd);
    }
}

// Serves one connection as the fault says; true when it was held open
// (then recorded already, and closed only when the printer stops).
bool PeerPrinter::serve(int fd, PeerJob* job) {
    if (!pause(fault_.startPauseMs)) return false;
    // A linger of zero seconds makes close send a reset instead of an orderly end.
    struct linger abort = {1, 0};
    if (fault_.resetAtStart) {
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close(fd);
        job->cut = true;
        return false;
    }
    if (fault_.shutFirst) shutdown(fd, SHUT_WR);
    // statusFirst bytes of 'S' with a newline every 80, at 0, 80, 160 for 200 bytes; they are sent
    // before reading, without blocking, and wait on POLLOUT while the send buffer is full.
    std::string status(fault_.statusFirst, 'S');
    for (size_t i = 0; i < status.size(); i += 80) status[i] = '\n';
    for (size_t done = 0; done < status.size();) {
        if (!waitReady(fd, POLLOUT, stop_)) return false;
        ssize_t n = send(fd, status.data() + done, status.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) done += static_cast<size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    }
    // readChunk caps each recv, so a small value makes the sender wait for many reads.
    std::vector<char> buf(fault_.readChunk > 0 ? fault_.readChunk : 65536);
    for (;;) {
        size_t want = buf.size();
        // want is clipped so that exactly resetAfter bytes are taken before the reset; with
        // resetAfter 1000 and 64 KiB chunks, the first recv asks for at most 1000.
        if (fault_.resetAfter > 0) {
            if (job->bytes >= fault_.resetAfter) {
                struct linger off = {1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
                close(fd);
                job->cut = true;
                return false;
            }
            want = std::min<size_t>(want, fault_.resetAfter - job->bytes);
        }
        if (fault_.closeAfter > 0) {
            if (job->bytes >= fault_.closeAfter) {
                close(fd);  // the host resets for what it holds unread
                job->cut = true;
                return false;
            }
            want = std::min<size_t>(want, fault_.closeAfter - job->bytes);
        }
        if (!waitReady(fd, POLLIN, stop_)) return false;
        ssize_t n = recv(fd, buf.data(), want, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the sender half-closed after its data; the time is kept so tests can compare
        // when the job ended.
        if (n == 0) {
            job->ended = true;
            job->endedAt = std::chrono::steady_clock::now();
            break;
        }
        // A failed recv is recorded as a reset only for ECONNRESET; the job is still pushed by
        // run.
        if (n < 0) {
            job->reset = errno == ECONNRESET;
            return false;
        }
        if (fault_.hash) job->hash = hashBytes(buf.data(), static_cast<size_t>(n), job->hash);
        job->bytes += static_cast<uint64_t>(n);
        current_ = job->bytes;
        if (!pause(fault_.readPauseMs)) return false;
    }
    if (fault_.resetAtEnd) {
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close(fd);
        job->cut = true;
        return false;
    }
    // Recorded before the long pause, so waitJobs sees the job while the connection stays open.
    if (fault_.holdOpen) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            jobs_.push_back(*job);
        }
        // Held until the printer stops; whatever the sender does later
        // (a reset at its end) changes nothing here.
        pause(24 * 3600 * 1000);
        return true;
    }
    // The answer goes out only after the sender has finished, so a reply arrives after the whole
    // job.
    if (!fault_.answer.empty()) send(fd, fault_.answer.data(), fault_.answer.size(), MSG_NOSIGNAL);
    return false;
}

// Waits for the port file, or stops early when the child exits; a port of 0, an unreadable file or
// a missing file all give false.
bool Printer::start(const std::vector<std::string>& options, const std::string& host) {
    host_ = host;
    testenv::makeDirs(world_.file("printer"));
    std::string portFile = world_.file("printer.port");
    std::vector<std::string> argv = {exe_, "--dir", world_.file("printer"), "--port-file", portFile};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("tcp://" + host_ + ":0");
    if (!child_.start(argv, world_.env(), world_.cwd(), world_.file("printer.out"), world_.file("printer.err")))
        return false;
    if (!testenv::waitFor([&] { return testenv::fileExists(portFile) || !child_.running(); }, 10000)) return false;
    port_ = static_cast<unsigned>(atoi(testenv::readFile(portFile).c_str()));
    return port_ != 0;
}

// The number is zero-padded to five digits; job 7 is job00007.prn.
std::string Printer::jobPath(unsigned n) const {
    char name[32];
    snprintf(name, sizeof name, "job%05u.prn", n);
    return world_.file("printer") + "/" + name;
}

std::string Printer::output() const { return testenv::readFile(world_.file("printer.out")); }

bool Printer::waitForOutput(const std::string& text, int timeoutMs) const {
    return waitForText(world_.file("printer.out"), text, timeoutMs);
}

// pid_ is taken even when the start failed, as whatever child_ reports then.
bool Server::start(const std::vector<std::string>& args, const std::vector<testenv::EnvChange>& extraEnv) {
    std::vector<std::string> argv = {exe_};
    argv.insert(argv.end(), args.begin(), args.end());
    bool ok = child_.start(argv, world_.env(extraEnv), world_.cwd(), world_.file(tag_ + ".out"),
                           world_.file(tag_ + ".err"));
    pid_ = child_.pid();
    return ok;
}

namespace {

// Whether process pid holds a listening Unix socket bound to a path that
// ends in "/" leaf. The socket file exists from the bind on, but a connect
// is refused until the listen that follows it: on a busy machine a test
// that connected as soon as the file showed was refused now and then.
bool listensAt(pid_t pid, const std::string& leaf) {
    // Collects the socket inodes of pid's open descriptors, then looks them up in its network
    // namespace's Unix socket table.
    std::vector<std::string> inodes;
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(fdDir.c_str());
    if (d == nullptr) return false;
    while (struct dirent* e = readdir(d)) {
        char target[64];
        const ssize_t n = readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        // "socket:[12345]"
        if (strncmp(target, "socket:[", 8) == 0) inodes.emplace_back(target + 8, strlen(target + 8) - 1);
    }
    closedir(d);
    std::istringstream table(testenv::readFile("/proc/" + std::to_string(pid) + "/net/unix"));
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        // Num RefCount Protocol Flags Type St Inode Path
        std::istringstream row(line);
        std::string num, refs, protocol, flags, type, state, inode, path;
        if (!(row >> num >> refs >> protocol >> flags >> type >> state >> inode >> path)) continue;
        const bool listening = (std::stoul(flags, nullptr, 16) & 0x10000) != 0;  // __SO_ACCEPTCON
        // The path must end in "/" followed by leaf, so leaf "PRT2" does not match a socket named
        // XPRT2.
        const bool named = path.size() > leaf.size() && path.compare(path.size() - leaf.size() - 1, std::string::npos,
                                                                      "/" + leaf) == 0;
        // The inode must be one of the process's own descriptors, so a listening socket of the
        // same name held by another process does not count.
        if (listening && named && std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) return true;
    }
    return false;
}

}  // namespace

// Checks again after the wait, because waitFor also returns on timeout or when the child exits; a
// server that died while serving gives false.
bool Server::waitServing(const std::string& pipeSocket, int timeoutMs) {
    const std::string leaf = pipeSocket.substr(pipeSocket.rfind('/') + 1);
    const auto serving = [&] { return testenv::fileExists(pipeSocket) && listensAt(child_.pid(), leaf); };
    testenv::waitFor([&] { return serving() || !child_.running(); }, timeoutMs);
    return child_.running() && serving();
}

// Read from the files the child's stdout and stderr were sent to at start.
std::string Server::output() const { return testenv::readFile(world_.file(tag_ + ".out")); }
std::string Server::errors() const { return testenv::readFile(world_.file(tag_ + ".err")); }

}  // namespace netjobrig
