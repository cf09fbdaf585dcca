// SPDX-License-Identifier: Apache-2.0
// Monitoring: the port's counters in the Prometheus text format, for the
// node_exporter textfile collector. With NETJOB_METRICS_DIR set the server
// keeps one file per pipe there (<PORT>.prom for the usual \PIPE\PORT; see
// pipefile.h for the others), rewritten whole (temporary file and
// rename) at start, after every job and after every connect attempt that
// changes what it says, so a reader never sees a torn file.
// Without it, or when the file cannot be written, nothing else changes:
// monitoring never stops a job.
//
// This file holds only operating-system-independent code.
#ifndef SERVER_METRICS_H
#define SERVER_METRICS_H

#include <cstddef>
#include <cstdint>

#include "protocol/jobend.h"
#include "protocol/printerreasons.h"

class PrinterStatus;

// The port's metrics, owned by the job pump.
class Metrics {
public:
    // Reads NETJOB_METRICS_DIR and writes the first file for the pipe
    // pipeName (a full pipe name, or a bare port name for \PIPE\<name>). A
    // directory that the trust rule (os2trust.h) refuses gets one "E" line
    // and no file.
    // printerUrl, when given, is shown in the port's info series.
    void Start(const char* pipeName, const char* printerUrl = nullptr);
    // The server stops: the file says so (netjob_server_up 0) and keeps the
    // counters, but no longer the printer's state, which nobody watches
    // now, so that alerts on that state end with the port.
    void Stop();
    // The printer's agent (printerstatus.h), whose state the file shows
    // from its first ask on; PrinterChanged rewrites the file when that
    // state changed. Without one (SNMP off) there are no printer samples.
    void SetPrinterStatus(const PrinterStatus* status) { status_ = status; }
    void PrinterChanged() { Write(); }
    // Counts one finished job of jobBytes bytes read from the client, by
    // how it ended (the job-end table's names label the counters), with the
    // printer's page count when it reported one, and rewrites the file.
    void JobEnded(uint64_t jobBytes, JobEnd end, bool hasPages = false, uint64_t pages = 0);
    // A job its client called off before any of it reached the printer (a
    // class moved it on, or it was cancelled during an outage): counted on
    // its own, never as failed, and the last job's verdict stays as it was.
    void JobCalledOff(uint64_t jobBytes);
    // One connect attempt to the printer, made or failed, and rewrites the
    // file: the printer's state, the failures, when the current outage
    // began. The idle check's connects count alike. A failed attempt that
    // lasted failedForMs (one without an answer) dates an outage's start
    // back by that.
    void Connect(bool connected, uint64_t failedForMs = 0);
    // A printer that takes no data: the current stall has lasted seconds
    // (0: data flow again); begins counts a new stall. Rewrites the file.
    void Stall(uint64_t seconds, bool begins);
    // A connected printer that stopped answering mid-job (its packets go
    // unanswered) is down since lostForMs ago, as an outage is; answering
    // again, it is up. No connect failure is counted. Rewrites the file
    // when that changes the printer's state.
    void Answering(bool answering, uint64_t lostForMs = 0);
    // Counts a job that waited while the printer reported a reason.
    void WaitedForAttention();

private:
    bool Render(char* text, size_t* len) const;
    void RenderPrinter(char* text, size_t* len) const;
    void ByReason(char* text, size_t* len, const char* name, JobVerdict verdict) const;
    void Write();

    // The file's name and the label are made from a pipe name of at most
    // 79 characters.
    static const size_t kPathSize = 512;
    bool enabled_ = false;
    bool stopped_ = false;
    bool writeFailed_ = false;  // the last write failed: reported once
    char path_[kPathSize] = "";
    char label_[2 * 80 + 1] = "";  // the pipe name below \PIPE\ escaped for a label value
    char url_[2 * 256 + 1] = "";   // the printer URL escaped for a label value
    uint64_t jobs_ = 0;
    uint64_t bytes_ = 0;
    uint64_t ended_[JOBEND_COUNT] = {};  // by the job-end table's rows
    uint64_t pages_ = 0;
    bool anyConnect_ = false;  // no printer state before the first attempt
    bool printerUp_ = false;
    uint64_t connectFailures_ = 0;
    int64_t downSince_ = 0;  // when the current outage began; 0 while up
    int64_t upSince_ = 0;    // when the printer was last found reachable
    int64_t startTime_ = 0;
    int64_t lastEnd_ = 0;
    int64_t lastDelivered_ = 0;
    int64_t lastFailed_ = 0;
    uint64_t calledOff_ = 0;
    bool lastCalledOff_ = false;  // the last job ended called off
    JobEnd lastJobEnd_ = JOBEND_DELIVERED;
    bool anyJob_ = false;
    bool lastOk_ = false;
    uint64_t waitingSeconds_ = 0;  // the current stall of the printer
    uint64_t stalls_ = 0;
    uint64_t waitedForAttention_ = 0;
    const PrinterStatus* status_ = nullptr;
};

#endif
