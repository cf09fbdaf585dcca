// SPDX-License-Identifier: Apache-2.0
// This file holds only operating-system-independent code.
//
// The client's side of one job on a port's pipe, shared by pipesend and the
// CUPS backend so that both hear the server alike: writes that pass on the
// server's interim WAITING lines while it takes nothing (it retries the
// printer), and the wait for the verdict after the job's end. Every line goes
// through the strict reader of protocol/statusline.h; a line it refuses, and
// a verdict that cannot be about the job as it was written, count as no
// status (the job is not confirmed).
#ifndef TOOLS_PIPEJOB_H
#define TOOLS_PIPEJOB_H

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "os2/os2clock.h"
#include "os2/os2path.h"
#include "os2/os2pipeclient.h"
#include "protocol/jobend.h"
#include "protocol/pipename.h"
#include "protocol/statusline.h"

struct PipeJob {
    enum Got {
        GOT_NOTHING,     // no verdict (yet): see closed and readErr
        GOT_VERDICT,     // verdict holds the server's verdict line
        GOT_UNREADABLE,  // line holds a line the reader refused, or one that
                         // contradicts the job (mismatch says how)
    };

    int fd = -1;
    // Interim lines as they come; may be null.
    void (*onWaiting)(const JobStatus& waiting, void* context) = nullptr;
    // When the server has taken nothing and said nothing for noticeMs
    // milliseconds (a negative noticeMs: never), then again every repeatMs
    // while that lasts (a negative repeatMs: once per wait); may be null.
    void (*onStall)(void* context) = nullptr;
    // After the server took bytes again (sent is the new total); may be null.
    void (*onProgress)(unsigned long long sent, void* context) = nullptr;
    void* context = nullptr;
    int noticeMs = -1;
    int repeatMs = -1;
    // Set by onWaiting when the client gives the job up (a CUPS class
    // moves it to another printer): the writes and the wait end at once,
    // and the owner closes the connection without delay. The server takes
    // a client that hangs up after reading its WAITING line as calling the
    // job off, and sends nothing of it while it has not reached the printer.
    bool calledOff = false;

    unsigned long long sent = 0;  // bytes the server took
    bool ended = false;           // the job's end was sent
    Got got = GOT_NOTHING;
    JobStatus verdict;
    bool closed = false;  // the server ended the connection without a verdict
    int readErr = 0;      // the errno of a failed read (ETIMEDOUT after a limit)
    char line[kStatusLineMax + 1] = "";
    size_t lineLen = 0;
    char mismatch[160] = "";  // why a readable verdict does not fit the job
};

// The send buffer a client asks for on its pipe connection (or what the
// system allows): a bulk job then waits in the connection in whole blocks
// of the server's (1 MiB), so that each of its reads takes one; with the
// default buffer a read takes a fifth of that, and the relay does five
// times the reads and sends.
const int kPipeJobSendBuffer = 4 * 1048576;

namespace pipejob_detail {

using Clock = os2Clock;

// The waits compare with signed limits (-1: none).
inline long long MsSince(Clock::time_point t) { return static_cast<long long>(os2MsSince(t)); }

// Judges the whole line in j->line. True when it ends the wait.
inline bool TakeLine(PipeJob* j) {
    JobStatus s;
    if (!ParseStatusLine(j->line, &s)) {
        j->got = PipeJob::GOT_UNREADABLE;
        return true;
    }
    j->lineLen = 0;
    if (s.waiting) {
        if (j->onWaiting) j->onWaiting(s, j->context);
        return j->calledOff;
    }
    // A verdict that says the printer has the job must be about the job as
    // written: all of it, ended, and every byte of it read.
    if (s.verdict != VERDICT_UNDELIVERED && (!j->ended || s.read != j->sent)) {
        snprintf(j->mismatch, sizeof j->mismatch,
                 j->ended ? "netjob read %llu bytes of a job of %llu"
                          : "it came before the job's end (netjob read %llu bytes, %llu were written)",
                 s.read, j->sent);
        j->got = PipeJob::GOT_UNREADABLE;
        return true;
    }
    j->verdict = s;
    j->got = PipeJob::GOT_VERDICT;
    return true;
}

// Reads lines for at most timeoutMs (negative: no limit; 0: only what has
// come). True when the wait is over: a verdict, a refused line, the end of
// the connection or a failed read.
inline bool ReadLines(PipeJob* j, int timeoutMs) {
    const Clock::time_point start = Clock::now();
    for (;;) {
        int left = timeoutMs;
        if (timeoutMs > 0) {
            const long long spent = MsSince(start);
            left = spent >= timeoutMs ? 0 : static_cast<int>(timeoutMs - spent);
        }
        const int r = os2PipeReadLine(j->fd, j->line, sizeof j->line, &j->lineLen, left);
        if (r == 1) {
            if (TakeLine(j)) return true;
            continue;
        }
        if (r == 0) {
            j->closed = true;
            return true;
        }
        if (errno == ETIMEDOUT) return false;
        if (errno == EMSGSIZE) {
            j->got = PipeJob::GOT_UNREADABLE;
            return true;
        }
        j->readErr = errno;
        return true;
    }
}

}  // namespace pipejob_detail

