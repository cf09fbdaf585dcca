// SPDX-License-Identifier: Apache-2.0
// This file holds only operating-system-independent code.
//
// A loopback printer: a real peer for the print port server, its tests, the
// demo and the benchmark. It listens on a URL, reads each job in mode KXEOF
// until the sender's half-close, stores it in a numbered file, answers a
// configurable text and closes. For fault tests it can refuse connections
// for a while, stall without answering, reset a connection mid-job, send
// status before it reads, read slowly, or stop reading part-way for a while
// and then read on (a printer out of paper until someone fills it). As a PJL printer it answers ECHO
// and reports each PJL job's START and END (with its pages) as HP's
// printers do, or reports the job cancelled, or an END for another job, or
// an END before it has read the job's end.
//
// What it prints is what it holds: a job that it could not store whole is
// never reported as stored, and the sender sees a reset, as from a printer
// that failed.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kxlib/socket/kxsocket.h"
#include "kxlib/util/kxerror.h"
#include "kxlib/util/kxpath.h"
#include "kxlib/util/kxsystem.h"
#include "kxlib/util/kxtext.h"

static const char usageText[] =
    "usage: loopprinter [options] [URL]\n"
    "\n"
    "Listens on URL (default tcp://127.0.0.1:9100) and stores each print job\n"
    "that arrives in DIR/job00001.prn, job00002.prn, ... After the sender's\n"
    "half-close it answers and closes the connection. The port is 1 to 65535;\n"
    "with port 0 the printer picks a free port itself. Writes \"listening\n"
    "HOST:PORT\" and one line per job on standard output.\n"
    "\n"
    "  --dir DIR            directory for the job files, created when missing\n"
    "                       (default: .)\n"
    "  --discard            count the bytes of each job, store nothing\n"
    "  --answer TEXT        answer TEXT after the half-close (default: none)\n"
    "  --answer-size N      answer N bytes of a repeating pattern instead\n"
    "  --port-file FILE     also write the port number to FILE\n"
    "  --jobs N             end after N jobs\n"
    "  --refuse-for SECONDS do not listen during the first SECONDS\n"
    "  --stall              read the job, then never answer nor close\n"
    "  --reset-after BYTES  reset the connection once BYTES of a job arrived\n"
    "  --status-first BYTES send BYTES of status lines before reading the job\n"
    "  --rate BYTES         read at most BYTES per second\n"
    "  --pause-after BYTES  stop reading once BYTES of a job arrived (out of\n"
    "                       paper); its connection stays open\n"
    "  --pause-ms MS        read on after MS milliseconds (default: never)\n"
    "  --pause-until FILE   read on once FILE exists (someone added paper),\n"
    "                       or after --pause-ms if that comes first\n"
    "  --receive-buffer BYTES  the connections' receive buffer: a small one\n"
    "                       closes the window soon after a pause begins\n"
    "  --fault-jobs N       --stall, --reset-after, --status-first, --rate and\n"
    "                       --pause-after apply to the first N jobs only\n"
    "  --pjl                a PJL printer: answers @PJL ECHO and, while job\n"
    "                       status is on (@PJL USTATUS JOB=ON), reports each\n"
    "                       job's START at @PJL JOB and END with NAME and PAGES\n"
    "                       (the form feeds in the job's data) at @PJL EOJ\n"
    "  --pjl-cancel         as --pjl, but the job is cancelled: CANCELED with\n"
    "                       its NAME instead of END\n"
    "  --pjl-stale          as --pjl, but the END names another job\n"
    "  --pjl-silent         as --pjl, but no END ever comes\n"
    "  --pjl-pages N        as --pjl, but the END says PAGES=N whatever the job\n"
    "  --pjl-early-end      as --pjl, but the END comes when the job pauses\n"
    "                       (--pause-after), before the job's end was read\n"
    "  --help               this text\n";

// What a PJL printer reports at the end of a job (EOJ).
enum PjlMode { PJL_OFF = 0, PJL_PRINT, PJL_CANCEL, PJL_STALE, PJL_SILENT, PJL_EARLY };

