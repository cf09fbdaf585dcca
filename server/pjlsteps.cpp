// SPDX-License-Identifier: Apache-2.0
// This file holds only operating-system-independent code.
//
// The job pump's PJL steps.
#include "server/pjlsteps.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kxlib/log/kxlog.h"
#include "kxlib/socket/kxsocket.h"
#include "kxlib/util/kxcalendar.h"
#include "kxlib/util/kxerror.h"
#include "kxlib/util/kxtext.h"
#include "os2/os2clock.h"
#include "os2/os2signal.h"
#include "server/pumpprinter.h"

// Reads NETJOB_CONFIRM once: "none" (unset, empty) or "pjl"; anything else
// costs an "E" line and keeps none, which sends the jobs as they are.
bool ReadConfirm() {
    const char* text = getenv("NETJOB_CONFIRM");
    if (text == nullptr || text[0] == '\0') return false;
    // The words in any case: "PJL" is how the printers' manuals write it.
    char word[8] = "";
    if (strlen(text) < sizeof word) {
        kxCopyField(word, text);
        kxLowerText(word);
    }
    if (strcmp(word, "none") == 0) return false;
    if (strcmp(word, "pjl") == 0) return true;
    char shown[64];
    kxEscapeText(shown, sizeof shown, text, strlen(text), KXESC_ASCII);
    theLog->Print('E', "Invalid NETJOB_CONFIRM '%s' (none or pjl): jobs are not confirmed by PJL", shown);
    return false;
}

// The printer's job reports for the log, as they come.
static void LogPjlEvents(Pump& p) {
    PjlEvent event;
    while (PjlNextEvent(p.reader, &event)) {
        char name[2 * PJL_NAME_SIZE];
        kxEscapeText(name, sizeof name, event.name, strlen(event.name), KXESC_ASCII);
        if (event.kind == PJL_EVENT_ECHO) {
            theLog->Print('D', "PJL ECHO %s%s", name, event.ours ? "" : " (not ours)");
        } else {
            theLog->Print('D', "PJL %s NAME=\"%s\"%s", PjlEventName(event.kind), name, event.ours ? "" : " (not ours)");
            if (event.early) theLog->Print('W', "PJL END before the job's end: not taken");
        }
    }
}

// Feeds what the printer sent to the job's reader, once it knows whether
// the job's end is out: each segment of the printer acknowledges all it
// has received, so an END read after the trailer's acknowledgement was
// sent after the printer had the whole job, and one read before it may
// not have been.
void FeedPjl(Pump& p, Confirm& c, const void* data, size_t n) {
    if (!c.endOut && c.endAt > 0) {
        uint64_t acked = 0;
        if (p.printer->SentAcked(nullptr, &acked) == 0 && acked >= c.endAt) {
            c.endOut = true;
            PjlJobEndOut(p.reader);
        }
    }
    PjlFeed(p.reader, data, n);
    LogPjlEvents(p);
}

// Takes what the printer has sent so far, waiting on the socket at most
// waitMs (0: not at all): the printer's status is read while the job goes
// out, since a printer whose reports nobody reads may stop reading the job.
// Keeps the bytes as the answer from *length on when answer is set. False
// once the printer closed its side or the connection broke (then nothing
// more comes).
bool TakeStatus(Pump& p, Confirm& c, uint32_t waitMs, char* answer, int32_t* length) {
    if (c.ended || c.brokenRc != 0) return false;
    char block[4096];
    // Without a wait, at most this much at a time: a printer that talks
    // without end must not keep the job from going out.
    for (int reads = 0; reads < 64; ++reads) {
        if (p.printer->SockSelectMs("r", waitMs) != 0) return true;
        int32_t got = 0;
        const int32_t rc = p.printer->SockRecv(block, sizeof block, &got, 0);
        if (rc == -1) {
            c.ended = true;
            return false;
        }
        if (rc != 0) {
            if (kxRcConnectionGone(rc)) c.brokenRc = rc;
            return rc == kRcTimedOut;
        }
        FeedPjl(p, c, block, static_cast<size_t>(got));
        if (answer != nullptr && *length < answerMax) {
            const int32_t keep = got < answerMax - *length ? got : answerMax - *length;
            memcpy(answer + *length, block, static_cast<size_t>(keep));
            *length += keep;
        }
        if (waitMs > 0) return true;  // the caller decides whether to wait on
    }
    return true;
}