// Writes all n bytes. Returns 0; or an errno when the server took no more:
// then got, closed and readErr say whether it reported why first. Between
// writes it reads the lines the server sent meanwhile, so that a client
// blocked behind a printer that cannot be reached hears why.
inline int PipeJobWrite(PipeJob* j, const char* buf, unsigned long n) {
    using namespace pipejob_detail;
    // Short slices: an interim line is shown within this time.
    const int sliceMs = 200;
    Clock::time_point lastProgress = Clock::now();
    Clock::time_point lastStall{};
    bool stallShown = false;
    while (n > 0) {
        const long w = os2PipeWrite(j->fd, buf, n, sliceMs);
        const int writeErr = w < 0 ? errno : 0;
        if (w > 0) {
            buf += w;
            n -= static_cast<unsigned long>(w);
            j->sent += static_cast<unsigned long long>(w);
            lastProgress = Clock::now();
            stallShown = false;
            if (j->onProgress) j->onProgress(j->sent, j->context);
        }
        if (ReadLines(j, 0)) return writeErr != 0 ? writeErr : EPIPE;
        if (w < 0) return writeErr;
        if (w == 0 && j->noticeMs >= 0 && MsSince(lastProgress) >= j->noticeMs &&
            (!stallShown || (j->repeatMs >= 0 && MsSince(lastStall) >= j->repeatMs))) {
            stallShown = true;
            lastStall = Clock::now();
            if (j->onStall) j->onStall(j->context);
        }
    }
    return 0;
}

// Ends the job (the server reads the end of the data) and keeps the
// connection open for the verdict. A failure means the server has gone; its
// verdict may still wait in the connection.
inline void PipeJobEnd(PipeJob* j) {
    j->ended = true;
    os2PipeEndJob(j->fd);
}

// Waits for the verdict, passing on interim lines, for at most timeoutMs in
// all (negative: no limit; readErr ETIMEDOUT when it ran out).
inline void PipeJobAwait(PipeJob* j, int timeoutMs) {
    using namespace pipejob_detail;
    if (j->calledOff || j->got != PipeJob::GOT_NOTHING || j->closed || j->readErr != 0) return;
    const Clock::time_point start = Clock::now();
    bool stallShown = j->noticeMs < 0;
    for (;;) {
        int slice = -1;
        if (!stallShown) slice = j->noticeMs;
        else if (j->noticeMs >= 0 && j->repeatMs >= 0) slice = j->repeatMs;
        if (timeoutMs >= 0) {
            const long long spent = MsSince(start);
            const int left = spent >= timeoutMs ? 0 : static_cast<int>(timeoutMs - spent);
            if (slice < 0 || left < slice) slice = left;
        }
        if (ReadLines(j, slice)) return;
        if (timeoutMs >= 0 && MsSince(start) >= timeoutMs) {
            j->readErr = ETIMEDOUT;
            return;
        }
        if (slice >= 0 && (!stallShown || j->repeatMs >= 0)) {
            stallShown = true;
            if (j->onStall) j->onStall(j->context);
        }
    }
}

// Room for PipeJobWhere's text: a pipe name, its socket path (a host path,
// less than 4096 characters) and the words around them.
const size_t kPipeJobWhereSize = kPipeNameMax + 4200;

// "\PIPE\PRT2 (socket /run/netjob/PIPE/PRT2)": the pipe and the socket the
// client tries, so that a wrong KXRUNDIR shows in every message about the
// pipe. Cut to size, always terminated.
inline void PipeJobWhere(const char* pipe, char* out, size_t size) {
    char host[4096];
    if (os2ObjectPathText(pipe, "PIPE", host, sizeof host) == NO_ERROR) {
        snprintf(out, size, "%s (socket %s)", pipe, host);
    } else {
        snprintf(out, size, "%s (no socket path for it)", pipe);
    }
}

// The refused line for a message: without its line feed, as it came.
inline const char* PipeJobRefusedLine(PipeJob* j) {
    j->line[strcspn(j->line, "\n")] = '\0';
    return j->line;
}

// Room for PipeJobCause's and PipeJobUnreadable's texts: a status line's
// text (less than kStatusLineMax characters) and the words around it.
const size_t kPipeJobCauseSize = kStatusLineMax + 200;

// A job's end in words for a message, from a verdict or an interim line:
// "the printer connection could not be opened (open): rc=124 Name or
// service not known". A stall's interim line says what is happening, for
// nothing has failed: "the printer is not taking data; it has acknowledged
// 65536 bytes of the job" (with " (rc=140)" for a printer that does not
// answer). Cut to size, always terminated.
inline void PipeJobCause(const JobStatus& s, char* out, size_t size) {
    if (s.waiting && s.end == JOBEND_SEND) {
        char acked[80] = "";
        if (s.hasAcked) snprintf(acked, sizeof acked, "; it has acknowledged %llu bytes of the job", s.acked);
        char code[32] = "";
        if (s.rc != 0) snprintf(code, sizeof code, " (rc=%ld)", s.rc);
        snprintf(out, size, "%s%s%s", s.text, code, acked);
        return;
    }
    snprintf(out, size, "%s (%s): rc=%ld %s", JobEndOf(s.end).meaning, s.name, s.rc, s.text);
}

// What was unreadable, for a message: the refused line (its first 200
// characters), or a verdict and why it does not fit the job. Cut to size,
// always terminated.
inline void PipeJobUnreadable(PipeJob* j, char* out, size_t size) {
    snprintf(out, size, "%.200s%s%s", PipeJobRefusedLine(j), j->mismatch[0] ? ": " : "", j->mismatch);
}

#endif
