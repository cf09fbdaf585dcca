// This file holds only operating-system-independent code.
//
// The job pump: owns the port's named pipe, one 32768-byte buffer and one
// kxSocket for the whole run, and delivers each client's job to the printer
// (open, blocks as they arrive, half-close, answer, "End" line, close).
// Jobs are served strictly one after another; failures are logged and the
// pump waits for the next job; only a stop signal ends it.
//
// After each job the client gets one status line (jobstatus.h): DELIVERED
// only when every byte read from it was sent, the half-close went out and
// the printer's TCP acknowledged every byte. A job that is cut (a failed
// read or send, a second stop) is never half-closed: the printer connection
// is reset, so that the printer does not take a cut job for a whole one.
//
// The data phase does nothing per block beyond the read and the send (and
// the trace copy when tracing is on): it is the relay's hot path.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kxlib/log/kxfatal.h"
#include "kxlib/log/kxlog.h"
#include "kxlib/socket/kxsocket.h"
#include "kxlib/util/kxerror.h"
#include "kxlib/util/kxfile.h"
#include "kxlib/util/kxtext.h"
#include "os2/os2handle.h"
#include "os2/os2path.h"
#include "os2/os2pipe.h"
#include "os2/os2signal.h"
#include "os2/os2system.h"
#include "os2/os2trust.h"
#include "protocol/statusline.h"
#include "server/metrics.h"
#include "server/netjob.h"
#include "server/operator.h"
#include "server/pipefile.h"

static const ULONG jobBufferSize = 32768;
// Without a trace or a job copy, blocks of up to 1 MiB: a bulk job then
// takes far fewer reads and sends per byte. With either on, the 32 KiB
// blocks of the design, so that traces and copies keep their form.
static const ULONG bulkBlockSize = 1048576;
static const int32_t answerMax = 32767;  // leaves room for the terminator
// The answer as the "End" line shows it: at most four characters a byte.
static const size_t shownAnswerSize = 4 * static_cast<size_t>(answerMax) + 1;

static const ULONG pipeOpenMode = NP_ACCESS_DUPLEX | NP_NOINHERIT | NP_WRITEBEHIND;  // 0x0082
static const ULONG pipeMode = NP_WAIT | NP_TYPE_MESSAGE | NP_READMODE_BYTE | 1;     // 0x0401
static const ULONG pipeOutBuffer = static_cast<ULONG>(kStatusLineMax);
static const ULONG pipeInBuffer = 32768;
static const ULONG pipeTimeoutMs = 5000;

static const uint32_t openTimeout = 900;
static const uint32_t transferTimeout = 120;
static const int32_t closeLinger = 60;
static const int32_t interruptedRc = 114;  // "Interrupted system call"

// The pause between jobs: NETJOB_JOB_PAUSE milliseconds, by default the
// 200 + 2000 ms of the pump's design. Its first 200 ms (or less) are slept
// apart, so that a stop is still seen where it always was.
static const ULONG defaultPauseMs = 2200;
static const ULONG firstPauseMs = 200;
static const unsigned long maxPauseMs = 3600000;

// Everything the pump owns for the whole run.
struct Pump {
    HPIPE pipe = 0;
    kxSocket* printer = nullptr;
    char* buffer = nullptr;  // job blocks, then the printer's answer
    char* shown = nullptr;   // the answer escaped for the "End" line
    FILE* trace = nullptr;
    const char* traceDir = nullptr;
    const char* printerUrl = nullptr;
    const char* pipeName = nullptr;
};

// Reads NETJOB_JOB_PAUSE once. Unset or empty: the default. Anything but a
// decimal number of milliseconds up to an hour is refused with an "E" line
// and the default is used: a typo must not turn the pause off.
static ULONG ReadJobPause() {
    const char* text = getenv("NETJOB_JOB_PAUSE");
    if (text == nullptr || text[0] == '\0') return defaultPauseMs;
    unsigned long value = 0;
    bool valid = true;
    for (const char* c = text; *c != '\0' && valid; ++c) {
        valid = *c >= '0' && *c <= '9';
        if (valid) value = value * 10 + static_cast<unsigned long>(*c - '0');
        if (value > maxPauseMs) valid = false;
    }
    if (valid) return static_cast<ULONG>(value);
    // The value is the caller's text: shown escaped and cut.
    char shown[64];
    kxEscapeText(shown, sizeof shown, text, strlen(text), KXESC_ASCII);
    theLog->Print('E', "Invalid NETJOB_JOB_PAUSE '%s' (0 to %lu ms): the pause between jobs is %lu ms", shown,
                  maxPauseMs, static_cast<unsigned long>(defaultPauseMs));
    return defaultPauseMs;
}

