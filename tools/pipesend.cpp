// SPDX-License-Identifier: Apache-2.0
// This file holds only operating-system-independent code.
//
// A pipe client that prints the way a spooler does: it opens a port's named
// pipe (\PIPE\PRT2, or PRT2 which gets the prefix) once it has the job's
// first bytes, writes one job (a file or standard input) into it, ends the
// job by shutting down its sending direction and waits for the server's
// verdict, showing on standard error
// why netjob waits meanwhile (a printer it cannot reach). The exit status
// says how the job ended: 0 only when netjob reports it delivered to the
// printer, 5 when every byte went to the printer but it did not confirm the
// job. With --no-status it writes and closes, as an OS/2 client does, and 0
// then means only that the whole job was written.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kxlib/util/kxfile.h"
#include "kxlib/util/kxsystem.h"
#include "os2/os2refusal.h"
#include "os2/os2file.h"
#include "os2/os2pipeclient.h"
#include "os2/os2vio.h"
#include "protocol/pipename.h"
#include "protocol/statusline.h"
#include "tools/pipejob.h"
#include "tools/tooloptions.h"

static const char usageText[] =
    "usage: pipesend [options] PIPE [FILE]\n"
    "\n"
    "Writes FILE (or standard input when FILE is missing or -) as one print\n"
    "job into the named pipe PIPE: a full name such as \\PIPE\\PRT2, or a bare\n"
    "port name such as PRT2. Then waits for netjob's report on the job, and\n"
    "shows on standard error why netjob waits meanwhile (a printer it cannot\n"
    "reach yet).\n"
    "Exit status: 0 delivered to the printer, 1 not sent (file, pipe), 2 bad\n"
    "options, 3 not delivered, 4 no report (server stopped or gone), 5 sent\n"
    "whole but not confirmed by the printer (the message names the reason;\n"
    "it may or may not be printed).\n"
    "\n"
    "  --wait SECONDS   retry opening the pipe while nobody serves it yet\n"
    "  --block BYTES    size of each write (default 1048576)\n"
    "  --count BYTES    send at most BYTES of the input (pipesend --count 1073741824\n"
    "                   PRT2 /dev/zero makes a job of 1 GiB)\n"
    "  --status-timeout SECONDS\n"
    "                   wait at most SECONDS for the report once the job is\n"
    "                   written (default: as long as the server works on it)\n"
    "  --show-status    write the server's status line to standard output\n"
    "  --no-status      write and close without waiting for the report (exit 0\n"
    "                   when the whole job was written)\n"
    "  --progress       always show a progress bar on standard error\n"
    "  --no-progress    never show one (default: shown for jobs of 8 MiB\n"
    "                   and more when standard error is a terminal)\n"
    "  --help           this text\n";

static const unsigned long long largeJob = 8ull << 20;
static const unsigned long maxBlock = 64ul << 20;

// Exit codes (pipesend(1), EXIT STATUS).
enum {
    kDelivered = 0,
    kNotSent = 1,
    kBadUsage = 2,
    kUndelivered = 3,
    kNoStatus = 4,
    kUnconfirmed = 5,
};

struct Options {
    std::string pipe;
    std::string file = "-";
    unsigned long waitSeconds = 0;
    unsigned long block = 1ul << 20;
    unsigned long long count = ~0ull;  // bytes of input to send at most
    unsigned long statusTimeout = 0;   // seconds; 0: no limit
    bool status = true;
    bool showStatus = false;
    int progress = -1;  // -1: decide by the console
};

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
        drawn_ = !last;
        if (last) fputc('\n', stderr);
        fflush(stderr);
    }
    // Ends a bar that is cut short, so that a message starts on a line of
    // its own; the next update draws it again below.
    void Break() {
        if (drawn_) fputc('\n', stderr);
        drawn_ = false;
    }

private:
    bool on_;
    bool drawn_ = false;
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