struct Options {
    std::string url = "tcp://127.0.0.1:9100";
    std::string dir = ".";
    std::string portFile;
    std::string answer;
    bool discard = false;
    bool stall = false;
    unsigned long jobs = 0;         // 0: no end
    unsigned long refuseFor = 0;    // seconds
    unsigned long resetAfter = 0;   // 0: never
    unsigned long statusFirst = 0;  // bytes of status sent before reading
    unsigned long rate = 0;         // bytes per second; 0: no limit
    unsigned long faultJobs = 0;    // 0: every job
    unsigned long pauseAfter = 0;   // bytes; 0: never
    unsigned long pauseMs = 0;      // 0: for ever
    std::string pauseUntil;         // the pause ends once this file exists
    unsigned long receiveBuffer = 0;  // 0: the host's
    PjlMode pjl = PJL_OFF;
    std::string pjlPages;  // the END's PAGES; empty: the form feeds
};

static const int32_t receiveBlock = 1 << 20;
static const uint32_t jobTimeout = 3600;
static const int32_t closeLinger = 10;

static bool ParseCount(const char* text, unsigned long* value) {
    if (!text || !*text) return false;
    char* end = nullptr;
    errno = 0;
    *value = strtoul(text, &end, 10);
    return errno == 0 && end && *end == '\0' && text[0] != '-';
}

// The options without a value; false for any other word.
static bool TakeSwitch(const std::string& a, Options* o) {
    if (a == "--discard") {
        o->discard = true;
    } else if (a == "--stall") {
        o->stall = true;
    } else if (a == "--pjl") {
        o->pjl = PJL_PRINT;
    } else if (a == "--pjl-cancel") {
        o->pjl = PJL_CANCEL;
    } else if (a == "--pjl-stale") {
        o->pjl = PJL_STALE;
    } else if (a == "--pjl-silent") {
        o->pjl = PJL_SILENT;
    } else if (a == "--pjl-early-end") {
        o->pjl = PJL_EARLY;
    } else {
        return false;
    }
    return true;
}

// The options that take a word or a number; false when a is none of them
// or its value is missing or out of range, which makes it a bad option.
static bool TakeValue(const std::string& a, const char* next, Options* o) {
    unsigned long n = 0;
    if (a == "--dir" && next) {
        o->dir = next;
    } else if (a == "--port-file" && next) {
        o->portFile = next;
    } else if (a == "--answer" && next) {
        o->answer = next;
    } else if (a == "--answer-size" && ParseCount(next, &n)) {
        o->answer.clear();
        for (unsigned long k = 0; k < n; ++k) o->answer += static_cast<char>('A' + k % 26);
    } else if (a == "--jobs" && ParseCount(next, &n)) {
        o->jobs = n;
    } else if (a == "--refuse-for" && ParseCount(next, &n)) {
        o->refuseFor = n;
    } else if (a == "--reset-after" && ParseCount(next, &n) && n > 0) {
        o->resetAfter = n;
    } else if (a == "--status-first" && ParseCount(next, &n) && n > 0 && n <= 0x7FFFFFFFul) {
        o->statusFirst = n;
    } else if (a == "--rate" && ParseCount(next, &n) && n > 0) {
        o->rate = n;
    } else if (a == "--pause-after" && ParseCount(next, &n) && n > 0) {
        o->pauseAfter = n;
    } else if (a == "--pause-ms" && ParseCount(next, &n) && n <= 86400000ul) {
        o->pauseMs = n;
    } else if (a == "--pause-until" && next && *next) {
        o->pauseUntil = next;
    } else if (a == "--receive-buffer" && ParseCount(next, &n) && n > 0 && n <= 0x7FFFFFFFul) {
        o->receiveBuffer = n;
    } else if (a == "--pjl-pages" && ParseCount(next, &n)) {
        o->pjlPages = std::to_string(n);
        if (o->pjl == PJL_OFF) o->pjl = PJL_PRINT;
    } else if (a == "--fault-jobs" && ParseCount(next, &n)) {
        o->faultJobs = n;
    } else {
        return false;
    }
    return true;
}