// Creates the job's copy below the trace directory when a directory named
// like the pipe (pipefile.h: the port name for the usual \PIPE\PORT) exists
// there. No copy (and no line) when the file cannot be created, or when its
// path would not fit: a cut path would name another file. A directory or
// file that the trust rule (os2trust.h) refuses gets no copy either, and a
// "W" line names it and says why: a link or file planted there would
// receive the job or send it over another file. The "Trace" line names the
// host file that exists.
static FILE* OpenTrace(const char* traceDir, const char* pipeName, uint64_t jobNumber) {
    if (!traceDir || traceDir[0] == '\0' || !pipeName) return nullptr;
    char dirName[NETJOB_PATH_SIZE];
    char hostDir[NETJOB_PATH_SIZE];
    if (!PipeFileName(pipeName, dirName, sizeof dirName)) return nullptr;
    if (os2HostPath(traceDir, hostDir, sizeof hostDir) != NO_ERROR) return nullptr;
    const size_t hostLength = strlen(hostDir);
    const bool ends = hostLength > 0 && hostDir[hostLength - 1] == '/';
    char dir[NETJOB_PATH_SIZE];
    char path[NETJOB_PATH_SIZE];
    int n = snprintf(dir, sizeof dir, "%s%s%s", hostDir, ends ? "" : "/", dirName);
    if (n < 0 || static_cast<size_t>(n) >= sizeof dir) return nullptr;
    n = snprintf(path, sizeof path, "%s/JOB%05" PRIu64 ".TRC", dir, jobNumber);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) return nullptr;
    char why[512];
    const APIRET trusted = os2CheckPrivateDir(dir, why, sizeof why);
    if (trusted == ERROR_ACCESS_DENIED) theLog->Print('W', "No job copy in %s: %s", dir, why);
    if (trusted != NO_ERROR) return nullptr;
    FILE* trace = nullptr;
    if (kxOpen(&trace, path, "wb", "w", 0) != 0) {
        if (os2TrustRefused()) theLog->Print('W', "No job copy %s: %s", path, os2TrustRefusal(why, sizeof why));
        return nullptr;
    }
    theLog->Print('D', "Trace %s", path);
    return trace;
}

static void CloseTrace(FILE** trace) {
    if (*trace) {
        fclose(*trace);
        *trace = nullptr;
    }
}

static MetricsReason MetricsReasonOf(JobEnd end) {
    switch (end) {
    case JOBEND_OPEN: return METRICS_FAILED_OPEN;
    case JOBEND_SEND: return METRICS_FAILED_SEND;
    case JOBEND_ANSWER: return METRICS_FAILED_ANSWER;
    case JOBEND_STOP: return METRICS_FAILED_STOP;
    default: return METRICS_DELIVERED;
    }
}

// Hands the status line to the client. It never waits and never fails the
// pump: a client that closed without reading (the way clients always did)
// or that reads nothing only costs a "D" line.
static void TellClient(const Pump& p, const JobOutcome& outcome) {
    char line[kStatusLineMax + 1];
    const size_t length = FormatJobStatus(line, sizeof line, outcome);
    ULONG written = 0;
    const APIRET rc = os2WriteNPipeNoWait(p.pipe, line, static_cast<ULONG>(length), &written);
    if (rc != NO_ERROR || written != length) {
        theLog->Print('D', "Status #%" PRIu64 " not handed over rc=%d len=%lu", outcome.job, static_cast<int>(rc),
                      static_cast<unsigned long>(written));
    }
}

// Seconds left of limit since start, for a wait that shares its time-out
// with the one before it.
static uint32_t SecondsLeft(std::chrono::steady_clock::time_point start, uint32_t limit) {
    const auto spent = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    return spent.count() >= limit ? 0 : limit - static_cast<uint32_t>(spent.count());
}