// Starts the job's envelope: asks for an echo and waits briefly for it (it
// tells whether the printer speaks PJL, and the reader drops the stale
// reports before it), then sends the header. 0, or the failed send's code.
int32_t BeginPjl(Pump& p, Confirm& c, uint64_t job) {
    std::tm start;
    kxLocalNow(&start);
    char name[PJL_NAME_SIZE];
    char cookie[PJL_COOKIE_SIZE];
    const uint32_t nonce = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    if (PjlJobName(name, sizeof name, p.port->portName, job, start) != 0 ||
        PjlMakeCookie(cookie, sizeof cookie, job, nonce) != 0)
        return kRcMessageTooLong;
    PjlReaderInit(p.reader, name, cookie);
    // The envelope's small pieces must not wait for the printer's delayed
    // acknowledgement of the piece before (some 40 ms each).
    p.printer->SockSetNoDelay(1);
    char text[PJL_ENVELOPE_SIZE];
    size_t length = 0;
    int32_t rc = PjlEchoRequest(text, sizeof text, cookie, &length);
    if (rc == 0) rc = SendPrinter(p, text, static_cast<int32_t>(length), 0);
    if (rc != 0) return rc;
    c.head += length;
    // Waits on the socket for the echo, never longer than it takes to come.
    const auto start2 = os2Clock::now();
    while (!PjlSpeaks(p.reader) && !os2StopSignalled()) {
        const uint64_t spent = os2MsSince(start2);
        const uint32_t wait = InMs(p.clocks.get(JOBCLOCK_PJL_ECHO));
        if (spent >= wait) break;
        if (!TakeStatus(p, c, static_cast<uint32_t>(wait - spent), nullptr, nullptr)) break;
    }
    rc = PjlJobHeader(text, sizeof text, name, &length);
    if (rc == 0) rc = SendPrinter(p, text, static_cast<int32_t>(length), 0);
    if (rc == 0) c.head += length;
    return rc;
}

// Ends the envelope and, when the printer speaks PJL, waits for its END (or
// CANCELED) for this job, at most the confirmation time-out; what the
// printer sends meanwhile is the start of its answer. 0, or the failed
// send's code.
int32_t EndPjl(Pump& p, Confirm& c, int32_t* answerLength) {
    // What the printer said before the trailer went out is taken first:
    // an END among it is one before the job's end.
    TakeStatus(p, c, 0, p.buffer, answerLength);
    char text[PJL_ENVELOPE_SIZE];
    size_t length = 0;
    int32_t rc = PjlJobTrailer(text, sizeof text, p.reader->jobName, &length);
    if (rc == 0) rc = SendPrinter(p, text, static_cast<int32_t>(length), 0);
    if (rc != 0) return rc;
    c.tail = length;
    uint64_t written = 0;
    if (p.printer->SentAcked(&written, nullptr) == 0) c.endAt = written;
    const auto start = os2Clock::now();
    const uint32_t limit = InSeconds(p.clocks.confirm());
    while (PjlSpeaks(p.reader) && PjlDecide(p.reader, false) == PJL_OUTCOME_WAITING && !os2StopSignalled()) {
        const uint32_t left = SecondsLeft(start, limit);
        if (left == 0) break;
        const uint32_t slice = InSeconds(p.clocks.get(JOBCLOCK_STATUS_SLICE));
        if (!TakeStatus(p, c, (left > slice ? slice : left) * 1000, p.buffer, answerLength)) break;
    }
    return 0;
}
