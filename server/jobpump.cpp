// This file holds only operating-system-independent code.
//
// The job pump: owns the port's named pipe, one 32768-byte buffer and one
// kxSocket for the whole run, and delivers each client's job to the printer
// (open, blocks as they arrive, half-close, answer, "End" line, close).
// Jobs are served strictly one after another; failures are logged and the
// pump waits for the next job; only a stop signal ends it.
//
// The data phase does nothing per block beyond the read and the send (and
// the trace copy when tracing is on): it is the relay's hot path.
#include <cstdio>
#include <cstdlib>
#include <new>

#include "kxlib/log/kxerror.h"
#include "kxlib/log/kxlog.h"
#include "kxlib/socket/kxsocket.h"
#include "kxlib/util/kxfile.h"
#include "os2/os2handle.h"
#include "os2/os2pipe.h"
#include "os2/os2system.h"
#include "server/netjob.h"
#include "server/operator.h"

static const ULONG jobBufferSize = 32768;
static const int32_t answerMax = 32767;  // leaves room for the terminator

static const ULONG pipeOpenMode = NP_ACCESS_DUPLEX | NP_NOINHERIT | NP_WRITEBEHIND;  // 0x0082
static const ULONG pipeMode = NP_WAIT | NP_TYPE_MESSAGE | NP_READMODE_BYTE | 1;     // 0x0401
static const ULONG pipeOutBuffer = 1024;
static const ULONG pipeInBuffer = 32768;
static const ULONG pipeTimeoutMs = 5000;

static const uint32_t openTimeout = 900;
static const uint32_t transferTimeout = 120;
static const int32_t closeLinger = 60;

// Creates the job's trace file below the trace directory when a directory
// named like the port exists there. No trace (and no line) when the file
// cannot be created, or when its path would not fit in its 255 characters:
// a cut path would name another file.
static FILE* OpenTrace(const char* traceDir, uint32_t jobNumber) {
    if (!traceDir || portName[0] == '\0') return nullptr;
    char path[NETJOB_PATH_SIZE];
    const int n = snprintf(path, sizeof path, "%s\\%s\\JOB%05u.TRC", traceDir, portName, jobNumber);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) return nullptr;
    FILE* trace = nullptr;
    if (kxOpen(&trace, path, "wb", "w", 0) != 0) return nullptr;
    theLog->Print('D', "Trace %s", path);
    return trace;
}

static void CloseTrace(FILE** trace) {
    if (*trace) {
        fclose(*trace);
        *trace = nullptr;
    }
}

int ServePipe(const char* pipeName, const char* printerUrl) {
    kxSocket* printer = new (std::nothrow) kxSocket;
    char* buffer = new (std::nothrow) char[jobBufferSize];
    // Without its socket object or buffer the pump cannot move a single
    // job; it ends like any other failed allocation of the library.
    kxCheck((printer == nullptr || buffer == nullptr) ? 1 : 0, __LINE__, __FILE__, __TIMESTAMP__, "ServePipe()");
    FILE* trace = nullptr;
    const char* traceDir = getenv("TMP");

    HPIPE pipe = 0;
    const APIRET created =
        DosCreateNPipe(pipeName, &pipe, pipeOpenMode, pipeMode, pipeOutBuffer, pipeInBuffer, pipeTimeoutMs);
    if (created != NO_ERROR) PipeCreateFailed(static_cast<int32_t>(created), pipeName);

    for (;;) {
        CloseTrace(&trace);
        DosSleep(200);
        if (stopRequested) break;
        DosSleep(2000);
        if (stopRequested) break;
        DosDisConnectNPipe(pipe);  // no client on the first pass
        if (stopRequested) break;

        kxConsoleStatus("Waiting... \r");
        const APIRET connected = DosConnectNPipe(pipe);
        if (connected == ERROR_INTERRUPT) continue;
        if (connected != NO_ERROR) {
            theLog->Print('E', "ConnectNPipe rc=%d %s\n", static_cast<int>(connected), pipeName);
            DosSleep(10000);
            continue;
        }

        const uint32_t jobNumber = ++jobCount;
        theLog->Print('I', "Job #%u -> %s", jobNumber, printerUrl);
        trace = OpenTrace(traceDir, jobNumber);

        int32_t rc = printer->Open("KXEOF", "tcp://*:0", printerUrl, openTimeout);
        if (rc != 0) {
            theLog->Print('E', "Open %s rc=%d %s", printerUrl, rc, kxErrorText(rc));
            // A failed attempt may leave its socket in the object; release
            // it now, or every dropped job would keep one descriptor.
            printer->Close(0);
            continue;
        }

        uint32_t jobBytes = 0;
        uint32_t blockCount = 0;
        while (!stopRequested) {
            ULONG got = 0;
            const APIRET readRc = DosRead(pipe, buffer, jobBufferSize, &got);
            if (readRc != NO_ERROR) {
                DosSleep(250);
                if (readRc == ERROR_INTERRUPT) continue;
                theLog->Print('E', "DosRead rc=%d len=%d\n", static_cast<int>(readRc), static_cast<int>(got));
                break;
            }
            if (got == 0) break;  // the client closed its end: the job is complete
            ++blockCount;
            jobBytes += got;
            byteCount += got;
            if (trace) fwrite(buffer, 1, got, trace);
            rc = printer->Send(buffer, static_cast<int32_t>(got), transferTimeout, 0);
            if (rc != 0) {
                theLog->Print('E', "Send1 #%d rc=%d %s", static_cast<int>(blockCount), rc, kxErrorText(rc));
                break;
            }
        }
        CloseTrace(&trace);

        rc = printer->Send(buffer, 0, transferTimeout, -1);
        if (rc != 0) theLog->Print('E', "Send2 rc=%d %s", rc, kxErrorText(rc));

        buffer[0] = '\0';
        int32_t answerLength = 0;
        if (!stopRequested) {
            rc = printer->Recv(buffer, answerMax, &answerLength, transferTimeout);
            if (rc > 0) theLog->Print('E', "Recv rc=%d %s", rc, kxErrorText(rc));
        }
        // The length comes from the socket layer; the terminator must land
        // inside the buffer whatever it says.
        if (answerLength < 0) answerLength = 0;
        if (answerLength > answerMax) answerLength = answerMax;
        buffer[answerLength] = '\0';
        theLog->Print('I', "End #%u [%u:%u] %d'%s'", jobNumber, jobBytes, blockCount, answerLength, buffer);
        printer->Close(closeLinger);
    }

    CloseTrace(&trace);
    delete[] buffer;
    delete printer;
    DosClose(pipe);  // also removes the pipe's socket file
    return 0;
}
