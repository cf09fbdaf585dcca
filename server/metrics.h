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

#include <cstdint>

#include "protocol/jobend.h"
#include "protocol/printerreasons.h"

// Reads NETJOB_METRICS_DIR and writes the first file for the pipe pipeName
// (a full pipe name, or a bare port name for \PIPE\<name>). A directory
// that the trust rule (os2trust.h) refuses gets one "E" line and no file.
void MetricsStart(const char* pipeName);
// Counts one finished job of jobBytes bytes read from the client, by how it
// ended (the job-end table's names label the counters), with the printer's
// page count when it reported one, and rewrites the file.
void MetricsJobEnded(uint64_t jobBytes, JobEnd end, bool hasPages = false, uint64_t pages = 0);
// One connect attempt to the printer, made or failed, and rewrites the
// file: the printer's state, the failures, when the current outage began.
// The idle check's connects count alike. A failed attempt that lasted
// failedForMs (one without an answer) dates an outage's start back by that.
void MetricsConnect(bool connected, uint64_t failedForMs = 0);
// A printer that takes no data: the current stall has lasted seconds (0:
// data flow again); begins counts a new stall. Rewrites the file.
void MetricsStall(uint64_t seconds, bool begins);
// What the printer's agent said at the last ask (printerstatus.h), and
// rewrites the file when it changed: whether it answered, the reasons it
// reports (a mask over kPrinterReasons), its supplies and its page counter.
// Until the first call there are no printer samples (SNMP off).
void MetricsPrinter(bool snmpUp, uint32_t reasons, const PrinterSupply* supplies, uint32_t supplyCount,
                    bool hasLifeCount, uint64_t lifeCount);
// Counts a job that waited while the printer reported a reason.
void MetricsWaitedForAttention();

#endif
