// SPDX-License-Identifier: Apache-2.0
// This file holds only operating-system-independent code.
//
// The job pump's relay: read, open on the first block, send.
#include "server/jobrelay.h"

#include <cinttypes>

#include "kxlib/log/kxlog.h"
#include "kxlib/socket/kxsocket.h"
#include "kxlib/util/kxerror.h"
#include "kxlib/util/kxtext.h"
#include "os2/os2signal.h"
#include "os2/os2system.h"
#include "server/pjlsteps.h"
#include "server/printerstatus.h"
#include "server/pumpclient.h"
#include "server/pumpprinter.h"

static bool OpenStep(Pump& p, Job& j, ULONG got) {
    int32_t rc = OpenPrinter(p, j.outcome.job);
    if (p.calledOff) {
        theLog->Print('I', "Job #%" PRIu64 " called off by its client while the printer could not be "
                      "reached: nothing sent", j.outcome.job);
        p.printer->Close(0);
        j.bytes = got;
        p.port->bytes += got;
        j.calledOff = true;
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
        p.port->bytes += got;
        Cut(j, JOBEND_OPEN, rc);
        j.facts.stopAtCut = os2StopSignalled();
        j.outcome.text = j.openWhy;
        return false;
    }
    j.opened = true;
    p.status.JobBegins();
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
    p.port->bytes += got;
    Cut(j, JOBEND_SEND, rc);
    return false;
}

// Reads the client's next block. False when the job ends here: its end
// (*got 0), or a cut. Until the printer connection is open, a stop ends
// the job at once (nothing has been sent), and the connect retries too.
static bool ReadStep(Pump& p, Job& j, ULONG* got) {
    for (;;) {
        if (os2StopSignalled()) {
            Cut(j, JOBEND_READ, kRcInterrupted);
            j.facts.stopAtCut = true;
            return false;
        }
        *got = 0;
        const APIRET readRc = ReadClient(p, j.opened, j.blockSize, got);
        if (readRc == NO_ERROR) return true;
        if (readRc == ERROR_TIMEOUT && !j.opened) {
            theLog->Print('E', "Client sent nothing in %lu s: job #%" PRIu64 " let go",
                          static_cast<unsigned long>(InSeconds(p.clocks.firstByte())), j.outcome.job);
            Cut(j, JOBEND_READ, kRcTimedOut);
            return false;
        }
        if (readRc == ERROR_TIMEOUT) {
            theLog->Print('E', "Client silent for %lu s: job #%" PRIu64 " cut after %" PRIu64 " bytes",
                          static_cast<unsigned long>(InSeconds(p.clocks.client())), j.outcome.job, j.bytes);
            Cut(j, JOBEND_READ, kRcTimedOut);
            return false;
        }
        // The design's pause after any failed read; an interrupted one then
        // looks again at the stop, which decides what it means (one lets a
        // started job finish).
        DosSleep(InMs(p.clocks.get(JOBCLOCK_READ_PAUSE)));
        if (readRc == ERROR_INTERRUPT) continue;
        theLog->Print('E', "DosRead rc=%d len=%d\n", static_cast<int>(readRc), static_cast<int>(*got));
        Cut(j, JOBEND_READ, kxMapSysRc(static_cast<int32_t>(readRc)));
        return false;
    }
}

// The relay step: the client's blocks to the printer as they arrive, the
// printer opened on the first. Ends at the client's end or at a cut.
void RelayStep(Pump& p, Job& j) {
    ULONG got = 0;
    while (ReadStep(p, j, &got)) {
        if (!j.opened && !OpenStep(p, j, got)) return;
        if (got == 0) return;  // the client ended its job
        ++j.blocks;
        j.bytes += got;
        p.port->bytes += got;
        JobCopyWrite(&p.copies, p.buffer, got);
        if (p.reader) TakeStatus(p, j.confirm, 0, nullptr, nullptr);
        const int32_t rc = SendPrinter(p, p.buffer, static_cast<int32_t>(got), 0);
        if (rc != 0) {
            theLog->Print('E', "Send1 #%" PRIu64 " rc=%d %s", j.blocks, rc, kxErrorText(rc));
            // A first stop ends the wait for a printer that is not taking
            // data, though it lets any other job finish.
            Cut(j, JOBEND_SEND, rc);
            j.facts.stopAtCut = os2StopCount() > 0;
            j.facts.attentionAtCut = rc == kRcTimedOut && p.printer->StallAttentionEnded();
            return;
        }
    }
}
