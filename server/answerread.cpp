// SPDX-License-Identifier: Apache-2.0
// This file holds only operating-system-independent code.
//
// The job pump's answer read.
#include "server/answerread.h"

#include <chrono>

#include "kxlib/log/kxlog.h"
#include "kxlib/socket/kxsocket.h"
#include "kxlib/util/kxerror.h"
#include "os2/os2clock.h"
#include "os2/os2signal.h"
#include "os2/os2system.h"
#include "server/pumpprinter.h"

// Reads the printer's answer into the buffer and, once the buffer is full,
// reads on and drops the rest until the printer closes or limit seconds
// (the transfer time-out, or the end grace after the printer's END) are
// up: closing with unread data would reset the connection and destroy the
// part of the job the printer had not read yet. While the printer still
// holds bytes of the job unacknowledged, the stall rule judges it inside
// the receive's wait (a printer that reads on is waited for), and the time
// limits only the wait after it read everything: one Recv with the
// time-out, come back only to tell a stall. When the printer closed with
// bytes or the half-close not yet acknowledged (it may close its sending
// side early and read on), waits for them under the same rule. Logs "Recv"
// on failure. The answer goes after the have bytes already kept (the PJL
// status read before the half-close).
Answer ReadAnswer(Pump& p, int32_t have, uint32_t limit) {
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
        if (p.printer->Wire(&wire) != 0) break;
        if (wire.unacked == 0) {
            a.settled = true;
            a.wire = wire;
            break;
        }
        if (wire.gone) break;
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
        DosSleep(InMs(p.clocks.get(JOBCLOCK_ACK_POLL)));
    }
    // Every byte is acknowledged now: a stall that ended during the answer
    // wait is told as ended (the N line), as one during the send is. Without
    // a stall told there is nothing to tell.
    if (a.rc == 0 && p.printer->StallTold()) {
        kxSocket::StallReport stall;
        p.printer->LookStall(&stall);
    }
    return a;
}