// 0 when the command line is good, else the exit code (0 for --help is
// reported through *done).
static int ParseOptions(int argc, char** argv, Options* o, bool* done) {
    *done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* next = (i + 1 < argc) ? argv[i + 1] : nullptr;
        if (a == "--help" || a == "-h") {
            fputs(usageText, stdout);
            *done = true;
            return 0;
        }
        if (TakeSwitch(a, o)) continue;
        if (TakeValue(a, next, o)) {
            ++i;
            continue;
        }
        if (!a.empty() && a[0] != '-') {
            o->url = a;
            continue;
        }
        fprintf(stderr, "loopprinter: bad option %s\n\n%s", a.c_str(), usageText);
        return 2;
    }
    return 0;
}

// An IPv6 address keeps its brackets, which the URL's split took off: its
// own colons would otherwise run into the port's.
static std::string HostPart(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

static std::string ListenUrl(const std::string& scheme, const std::string& host, unsigned port) {
    return scheme + "://" + HostPart(host) + ":" + std::to_string(port);
}

// The URL's port: decimal, 0 (pick one) to 65535. False for anything else,
// so that a typo never makes the printer listen on another port than the
// one it names.
static bool UrlPort(const std::string& url, unsigned* port) {
    std::vector<char> text(url.begin(), url.end());
    text.push_back('\0');
    char *scheme, *host, *portText, *rest;
    kxSocket::SplitURL(text.data(), &scheme, &host, &portText, &rest);
    if (*portText == '\0' || strlen(portText) > 5) return false;
    unsigned value = 0;
    for (const char* p = portText; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + static_cast<unsigned>(*p - '0');
    }
    if (value > 65535) return false;
    *port = value;
    return true;
}

// Listens on the URL. Port 0 asks the printer to pick: the socket layer
// does not tell which port the system chose, so the printer tries random
// ports below the system's ephemeral range until one is free, and so knows
// the port it listens on. *port receives it.
static int32_t ListenOn(kxSocket* listener, const Options& o, unsigned* port) {
    std::vector<char> text(o.url.begin(), o.url.end());
    text.push_back('\0');
    char *scheme, *host, *portText, *rest;
    kxSocket::SplitURL(text.data(), &scheme, &host, &portText, &rest);
    const std::string schemeName = *scheme ? scheme : "tcp";
    const std::string hostName = *host ? host : "127.0.0.1";
    unsigned wanted = 0;
    if (!UrlPort(o.url, &wanted)) return kRcInvalidArgument;
    if (wanted != 0 || *port != 0) {
        if (wanted != 0) *port = wanted;
        return listener->Listen("KXEOF", ListenUrl(schemeName, hostName, *port).c_str(), 16);
    }
    std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<unsigned> range(20000, 32767);
    int32_t rc = kRcAddressInUse;
    for (int attempt = 0; attempt < 200 && rc != 0; ++attempt) {
        *port = range(pick);
        rc = listener->Listen("KXEOF", ListenUrl(schemeName, hostName, *port).c_str(), 16);
        if (rc != 0 && rc != kRcAddressInUse) return rc;  // only a busy port is worth another try
    }
    return rc;
}

static void Announce(const Options& o, unsigned port) {
    std::vector<char> text(o.url.begin(), o.url.end());
    text.push_back('\0');
    char *scheme, *host, *portText, *rest;
    kxSocket::SplitURL(text.data(), &scheme, &host, &portText, &rest);
    if (!o.portFile.empty()) {
        // Written under another name first, so that a reader never sees
        // half a number.
        const std::string temp = o.portFile + ".new";
        FILE* f = fopen(temp.c_str(), "w");
        if (f) {
            fprintf(f, "%u\n", port);
            fclose(f);
            rename(temp.c_str(), o.portFile.c_str());
        }
    }
    printf("listening %s:%u\n", HostPart(*host ? host : "127.0.0.1").c_str(), port);
    fflush(stdout);
}

// Status lines a printer sends while it works, PJL style, cut to n bytes.
static std::string StatusText(unsigned long n) {
    static const char line[] = "@PJL INFO STATUS CODE=10001 DISPLAY=\"READY\" ONLINE=TRUE\r\n";
    std::string text;
    text.reserve(n);
    while (text.size() < n) text.append(line, std::min(sizeof line - 1, static_cast<size_t>(n - text.size())));
    return text;
}

// The PJL side of a printer, as HP's PJL Technical Reference describes it,
// fed with the job's bytes as they arrive. A UEL (ESC "%-12345X") puts it
// into PJL command mode; there each line that begins with "@PJL" is a
// command, and the first line that does not begins the job's data (the
// printer switches language by itself). Job status is per connection and
// reported only while USTATUS JOB is on: START when the JOB command is
// read, END (with the EOJ's name and the form feeds of the data between
// JOB and EOJ as PAGES) when the EOJ command is read. What it sends back
// collects in replies, what it says for the log in notes.
class PjlPrinter {
public:
    PjlPrinter(PjlMode mode, const std::string& pages) : mode_(mode), pages_(pages) {}

    void Feed(const char* data, size_t n) {
        for (size_t i = 0; i < n; ++i) Take(static_cast<unsigned char>(data[i]));
    }
    std::string TakeReplies() { return std::move(replies_); }
    // --pjl-early-end: the END of the innermost open job now, with the
    // pages so far; its EOJ then reports nothing.
    void EndEarly() {
        if (mode_ != PJL_EARLY || !jobStatus_ || jobs_.empty() || jobs_.back().ended) return;
        OpenJob& job = jobs_.back();
        job.ended = true;
        const std::string pages = PagesOf(job);
        Report("END", "NAME=\"" + job.name + "\"\r\nPAGES=" + pages + "\r\n",
               "pjl END \"" + job.name + "\" pages " + pages + " early");
    }
    std::vector<std::string> TakeNotes() { return std::move(notes_); }

private:
    enum State { DATA, LINE_START, COMMAND };
    static const size_t lineMax = 4096;  // longer command lines are cut, as a printer would

    static std::string Upper(std::string text) {
        for (char& c : text)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return text;
    }
    static std::string Trim(const std::string& text) {
        const size_t first = text.find_first_not_of(" \t\r");
        if (first == std::string::npos) return "";
        return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
    }
    // The NAME = "..." of a JOB or EOJ command; found is false without one.
    static std::string NameOf(const std::string& args, bool* found) {
        *found = false;
        const std::string upper = Upper(args);
        size_t at = upper.find("NAME");
        while (at != std::string::npos) {
            size_t p = at + 4;
            while (p < args.size() && (args[p] == ' ' || args[p] == '\t')) ++p;
            if (p < args.size() && args[p] == '=') {
                ++p;
                while (p < args.size() && (args[p] == ' ' || args[p] == '\t')) ++p;
                if (p < args.size() && args[p] == '"') {
                    const size_t close = args.find('"', p + 1);
                    if (close != std::string::npos) {
                        *found = true;
                        return args.substr(p + 1, close - p - 1);
                    }
                }
            }
            at = upper.find("NAME", at + 4);
        }
        return "";
    }

    struct OpenJob;
    std::string PagesOf(const OpenJob& job) const {
        return pages_.empty() ? std::to_string(formFeeds_ - job.formFeedsBefore) : pages_;
    }

    void Report(const std::string& kind, const std::string& lines, const std::string& note) {
        replies_ += "@PJL USTATUS JOB\r\n" + kind + "\r\n" + lines + "\f";
        notes_.push_back(note);
    }

    void Command(const std::string& line) {
        const std::string text = Trim(line);
        const size_t blank = text.find_first_of(" \t");
        const std::string word = Upper(text.substr(0, blank));
        const std::string args = blank == std::string::npos ? "" : Trim(text.substr(blank + 1));
        if (word == "ECHO") {
            replies_ += "@PJL ECHO" + (args.empty() ? "" : " " + args) + "\r\n\f";
            notes_.push_back("pjl ECHO " + args);
        } else if (word == "USTATUSOFF") {
            jobStatus_ = false;
        } else if (word == "USTATUS") {
            std::string setting;
            for (char c : Upper(args))
                if (c != ' ' && c != '\t') setting += c;
            if (setting == "JOB=ON") jobStatus_ = true;
            if (setting == "JOB=OFF") jobStatus_ = false;
        } else if (word == "JOB") {
            // Jobs nest: a host's envelope often holds a driver's own
            // JOB ... EOJ, and each EOJ ends the innermost open job.
            bool named = false;
            const std::string name = NameOf(args, &named);
            if (jobs_.size() < jobsMax) jobs_.push_back(OpenJob{name, formFeeds_, false});
            if (jobStatus_)
                Report("START", named ? "NAME=\"" + name + "\"\r\n" : "", "pjl START \"" + name + "\"");
        } else if (word == "EOJ") {
            // Each EOJ needs its JOB; an EOJ alone is ignored.
            if (jobs_.empty()) return;
            const OpenJob job = jobs_.back();
            jobs_.pop_back();
            bool named = false;
            std::string name = NameOf(args, &named);
            if (!named) name = job.name;
            if (!jobStatus_ || job.ended) return;
            const std::string pages = PagesOf(job);
            switch (mode_) {
            case PJL_CANCEL:
                Report("CANCELED", "NAME=\"" + name + "\"\r\n", "pjl CANCELED \"" + name + "\"");
                break;
            case PJL_STALE:
                Report("END", "NAME=\"OLD " + name + "\"\r\nPAGES=" + pages + "\r\n",
                       "pjl END \"OLD " + name + "\" pages " + pages);
                break;
            case PJL_SILENT:
                notes_.push_back("pjl no END \"" + name + "\"");
                break;
            default:
                Report("END", "NAME=\"" + name + "\"\r\nPAGES=" + pages + "\r\n",
                       "pjl END \"" + name + "\" pages " + pages);
                break;
            }
        }
    }

    void Data(unsigned char c) {
        if (c == '\f' && !jobs_.empty()) ++formFeeds_;
        if (c == static_cast<unsigned char>(uel_[uelMatch_])) {
            if (++uelMatch_ == sizeof uel_ - 1) {
                uelMatch_ = 0;
                state_ = LINE_START;
                prefixMatch_ = 0;
            }
        } else {
            uelMatch_ = c == 0x1b ? 1 : 0;
        }
    }

    void Take(unsigned char c) {
        switch (state_) {
        case DATA:
            Data(c);
            break;
        case LINE_START:
            if (prefixMatch_ == 0 && (c == '\r' || c == '\n' || c == ' ' || c == '\t')) break;
            if (c == static_cast<unsigned char>("@PJL"[prefixMatch_])) {
                if (++prefixMatch_ == 4) {
                    state_ = COMMAND;
                    line_.clear();
                }
                break;
            }
            // Not a command: the job's data begins here ("@PJ" before it
            // holds neither a form feed nor the start of a UEL).
            state_ = DATA;
            uelMatch_ = 0;
            Data(c);
            break;
        case COMMAND:
            if (c == '\n') {
                Command(line_);
                state_ = LINE_START;
                prefixMatch_ = 0;
            } else if (line_.size() < lineMax) {
                line_ += static_cast<char>(c);
            }
            break;
        }
    }

    const char uel_[10] = "\x1b%-12345X";
    PjlMode mode_;
    std::string pages_;
    State state_ = DATA;
    size_t uelMatch_ = 0;
    int prefixMatch_ = 0;
    std::string line_;
    bool jobStatus_ = false;
    struct OpenJob {
        std::string name;
        unsigned long formFeedsBefore;  // the page count when the job began
        bool ended;                     // its END went out early
    };
    static const size_t jobsMax = 16;  // deeper nesting is ignored, as a printer's stack would be
    std::vector<OpenJob> jobs_;
    unsigned long formFeeds_ = 0;
    std::string replies_;
    std::vector<std::string> notes_;
};

// Waits until total bytes are due at the given rate since start.
static void KeepRate(unsigned long rate, unsigned long long total, std::chrono::steady_clock::time_point start) {
    if (rate == 0) return;
    const auto due = start + std::chrono::milliseconds(total * 1000 / rate);
    const auto now = std::chrono::steady_clock::now();
    if (due > now) kxSleep(static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count()));
}

