// SPDX-License-Identifier: Apache-2.0
// This file holds only operating-system-independent code.
#include "tools/cups/jobfeed.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kxlib/util/kxfile.h"
#include "os2/os2clock.h"
#include "os2/os2file.h"
#include "os2/os2pipeclient.h"
#include "os2/os2readwrite.h"
#include "os2/os2system.h"
#include "protocol/numbersetting.h"
#include "tools/cups/cupslines.h"

namespace {

// The size of each read from the job's input and each write into the pipe.
const unsigned long kBlockSize = 32768;
// The backend's clocks. The wait notice: how long the server may take
// nothing, or keep its report back, before the queue shows that it waits
// for the printer; tests set it small. The class wait: how long a class
// member waits after giving a job up before it reports the failure, so that
// CUPS does not hand the job straight back to a printer that is still down
// (CUPS's network backends wait 5 s too).
const NumberSetting kWaitNotice = {"NETJOB_WAIT_NOTICE_MS", "wait notice's delay", 5000, 0, 3600000, "ms"};
const NumberSetting kClassWait = {"NETJOB_CLASS_WAIT_MS", "class member's wait before it gives a job up", 5000, 0,
                                 3600000, "ms"};
// How often the queue's message counts on the time of netjob's last reason
// while no new line comes (netjob sends one every 30 s at most).
const NumberSetting kWaitUpdate = {"NETJOB_WAIT_UPDATE_MS", "wait message's update interval", 10000, 100, 3600000,
                                   "ms"};

// One of the backend's clocks; a refused setting is said and keeps the
// default.
int DelayMs(const NumberSetting& clock) {
    char refusal[256];
    const auto ms = ReadClockSetting(clock, refusal, sizeof refusal).count();
    if (refusal[0] != '\0') std::fprintf(stderr, "ERROR: %s\n", refusal);
    return static_cast<int>(ms);
}

// The pipe job's signals, turned into CUPS's messages.
struct Feedback {
    const char* pipeName;
    PipeJob* job = nullptr;
    bool inClass = false;  // the queue is a member of a class: no waiting for a printer
    bool hasReason = false;  // reason holds netjob's last interim line
    JobStatus reason;
    unsigned long long sentAtReason = 0;
    os2Clock::time_point reasonAt{};  // when it came
    os2Clock::time_point shownAt{};   // when the message last said it
    int updateMs = 10000;             // kWaitUpdate
    int tickMs = 1000;                // the stall signal's repeat
};
// More than the pipe's buffers between the backend and netjob can hold
// (the host's largest socket buffers, both ends): bytes beyond it were read.
const unsigned long long kPipeBuffersMax = 16ull << 20;

// netjob's reason stays the queue's message until the wait is over. The
// pipe's buffers go on taking bytes for a while after netjob stopped
// reading, in spurts, so bytes taken are no sign that it reached the
// printer; only more than the buffers can hold are.
// While it lasts, the message counts on by the backend's own clock between
// netjob's lines, so that the time it shows is never older than the update
// interval; each of netjob's lines is shown once when it comes.
void OnStall(void* context) {
    Feedback* f = static_cast<Feedback*>(context);
    if (!f->hasReason) {
        ShowWaiting(f->pipeName);
        return;
    }
    if (os2MsSince(f->shownAt) + static_cast<uint64_t>(f->tickMs) < static_cast<uint64_t>(f->updateMs)) return;
    f->shownAt = os2Clock::now();
    ShowServerWaiting(f->reason, f->pipeName,
                      os2MsSince(f->reasonAt) / 1000);
}

void OnWaiting(const JobStatus& w, void* context) {
    Feedback* f = static_cast<Feedback*>(context);
    f->reason = w;
    f->hasReason = true;
    f->sentAtReason = BytesSent();
    f->reasonAt = f->shownAt = os2Clock::now();
    if (f->inClass && w.end == JOBEND_OPEN) {
        // Another printer of the class may be up: the job goes there.
        f->job->calledOff = true;
        return;
    }
    ShowServerWaiting(w, f->pipeName, 0);
    ShowPrinterWhileWaiting(w);
}

// A class member whose printer cannot be reached: the connection is closed
// at once (netjob read the WAITING line, so the hang-up calls the job off
// and nothing of it reaches this printer), then CUPS hears that this
// printer failed and requeues the job for the next printer of the class.
int QueueOnNextPrinter(const Feedback& f, int out) {
    os2Close(out);
    EndWaiting();
    std::fprintf(stderr,
                 "INFO: The printer of NETJOB port %s cannot be reached: %s: %s (rc=%ld); called off: nothing was "
                 "sent; queuing on the next printer of the class\n",
                 f.pipeName, JobEndOf(f.reason.end).meaning, f.reason.text, f.reason.rc);
    std::fflush(stderr);
    DosSleep(static_cast<ULONG>(DelayMs(kClassWait)));
    return CUPS_BACKEND_FAILED;
}

void OnProgress(unsigned long long sent, void* context) {
    Feedback* f = static_cast<Feedback*>(context);
    NoteBytesSent(sent);
    if (f->hasReason && sent - f->sentAtReason <= kPipeBuffersMax) return;
    f->hasReason = false;
    if (EndWaiting()) std::fprintf(stderr, "INFO: Sending job to NETJOB port %s\n", f->pipeName);
}

enum CopyResult { COPY_DONE, COPY_READ_FAILED, COPY_WRITE_FAILED };

// The block that each read from the input fills and each write empties;
// the job's first bytes wait in it from ReadJobStart until the pipe is open.
char block[kBlockSize];
long firstLength = 0;

// One read from the input, carried on after an interruption: the bytes
// read, 0 at its end, -1 with errno on a failure.
long ReadBlock(int in) {
    for (;;) {
        const long r = os2Read(in, block, sizeof(block));
        if (r >= 0 || errno != EINTR) return r;
    }
}

// Copies the whole input into the pipe, after the first bytes when they
// wait in the block. err receives the errno of a failure.
CopyResult CopyJob(int in, PipeJob* job, int* err) {
    long r = firstLength;
    firstLength = 0;
    for (;;) {
        if (r == 0) r = ReadBlock(in);
        if (r < 0) {
            *err = errno;
            return COPY_READ_FAILED;
        }
        if (r == 0) return COPY_DONE;
        int rc = PipeJobWrite(job, block, (unsigned long)r);
        if (rc != 0) {
            *err = rc;
            return COPY_WRITE_FAILED;
        }
        r = 0;
    }
}

// Sends the copies one after the other (a file is read again from its
// start); err receives the errno of a failure. Closes the print file.
CopyResult SendCopies(int in, unsigned long copies, PipeJob* job, int* err) {
    CopyResult result = COPY_DONE;
    for (unsigned long copy = 0; copy < copies && result == COPY_DONE; copy++) {
        if (copy > 0 && os2Seek(in, 0, SEEK_SET) < 0) {
            *err = errno;
            result = COPY_READ_FAILED;
            break;
        }
        result = CopyJob(in, job, err);
    }
    if (in != 0) os2Close(in);
    return result;
}

// Ends the job that was sent, waits for netjob's report and tells CUPS;
// the exit code.
int FinishJob(CopyResult result, int err, PipeJob* job, const Feedback& feedback, int out,
              UnconfirmedPolicy policy, const char* where) {
    if (job->calledOff) return QueueOnNextPrinter(feedback, out);
    if (result == COPY_READ_FAILED) {
        // Closing the connection ends the job at the server with the part
        // that arrived: the protocol has no way to call a job off.
        os2Close(out);
        EndWaiting();
        std::fprintf(stderr, "ERROR: Unable to read print data after %llu bytes: %s\n", job->sent,
                     std::strerror(err));
        return CUPS_BACKEND_FAILED;
    }
    if (result == COPY_DONE) {
        // The end of the job; a failure means the server has gone, and its
        // report may still wait in the connection.
        NoteAllSent();
        PipeJobEnd(job);
    }
    PipeJobAwait(job, -1);
    if (job->calledOff) return QueueOnNextPrinter(feedback, out);
    os2Close(out);
    EndWaiting();
    return Report(job, policy, result == COPY_WRITE_FAILED ? err : 0, where);
}

}  // namespace

