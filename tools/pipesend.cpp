// This file holds only operating-system-independent code.
//
// A pipe client that prints the way a spooler does: it opens a port's named
// pipe (\PIPE\PRT2, or PRT2 which gets the prefix), writes one job (a file or
// standard input) into it and closes it, which ends the job. The exit status
// is 0 only when the whole job was written.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kxlib/util/kxfile.h"
#include "kxlib/util/kxsystem.h"
#include "os2/os2file.h"
#include "os2/os2vio.h"

static const char usageText[] =
    "usage: pipesend [options] PIPE [FILE]\n"
    "\n"
    "Writes FILE (or standard input when FILE is missing or -) as one print\n"
    "job into the named pipe PIPE: a full name such as \\PIPE\\PRT2, or a bare\n"
    "port name such as PRT2. Exit status 0 only when the whole job was written.\n"
    "\n"
    "  --wait SECONDS   retry opening the pipe while nobody serves it yet\n"
    "  --block BYTES    size of each write (default 1048576)\n"
    "  --count BYTES    send at most BYTES of the input (pipesend --count 1073741824\n"
    "                   PRT2 /dev/zero makes a job of 1 GiB)\n"
    "  --progress       always show a progress bar on standard error\n"
    "  --no-progress    never show one (default: shown for jobs of 8 MiB\n"
    "                   and more when standard error is a terminal)\n"
    "  --help           this text\n";

static const unsigned long long largeJob = 8ull << 20;

struct Options {
    std::string pipe;
    std::string file = "-";
    unsigned long waitSeconds = 0;
    unsigned long block = 1ul << 20;
    unsigned long long count = ~0ull;  // bytes of input to send at most
    int progress = -1;  // -1: decide by the console
};

static bool ParseCount(const char* text, unsigned long* value) {
    if (!text || !*text || text[0] == '-') return false;
    char* end = nullptr;
    errno = 0;
    *value = strtoul(text, &end, 10);
    return errno == 0 && end && *end == '\0';
}

// The platform has no query for "is this descriptor a terminal"; a console
// that answers, with standard error not being a file (a file can seek), is
// the closest sign that a person watches standard error.
static bool ConsoleWatches() {
    VIOMODEINFO mode;
    memset(&mode, 0, sizeof mode);
    mode.cb = sizeof mode;
    if (VioGetMode(&mode, 0) != 0) return false;
    return ftell(stderr) < 0;
}

class Progress {
public:
    Progress(bool on, unsigned long long total) : on_(on), total_(total) {}
    void Update(unsigned long long done, bool last) {
        if (!on_) return;
        const auto now = std::chrono::steady_clock::now();
        if (!last && now - shown_ < std::chrono::milliseconds(100)) return;
        shown_ = now;
        if (total_ > 0) {
            const int width = 40;
            const int filled = static_cast<int>(done * width / total_);
            char bar[width + 1];
            for (int i = 0; i < width; ++i) bar[i] = i < filled ? '#' : '.';
            bar[width] = '\0';
            fprintf(stderr, "\r[%s] %3d%% %llu MiB", bar, static_cast<int>(done * 100 / total_), done >> 20);
        } else {
            fprintf(stderr, "\r%llu MiB", done >> 20);
        }
        if (last) fputc('\n', stderr);
        fflush(stderr);
    }

private:
    bool on_;
    unsigned long long total_;
    std::chrono::steady_clock::time_point shown_{};
};

// Opens the pipe; while nobody serves it (no pipe yet, or refused) and the
// wait allows, tries again every 100 ms. 0 or the error number.
static int OpenPipe(const std::string& path, unsigned long waitSeconds, int* fd) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
    for (;;) {
        const int rc = kxOpenFd(fd, path.c_str(), "wb", "", 0);
        if (rc == 0) return 0;
        if ((rc != ENOENT && rc != ECONNREFUSED) || std::chrono::steady_clock::now() >= end) return rc;
        kxSleep(100);
    }
}