// Ends a job that failed at the printer: the connection is reset, never
// closed in order, so the sender cannot take the job for printed.
static void FailJob(kxSocket* conn, unsigned long jobNumber, const std::string& why) {
    conn->Close(0);  // linger 0: the connection is reset, not closed
    printf("job %lu %s\n", jobNumber, why.c_str());
    fflush(stdout);
}

// One job as it is read: where it goes, how far it got and how it ended.
struct JobRead {
    kxSocket* conn;
    const Options* o;
    unsigned long jobNumber;
    bool faulty;  // the fault options apply to this job
    std::string path;
    FILE* out = nullptr;  // null when discarding
    unsigned long long total = 0;
    int32_t rc = 0;      // of the last receive; -1: the sender's half-close
    int storeError = 0;  // errno of a failed write to the job file
};

// Creates the job's file unless the job is discarded; false when it could
// not, and the job has been failed.
static bool CreateJobFile(JobRead* job) {
    if (job->o->discard) return true;
    job->out = fopen(job->path.c_str(), "wb");
    if (job->out) return true;
    const std::string why = std::string("not stored: cannot create ") + job->path + ": " + strerror(errno);
    fprintf(stderr, "loopprinter: job %lu %s\n", job->jobNumber, why.c_str());
    FailJob(job->conn, job->jobNumber, why);
    return false;
}

