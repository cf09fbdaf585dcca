// SPDX-License-Identifier: Apache-2.0
// This file holds only operating-system-independent code.
//
// What the loopback printer does with one job.
#include "tools/loopprinter/jobread.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "kxlib/util/kxerror.h"
#include "kxlib/util/kxsystem.h"
#include "tools/loopprinter/pjlprinter.h"

static const int32_t closeLinger = 10;

// Status lines a printer sends while it works, PJL style, cut to n bytes.
static std::string StatusText(unsigned long n) {
    static const char line[] = "@PJL INFO STATUS CODE=10001 DISPLAY=\"READY\" ONLINE=TRUE\r\n";
    std::string text;
    text.reserve(n);
    while (text.size() < n) text.append(line, std::min(sizeof line - 1, static_cast<size_t>(n - text.size())));
    return text;
}

// Waits until total bytes are due at the given rate since start.
static void KeepRate(unsigned long rate, unsigned long long total, std::chrono::steady_clock::time_point start) {
    if (rate == 0) return;
    const auto due = start + std::chrono::milliseconds(total * 1000 / rate);
    const auto now = std::chrono::steady_clock::now();
    if (due > now) {
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - now);
        kxSleep(static_cast<uint32_t>(wait.count()));
    }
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

// Looked for every 50 ms: a person adding paper does not notice the
// difference, a test does not wait long.
void WaitForFile(const std::string& file, unsigned long limitMs) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        FILE* f = fopen(file.c_str(), "r");
        if (f != nullptr) {
            fclose(f);
            return;
        }
        const auto waited = std::chrono::steady_clock::now() - start;
        if (limitMs > 0 && waited >= std::chrono::milliseconds(limitMs)) return;
        kxSleep(50);
    }
}

// Out of paper: nothing is read, the window closes, and the host still
// answers the sender's probes. Returns when the paper is back, or never.
static void SitOutPause(const JobRead& job) {
    printf("job %lu paused after %llu bytes\n", job.jobNumber, job.total);
    fflush(stdout);
    if (!job.o->pauseUntil.empty()) {
        WaitForFile(job.o->pauseUntil, job.o->pauseMs);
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
void ServeJob(kxSocket* conn, const Options& o, unsigned long jobNumber, std::vector<char>& buffer) {
    JobRead job{conn, &o, jobNumber, o.faultJobs == 0 || jobNumber <= o.faultJobs, std::string()};
    char name[32];
    snprintf(name, sizeof name, "job%05lu.prn", jobNumber);
    job.path = o.dir + "/" + name;
    if (!CreateJobFile(&job) || !SendStatusFirst(&job)) return;
    ReadJob(&job, buffer);
    EndJob(&job);
}
