// This file holds only operating-system-independent code.
//
// The job pump: owns the port's named pipe, one job buffer (blocks of 32 KiB,
// or of 1 MiB when no copy or trace is on) and one kxSocket for the whole
// run, and delivers each client's job to the printer (open, blocks as they
// arrive, half-close, answer, "End" line, close).
// Jobs are served strictly one after another; failures are logged and the
// pump waits for the next job; only a stop signal ends it.
//
// The printer connection is opened when the job's first byte arrives (or
// its end, for an empty job): a client that sends nothing holds no printer,
// and one that stops sending for the client time-out has its job cut.
//
// After each job the client gets one status line (protocol/statusline.h)
// with one of three verdicts. DELIVERED only when every byte and the
// half-close were acknowledged, the printer then closed in order and no
// reset was seen; UNCONFIRMED when every byte went out but the printer did
// not confirm it (a reset, silence, a close before the job's end);
// UNDELIVERED when the printer cannot hold the whole job. A job that is cut
// (a failed read or send, an idle client, a second stop) is never
// half-closed: the printer connection is reset, so that the printer does
// not take a cut job for a whole one.
//
// While the printer cannot be reached the outage shows within seconds (a
// connect attempt that gets no answer ends after the connect time-out): a
// "W" line per job and every five minutes, the metrics, and WAITING lines
// to the client. A printer that reads, however slowly, is served; one that
// is connected but takes no data is waited for while it is alive (its
// window closed, its probes answered) and cut once it has answered nothing
// for the transfer time-out (the stall rule, kxlib/socket/kxstall.h), the
// stall told as the outage is (server/printerwatch.h), in the pump's own
// flow: the socket's wait comes back to the pump to tell it. With
// NETJOB_PROBE_INTERVAL the idle pump checks the printer between jobs.
//
// With NETJOB_CONFIRM=pjl each job goes out in a PJL envelope and the
// printer's END for its name decides (server/pjl.h). The printer's status
// is taken before each block is sent, so that a printer that reports while
// it reads is not left stuck behind its unread reports; a printer that
// floods reports faster than that is bounded by the transfer time-out.
//
// The data phase does nothing per block beyond the read and the send (and
// the trace copy when tracing is on, and with PJL one look at the printer's
// status): it is the relay's hot path.
#include "server/jobpump.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kxlib/log/kxfatal.h"
#include "kxlib/log/kxlog.h"
#include "kxlib/socket/kxsocket.h"
#include "kxlib/util/kxcalendar.h"
#include "kxlib/util/kxerror.h"
#include "kxlib/util/kxfile.h"
#include "kxlib/util/kxtext.h"
#include "os2/os2readwrite.h"
#include "os2/os2path.h"
#include "os2/os2pipe.h"
#include "os2/os2signal.h"
#include "os2/os2system.h"
#include "os2/os2trust.h"
#include "protocol/jobverdict.h"
#include "protocol/statusline.h"
#include "server/jobclocks.h"
#include "server/jobcopies.h"
#include "server/metrics.h"
#include "server/netjob.h"
#include "server/operatorhelp.h"
#include "server/pjl.h"
#include "server/printerstatus.h"
#include "server/pipefile.h"
#include "server/printerwatch.h"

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

static const int32_t closeLinger = 60;
// The socket trace (KXTCPIP_TRACE) gathers this much in memory before it
// appends to its file, and is written out after every job: a file append
// per traced block would make the trace far slower than the relay.
static const uint32_t traceHoldBytes = 1048576;

// NETJOB_TRACE_MAX: the socket trace file's bound in bytes, cut back as the
// port's log is (0: none). A size, not a clock, read by the same reader of
// environment numbers: digits only, a typo keeps the default.
static const JobClock kTraceMax = {"NETJOB_TRACE_MAX", "socket trace limit (0: none)", 0, 0, 4294967295u, "bytes"};

// Everything the pump owns for the whole run.
struct Pump {
    HPIPE pipe = 0;
    kxSocket* printer = nullptr;
    char* buffer = nullptr;  // job blocks, then the printer's answer
    char* shown = nullptr;   // the answer escaped for the "End" line
    JobCopies copies;      // the job copies JOBnnnnn.TRC (jobcopies.h)
    uint64_t lastJob = 0;  // the last job's number
    const char* printerUrl = nullptr;
    const char* pipeName = nullptr;
    JobClocks clocks;
    // What the operator and the client hear of the printer's state: its
    // outages across jobs and idle checks, a connect without an answer
    // yet, the stalls of a job (server/printerwatch.h).
    PrinterWatch watch;
    // The client read a WAITING line of this job and then hung up: it called
    // the job off (a CUPS class moves it to another printer), and nothing of
    // it may reach the printer.
    bool toldWaiting = false;
    bool clientGone = false;  // the client hung up: calledOff says how
    bool calledOff = false;
    // NETJOB_CONFIRM=pjl: each job in a PJL envelope, confirmed by the
    // printer's END for its name; the reader is taken once for the run, and
    // there is one exactly when PJL is on.
    PjlReader* reader = nullptr;
    // The job waited while the printer's agent reported a reason.
    bool attention = false;
    // A stall of the printer connection to be told (OnStall), and its report.
    bool stallDue = false;
    kxSocket::StallReport stallHeard;
};