// Sends the status that --status-first asks for before the job is read;
// false when the send failed, and the job has been failed without a file.
static bool SendStatusFirst(JobRead* job) {
    if (!job->faulty || job->o->statusFirst == 0) return true;
    const std::string status = StatusText(job->o->statusFirst);
    const int32_t rc = job->conn->Send(status.data(), static_cast<int32_t>(status.size()), 120, 0);
    if (rc == 0) return true;
    if (job->out) {
        fclose(job->out);
        remove(job->path.c_str());
    }
    FailJob(job->conn, job->jobNumber, "failed rc=" + std::to_string(rc) + " " + kxErrorText(rc) + " sending status");
    return false;
}

// The pause of --pause-until: until the file exists, or pauseMs (0: no
// limit) went by. Looked for every 50 ms: a person adding paper does not
// notice the difference, a test does not wait long.
static void WaitForPaper(const std::string& file, unsigned long pauseMs) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        FILE* f = fopen(file.c_str(), "r");
        if (f != nullptr) {
            fclose(f);
            return;
        }
        const auto waited = std::chrono::steady_clock::now() - start;
        if (pauseMs > 0 && waited >= std::chrono::milliseconds(pauseMs)) return;
        kxSleep(50);
    }
}

// Out of paper: nothing is read, the window closes, and the host still
// answers the sender's probes. Returns when the paper is back, or never.
static void SitOutPause(const JobRead& job) {
    printf("job %lu paused after %llu bytes\n", job.jobNumber, job.total);
    fflush(stdout);
    if (!job.o->pauseUntil.empty()) {
        WaitForPaper(job.o->pauseUntil, job.o->pauseMs);
    } else if (job.o->pauseMs == 0) {
        for (;;) kxSleep(60000);
    } else {
        kxSleep(static_cast<uint32_t>(job.o->pauseMs));
    }
    printf("job %lu reads on\n", job.jobNumber);
    fflush(stdout);
}