// The pipe and the socket this client tries, for a message.
static std::string PipeAndSocket(const std::string& pipePath) {
    char where[kPipeJobWhereSize];
    PipeJobWhere(pipePath.c_str(), where, sizeof where);
    return where;
}

// A service's socket lets in its group only (lp under netjob@.service),
// and root is no exception to the rule that a client trusts one other
// user's directories only through their group: the fix is to print as a
// member of that group, in the service's run directory.
static void ShowGroupHint(const std::string& pipePath, const Options& o) {
    char group[128];
    BOOL member = FALSE;
    if (os2PipeSocketGroup(pipePath.c_str(), group, sizeof group, &member) != NO_ERROR || member) return;
    char runDir[4096];
    int fromEnv = 0;
    if (os2RunDirName(runDir, sizeof runDir, &fromEnv) != NO_ERROR) runDir[0] = '\0';
    fprintf(stderr,
            "pipesend: only members of the socket's group %s may print into it: run pipesend as one, for example\n"
            "  sudo -u %s env KXRUNDIR=%s pipesend %s %s\n",
            group, group, runDir, o.pipe.c_str(), o.file.c_str());
}

// What pipesend says while netjob waits (it retries the printer): one line
// per interim line, ahead of the progress bar.
struct WaitShow {
    Progress* progress;
    const std::string* pipePath;
};

static void ShowWaiting(const JobStatus& w, void* context) {
    WaitShow* show = static_cast<WaitShow*>(context);
    show->progress->Break();
    char cause[kPipeJobCauseSize];
    PipeJobCause(w, cause, sizeof cause);
    fprintf(stderr, "pipesend: job %llu on %s waits: %s; netjob keeps trying (%llu s)\n", w.job,
            show->pipePath->c_str(), cause, w.since);
    if (w.hasPrinter && strcmp(w.printer, "none") != 0)
        fprintf(stderr, "pipesend: the printer reports %s\n", w.printer);
    fflush(stderr);
}

// Judges the server's report; the exit code.
static int Judge(PipeJob* j, const Options& o, const std::string& pipePath) {
    if (j->got == PipeJob::GOT_UNREADABLE) {
        char what[kPipeJobCauseSize];
        PipeJobUnreadable(j, what, sizeof what);
        fprintf(stderr, "pipesend: unreadable status from %s after %llu bytes: %s\n",
                PipeAndSocket(pipePath).c_str(), j->sent, what);
        return kNoStatus;
    }
    if (j->got != PipeJob::GOT_VERDICT) {
        const char* why = j->readErr == 0            ? "the server stopped or went away before it reported"
                          : j->readErr == ETIMEDOUT  ? "no report within the --status-timeout"
                                                     : strerror(j->readErr);
        fprintf(stderr, "pipesend: no delivery status from %s after %llu bytes: %s; the job may not be printed\n",
                PipeAndSocket(pipePath).c_str(), j->sent, why);
        return kNoStatus;
    }
    const JobStatus& s = j->verdict;
    if (o.showStatus) {
        fputs(j->line, stdout);
        fflush(stdout);
    }
    if (s.verdict == VERDICT_DELIVERED) return kDelivered;
    char cause[kPipeJobCauseSize];
    PipeJobCause(s, cause, sizeof cause);
    if (s.verdict == VERDICT_UNCONFIRMED) {
        fprintf(stderr,
                "pipesend: job %llu on %s not confirmed: %s; every byte was sent, the printer acknowledged %llu of "
                "%llu; it may or may not be printed\n",
                s.job, PipeAndSocket(pipePath).c_str(), cause, s.acked, s.read);
    } else {
        fprintf(stderr, "pipesend: job %llu on %s not delivered: %s; the printer acknowledged %llu of %llu bytes\n",
                s.job, PipeAndSocket(pipePath).c_str(), cause, s.acked, s.read);
    }
    if (s.answerLength > 0) {
        fprintf(stderr, "pipesend: the printer answered %llu bytes: %s%s\n", s.answerLength, s.answer,
                s.answerShown < s.answerLength ? "..." : "");
    }
    if (s.hasPrinter && strcmp(s.printer, "none") != 0) fprintf(stderr, "pipesend: the printer reports %s\n", s.printer);
    return s.verdict == VERDICT_UNCONFIRMED ? kUnconfirmed : kUndelivered;
}