int ReadJobStart(int in) {
    firstLength = ReadBlock(in);
    if (firstLength >= 0) return 0;
    const int err = errno;
    firstLength = 0;
    return err;
}

int ConnectPort(const char* pipeName, const char* where, int in, int* out) {
    std::fprintf(stderr, "STATE: +connecting-to-device\n");
    std::fprintf(stderr, "INFO: Connecting to NETJOB port %s\n", pipeName);
    int rc = kxOpenFd(out, pipeName, "wb", "", 0);
    std::fprintf(stderr, "STATE: -connecting-to-device\n");
    if (rc != 0) {
        if (in != 0) os2Close(in);
        return ReportOpenFailure(rc, pipeName, where);
    }
    NoteConnected();
    std::fprintf(stderr, "STATE: -offline-report\n");
    std::fprintf(stderr, "INFO: Sending job to NETJOB port %s\n", pipeName);
    return -1;
}

int FeedJob(const char* pipeName, const char* where, int in, unsigned long copies, int out,
            UnconfirmedPolicy policy) {
    Feedback feedback;
    feedback.pipeName = pipeName;
    const char* cls = std::getenv("CLASS");
    feedback.inClass = cls != nullptr && cls[0] != '\0';
    PipeJob job;
    feedback.job = &job;
    job.fd = out;
    os2PipeSendBuffer(out, kPipeJobSendBuffer);
    job.onStall = OnStall;
    job.onWaiting = OnWaiting;
    job.onProgress = OnProgress;
    job.context = &feedback;
    job.noticeMs = DelayMs(kWaitNotice);
    feedback.updateMs = DelayMs(kWaitUpdate);
    // The stall signal ticks while netjob takes nothing and says nothing; a
    // tenth of the update interval (at most a second) keeps the message's
    // age within it.
    job.repeatMs = feedback.updateMs / 10 > 1000 ? 1000 : feedback.updateMs / 10;
    feedback.tickMs = job.repeatMs;
    int err = 0;
    const CopyResult result = SendCopies(in, copies, &job, &err);
    return FinishJob(result, err, &job, feedback, out, policy, where);
}