// How much the next receive may take: a tenth of a second at the rate, and
// no further than the pause or the reset; 0 once the reset is due. A pause
// that is due is sat out here, and *paused then says it is over.
static int32_t NextWant(const JobRead& job, unsigned long rate, bool* paused) {
    const Options& o = *job.o;
    int32_t want = receiveBlock;
    if (rate > 0 && rate / 10 + 1 < static_cast<unsigned long>(want)) want = static_cast<int32_t>(rate / 10 + 1);
    if (!*paused) {
        if (job.total >= o.pauseAfter) {
            SitOutPause(job);
            *paused = true;
        } else if (o.pauseAfter - job.total < static_cast<unsigned long long>(want)) {
            want = static_cast<int32_t>(o.pauseAfter - job.total);
        }
    }
    if (job.faulty && o.resetAfter > 0) {
        const unsigned long long left = o.resetAfter - (job.total < o.resetAfter ? job.total : o.resetAfter);
        if (left == 0) return 0;
        if (left < static_cast<unsigned long long>(want)) want = static_cast<int32_t>(left);
    }
    return want;
}

// Sends what the PJL side has to say (with early, the early END of a job
// that pauses) and writes its notes.
static void SendReplies(JobRead* job, PjlPrinter* pjl, bool early) {
    if (job->o->pjl == PJL_OFF) return;
    if (early) pjl->EndEarly();
    const std::string replies = pjl->TakeReplies();
    // A sender that does not read its answer only costs the reports: the
    // job is still read and stored.
    if (!replies.empty()) job->conn->Send(replies.data(), static_cast<int32_t>(replies.size()), 120, 0);
    // Told after they went out: whoever watches the notes finds the
    // reports on their way.
    for (const std::string& note : pjl->TakeNotes()) printf("job %lu %s\n", job->jobNumber, note.c_str());
    fflush(stdout);
}