// What the PJL confirmation saw of one job on the wire.
struct Confirm {
    uint64_t head = 0;     // envelope bytes before the client's
    uint64_t tail = 0;     // and after them
    bool ended = false;    // the printer closed its side while we read its status
    int32_t brokenRc = 0;  // the connection broke while we read it
};

// Hands a line to the client. It never waits and never fails the pump: a
// client that closed without reading (the way clients always did) or that
// reads nothing only costs a "D" line.
static bool HandOver(const Pump& p, uint64_t job, const char* line, size_t length) {
    ULONG written = 0;
    const APIRET rc = os2WriteNPipeNoWait(p.pipe, line, static_cast<ULONG>(length), &written);
    if (rc != NO_ERROR || written != length) {
        theLog->Print('D', "Status #%" PRIu64 " not handed over rc=%d len=%lu", job, static_cast<int>(rc),
                      static_cast<unsigned long>(written));
        return false;
    }
    return true;
}

// Whether the client called the job off: it was told WAITING, read it, and
// hung up. A client that writes its job and closes without reading (the way
// clients always did) is never taken for one.
static bool ClientCalledOff(Pump& p) {
    if (!p.clientGone && p.toldWaiting) {
        const int hangUp = os2NPipeClientHangUp(p.pipe);
        p.clientGone = hangUp != OS2_CLIENT_THERE;
        p.calledOff = hangUp == OS2_CLIENT_HUNG_UP;
    }
    return p.calledOff;
}

static void TellClient(const Pump& p, const JobOutcome& outcome) {
    char line[kStatusLineMax + 1];
    const size_t length = FormatJobStatus(line, sizeof line, outcome);
    HandOver(p, outcome.job, line, length);
}

// Seconds left of limit since start, for a wait that shares its time-out
// with the one before it.
static uint32_t SecondsLeft(std::chrono::steady_clock::time_point start, uint32_t limit) {
    const uint64_t spent = MsSince(start) / 1000;
    return spent >= limit ? 0 : limit - static_cast<uint32_t>(spent);
}

static void TellWaiting(void* context, uint64_t job, const char* line, size_t length) {
    Pump& p = *static_cast<Pump*>(context);
    if (HandOver(p, job, line, length)) p.toldWaiting = true;
}

// What the printer's agent says, for the printer watch's lines: true when
// it answers, with its reasons; a reason makes the job one that waited for
// attention.
static bool AgentReasons(void* context, uint32_t* reasons) {
    const bool known = PrinterStatusTrouble(reasons);
    if (*reasons != 0) static_cast<Pump*>(context)->attention = true;
    return known;
}

// One failed connect attempt: the printer watch reports it, unless the
// client has called the job off. Open goes on retrying until it does.
static bool OnConnectFailed(void* context, int32_t rc, const char* why) {
    Pump& p = *static_cast<Pump*>(context);
    if (ClientCalledOff(p)) return false;
    WatchConnectFailed(p.watch, rc, why);
    return !p.calledOff;
}

// What the printer's agent says about a job's end: asked anew when the job
// did not end well or waited while the printer reported a reason (which may
// have cleared since), else the last answer; the supplies as last walked;
// and the job's pages by the printer's counter when PJL gave none.
static void AddPrinterState(Pump& p, JobOutcome& o) {
    if (!PrinterStatusOn()) return;
    uint32_t reasons = 0;
    if (VerdictOf(o.end) != VERDICT_DELIVERED) o.hasPrinter = PrinterStatusTrouble(&reasons);
    else if (p.attention) o.hasPrinter = PrinterStatusRecheck(&reasons);
    else o.hasPrinter = PrinterStatusReasons(&reasons);
    o.printerReasons = reasons;
    if (VerdictOf(o.end) != VERDICT_DELIVERED && reasons != 0) p.attention = true;
    o.supplies = PrinterStatusSupplies(&o.supplyCount);
    uint64_t pages = 0;
    if (!o.hasPages && PrinterStatusJobPages(&pages)) {
        o.hasPages = true;
        o.pages = pages;
        theLog->Print('I', "Pages #%" PRIu64 " %" PRIu64 " by the printer's counter", o.job, pages);
    }
}

// The printer connection's stall observer, which only reports: a stall's
// end is told at once (it asks nobody), and a stall to be told brings the
// waiting send or receive back to the pump, which tells it in its own flow
// (HearStall).
static bool OnStall(void* context, const kxSocket::StallReport& report) {
    Pump& p = *static_cast<Pump*>(context);
    if (report.resumed) {
        WatchStall(p.watch, report);
        return false;
    }
    if (!WatchStallDue(p.watch, report)) return false;
    p.stallHeard = report;
    p.stallDue = true;
    return true;
}

