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
// Where the job is, for the cancel message: the port opened, the whole job
// written and the backend waiting for the report.
std::atomic<bool> connected{false};
std::atomic<bool> allSent{false};

// The printer-state reasons of a wait, one shown at a time: netjob
// connecting to the printer (its step=open lines), and a printer that is
// connected but takes no data, alive or not answering at all (step=send).
enum WaitReason { WAIT_NONE, WAIT_CONNECTING, WAIT_NOT_TAKING_DATA, WAIT_NOT_ANSWERING };
const char* const kWaitReasons[] = {
    "",
    "connecting-to-device",
    "netjob-printer-not-taking-data-warning",
    "netjob-printer-not-answering-warning",
};
std::atomic<int> waitReason{WAIT_NONE};
// The wait's message without a reason from netjob is shown.
std::atomic<bool> waitMessage{false};
// netjob's last word was that it cannot reach the printer: a hang-up now
// calls the job off, and nothing of it is sent.
std::atomic<bool> callsOff{false};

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
    char msg[300];
    size_t n = 0;
    const int shown = waitReason.load();
    if (shown != WAIT_NONE) {
        n = AppendText(msg, n, sizeof(msg), "STATE: -");
        n = AppendText(msg, n, sizeof(msg), kWaitReasons[shown]);
        n = AppendText(msg, n, sizeof(msg), "\n");
    }
    if (!connected.load()) {
        // Still waiting for the job's first bytes: the port was not opened.
        n = AppendText(msg, n, sizeof(msg), "ERROR: Job cancelled before it reached NETJOB: nothing was sent\n");
    } else if (callsOff.load()) {
        // netjob sends nothing of a job whose client hangs up after its
        // word that the printer cannot be reached.
        n = AppendText(msg, n, sizeof(msg),
                       "INFO: Job cancelled while NETJOB could not reach the printer: called off: nothing was sent\n");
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

namespace {

// Shows reason as the wait's printer-state reason in place of the one
// shown, each set once and cleared once.
void ShowWaitReason(int reason) {
    const int shown = waitReason.load();
    if (shown == reason) return;
    if (shown != WAIT_NONE) std::fprintf(stderr, "STATE: -%s\n", kWaitReasons[shown]);
    if (reason != WAIT_NONE) std::fprintf(stderr, "STATE: +%s\n", kWaitReasons[reason]);
    waitReason = reason;
}

}  // namespace

// netjob takes nothing, or its report is late, without saying why: it may
// be connecting to the printer, or the printer reads slowly; no reason is
// claimed, the message says that the queue waits.
void ShowWaiting(const char* pipeName) {
    if (waitMessage.load() || waitReason.load() != WAIT_NONE) return;
    std::fprintf(stderr, "INFO: Waiting for the printer of NETJOB port %s (%llu bytes handed to netjob)\n",
                 pipeName, bytesSent.load());
    waitMessage = true;
}

// The reason goes into the queue's message, so that lpstat and the web
// page show why; the count is netjob's, carried on by the backend's own
// clock (laterSec) between netjob's lines.
void ShowServerWaiting(const JobStatus& w, const char* pipeName, unsigned long long laterSec) {
    const unsigned long long since = w.since + laterSec;
    if (w.end != JOBEND_SEND) {
        callsOff = true;
        ShowWaitReason(WAIT_CONNECTING);
        std::fprintf(stderr,
                     "INFO: Waiting for the printer of NETJOB port %s: %s: %s (rc=%ld) for %llu s, netjob keeps "
                     "trying\n",
                     pipeName, JobEndOf(w.end).meaning, w.text, w.rc, since);
        return;
    }
    // The printer has (part of) the job. A stall line with a result code
    // is a printer that answers nothing at all; without one it is alive.
    // The count is what the printer acknowledged.
    callsOff = false;
    ShowWaitReason(w.rc != 0 ? WAIT_NOT_ANSWERING : WAIT_NOT_TAKING_DATA);
    const bool reported = w.hasPrinter && std::strcmp(w.printer, "none") != 0;
    std::fprintf(stderr,
                 "INFO: NETJOB port %s: %s for %llu s; it has acknowledged %llu bytes of the job%s%s; netjob "
                 "waits for it\n",
                 pipeName, w.text, since, w.acked, reported ? "; the printer reports: " : "", reported ? w.printer : "");
}

bool EndWaiting() {
    const bool shown = waitReason.load() != WAIT_NONE || waitMessage.load();
    ShowWaitReason(WAIT_NONE);
    waitMessage = false;
    callsOff = false;
    return shown;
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