// Stores a block that arrived and lets the PJL side answer it.
static void TakeBlock(JobRead* job, PjlPrinter* pjl, const char* data, int32_t got) {
    if (job->out && fwrite(data, 1, static_cast<size_t>(got), job->out) != static_cast<size_t>(got)) {
        job->storeError = errno != 0 ? errno : EIO;
    }
    job->total += static_cast<unsigned long long>(got);
    if (job->o->pjl == PJL_OFF) return;
    pjl->Feed(data, static_cast<size_t>(got));
    SendReplies(job, pjl, false);
}

// Reads the job until the sender's half-close, a failure, a failed write
// or the reset that --reset-after asks for.
static void ReadJob(JobRead* job, std::vector<char>& buffer) {
    const unsigned long rate = job->faulty ? job->o->rate : 0;
    const auto start = std::chrono::steady_clock::now();
    PjlPrinter pjl(job->o->pjl, job->o->pjlPages);
    bool paused = !job->faulty || job->o->pauseAfter == 0;  // the pause is over, or there is none
    for (;;) {
        if (!paused && job->total >= job->o->pauseAfter) SendReplies(job, &pjl, true);
        const int32_t want = NextWant(*job, rate, &paused);
        if (want == 0) break;
        // One receive takes what has arrived, so that a PJL printer
        // answers a command while the sender waits for it.
        int32_t got = 0;
        job->rc = job->conn->SockRecv(buffer.data(), want, &got, jobTimeout);
        if (got > 0) TakeBlock(job, &pjl, buffer.data(), got);
        if (job->rc != 0 || job->storeError != 0) break;  // rc -1: the sender's half-close, the end of the job
        KeepRate(rate, job->total, start);
    }
}

// Ends a job that has been read: a job not stored whole, reset on purpose
// or cut by a failure is failed; a whole one is reported, answered and
// closed (unless the printer stalls).
static void EndJob(JobRead* job) {
    const Options& o = *job->o;
    if (job->out && fclose(job->out) != 0 && job->storeError == 0) job->storeError = errno != 0 ? errno : EIO;
    if (job->storeError != 0) {
        // Half a file is no printed job: it goes, and the sender learns it.
        remove(job->path.c_str());
        const std::string why = "not stored: writing " + job->path + " failed after " + std::to_string(job->total) +
                                " bytes: " + strerror(job->storeError);
        fprintf(stderr, "loopprinter: job %lu %s\n", job->jobNumber, why.c_str());
        FailJob(job->conn, job->jobNumber, why);
        return;
    }
    if (job->faulty && o.resetAfter > 0 && job->total >= o.resetAfter) {
        FailJob(job->conn, job->jobNumber, "reset after " + std::to_string(job->total) + " bytes");
        return;
    }
    if (job->rc != -1) {
        FailJob(job->conn, job->jobNumber, "failed rc=" + std::to_string(job->rc) + " " + kxErrorText(job->rc) +
                                               " after " + std::to_string(job->total) + " bytes");
        return;
    }
    printf("job %lu %llu bytes %s\n", job->jobNumber, job->total, o.discard ? "discarded" : job->path.c_str());
    fflush(stdout);
    if (job->faulty && o.stall) {
        printf("job %lu stalled\n", job->jobNumber);
        fflush(stdout);
        for (;;) kxSleep(60000);
    }
    if (!o.answer.empty()) job->conn->Send(o.answer.data(), static_cast<int32_t>(o.answer.size()), 120, 0);
    job->conn->Close(closeLinger);
}