// Where the pump hears of a stall of the printer: the W line, the WAITING
// line and the metrics, with what the printer's agent says of it.
static void HearStall(Pump& p) {
    if (!p.stallDue) return;
    p.stallDue = false;
    WatchStall(p.watch, p.stallHeard);
}

// Sends to the printer as kxSocket::Send does, within the transfer
// time-out, hearing of the printer's stalls on the way.
static int32_t SendPrinter(Pump& p, const char* data, int32_t length, int32_t endFlag) {
    for (;;) {
        const int32_t rc = p.printer->Send(data, length, p.clocks.transfer(), endFlag);
        if (rc != kRcInProgress) return rc;
        const int32_t taken = p.printer->SendTaken();
        data += taken;
        length -= taken;
        HearStall(p);
    }
}

// Opens the printer connection for job, with the outage reports on the way
// (one connect attempt that gets no answer ends after the connect
// time-out), and puts the stall rule on the connection. Returns Open's
// result.
static int32_t OpenPrinter(Pump& p, uint64_t job) {
    WatchJobBegins(p.watch, job);
    p.stallDue = false;
    p.toldWaiting = false;
    p.clientGone = false;
    p.calledOff = false;
    p.printer->SetOpenObserver(OnConnectFailed, &p);
    p.printer->SetPendingObserver(WatchOnPending, &p.watch, p.clocks.get(JOBCLOCK_PENDING_NOTICE));
    p.printer->SetConnectTimeout(p.clocks.get(JOBCLOCK_CONNECT));
    const int32_t rc = p.printer->Open("KXEOF", "tcp://*:0", p.printerUrl, p.clocks.open());
    p.printer->SetOpenObserver(nullptr, nullptr);
    p.printer->SetPendingObserver(nullptr, nullptr, 0);
    if (rc == 0) {
        WatchConnected(p.watch);
        // A printer alive but not taking data is waited for; the transfer
        // time-out counts only the time in which it does not answer.
        p.printer->SetStallRule(true, p.clocks.get(JOBCLOCK_ATTENTION));
        p.printer->SetStallObserver(OnStall, &p, p.clocks.get(JOBCLOCK_STALL_NOTICE));
    } else if (!p.watch.jobFailed && rc != kRcInterrupted && !p.calledOff) {
        // A failure that Open does not retry (one that is no outage in the
        // classification of kxerror.h): the same report to the operator
        // and the client.
        WatchConnectFailed(p.watch, rc, p.printer->FailureText(rc));
    }
    // The printer came back just as the client called the job off: not a
    // byte of it goes there.
    if (rc == 0 && ClientCalledOff(p)) p.printer->Close(0);
    return rc;
}

// The idle check (NETJOB_PROBE_INTERVAL): one connect attempt, closed at
// once without a byte, so that an idle printer that went away (or came
// back) shows in the log and the metrics before the next job.
static void CheckIdlePrinter(Pump& p) {
    WatchJobBegins(p.watch, 0);
    p.printer->SetConnectTimeout(p.clocks.get(JOBCLOCK_CONNECT));
    p.printer->SetOpenObserver(WatchOnConnectFailed, &p.watch);
    const int32_t rc = p.printer->Open("KXEOF", "tcp://*:0", p.printerUrl, 0);
    p.printer->SetOpenObserver(nullptr, nullptr);
    if (rc == 0) {
        WatchConnected(p.watch);
    } else if (rc != kRcInterrupted && !kxRcOutage(rc)) {
        WatchConnectFailed(p.watch, rc, p.printer->FailureText(rc));
    }
    p.printer->Close();
    WatchJobEnds(p.watch);
}

// Waits for the next client; while none comes, checks the printer
// whenever the idle check (NETJOB_PROBE_INTERVAL) is due and asks its
// agent whenever the idle ask is. Returns as DosConnectNPipe does.
static APIRET AwaitClient(Pump& p) {
    const uint64_t interval = static_cast<uint64_t>(p.clocks.get(JOBCLOCK_PROBE)) * 1000;
    auto nextCheck = std::chrono::steady_clock::now() + std::chrono::milliseconds(interval);
    for (;;) {
        int64_t due = PrinterStatusIdleDueMs();
        bool check = false;
        if (interval != 0) {
            const auto now = std::chrono::steady_clock::now();
            const int64_t checkDue =
                nextCheck > now ? std::chrono::duration_cast<std::chrono::milliseconds>(nextCheck - now).count() : 0;
            if (due < 0 || checkDue <= due) {
                due = checkDue;
                check = true;
            }
        }
        if (due < 0) return DosConnectNPipe(p.pipe);
        if (due == 0) {
            if (check) {
                CheckIdlePrinter(p);
                nextCheck = std::chrono::steady_clock::now() + std::chrono::milliseconds(interval);
            } else {
                PrinterStatusIdle();
            }
            continue;
        }
        const APIRET rc = os2ConnectNPipeTimeout(p.pipe, static_cast<ULONG>(due));
        if (rc != ERROR_TIMEOUT) return rc;
    }
}