// Reads the printer's answer into the buffer and, once the buffer is full,
// reads on and drops the rest until the printer closes or the 120 s are
// up: closing with unread data would reset the connection and destroy the
// part of the job the printer had not read yet. When the printer closed
// with bytes not yet acknowledged (it may close its sending side early and
// read on), waits for them within the same time. Logs "Recv" on failure.
// Returns the failure's code, 0 when none.
static int32_t ReadAnswer(const Pump& p, uint64_t jobBytes, int32_t* answerLength) {
    const auto start = std::chrono::steady_clock::now();
    int32_t rc = p.printer->Recv(p.buffer, answerMax, answerLength, transferTimeout);
    if (rc == 0 && *answerLength >= answerMax) rc = p.printer->RecvDiscard(SecondsLeft(start, transferTimeout), nullptr);
    if (rc > 0) {
        theLog->Print('E', "Recv rc=%d %s", rc, kxErrorText(rc));
        return rc;
    }
    uint64_t acked = 0;
    if (p.printer->SentAcked(nullptr, &acked) == 0 && acked < jobBytes)
        return p.printer->WaitAcked(SecondsLeft(start, transferTimeout));
    return 0;
}

// One job, from the connected client to its status line.
static void ServeJob(Pump& p) {
    JobOutcome outcome;
    outcome.job = ++jobCount;
    outcome.answer = p.buffer;
    theLog->Print('I', "Job #%" PRIu64 " -> %s", outcome.job, p.printerUrl);
    p.trace = OpenTrace(p.traceDir, p.pipeName, outcome.job);

    // A stop ends the connect retries at once: nothing has been sent yet.
    int32_t rc = p.printer->Open("KXEOF", "tcp://*:0", p.printerUrl, openTimeout);
    if (rc != 0) {
        theLog->Print('E', "Open %s rc=%d %s", p.printerUrl, rc, kxErrorText(rc));
        // A failed attempt may leave its socket in the object; release
        // it now, or every dropped job would keep one descriptor.
        p.printer->Close(0);
        outcome.end = rc == interruptedRc && os2StopSignalled() ? JOBEND_STOP : JOBEND_OPEN;
        outcome.rc = rc;
        MetricsJobEnded(0, MetricsReasonOf(outcome.end));
        TellClient(p, outcome);
        return;
    }

    // Until the job is complete and half-closed, any close resets the
    // connection, also the one the system makes when the server is killed:
    // the printer must never take part of a job for all of it.
    p.printer->SockSetLinger(0);
    // From here the first stop lets the job finish, answer included; a
    // second one cuts it. The socket's waits follow the same threshold.
    os2SetStopThreshold(2);
    uint64_t jobBytes = 0;
    uint64_t blockCount = 0;
    const ULONG blockSize = p.trace != nullptr || p.printer->TraceLevel() != 0 ? jobBufferSize : bulkBlockSize;
    JobEnd cut = JOBEND_DELIVERED;
    int32_t cutRc = 0;
    for (;;) {
        if (os2StopSignalled()) {
            cut = JOBEND_STOP;
            cutRc = interruptedRc;
            break;
        }
        ULONG got = 0;
        const APIRET readRc = DosRead(p.pipe, p.buffer, blockSize, &got);
        if (readRc != NO_ERROR) {
            DosSleep(250);
            if (readRc == ERROR_INTERRUPT) continue;
            theLog->Print('E', "DosRead rc=%d len=%d\n", static_cast<int>(readRc), static_cast<int>(got));
            cut = JOBEND_SEND;
            cutRc = kxMapSysRc(static_cast<int32_t>(readRc));
            break;
        }
        if (got == 0) break;  // the client ended its job
        ++blockCount;
        jobBytes += got;
        byteCount += got;
        if (p.trace) fwrite(p.buffer, 1, got, p.trace);
        rc = p.printer->Send(p.buffer, static_cast<int32_t>(got), transferTimeout, 0);
        if (rc != 0) {
            theLog->Print('E', "Send1 #%" PRIu64 " rc=%d %s", blockCount, rc, kxErrorText(rc));
            cut = rc == interruptedRc && os2StopSignalled() ? JOBEND_STOP : JOBEND_SEND;
            cutRc = rc;
            break;
        }
    }
    CloseTrace(&p.trace);
    outcome.read = jobBytes;

    // A cut job is neither half-closed nor asked for an answer: the close
    // below resets the connection.
    p.buffer[0] = '\0';
    int32_t answerLength = 0;
    int32_t answerRc = 0;
    if (cut == JOBEND_DELIVERED) {
        rc = p.printer->Send(p.buffer, 0, transferTimeout, -1);
        if (rc != 0) {
            theLog->Print('E', "Send2 rc=%d %s", rc, kxErrorText(rc));
            cut = JOBEND_SEND;
            cutRc = rc;
        } else {
            // The job is whole: from now on a close is an orderly one.
            p.printer->SockSetLinger(closeLinger);
        }
        answerRc = ReadAnswer(p, jobBytes, &answerLength);
    }
    uint64_t acked = 0;
    const int32_t ackRc = p.printer->SentAcked(nullptr, &acked);
    outcome.acked = acked < jobBytes ? acked : jobBytes;

    if (cut != JOBEND_DELIVERED) {
        outcome.end = cut;
        outcome.rc = cutRc;
    } else if (ackRc == 0 && acked >= jobBytes) {
        outcome.end = JOBEND_DELIVERED;
    } else if (answerRc == interruptedRc && os2StopSignalled()) {
        outcome.end = JOBEND_STOP;
        outcome.rc = answerRc;
    } else {
        outcome.end = JOBEND_ANSWER;
        outcome.rc = answerRc != 0 ? answerRc : ackRc != 0 ? ackRc : 140;
    }
    // The job is over: a first stop ends the pump again.
    os2SetStopThreshold(1);
    MetricsJobEnded(jobBytes, MetricsReasonOf(outcome.end));

    // The length comes from the socket layer; the answer must stay inside
    // the buffer whatever it says.
    if (answerLength < 0) answerLength = 0;
    if (answerLength > answerMax) answerLength = answerMax;
    p.buffer[answerLength] = '\0';
    outcome.answerLength = answerLength;
    kxEscapeText(p.shown, shownAnswerSize, p.buffer, static_cast<size_t>(answerLength), KXESC_KEEP_BREAKS);
    theLog->Print('I', "End #%" PRIu64 " [%" PRIu64 ":%" PRIu64 "] %d'%s'", outcome.job, jobBytes, blockCount,
                  answerLength, p.shown);
    TellClient(p, outcome);
    // A job the printer did not take whole is reset, never closed in order:
    // bytes still queued must not reach it after the client was told.
    p.printer->Close(outcome.end == JOBEND_DELIVERED ? closeLinger : 0);
}