// Serves one accepted connection; returns after it is closed (or never,
// when stalling).
static void ServeJob(kxSocket* conn, const Options& o, unsigned long jobNumber, std::vector<char>& buffer) {
    JobRead job{conn, &o, jobNumber, o.faultJobs == 0 || jobNumber <= o.faultJobs, std::string()};
    char name[32];
    snprintf(name, sizeof name, "job%05lu.prn", jobNumber);
    job.path = o.dir + "/" + name;
    if (!CreateJobFile(&job) || !SendStatusFirst(&job)) return;
    ReadJob(&job, buffer);
    EndJob(&job);
}

// A missing directory is made, so that the examples work as typed; false
// (with the message) when it cannot be made, before any job is taken.
static bool MakeJobDir(const Options& o) {
    if (o.discard || kxIsDirectory(o.dir.c_str())) return true;
    const int made = kxMakeDirs(o.dir.c_str());
    const int why = made != 0 && errno != 0 ? errno : ENOTDIR;
    if (kxIsDirectory(o.dir.c_str())) return true;
    fprintf(stderr, "loopprinter: cannot create the directory %s: %s\n", o.dir.c_str(), strerror(why));
    return false;
}

static int32_t Listen(kxSocket* listener, const Options& o, unsigned* port) {
    int32_t rc = ListenOn(listener, o, port);
    // Set before any connection arrives: the accepted ones take it over.
    if (rc == 0 && o.receiveBuffer > 0) rc = listener->SockSetReceiveBuffer(static_cast<int32_t>(o.receiveBuffer));
    return rc;
}

// Listens, announces the port, and with --refuse-for first refuses for a
// while on the known port; false (with the message) when it cannot listen.
static bool StartListening(kxSocket* listener, const Options& o) {
    unsigned port = 0;
    int32_t rc = Listen(listener, o, &port);
    if (rc != 0) {
        fprintf(stderr, "loopprinter: cannot listen on %s: rc=%d %s\n", o.url.c_str(), rc, kxErrorText(rc));
        return false;
    }
    if (o.refuseFor == 0) {
        Announce(o, port);
        return true;
    }
    // Known port, nobody listening: connections are refused until the
    // time is up.
    listener->Close(0);
    Announce(o, port);
    kxSleep(static_cast<uint32_t>(o.refuseFor * 1000));
    rc = Listen(listener, o, &port);
    if (rc != 0) {
        fprintf(stderr, "loopprinter: cannot listen again on port %u: rc=%d %s\n", port, rc, kxErrorText(rc));
        return false;
    }
    printf("accepting\n");
    fflush(stdout);
    return true;
}

// Serves the jobs as they come, for ever or until --jobs are done.
static void ServeJobs(kxSocket* listener, const Options& o) {
    std::vector<char> buffer(static_cast<size_t>(receiveBlock));
    for (unsigned long jobNumber = 1; o.jobs == 0 || jobNumber <= o.jobs;) {
        kxSocket* conn = nullptr;
        const int32_t rc = listener->Accept(&conn, 0, jobTimeout);
        if (rc == kRcTimedOut) continue;
        if (rc != 0) {
            fprintf(stderr, "loopprinter: accept failed: rc=%d %s\n", rc, kxErrorText(rc));
            kxSleep(100);
            continue;
        }
        ServeJob(conn, o, jobNumber, buffer);
        delete conn;
        ++jobNumber;
    }
}

int main(int argc, char** argv) {
    Options o;
    bool done = false;
    const int bad = ParseOptions(argc, argv, &o, &done);
    if (bad != 0 || done) return bad;
    unsigned urlPort = 0;
    if (!UrlPort(o.url, &urlPort)) {
        fprintf(stderr, "loopprinter: bad port in %s: 1 to 65535, or 0 to pick a free one\n", o.url.c_str());
        return 2;
    }
    if (!MakeJobDir(o)) return 1;
    kxSocket* listener = new kxSocket;
    if (!StartListening(listener, o)) {
        delete listener;
        return 1;
    }
    ServeJobs(listener, o);
    delete listener;
    return 0;
}
