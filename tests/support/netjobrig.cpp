#include "netjobrig.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace netjobrig {

World::World() {
    testenv::makeDirs(log());
    testenv::makeDirs(tmp());
    testenv::makeDirs(cwd());
}

std::string World::pipeSocket(const std::string& name) const {
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return run() + "/PIPE/" + upper;
}

std::vector<testenv::EnvChange> World::env(const std::vector<testenv::EnvChange>& extra) const {
    std::vector<testenv::EnvChange> e = {
        testenv::setVar("SYSLOG1", log()),       testenv::setVar("TMP", tmp()),
        testenv::setVar("KXRUNDIR", run()),      testenv::setVar("KXPROFILE", profile()),
        testenv::unsetVar("KXSYSLOG"),           testenv::unsetVar("KXTCPIP_TRACE"),
        testenv::unsetVar("KXLOGID"),
    };
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
}

static bool allOf(const std::string& s, size_t from, size_t n, int (*pred)(int)) {
    if (from + n > s.size()) return false;
    for (size_t i = from; i < from + n; ++i)
        if (!pred(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

static int isUpperHex(int c) { return isdigit(c) || (c >= 'A' && c <= 'F'); }

static LogLine parseLine(const std::string& raw) {
    LogLine l;
    l.raw = raw;
    bool crlf = raw.size() >= 2 && raw.compare(raw.size() - 2, 2, "\r\n") == 0;
    std::string s = crlf ? raw.substr(0, raw.size() - 2) : raw;
    // 20240131-235959 N NETJOB:01A3 message
    if (s.size() < 19 || !allOf(s, 0, 8, isdigit) || s[8] != '-' || !allOf(s, 9, 6, isdigit) || s[15] != ' ' ||
        s[17] != ' ')
        return l;
    l.stamp = s.substr(0, 15);
    l.level = s[16];
    size_t colon = s.find(':', 18);
    if (colon == std::string::npos) return l;
    l.name = s.substr(18, colon - 18);
    size_t blank = s.find(' ', colon);
    if (blank == std::string::npos) return l;
    l.pid = s.substr(colon + 1, blank - colon - 1);
    l.message = s.substr(blank + 1);
    l.wellFormed = crlf && l.name.size() <= 8 && l.pid.size() >= 4 && allOf(l.pid, 0, l.pid.size(), isUpperHex) &&
                   s.find('\r') == std::string::npos;
    return l;
}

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

std::string pidHex(pid_t pid) {
    char buf[32];
    snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(pid));
    return buf;
}

std::string patternData(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(gen() & 0xFF);
    // Make sure the bytes that a text translation would touch are there.
    const char special[] = {'\r', '\n', '\0', '\x1a', '\r', '\r', '\n', '\n'};
    for (size_t i = 0; i < sizeof special && i < size; ++i) s[(i * 7919) % size] = special[i];
    return s;
}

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
    if (socketPath.size() >= sizeof a.sun_path) {
        close(s);
        return -1;
    }
    memcpy(a.sun_path, socketPath.c_str(), socketPath.size() + 1);
    if (connect(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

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

bool Printer::start(const std::vector<std::string>& options) {
    testenv::makeDirs(world_.file("printer"));
    std::string portFile = world_.file("printer.port");
    std::vector<std::string> argv = {exe_, "--dir", world_.file("printer"), "--port-file", portFile};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("tcp://127.0.0.1:0");
    if (!child_.start(argv, world_.env(), world_.cwd(), world_.file("printer.out"), world_.file("printer.err")))
        return false;
    if (!testenv::waitFor([&] { return testenv::fileExists(portFile) || !child_.running(); }, 10000)) return false;
    port_ = static_cast<unsigned>(atoi(testenv::readFile(portFile).c_str()));
    return port_ != 0;
}

std::string Printer::jobPath(unsigned n) const {
    char name[32];
    snprintf(name, sizeof name, "job%05u.prn", n);
    return world_.file("printer") + "/" + name;
}

std::string Printer::output() const { return testenv::readFile(world_.file("printer.out")); }

bool Printer::waitForOutput(const std::string& text, int timeoutMs) const {
    return waitForText(world_.file("printer.out"), text, timeoutMs);
}

bool Server::start(const std::vector<std::string>& args, const std::vector<testenv::EnvChange>& extraEnv) {
    std::vector<std::string> argv = {exe_};
    argv.insert(argv.end(), args.begin(), args.end());
    bool ok = child_.start(argv, world_.env(extraEnv), world_.cwd(), world_.file(tag_ + ".out"),
                           world_.file(tag_ + ".err"));
    pid_ = child_.pid();
    return ok;
}

bool Server::waitServing(const std::string& pipeSocket, int timeoutMs) {
    testenv::waitFor([&] { return testenv::fileExists(pipeSocket) || !child_.running(); }, timeoutMs);
    return child_.running() && testenv::fileExists(pipeSocket);
}

std::string Server::output() const { return testenv::readFile(world_.file(tag_ + ".out")); }
std::string Server::errors() const { return testenv::readFile(world_.file(tag_ + ".err")); }

}  // namespace netjobrig