// The value of --wait, --block, --count or --status-timeout; false (with
// the message) when it is bad.
static bool TakeNumber(const std::string& a, const char* next, Options* o) {
    unsigned long long n = 0;
    const unsigned long long most = a == "--block" ? maxBlock : a == "--count" ? ~0ull : 0xFFFFFFFFull;
    const bool good = ParseOptionNumber(next, most, &n) && (a != "--block" || n > 0);
    if (!good) {
        fprintf(stderr, "pipesend: bad value for %s: %s%s\n\n%s", a.c_str(), next ? next : "(none)",
                a == "--block" ? " (1 to 67108864 bytes)" : "", usageText);
        return false;
    }
    if (a == "--wait") o->waitSeconds = static_cast<unsigned long>(n);
    if (a == "--block") o->block = static_cast<unsigned long>(n);
    if (a == "--count") o->count = n;
    if (a == "--status-timeout") o->statusTimeout = static_cast<unsigned long>(n);
    return true;
}

// The options and the names (PIPE, FILE) in *names. -1 when they are good,
// else the exit code (0 after --help).
static int ParseArgs(int argc, char** argv, Options* o, std::vector<std::string>* names) {
    return WalkOptions(argc, argv, "pipesend", usageText, [o, names](const std::string& a, const char* next) {
        if (a == "--wait" || a == "--block" || a == "--count" || a == "--status-timeout")
            return TakeNumber(a, next, o) ? OPTION_VALUE : OPTION_REFUSED;
        if (a == "--progress") {
            o->progress = 1;
        } else if (a == "--no-progress") {
            o->progress = 0;
        } else if (a == "--no-status") {
            o->status = false;
        } else if (a == "--show-status") {
            o->showStatus = true;
        } else if (a == "-" || a.empty() || a[0] != '-') {
            names->push_back(a);
            return OPTION_NAME;
        } else {
            return OPTION_UNKNOWN;
        }
        return OPTION_SWITCH;
    });
}

// The command line into *o and the pipe's full name into *pipePath; -1
// when it is good, else the exit code.
static int ReadCommandLine(int argc, char** argv, Options* o, std::string* pipePath) {
    std::vector<std::string> names;
    const int parsed = ParseArgs(argc, argv, o, &names);
    if (parsed >= 0) return parsed;
    if (names.empty() || names.size() > 2 || names[0].empty() || names[0] == "-") {
        fprintf(stderr, "%s", usageText);
        return kBadUsage;
    }
    o->pipe = names[0];
    if (names.size() == 2) o->file = names[1];
    // The ports' naming rule, as the server applies it: a name the server
    // would never serve is refused here, not looked for.
    PipeName name;
    const PipeNameCheck nameCheck = MakePipeName(o->pipe.c_str(), &name);
    if (nameCheck != PIPENAME_OK) {
        fprintf(stderr, "pipesend: invalid pipe name %.100s: %s\n", o->pipe.c_str(), PipeNameProblem(nameCheck));
        return kBadUsage;
    }
    *pipePath = name.full;
    return -1;
}

// One job on its way: the input, the pipe, how far it got.
struct Sending {
    int in = 0;                    // standard input unless a file is named
    int fd = -1;                   // the pipe
    unsigned long long total = 0;  // 0: size not known
    unsigned long long read = 0;   // bytes read from the input
    unsigned long long sent = 0;
    int status = kDelivered;
    int writeErr = 0;
};