// Reads the next block from the client, waiting at most the first-byte
// time-out for a job not started yet, else the client time-out (0: no
// limit).
static APIRET ReadClient(const Pump& p, bool started, ULONG blockSize, ULONG* got) {
    const uint32_t limit = started ? p.clocks.client() : p.clocks.firstByte();
    if (limit == 0) return DosRead(p.pipe, p.buffer, blockSize, got);
    return os2ReadNPipeTimeout(p.pipe, p.buffer, blockSize, got, limit * 1000ul);
}

// What the printer did after the half-close.
struct Answer {
    int32_t rc = 0;        // the failure of the reads, 0 for none
    int32_t length = 0;    // answer bytes kept in the buffer
    bool ended = false;    // the printer closed its side
    // It closed its side before it had acknowledged the job's end (the
    // half-close included): it said it was done before it had the job.
    bool early = false;
};

// Reads the printer's answer into the buffer and, once the buffer is full,
// reads on and drops the rest until the printer closes or limit seconds
// (the transfer time-out, or the end grace after the printer's END) are
// up: closing with unread data would reset the connection and destroy the
// part of the job the printer had not read yet. While the printer still
// holds bytes of the job unacknowledged, the stall rule judges it inside
// the receive's wait (a printer that reads on is waited for), and the time
// limits only the wait after it read everything. When the printer closed
// with bytes or the half-close not yet acknowledged (it may close its
// sending side early and read on), waits for them under the same rule.
// Logs "Recv" on failure. The answer goes after the have bytes already
// kept (the PJL status read before the half-close).
static Answer ReadAnswer(Pump& p, int32_t have, uint32_t limit) {
    Answer a;
    int32_t rc = 0;
    a.length = have;
    for (;;) {
        int32_t got = 0;
        rc = p.printer->Recv(p.buffer + a.length, answerMax - a.length, &got, limit);
        a.length += got;
        if (rc != kRcInProgress) break;
        HearStall(p);
    }
    if (rc == 0 && a.length >= answerMax) rc = p.printer->RecvDiscard(limit, nullptr);
    if (rc > 0) {
        theLog->Print('E', "Recv rc=%d %s", rc, kxErrorText(rc));
        a.rc = rc;
        return a;
    }
    a.ended = true;
    for (bool first = true;; first = false) {
        kxSocket::WireReport wire;
        if (p.printer->Wire(&wire) != 0 || wire.unacked == 0 || wire.gone) break;
        // Each segment of the printer acknowledges all it has received, its
        // end included: an end that leaves bytes or the half-close
        // unacknowledged was sent before the printer had the job's end,
        // though after the half-close went out (a printer that shuts its
        // side late, with the job still in the buffers on the way).
        if (first) a.early = true;
        if (os2StopSignalled()) {
            a.rc = kRcInterrupted;
            break;
        }
        // The printer closed its side and reads on: the same rule.
        kxSocket::StallReport stall;
        const int32_t looked = p.printer->LookStall(&stall);
        HearStall(p);
        const int32_t ended = looked == 0 ? p.printer->StallEnds(stall, limit) : looked;
        if (ended != 0) {
            a.rc = ended;
            break;
        }
        DosSleep(p.clocks.get(JOBCLOCK_ACK_POLL));
    }
    // Every byte is acknowledged now: a stall that ended during the answer
    // wait is told as ended (the N line), as one during the send is.
    if (a.rc == 0) {
        kxSocket::StallReport stall;
        p.printer->LookStall(&stall);
    }
    return a;
}

// Reads NETJOB_CONFIRM once: "none" (unset, empty) or "pjl"; anything else
// costs an "E" line and keeps none, which sends the jobs as they are.
static bool ReadConfirm() {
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
        }
    }
}

// Feeds what the printer sent to the job's reader.
static void FeedPjl(Pump& p, const void* data, size_t n) {
    PjlFeed(p.reader, data, n);
    LogPjlEvents(p);
}