int ServePipe(const char* pipeName, const char* printerUrl) {
    Pump p;
    p.printer = new (std::nothrow) kxSocket;
    p.buffer = new (std::nothrow) char[bulkBlockSize];
    p.shown = new (std::nothrow) char[shownAnswerSize];
    // Without its socket object or buffers the pump cannot move a single
    // job; it ends like any other failed allocation of the library.
    kxCheck((p.printer == nullptr || p.buffer == nullptr || p.shown == nullptr) ? 1 : 0, __LINE__, __FILE__,
            __TIMESTAMP__, "ServePipe()");
    p.printer->SetStopInterrupt();
    p.traceDir = getenv("TMP");
    p.printerUrl = printerUrl;
    p.pipeName = pipeName;
    const ULONG pause = ReadJobPause();
    const ULONG firstPause = pause < firstPauseMs ? pause : firstPauseMs;

    const APIRET created =
        DosCreateNPipe(pipeName, &p.pipe, pipeOpenMode, pipeMode, pipeOutBuffer, pipeInBuffer, pipeTimeoutMs);
    if (created != NO_ERROR) PipeCreateFailed(static_cast<int32_t>(created), pipeName);
    PipeCreated(pipeName);

    for (;;) {
        CloseTrace(&p.trace);
        if (firstPause > 0) DosSleep(firstPause);
        if (os2StopSignalled()) break;
        if (pause > firstPause) DosSleep(pause - firstPause);
        if (os2StopSignalled()) break;
        DosDisConnectNPipe(p.pipe);  // no client on the first pass
        if (os2StopSignalled()) break;

        kxConsoleStatus("Waiting... \r");
        const APIRET connected = DosConnectNPipe(p.pipe);
        if (connected == ERROR_INTERRUPT) continue;
        if (connected != NO_ERROR) {
            theLog->Print('E', "ConnectNPipe rc=%d %s\n", static_cast<int>(connected), pipeName);
            DosSleep(10000);
            continue;
        }
        // A client taken in the same moment as a stop is one of those still
        // queued: it gets no status, the job is not started.
        if (os2StopSignalled()) break;
        ServeJob(p);
    }

    CloseTrace(&p.trace);
    delete[] p.shown;
    delete[] p.buffer;
    delete p.printer;
    DosClose(p.pipe);  // also removes the pipe's socket file; queued clients are cut off
    return 0;
}