// Opens the input and learns its size, cut to --count; false (with the
// message) when the file cannot be read.
static bool OpenInput(const Options& o, Sending* s) {
    if (o.file != "-") {
        const int rc = kxOpenFd(&s->in, o.file.c_str(), "rb", "", 0);
        if (rc != 0) {
            fprintf(stderr, "pipesend: cannot read %s: %s\n", o.file.c_str(), strerror(rc));
            return false;
        }
        os2FileStatus st;
        if (os2FStat(s->in, &st) == 0 && !st.isDirectory) s->total = st.size;
    }
    if (o.count != ~0ull && (s->total == 0 || s->total > o.count)) s->total = o.count;
    return true;
}

// Opens the pipe; false (with the message, the input closed) when it
// cannot.
static bool ConnectPipe(const std::string& pipePath, const Options& o, Sending* s) {
    const int openRc = OpenPipe(pipePath, o.waitSeconds, &s->fd);
    char where[4200] = "", why[1024] = "";
    if (openRc != 0 && (openRc == EACCES || openRc == EPERM) &&
        os2PipeClientRefusal(pipePath.c_str(), where, sizeof where, why, sizeof why) != ERROR_NO_DATA &&
        where[0] != '\0') {
        // "Permission denied" alone does not say whose socket it is, who may
        // use it, or that nobody serves the port at all.
        fprintf(stderr, "pipesend: cannot open %s: %s: %s\n", PipeAndSocket(pipePath).c_str(), where, why);
        ShowGroupHint(pipePath, o);
        if (s->in != 0) os2Close(s->in);
        return false;
    }
    if (openRc != 0) {
        fprintf(stderr, "pipesend: cannot open %s: %s%s\n", PipeAndSocket(pipePath).c_str(), strerror(openRc),
                openRc == ENOENT || openRc == ECONNREFUSED ? "; no netjob serves this port with this KXRUNDIR" : "");
        if (s->in != 0) os2Close(s->in);
        return false;
    }
    return true;
}

// Writes a block whole without reading the server's lines (--no-status);
// 0 or the error number.
static int WritePlain(int fd, const char* data, long got, unsigned long long* sent) {
    long done = 0;
    while (done < got) {
        const long n = os2Write(fd, data + done, static_cast<unsigned long>(got - done));
        if (n <= 0) return n < 0 ? errno : EIO;
        done += n;
        *sent += static_cast<unsigned long long>(n);
    }
    return 0;
}

// The job's buffer, left uninitialised: every byte sent was read into it.
struct Block {
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
};

// One read of the input, at most a block and never past --count: the bytes
// read, 0 at its end, or -1 (with the message, status kNotSent) when it
// failed. One read passes on what has arrived: a slow producer's bytes go
// out as they come, not once a whole block is filled.
static long ReadInput(const Options& o, Block* buffer, Progress* progress, Sending* s) {
    const unsigned long long left = o.count - s->read;
    const unsigned long want = left < buffer->size ? static_cast<unsigned long>(left) : buffer->size;
    if (want == 0) return 0;
    for (;;) {
        const long got = os2Read(s->in, buffer->bytes.get(), want);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int readErr = errno;
            progress->Break();
            fprintf(stderr, "pipesend: cannot read %s after %llu bytes: %s\n", o.file.c_str(), s->sent,
                    strerror(readErr));
            s->status = kNotSent;
            return -1;
        }
        s->read += static_cast<unsigned long long>(got);
        return got;
    }
}

// Copies the input into the pipe, starting with the first got bytes already
// in buffer, until its end, --count, a failed read (status kNotSent) or a
// failed write (writeErr); closes the input.
static void SendInput(const Options& o, PipeJob* job, Progress* progress, Sending* s, Block* buffer, long got) {
    while (got > 0) {
        if (o.status) {
            // Reads netjob's interim lines meanwhile.
            s->writeErr = PipeJobWrite(job, buffer->bytes.get(), static_cast<unsigned long>(got));
            s->sent = job->sent;
        } else {
            s->writeErr = WritePlain(s->fd, buffer->bytes.get(), got, &s->sent);
        }
        if (s->writeErr != 0) break;
        progress->Update(s->sent, false);
        got = ReadInput(o, buffer, progress, s);
    }
    if (s->in != 0) os2Close(s->in);
}

