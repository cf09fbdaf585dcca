// Monitoring: the port's counters in the Prometheus text format, for the
// node_exporter textfile collector. With NETJOB_METRICS_DIR set the server
// keeps one file per pipe there (<PORT>.prom for the usual \PIPE\PORT; see
// pipefile.h for the others), rewritten whole (temporary file and
// rename) at start and after every job, so a reader never sees a torn file.
// Without it, or when the file cannot be written, nothing else changes:
// monitoring never stops a job.
//
// This file holds only operating-system-independent code.
#ifndef SERVER_METRICS_H
#define SERVER_METRICS_H

#include <cstdint>

// Why a job was not delivered; one counter each.
enum MetricsReason {
    METRICS_DELIVERED = 0,
    METRICS_FAILED_OPEN,    // the printer connection could not be opened
    METRICS_FAILED_SEND,    // reading the client or sending to the printer failed
    METRICS_FAILED_ANSWER,  // the printer did not acknowledge every byte
    METRICS_FAILED_STOP     // a stop signal cut the job
};

// Reads NETJOB_METRICS_DIR and writes the first file for the pipe pipeName
// (a full pipe name, or a bare port name for \PIPE\<name>). A directory
// that the trust rule (os2trust.h) refuses gets one "E" line and no file.
void MetricsStart(const char* pipeName);
// Counts one finished job of jobBytes bytes read from the client and
// rewrites the file.
void MetricsJobEnded(uint64_t jobBytes, MetricsReason reason);

#endif