// Takes what the printer has sent so far, waiting on the socket at most
// waitMs (0: not at all): the printer's status is read while the job goes
// out, since a printer whose reports nobody reads may stop reading the job.
// Keeps the bytes as the answer from *length on when answer is set. False
// once the printer closed its side or the connection broke (then nothing
// more comes).
static bool TakeStatus(Pump& p, Confirm& c, uint32_t waitMs, char* answer, int32_t* length) {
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
        FeedPjl(p, block, static_cast<size_t>(got));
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
static int32_t BeginPjl(Pump& p, Confirm& c, uint64_t job) {
    std::tm start;
    kxLocalNow(&start);
    char name[PJL_NAME_SIZE];
    char cookie[PJL_COOKIE_SIZE];
    const uint32_t nonce = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    if (PjlJobName(name, sizeof name, portName, job, start) != 0 || PjlMakeCookie(cookie, sizeof cookie, job, nonce) != 0)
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
    const auto start2 = std::chrono::steady_clock::now();
    while (!PjlSpeaks(p.reader) && !os2StopSignalled()) {
        const uint64_t spent = MsSince(start2);
        const uint32_t wait = p.clocks.get(JOBCLOCK_PJL_ECHO);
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
static int32_t EndPjl(Pump& p, Confirm& c, int32_t* answerLength) {
    char text[PJL_ENVELOPE_SIZE];
    size_t length = 0;
    int32_t rc = PjlJobTrailer(text, sizeof text, p.reader->jobName, &length);
    if (rc == 0) rc = SendPrinter(p, text, static_cast<int32_t>(length), 0);
    if (rc != 0) return rc;
    c.tail = length;
    const auto start = std::chrono::steady_clock::now();
    const uint32_t limit = p.clocks.confirm();
    while (PjlSpeaks(p.reader) && PjlDecide(p.reader, false) == PJL_OUTCOME_WAITING && !os2StopSignalled()) {
        const uint32_t left = SecondsLeft(start, limit);
        if (left == 0) break;
        const uint32_t slice = p.clocks.get(JOBCLOCK_STATUS_SLICE);
        if (!TakeStatus(p, c, (left > slice ? slice : left) * 1000, p.buffer, answerLength)) break;
    }
    return 0;
}

// One job between its steps: what the client sent, what the printer said,
// and the facts of its end as the steps gather them.
struct Job {
    JobOutcome outcome;
    Confirm confirm;
    JobFacts facts;
    Answer answer;
    ULONG blockSize = jobBufferSize;
    uint64_t bytes = 0;   // the client's bytes read
    uint64_t blocks = 0;  // and sent
    bool opened = false;  // the printer connection is open
    int32_t kept = 0;     // answer bytes read before the half-close (the PJL status)
    char openWhy[kStatusTextMax] = "";  // why the printer could not be opened
};

// Ends the job before its end at step, with its code.
static void Cut(Job& j, JobEnd step, int32_t rc) {
    j.facts.cut = step;
    j.facts.cutRc = rc;
}

// The open step, on the job's first block (or its end, for an empty job):
// the printer connection, then the start of the PJL envelope. False when
// the job was cut; the first block then counts as read, as it was.
static bool OpenStep(Pump& p, Job& j, ULONG got) {
    int32_t rc = OpenPrinter(p, j.outcome.job);
    if (p.calledOff) {
        theLog->Print('I', "Job #%" PRIu64 " called off by its client while the printer could not be "
                      "reached: nothing sent", j.outcome.job);
        p.printer->Close(0);
        j.bytes = got;
        byteCount += got;
        Cut(j, JOBEND_OPEN, rc);
        return false;
    }
    if (rc != 0) {
        // The cause in words (the resolver's own reason for a host it
        // cannot find), kept before the close below ends it.
        kxCopyField(j.openWhy, p.printer->FailureText(rc));
        theLog->Print('E', "Open %s rc=%d %s", p.printerUrl, rc, j.openWhy);
        // A failed attempt may leave its socket in the object; release it
        // now, or every dropped job would keep one descriptor.
        p.printer->Close(0);
        j.bytes = got;
        byteCount += got;
        Cut(j, rc == kRcInterrupted && os2StopSignalled() ? JOBEND_STOP : JOBEND_OPEN, rc);
        j.outcome.text = j.openWhy;
        return false;
    }
    j.opened = true;
    PrinterStatusJobBegins();
    // Until the job is complete and half-closed, any close resets the
    // connection, also the one the system makes when the server is killed:
    // the printer must never take part of a job for all of it.
    p.printer->SockSetLinger(0);
    // From here the first stop lets the job finish, answer included; a
    // second one cuts it. The socket's waits follow the same threshold.
    os2SetStopThreshold(2);
    if (p.reader == nullptr) return true;
    rc = BeginPjl(p, j.confirm, j.outcome.job);
    p.watch.ackedOffset = j.confirm.head;
    if (rc == 0) return true;
    theLog->Print('E', "PJL rc=%d %s", rc, kxErrorText(rc));
    j.bytes = got;
    byteCount += got;
    Cut(j, JOBEND_SEND, rc);
    return false;
}

// Reads the client's next block. False when the job ends here: its end
// (*got 0), or a cut. Until the printer connection is open, a stop ends
// the job at once (nothing has been sent), and the connect retries too.
static bool ReadStep(Pump& p, Job& j, ULONG* got) {
    for (;;) {
        if (os2StopSignalled()) {
            Cut(j, JOBEND_STOP, kRcInterrupted);
            return false;
        }
        *got = 0;
        const APIRET readRc = ReadClient(p, j.opened, j.blockSize, got);
        if (readRc == NO_ERROR) return true;
        if (readRc == ERROR_TIMEOUT && !j.opened) {
            theLog->Print('E', "Client sent nothing in %lu s: job #%" PRIu64 " let go",
                          static_cast<unsigned long>(p.clocks.firstByte()), j.outcome.job);
            Cut(j, JOBEND_READ, kRcTimedOut);
            return false;
        }
        if (readRc == ERROR_TIMEOUT) {
            theLog->Print('E', "Client silent for %lu s: job #%" PRIu64 " cut after %" PRIu64 " bytes",
                          static_cast<unsigned long>(p.clocks.client()), j.outcome.job, j.bytes);
            Cut(j, JOBEND_READ, kRcTimedOut);
            return false;
        }
        // The design's pause after any failed read; an interrupted one then
        // looks again at the stop, which decides what it means (one lets a
        // started job finish).
        DosSleep(p.clocks.get(JOBCLOCK_READ_PAUSE));
        if (readRc == ERROR_INTERRUPT) continue;
        theLog->Print('E', "DosRead rc=%d len=%d\n", static_cast<int>(readRc), static_cast<int>(*got));
        Cut(j, JOBEND_READ, kxMapSysRc(static_cast<int32_t>(readRc)));
        return false;
    }
}

// The relay step: the client's blocks to the printer as they arrive, the
// printer opened on the first. Ends at the client's end or at a cut.
static void RelayStep(Pump& p, Job& j) {
    ULONG got = 0;
    while (ReadStep(p, j, &got)) {
        if (!j.opened && !OpenStep(p, j, got)) return;
        if (got == 0) return;  // the client ended its job
        ++j.blocks;
        j.bytes += got;
        byteCount += got;
        JobCopyWrite(&p.copies, p.buffer, got);
        if (p.reader) TakeStatus(p, j.confirm, 0, nullptr, nullptr);
        const int32_t rc = SendPrinter(p, p.buffer, static_cast<int32_t>(got), 0);
        if (rc != 0) {
            theLog->Print('E', "Send1 #%" PRIu64 " rc=%d %s", j.blocks, rc, kxErrorText(rc));
            // A first stop ends the wait for a printer that is not taking
            // data, though it lets any other job finish.
            Cut(j, rc == kRcInterrupted && os2StopCount() > 0 ? JOBEND_STOP : JOBEND_SEND, rc);
            return;
        }
    }
}

// The finish step of a whole job: the PJL trailer and the wait for the
// printer's END, the half-close, and the printer's answer up to its close.
// After the printer's END for this job only the end grace is waited for
// its close: many printers hold the line after a job. A cut job is neither
// half-closed nor asked for an answer: its close resets the connection. A
// failed half-close still reads the answer, which shows what the printer
// said before it broke off.
static void FinishStep(Pump& p, Job& j) {
    p.buffer[0] = '\0';
    if (j.facts.cut != JOBEND_DELIVERED) return;
    if (p.reader) {
        const int32_t rc = EndPjl(p, j.confirm, &j.kept);
        if (rc != 0) {
            theLog->Print('E', "PJL rc=%d %s", rc, kxErrorText(rc));
            Cut(j, JOBEND_SEND, rc);
            return;
        }
    }
    kxSocket::WireReport before;
    if (p.printer->Wire(&before) == 0) j.facts.peerEarly = before.peerEnded;
    const int32_t rc = p.printer->Send(p.buffer, 0, p.clocks.transfer(), -1);
    if (rc != 0) {
        theLog->Print('E', "Send2 rc=%d %s", rc, kxErrorText(rc));
        j.facts.halfCloseRc = rc;
    } else {
        // The job is whole: from now on a close is an orderly one.
        p.printer->SockSetLinger(closeLinger);
    }
    const bool ended = p.reader && PjlDecide(p.reader, false) == PJL_OUTCOME_CONFIRMED;
    j.answer = ReadAnswer(p, j.kept, ended ? p.clocks.get(JOBCLOCK_END_GRACE) : p.clocks.transfer());
    if (p.reader && j.answer.length > j.kept)
        FeedPjl(p, p.buffer + j.kept, static_cast<size_t>(j.answer.length - j.kept));
}

// The judge step: the rest of the facts from the connection, and the
// verdict from the one rule (protocol/jobverdict.h).
static void JudgeStep(Pump& p, Job& j) {
    JobFacts& f = j.facts;
    f.peerClosed = j.answer.ended;
    f.answerRc = j.answer.rc;
    f.stopped = j.answer.rc == kRcInterrupted && os2StopCount() > 0;
    if (kxRcConnectionGone(j.answer.rc)) f.resetRc = j.answer.rc;
    if (f.resetRc == 0) f.resetRc = j.confirm.brokenRc;
    kxSocket::WireReport wire;
    f.wireRc = p.printer->Wire(&wire);
    if ((f.wireRc == 0 && wire.peerEnded) || j.answer.early) f.peerEarly = true;
    // A reset that no call reported yet is still pending on the socket.
    const int32_t pending = p.printer->SockError();
    if (pending != 0 && f.resetRc == 0) f.resetRc = kxMapSysRc(pending);
    f.allOnWire = f.wireRc == 0 && wire.onWire >= j.confirm.head + j.bytes + j.confirm.tail;
    f.allAcked = f.wireRc == 0 && wire.unacked == 0;
    // The envelope is not the job: the counts are the client's bytes.
    const uint64_t clientAcked = wire.acked > j.confirm.head ? wire.acked - j.confirm.head : 0;
    j.outcome.acked = clientAcked < j.bytes ? clientAcked : j.bytes;
    PjlOutcome said = PJL_OUTCOME_WAITING;
    if (p.reader && f.cut == JOBEND_DELIVERED) {
        said = PjlDecide(p.reader, true);
        f.pjl = true;
        f.pjlEnd = PjlJobEndOf(said);
    }
    const JobJudgement verdict = JudgeJob(f);
    j.outcome.end = verdict.end;
    j.outcome.rc = verdict.rc;
    if (!verdict.byPjl) return;
    uint32_t pages = 0;
    j.outcome.hasPages = verdict.end == JOBEND_DELIVERED && said == PJL_OUTCOME_CONFIRMED && PjlPages(p.reader, &pages);
    j.outcome.pages = pages;
    char pagesText[32] = "";
    if (j.outcome.hasPages) snprintf(pagesText, sizeof pagesText, " pages=%" PRIu64, j.outcome.pages);
    theLog->Print('I', "PJL #%" PRIu64 " %s%s", j.outcome.job, PjlOutcomeName(said), pagesText);
}

// The report step: the metrics, the "End" line, the printer connection
// closed (in order for a delivered job, else reset) and then the client
// told: a client that hears of a cut job must not find its rest reaching
// the printer after that.
static void ReportStep(Pump& p, Job& j) {
    // The job is over: a first stop ends the pump again.
    os2SetStopThreshold(1);
    WatchJobEnds(p.watch);
    AddPrinterState(p, j.outcome);
    MetricsJobEnded(j.bytes, j.outcome.end, j.outcome.hasPages, j.outcome.pages);
    if (!j.opened) {
        // No printer connection was ever made: it could not be opened, or
        // the job was cut before its first byte.
        TellClient(p, j.outcome);
        return;
    }
    // The length comes from the socket layer; the answer must stay inside
    // the buffer whatever it says.
    int32_t answerLength = j.answer.length;
    if (answerLength < 0) answerLength = 0;
    if (answerLength > answerMax) answerLength = answerMax;
    p.buffer[answerLength] = '\0';
    j.outcome.answerLength = answerLength;
    kxEscapeText(p.shown, shownAnswerSize, p.buffer, static_cast<size_t>(answerLength), KXESC_KEEP_BREAKS);
    theLog->Print('I', "End #%" PRIu64 " [%" PRIu64 ":%" PRIu64 "] %d'%s'", j.outcome.job, j.bytes, j.blocks,
                  answerLength, p.shown);
    const JobEndInfo& row = JobEndOf(j.outcome.end);
    if (row.verdict == VERDICT_UNCONFIRMED) {
        char reasons[kPrinterReasonsTextMax] = "";
        if (j.outcome.printerReasons != 0) FormatPrinterReasons(j.outcome.printerReasons, reasons, sizeof reasons);
        theLog->Print('W', "Job #%" PRIu64 " not confirmed (%s): %s%s%s%s%s", j.outcome.job, row.name, row.meaning,
                      j.outcome.rc != 0 ? ": " : "", j.outcome.rc != 0 ? kxErrorText(j.outcome.rc) : "",
                      reasons[0] != '\0' ? "; printer reports " : "", reasons);
    }
    if (j.outcome.end == JOBEND_DELIVERED) {
        TellClient(p, j.outcome);
        p.printer->Close(closeLinger);
        return;
    }
    // A job the printer did not take whole is reset, never closed in order.
    p.printer->Close(0);
    TellClient(p, j.outcome);
}

// One job, from the connected client to its status line. New per-job
// steps hook in here, between the named steps, or inside the one whose
// facts they add to (a stall's wait in the relay, a printer's reason in
// the judge).
static void ServeJob(Pump& p) {
    Job j;
    ++jobCount;
    j.outcome.job = p.lastJob = NextJobNumber(p.copies.kept, p.lastJob);
    j.outcome.answer = p.buffer;
    theLog->Print('I', "Job #%" PRIu64 " -> %s", j.outcome.job, p.printerUrl);
    p.attention = false;
    const bool copied = JobCopyOpen(&p.copies, j.outcome.job);
    j.blockSize = copied || p.printer->TraceLevel() != 0 ? jobBufferSize : bulkBlockSize;
    RelayStep(p, j);
    JobCopyClose(&p.copies);
    j.outcome.read = j.bytes;
    if (j.opened) {
        FinishStep(p, j);
        JudgeStep(p, j);
    } else {
        j.outcome.end = j.facts.cut;
        j.outcome.rc = j.facts.cutRc;
    }
    ReportStep(p, j);
    PrinterStatusJobEnded(p.attention);
}

// Takes what the pump owns for the whole run: its socket object, buffers,
// clocks and PJL reader; the printer's agent is started. Ends the process
// (254) when any of them cannot be had.
static void StartPump(Pump& p, const char* pipeName, const char* printerUrl) {
    p.printer = new (std::nothrow) kxSocket;
    p.buffer = new (std::nothrow) char[bulkBlockSize];
    p.shown = new (std::nothrow) char[shownAnswerSize];
    // Without its socket object or buffers the pump cannot move a single
    // job; it ends like any other failed allocation of the library.
    kxCheck((p.printer == nullptr || p.buffer == nullptr || p.shown == nullptr) ? 1 : 0, __LINE__, __FILE__,
            __TIMESTAMP__, "ServePipe()");
    p.printer->SetStopInterrupt();
    p.printer->HoldTrace(traceHoldBytes);
    p.printer->SetTraceLimit(ReadJobClock(kTraceMax));
    p.lastJob = JobCopiesStart(&p.copies, getenv("TMP"), pipeName);
    p.printerUrl = printerUrl;
    p.pipeName = pipeName;
    p.clocks = ReadJobClocks();
    p.watch.printerUrl = printerUrl;
    p.watch.tell = TellWaiting;
    p.watch.tellContext = &p;
    p.watch.noteIntervalMs = p.clocks.get(JOBCLOCK_OUTAGE_NOTE);
    p.watch.waitingIntervalMs = p.clocks.get(JOBCLOCK_WAITING);
    p.watch.connectTimeoutMs = static_cast<uint64_t>(p.clocks.get(JOBCLOCK_CONNECT)) * 1000;
    p.watch.reasons = AgentReasons;
    p.watch.reasonsContext = &p;
    if (ReadConfirm()) {
        p.reader = new (std::nothrow) PjlReader;
        kxCheck(p.reader == nullptr ? 1 : 0, __LINE__, __FILE__, __TIMESTAMP__, "ServePipe()");
    }
    PrinterStatusStart(printerUrl);
}

// Gives back what StartPump took, and the pipe.
static void EndPump(Pump& p) {
    JobCopyClose(&p.copies);
    p.printer->FlushTrace();
    delete p.reader;
    delete[] p.shown;
    delete[] p.buffer;
    delete p.printer;
    DosClose(p.pipe);  // also removes the pipe's socket file; queued clients are cut off
}

int ServePipe(const char* pipeName, const char* printerUrl) {
    Pump p;
    StartPump(p, pipeName, printerUrl);
    // The pause between jobs; its first part is slept apart, so that a stop
    // is still seen where it always was.
    const ULONG pause = p.clocks.get(JOBCLOCK_JOB_PAUSE);
    const ULONG firstPause = pause < p.clocks.get(JOBCLOCK_STOP_LOOK) ? pause : p.clocks.get(JOBCLOCK_STOP_LOOK);

    const APIRET created =
        DosCreateNPipe(pipeName, &p.pipe, pipeOpenMode, pipeMode, pipeOutBuffer, pipeInBuffer,
                       p.clocks.get(JOBCLOCK_PIPE_WAIT));
    if (created != NO_ERROR) PipeCreateFailed(static_cast<int32_t>(created), pipeName);
    PipeCreated(pipeName);

    for (;;) {
        JobCopyClose(&p.copies);
        if (firstPause > 0) DosSleep(firstPause);
        if (os2StopSignalled()) break;
        if (pause > firstPause) DosSleep(pause - firstPause);
        if (os2StopSignalled()) break;
        DosDisConnectNPipe(p.pipe);  // no client on the first pass
        if (os2StopSignalled()) break;

        kxConsoleStatus("Waiting... \r");
        const APIRET connected = AwaitClient(p);
        if (connected == ERROR_INTERRUPT) continue;
        if (connected != NO_ERROR) {
            theLog->Print('E', "ConnectNPipe rc=%d %s\n", static_cast<int>(connected), pipeName);
            DosSleep(p.clocks.get(JOBCLOCK_PIPE_RETRY));
            continue;
        }
        // A client taken in the same moment as a stop is one of those still
        // queued: it gets no status, the job is not started.
        if (os2StopSignalled()) break;
        ServeJob(p);
        p.printer->FlushTrace();
    }

    EndPump(p);
    return 0;
}
