// SPDX-License-Identifier: Apache-2.0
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
// window closed, its probes answered), and so is one that answers nothing
// while TCP keeps the connection (the stall rule, kxlib/socket/kxstall.h),
// up to the attention time-out when one is set; the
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

#include <cinttypes>
#include <cstdlib>
#include <new>

#include "kxlib/log/kxfatal.h"
#include "kxlib/log/kxlog.h"
#include "kxlib/socket/kxsocket.h"
#include "os2/os2pipe.h"
#include "os2/os2proc.h"
#include "os2/os2readwrite.h"
#include "os2/os2signal.h"
#include "os2/os2system.h"
#include "server/jobend.h"
#include "server/jobrelay.h"
#include "server/operatorhelp.h"
#include "server/pipefile.h"
#include "server/pjlsteps.h"
#include "server/printerstatus.h"
#include "server/pumpclient.h"
#include "server/pumpprinter.h"
#include "server/pumpstate.h"

static const ULONG pipeOpenMode = NP_ACCESS_DUPLEX | NP_NOINHERIT | NP_WRITEBEHIND;  // 0x0082
static const ULONG pipeMode = NP_WAIT | NP_TYPE_MESSAGE | NP_READMODE_BYTE | 1;     // 0x0401
static const ULONG pipeOutBuffer = static_cast<ULONG>(kStatusLineMax);
static const ULONG pipeInBuffer = 32768;

// The socket trace (KXTCPIP_TRACE) gathers this much in memory before it
// appends to its file, and is written out after every job: a file append
// per traced block would make the trace far slower than the relay.
static const uint32_t traceHoldBytes = 1048576;

// NETJOB_TRACE_MAX: the socket trace file's bound in bytes, cut back as the
// port's log is (0: none). A size, not a clock, read by the same reader of
// environment numbers: digits only, a typo keeps the default.
static const NumberSetting kTraceMax = {"NETJOB_TRACE_MAX", "socket trace limit (0: none)", 0, 0, 4294967295u, "bytes"};

// One job, from the connected client to its status line. New per-job
// steps hook in here, between the named steps, or inside the one whose
// facts they add to (a stall's wait in the relay, a printer's reason in
// the judge).
static void ServeJob(Pump& p) {
    Job j;
    ++p.port->jobs;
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
        // Never at the printer: the cut alone decides, by the same rule.
        const JobJudgement verdict = JudgeJob(j.facts);
        j.outcome.end = verdict.end;
        j.outcome.rc = verdict.rc;
    }
    ReportStep(p, j);
    if (p.attention && p.status.On()) p.metrics.WaitedForAttention();
    p.status.JobEnded();
}

// The agent's state changed: the metrics show it.
static void PrinterStatusChanged(void* context) { static_cast<Metrics*>(context)->PrinterChanged(); }

// Takes what the pump owns for the whole run: its socket object, buffers,
// clocks and PJL reader; the printer's agent is started. Ends the process
// (254) when any of them cannot be had.
static void StartPump(Pump& p, const char* pipeName, const char* printerUrl, PumpPort& port) {
    p.metrics.Start(pipeName, printerUrl);
    p.printer = new (std::nothrow) kxSocket;
    p.buffer = new (std::nothrow) char[bulkBlockSize];
    p.shown = new (std::nothrow) char[shownAnswerSize];
    // Without its socket object or buffers the pump cannot move a single
    // job; it ends like any other failed allocation of the library.
    kxCheck((p.printer == nullptr || p.buffer == nullptr || p.shown == nullptr) ? 1 : 0, __LINE__, __FILE__,
            __TIMESTAMP__, "ServePipe()");
    p.printer->SetStopInterrupt();
    p.printer->HoldTrace(traceHoldBytes);
    p.printer->SetTraceLimit(ReadServerNumber(kTraceMax));
    p.lastJob = JobCopiesStart(&p.copies, getenv("TMP"), pipeName);
    p.printerUrl = printerUrl;
    p.pipeName = pipeName;
    p.port = &port;
    p.clocks = ReadJobClocks();
    p.watch.printerUrl = printerUrl;
    p.watch.tell = TellWaiting;
    p.watch.tellContext = &p;
    p.watch.noteIntervalMs = InMs(p.clocks.get(JOBCLOCK_OUTAGE_NOTE));
    p.watch.waitingIntervalMs = InMs(p.clocks.get(JOBCLOCK_WAITING));
    p.watch.connectTimeoutMs = InMs(p.clocks.get(JOBCLOCK_CONNECT));
    p.watch.reasons = AgentReasons;
    p.watch.reasonsContext = &p;
    if (ReadConfirm()) {
        p.reader = new (std::nothrow) PjlReader;
        kxCheck(p.reader == nullptr ? 1 : 0, __LINE__, __FILE__, __TIMESTAMP__, "ServePipe()");
    }
    p.watch.metrics = &p.metrics;
    p.status.SetChangeHook(PrinterStatusChanged, &p.metrics);
    p.metrics.SetPrinterStatus(&p.status);
    p.status.Start(printerUrl, p.clocks);
}

// Gives back what StartPump took, and the pipe.
static void EndPump(Pump& p) {
    p.metrics.Stop();
    JobCopyClose(&p.copies);
    p.printer->FlushTrace();
    delete p.reader;
    delete[] p.shown;
    delete[] p.buffer;
    delete p.printer;
    DosClose(p.pipe);  // also removes the pipe's socket file; queued clients are cut off
}

int ServePipe(const char* pipeName, const char* printerUrl, PumpPort& port) {
    Pump p;
    StartPump(p, pipeName, printerUrl, port);
    // The pause between jobs; its first part is slept apart, so that a stop
    // is still seen where it always was.
    const ULONG pause = InMs(p.clocks.get(JOBCLOCK_JOB_PAUSE));
    const ULONG stopLook = InMs(p.clocks.get(JOBCLOCK_STOP_LOOK));
    const ULONG firstPause = pause < stopLook ? pause : stopLook;

    const APIRET created =
        DosCreateNPipe(pipeName, &p.pipe, pipeOpenMode, pipeMode, pipeOutBuffer, pipeInBuffer,
                       InMs(p.clocks.get(JOBCLOCK_PIPE_WAIT)));
    if (created != NO_ERROR) PipeCreateFailed(static_cast<int32_t>(created), pipeName);
    if (port.pipeCreated != nullptr) port.pipeCreated(pipeName);
    // The set-up's deep calls are done: the stack they dirtied is given
    // back, once, before the port waits for its clients.
    os2StackTrim();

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
            DosSleep(InMs(p.clocks.get(JOBCLOCK_PIPE_RETRY)));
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