// The end of a job sent with --no-status: the whole job written and the
// pipe closed is all it can tell; the exit code.
static int EndPlain(const std::string& pipePath, Progress* progress, Sending* s) {
    if (s->writeErr != 0) {
        progress->Break();
        fprintf(stderr, "pipesend: write to %s failed after %llu bytes: %s\n", PipeAndSocket(pipePath).c_str(),
                s->sent, strerror(s->writeErr));
        s->status = kNotSent;
    }
    if (s->status == kDelivered) progress->Update(s->sent, true);
    if (os2Close(s->fd) != 0 && s->status == kDelivered) {
        const int closeErr = errno;
        fprintf(stderr, "pipesend: closing %s failed: %s\n", PipeAndSocket(pipePath).c_str(), strerror(closeErr));
        s->status = kNotSent;
    }
    return s->status;
}

// The end of a job whose verdict is awaited: ends it, waits for the
// server's report and judges it; the exit code.
static int EndAndAwait(const Options& o, const std::string& pipePath, PipeJob* job, Progress* progress,
                       Sending* s) {
    if (s->status != kDelivered) {
        // The input failed: closing ends the job at the server with the part
        // that arrived (the protocol has no way to cancel a job), so the
        // exit status must say the job was not sent whole.
        os2Close(s->fd);
        return s->status;
    }
    if (s->writeErr == 0) {
        progress->Update(s->sent, true);
        // An end that fails means the server has gone; its report may
        // still wait in the connection.
        PipeJobEnd(job);
    } else {
        // The server stopped taking the job: when it ended the job itself it
        // has reported why before it dropped the connection.
        progress->Break();
    }
    const int timeoutMs = o.statusTimeout == 0          ? -1
                          : o.statusTimeout > 2000000ul ? 2000000000
                                                        : static_cast<int>(o.statusTimeout * 1000);
    PipeJobAwait(job, timeoutMs);
    const int status = Judge(job, o, pipePath);
    os2Close(s->fd);
    return status;
}

int main(int argc, char** argv) {
    Options o;
    std::string pipePath;
    const int bad = ReadCommandLine(argc, argv, &o, &pipePath);
    if (bad >= 0) return bad;
    Sending s;
    if (!OpenInput(o, &s)) return kNotSent;
    const bool show =
        o.progress == 1 || (o.progress == -1 && (s.total == 0 ? s.in == 0 : s.total >= largeJob) && ConsoleWatches());
    Progress progress(show, s.total);
    // The pipe is opened once the job's first bytes are in hand: netjob lets
    // a client go that connects and then sends nothing for a while, and the
    // program that writes into pipesend's input may take longer than that
    // to begin. An input that ends at once is an empty job, sent as such.
    // The buffer holds one block, or the whole input when that is known and
    // smaller. It is never zeroed: a job from standard input (size unknown)
    // touches only the pages its bytes are read into.
    const unsigned long long need = s.total != 0 && s.total < o.block ? s.total : o.block;
    Block buffer;
    buffer.bytes.reset(new char[static_cast<size_t>(need)]);
    buffer.size = static_cast<size_t>(need);
    const long first = ReadInput(o, &buffer, &progress, &s);
    if (first < 0) {
        if (s.in != 0) os2Close(s.in);
        return kNotSent;
    }
    if (!ConnectPipe(pipePath, o, &s)) return kNotSent;

    WaitShow waitShow = {&progress, &pipePath};
    PipeJob job;
    job.fd = s.fd;
    os2PipeSendBuffer(s.fd, kPipeJobSendBuffer);
    job.onWaiting = ShowWaiting;
    job.context = &waitShow;
    SendInput(o, &job, &progress, &s, &buffer, first);
    if (!o.status) return EndPlain(pipePath, &progress, &s);
    return EndAndAwait(o, pipePath, &job, &progress, &s);
}
