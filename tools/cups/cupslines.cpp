// SPDX-License-Identifier: Apache-2.0
// This file holds only operating-system-independent code.
#include "tools/cups/cupslines.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os2/os2readwrite.h"
#include "tools/cups/backendstatus.h"
#include "tools/printerstate.h"

namespace {

// Bytes handed to the pipe so far, for the cancel message. Lock-free, so the
// signal handler may read it.
std::atomic<unsigned long long> bytesSent{0};
static_assert(std::atomic<unsigned long long>::is_always_lock_free, "read in a signal handler");
// Where the job is, for the cancel message: the port opened, the whole job written and the
// backend waiting for the report; the waiting state shown to CUPS.
std::atomic<bool> connected{false};
std::atomic<bool> allSent{false};
std::atomic<bool> waitShown{false};
std::atomic<bool> stallShown{false};

// The printer-state reason of a printer that is connected but takes no data.
const char kStallReason[] = "netjob-printer-not-taking-data-warning";
// The printer's own reasons (SNMP, through netjob) that CUPS was told of.
PrinterStateShown printerShown;

// Appends the decimal digits of n; async-signal-safe.
size_t AppendNumber(char* buf, size_t pos, size_t size, unsigned long long n) {
    char digits[24];
    size_t k = 0;
    do {
        digits[k++] = char('0' + n % 10);
        n /= 10;
    } while (n > 0 && k < sizeof(digits));
    while (k > 0 && pos + 1 < size) buf[pos++] = digits[--k];
    return pos;
}

size_t AppendText(char* buf, size_t pos, size_t size, const char* text) {
    while (*text && pos + 1 < size) buf[pos++] = *text++;
    return pos;
}

}  // namespace

void NoteBytesSent(unsigned long long sent) { bytesSent = sent; }

unsigned long long BytesSent() { return bytesSent.load(); }

void NoteConnected() { connected = true; }

void NoteAllSent() { allSent = true; }

// A cancel (cupsd sends SIGTERM) ends the backend at once, wherever it is:
// the platform's writes carry on after an interruption, so a write that the
// server does not take would otherwise hold the job until cupsd's kill.
// Ending the process closes the connection in order; the server reads what
// arrived, ends the job and logs its bytes. Only async-signal-safe calls.
void CancelJob(int) {
    char msg[200];
    size_t n = 0;
    if (waitShown.load()) n = AppendText(msg, n, sizeof(msg), "STATE: -connecting-to-device\n");
    if (stallShown.load()) {
        n = AppendText(msg, n, sizeof(msg), "STATE: -");
        n = AppendText(msg, n, sizeof(msg), kStallReason);
        n = AppendText(msg, n, sizeof(msg), "\n");
    }
    if (!connected.load()) {
        // Still waiting for the job's first bytes: the port was not opened.
        n = AppendText(msg, n, sizeof(msg), "ERROR: Job cancelled before it reached NETJOB: nothing was sent\n");
    } else {
        n = AppendText(msg, n, sizeof(msg), "ERROR: Job cancelled after ");
        n = AppendNumber(msg, n, sizeof(msg), bytesSent.load());
        n = AppendText(msg, n, sizeof(msg),
                       allSent.load() ? " bytes, all of the job; NETJOB may still deliver it to the printer\n"
                                      : " bytes; the NETJOB port received a partial job\n");
    }
    ULONG written = 0;
    DosWrite(2, msg, ULONG(n), &written);
    std::_Exit(CUPS_BACKEND_FAILED);
}

// netjob retries a printer that does not connect, or the printer reads
// slowly.
void ShowWaiting(const char* pipeName) {
    if (waitShown.load()) return;
    std::fprintf(stderr, "STATE: +connecting-to-device\n");
    std::fprintf(stderr, "INFO: Waiting for the printer of NETJOB port %s (%llu bytes handed to netjob)\n",
                 pipeName, bytesSent.load());
    waitShown = true;
}

namespace {

// netjob's interim line of a stall: the printer is connected and alive but
// takes no data. The count is what the printer acknowledged.
void ShowStall(const JobStatus& w, const char* pipeName) {
    if (!stallShown.load()) std::fprintf(stderr, "STATE: +%s\n", kStallReason);
    stallShown = true;
    const bool reported = w.hasPrinter && std::strcmp(w.printer, "none") != 0;
    std::fprintf(stderr,
                 "INFO: NETJOB port %s: %s for %llu s; it has acknowledged %llu bytes of the job%s%s; netjob "
                 "waits for it\n",
                 pipeName, w.text, w.since, w.acked, reported ? "; the printer reports: " : "", reported ? w.printer : "");
}

}  // namespace

// The reason goes into the queue's message, so that lpstat and the web
// page show why.
void ShowServerWaiting(const JobStatus& w, const char* pipeName) {
    if (w.end == JOBEND_SEND) {
        ShowStall(w, pipeName);
        return;
    }
    std::fprintf(stderr, "STATE: +connecting-to-device\n");
    std::fprintf(stderr, "INFO: Waiting for the printer of NETJOB port %s: %s: %s (rc=%ld) for %llu s, netjob keeps trying\n",
                 pipeName, JobEndOf(w.end).meaning, w.text, w.rc, w.since);
    waitShown = true;
}

bool EndWaiting() {
    const bool stalled = stallShown.load();
    if (stalled) {
        stallShown = false;
        std::fprintf(stderr, "STATE: -%s\n", kStallReason);
    }
    if (!waitShown.load()) return stalled;
    waitShown = false;
    std::fprintf(stderr, "STATE: -connecting-to-device\n");
    return true;
}

void ShowPrinterWhileWaiting(const JobStatus& w) { ShowPrinterReasons(stderr, &printerShown, w); }

// What the printer reports at the job's end stays CUPS's reason (a jam, no
// paper) until a later job says it cleared; without word from the printer,
// nothing shown is known to hold any more. Its answer is shown as well.
void ShowPrinterAtEnd(const PipeJob* job) {
    const JobStatus& s = job->verdict;
    if (job->got == PipeJob::GOT_VERDICT && s.hasPrinter) {
        ShowPrinterReasons(stderr, &printerShown, s);
        ShowSupplies(stderr, s);
    } else {
        ClearPrinterReasons(stderr, &printerShown);
    }
    if (job->got == PipeJob::GOT_VERDICT && s.answerLength > 0) {
        std::fprintf(stderr, "INFO: Printer answered (%llu bytes): %s%s\n", s.answerLength, s.answer,
                     s.answerShown < s.answerLength ? "..." : "");
    }
}