int main(int argc, char** argv) {
    Options o;
    std::vector<std::string> names;
    unsigned long n = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* next = (i + 1 < argc) ? argv[i + 1] : nullptr;
        if (a == "--help" || a == "-h") {
            fputs(usageText, stdout);
            return 0;
        } else if (a == "--wait" && ParseCount(next, &o.waitSeconds)) {
            ++i;
        } else if (a == "--block" && ParseCount(next, &o.block) && o.block > 0 && o.block <= (64ul << 20)) {
            ++i;
        } else if (a == "--count" && next && ParseCount(next, &n)) {
            o.count = n;
            ++i;
        } else if (a == "--progress") {
            o.progress = 1;
        } else if (a == "--no-progress") {
            o.progress = 0;
        } else if (a == "-" || a.empty() || a[0] != '-') {
            names.push_back(a);
        } else {
            fprintf(stderr, "pipesend: bad option %s\n\n%s", a.c_str(), usageText);
            return 2;
        }
    }
    if (names.empty() || names.size() > 2 || names[0].empty() || names[0] == "-") {
        fprintf(stderr, "%s", usageText);
        return 2;
    }
    o.pipe = names[0];
    if (names.size() == 2) o.file = names[1];
    // The server's own rule: a name without a backslash is a bare port name.
    const std::string pipePath = o.pipe.find('\\') == std::string::npos ? "\\PIPE\\" + o.pipe : o.pipe;

    FILE* in = stdin;
    unsigned long long total = 0;  // 0: size not known
    if (o.file != "-") {
        in = fopen(o.file.c_str(), "rb");
        if (!in) {
            fprintf(stderr, "pipesend: cannot read %s: %s\n", o.file.c_str(), strerror(errno));
            return 1;
        }
        if (fseek(in, 0, SEEK_END) == 0) {
            const long size = ftell(in);
            if (size > 0) total = static_cast<unsigned long long>(size);
            fseek(in, 0, SEEK_SET);
        }
    }
    if (o.count != ~0ull && (total == 0 || total > o.count)) total = o.count;

    int fd = -1;
    const int openRc = OpenPipe(pipePath, o.waitSeconds, &fd);
    if (openRc != 0) {
        fprintf(stderr, "pipesend: cannot open %s: %s\n", pipePath.c_str(), strerror(openRc));
        if (in != stdin) fclose(in);
        return 1;
    }

    const bool show = o.progress == 1 || (o.progress == -1 && (total == 0 ? in == stdin : total >= largeJob) && ConsoleWatches());
    Progress progress(show, total);
    std::vector<char> buffer(o.block);
    unsigned long long sent = 0;
    int status = 0;
    for (;;) {
        const unsigned long long left = o.count - sent;
        const size_t want = left < buffer.size() ? static_cast<size_t>(left) : buffer.size();
        const size_t got = want ? fread(buffer.data(), 1, want, in) : 0;
        size_t done = 0;
        while (done < got) {
            const long n = os2Write(fd, buffer.data() + done, got - done);
            if (n <= 0) {
                fprintf(stderr, "\npipesend: write to %s failed after %llu bytes: %s\n", pipePath.c_str(), sent,
                        n < 0 ? strerror(errno) : "nothing written");
                status = 1;
                break;
            }
            done += static_cast<size_t>(n);
            sent += static_cast<unsigned long long>(n);
        }
        if (status != 0) break;
        progress.Update(sent, false);
        if (got < want || want == 0) {
            if (ferror(in)) {
                fprintf(stderr, "\npipesend: cannot read %s after %llu bytes\n", o.file.c_str(), sent);
                status = 1;
            }
            break;
        }
    }
    if (status == 0) progress.Update(sent, true);
    if (os2Close(fd) != 0 && status == 0) {
        fprintf(stderr, "pipesend: closing %s failed: %s\n", pipePath.c_str(), strerror(errno));
        status = 1;
    }
    if (in != stdin) fclose(in);
    return status;
}
