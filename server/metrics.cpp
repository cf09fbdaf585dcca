// SPDX-License-Identifier: Apache-2.0
// This file holds only operating-system-independent code.
//
// Monitoring file of the port (see metrics.h). The counters live here, not
// in the job pump, so that the file says the same whatever the pump logs;
// each write renders all of them anew.
#include "server/metrics.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kxlib/log/kxlog.h"
#include "kxlib/util/kxerror.h"
#include "kxlib/util/kxtext.h"
#include "os2/os2replace.h"
#include "os2/os2trust.h"
#include "server/pipefile.h"

namespace {

// The file's name and the label are made from a pipe name of at most 79
// characters; 8192 bytes hold the rendered file many times over.
const size_t kPathSize = 512;
const size_t kTextSize = 8192;
// Readable by the collector's user wherever the directory lets it in.
const unsigned kFileMode = 0644;

struct Metrics {
    bool enabled = false;
    bool writeFailed = false;  // the last write failed: reported once
    char path[kPathSize] = "";
    char label[2 * 80 + 1] = "";  // the pipe name below \PIPE\ escaped for a label value
    uint64_t jobs = 0;
    uint64_t bytes = 0;
    uint64_t ended[JOBEND_COUNT] = {};  // by the job-end table's rows
    uint64_t pages = 0;
    bool anyConnect = false;  // no printer state before the first attempt
    bool printerUp = false;
    uint64_t connectFailures = 0;
    int64_t downSince = 0;  // when the current outage began; 0 while up
    int64_t startTime = 0;
    int64_t lastEnd = 0;
    int64_t lastDelivered = 0;
    bool anyJob = false;
    bool lastOk = false;
    uint64_t waitingSeconds = 0;  // the current stall of the printer
    uint64_t stalls = 0;
    // The printer's agent (SNMP); nothing of it is shown before it was asked.
    bool snmpAsked = false;
    bool snmpUp = false;
    uint32_t reasons = 0;
    uint32_t supplyCount = 0;
    PrinterSupply supplies[kPrinterSuppliesMax];
    bool hasLifeCount = false;
    uint64_t lifeCount = 0;
    uint64_t waitedForAttention = 0;
};

Metrics metrics;

// Appends to text (used length *len) and stops at its end: a cut text is
// never written (Render reports it).
void add(char* text, size_t* len, const char* format, ...) __attribute__((format(printf, 3, 4)));
void add(char* text, size_t* len, const char* format, ...) {
    if (*len >= kTextSize) return;
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(text + *len, kTextSize - *len, format, args);
    va_end(args);
    *len = n < 0 ? kTextSize : *len + static_cast<size_t>(n);
}

// HELP and TYPE of one metric family.
void family(char* text, size_t* len, const char* name, const char* type, const char* help) {
    add(text, len, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

// One sample per job-end row of the verdict, labelled with its reason.
void byReason(char* text, size_t* len, const char* name, JobVerdict verdict) {
    for (const JobEndInfo& row : kJobEnds) {
        if (row.verdict != verdict) continue;
        add(text, len, "%s{port=\"%s\",reason=\"%s\"} %llu\n", name, metrics.label, row.name,
            static_cast<unsigned long long>(metrics.ended[row.end]));
    }
}

void EscapeLabel(char* out, size_t size, const char* in);

// The printer's own state as its agent reported it.
void RenderPrinter(char* text, size_t* len) {
    const char* port = metrics.label;
    family(text, len, "netjob_printer_snmp_up", "gauge", "1 when the printer's SNMP agent answered the last ask, else 0.");
    add(text, len, "netjob_printer_snmp_up{port=\"%s\"} %d\n", port, metrics.snmpUp ? 1 : 0);
    family(text, len, "netjob_printer_state_reason", "gauge",
           "1 while the printer reports the reason (its error bits as IPP keywords), else 0.");
    for (uint32_t i = 0; i < kPrinterReasonCount; ++i) {
        // Two bits share "media-empty": one sample per keyword.
        bool earlier = false;
        bool on = (metrics.reasons >> i) & 1u;
        for (uint32_t j = 0; j < kPrinterReasonCount; ++j) {
            if (strcmp(kPrinterReasons[j].keyword, kPrinterReasons[i].keyword) != 0) continue;
            if (j < i) earlier = true;
            if ((metrics.reasons >> j) & 1u) on = true;
        }
        if (earlier) continue;
        add(text, len, "netjob_printer_state_reason{port=\"%s\",reason=\"%s\"} %d\n", port, kPrinterReasons[i].keyword,
            on ? 1 : 0);
    }
    if (metrics.supplyCount > 0) {
        family(text, len, "netjob_printer_supply_level_ratio", "gauge",
               "A supply's level as a part of its capacity (0 to 1); -2 when the printer does not know it, -3 when "
               "it says only that some remains, -1 for other levels.");
        for (uint32_t i = 0; i < metrics.supplyCount; ++i) {
            const PrinterSupply& s = metrics.supplies[i];
            char name[2 * kSupplyNameMax];
            EscapeLabel(name, sizeof name, s.name);
            if (s.rawLevel >= 0 && s.rawMax > 0) {
                add(text, len, "netjob_printer_supply_level_ratio{port=\"%s\",supply=\"%s\",type=\"%s\"} %.4f\n", port,
                    name, s.type, static_cast<double>(s.rawLevel) / s.rawMax);
            } else {
                add(text, len, "netjob_printer_supply_level_ratio{port=\"%s\",supply=\"%s\",type=\"%s\"} %d\n", port,
                    name, s.type, s.rawLevel < 0 ? static_cast<int>(s.rawLevel) : -2);
            }
        }
    }
    if (metrics.hasLifeCount) {
        family(text, len, "netjob_printer_page_counter", "counter", "The printer's own count of pages printed in its life.");
        add(text, len, "netjob_printer_page_counter{port=\"%s\"} %llu\n", port,
            static_cast<unsigned long long>(metrics.lifeCount));
    }
    family(text, len, "netjob_jobs_waited_for_attention_total", "counter",
           "Print jobs that waited while the printer reported a reason (out of paper, a jam, a door open...).");
    add(text, len, "netjob_jobs_waited_for_attention_total{port=\"%s\"} %llu\n", port,
        static_cast<unsigned long long>(metrics.waitedForAttention));
}

// The whole file in the text exposition format; false when it did not fit.
bool Render(char* text, size_t* len) {
    *len = 0;
    const char* port = metrics.label;
    family(text, len, "netjob_jobs_total", "counter", "Print jobs that ended, delivered or not.");
    add(text, len, "netjob_jobs_total{port=\"%s\"} %llu\n", port, static_cast<unsigned long long>(metrics.jobs));
    family(text, len, "netjob_bytes_total", "counter", "Job bytes read from the pipe's clients.");
    add(text, len, "netjob_bytes_total{port=\"%s\"} %llu\n", port, static_cast<unsigned long long>(metrics.bytes));
    family(text, len, "netjob_jobs_failed_total", "counter",
           "Print jobs not delivered (the printer cannot hold the whole job), by the step that failed: open (no "
           "printer connection), read (the client stopped sending or could not be read), send (sending failed), "
           "answer (a reset or time-out before every byte was sent), stop (a stop signal cut the job).");
    byReason(text, len, "netjob_jobs_failed_total", VERDICT_UNDELIVERED);
    family(text, len, "netjob_jobs_unconfirmed_total", "counter",
           "Print jobs sent whole that the printer did not confirm, by reason: reset, silent, early-close, "
           "pjl-timeout, no-pjl, canceled, stop (a stop ended the wait for the printer).");
    byReason(text, len, "netjob_jobs_unconfirmed_total", VERDICT_UNCONFIRMED);
    family(text, len, "netjob_pages_total", "counter", "Pages that the printer reported printed (PJL).");
    add(text, len, "netjob_pages_total{port=\"%s\"} %llu\n", port, static_cast<unsigned long long>(metrics.pages));
    family(text, len, "netjob_connect_failures_total", "counter", "Failed connect attempts to the printer.");
    add(text, len, "netjob_connect_failures_total{port=\"%s\"} %llu\n", port,
        static_cast<unsigned long long>(metrics.connectFailures));
    // Before the first attempt the printer's state is unknown: no sample.
    if (metrics.anyConnect) {
        family(text, len, "netjob_printer_up", "gauge",
               "1 when the printer was last known reachable (the last connect of a job or of the idle check "
               "succeeded), else 0.");
        add(text, len, "netjob_printer_up{port=\"%s\"} %d\n", port, metrics.printerUp ? 1 : 0);
        family(text, len, "netjob_printer_down_since_timestamp_seconds", "gauge",
               "When the current outage of the printer began, in seconds since 1970; 0 while it is reachable.");
        add(text, len, "netjob_printer_down_since_timestamp_seconds{port=\"%s\"} %lld\n", port,
            static_cast<long long>(metrics.downSince));
    }
    family(text, len, "netjob_printer_waiting_seconds", "gauge",
           "How long the printer has taken no data in the current stall (it is connected and the job waits); 0 "
           "while data flow. Updated at the stall's start, at least every 30 s and at its end.");
    add(text, len, "netjob_printer_waiting_seconds{port=\"%s\"} %llu\n", port,
        static_cast<unsigned long long>(metrics.waitingSeconds));
    family(text, len, "netjob_jobs_stalled_total", "counter",
           "Stalls of the printer during jobs: it took no data for the stall notice time.");
    add(text, len, "netjob_jobs_stalled_total{port=\"%s\"} %llu\n", port, static_cast<unsigned long long>(metrics.stalls));
    family(text, len, "netjob_last_job_end_timestamp_seconds", "gauge",
           "When the last job ended, in seconds since 1970; 0 before the first job.");
    add(text, len, "netjob_last_job_end_timestamp_seconds{port=\"%s\"} %lld\n", port,
        static_cast<long long>(metrics.lastEnd));
    family(text, len, "netjob_last_delivered_timestamp_seconds", "gauge",
           "When the last delivered job ended, in seconds since 1970; 0 before the first one.");
    add(text, len, "netjob_last_delivered_timestamp_seconds{port=\"%s\"} %lld\n", port,
        static_cast<long long>(metrics.lastDelivered));
    // Before the first job there is no last job: no sample, so that an
    // alert on 0 does not fire for a server that has not printed yet.
    if (metrics.anyJob) {
        family(text, len, "netjob_last_job_delivered", "gauge", "1 when the last job was delivered (confirmed), else 0.");
        add(text, len, "netjob_last_job_delivered{port=\"%s\"} %d\n", port, metrics.lastOk ? 1 : 0);
    }
    if (metrics.snmpAsked) RenderPrinter(text, len);
    family(text, len, "netjob_start_time_seconds", "gauge", "When the server started, in seconds since 1970.");
    add(text, len, "netjob_start_time_seconds{port=\"%s\"} %lld\n", port, static_cast<long long>(metrics.startTime));
    return *len < kTextSize;
}

void Write() {
    if (!metrics.enabled) return;
    char text[kTextSize];
    size_t len = 0;
    APIRET rc = ERROR_BUFFER_OVERFLOW;
    if (Render(text, &len)) rc = os2ReplaceFile(metrics.path, text, static_cast<ULONG>(len), kFileMode);
    // One line when writing stops working and one when it works again, not
    // one per job: monitoring never holds up or floods the port's log.
    if (rc != NO_ERROR && !metrics.writeFailed && theLog != nullptr) {
        const int32_t code = kxMapSysRc(static_cast<int32_t>(rc));
        theLog->Print('E', "Metrics %s rc=%d %s", metrics.path, code, kxErrorText(code));
    } else if (rc == NO_ERROR && metrics.writeFailed && theLog != nullptr) {
        theLog->Print('N', "Metrics %s written again", metrics.path);
    }
    metrics.writeFailed = rc != NO_ERROR;
}

// A label value escapes backslash, double quote and line feed.
void EscapeLabel(char* out, size_t size, const char* in) {
    size_t n = 0;
    for (const char* p = in; *p != '\0'; ++p) {
        const char* piece = nullptr;
        char single[2] = {*p, '\0'};
        if (*p == '\\') piece = "\\\\";
        else if (*p == '"') piece = "\\\"";
        else if (*p == '\n') piece = "\\n";
        else piece = single;
        const size_t k = strlen(piece);
        if (n + k >= size) break;
        memcpy(out + n, piece, k);
        n += k;
    }
    out[n] = '\0';
}

}  // namespace

void MetricsStart(const char* pipeName) {
    metrics = Metrics();
    metrics.startTime = static_cast<int64_t>(time(nullptr));
    const char* dir = getenv("NETJOB_METRICS_DIR");
    if (dir == nullptr || dir[0] == '\0' || pipeName == nullptr || pipeName[0] == '\0') return;

    // One file per pipe, named after the whole pipe name (pipefile.h): two
    // servers whose pipes share a last name never share a file. The label
    // is the pipe name below \PIPE\, as it is.
    char name[3 * 80 + 8];
    if (!PipeFileName(pipeName, name, sizeof name - 5)) {
        if (theLog != nullptr) theLog->Print('E', "Metrics: no file name for %.40s; no metrics", pipeName);
        return;
    }
    kxAppendText(name, sizeof name, ".prom");
    // Joined with "/": the directory is a host path, and the log line that
    // names the file should show it as the operator wrote it.
    const size_t dirLength = strlen(dir);
    const bool ends = dir[dirLength - 1] == '/' || dir[dirLength - 1] == '\\';
    const int total = snprintf(metrics.path, sizeof metrics.path, "%s%s%s", dir, ends ? "" : "/", name);
    // A path cut by its field would name another file: no monitoring then.
    if (total < 0 || static_cast<size_t>(total) >= sizeof metrics.path) {
        if (theLog != nullptr) theLog->Print('E', "Metrics directory too long: %.40s...", dir);
        return;
    }
    // The directory must pass the trust rule: files written into another
    // user's directory, or through a link someone can swap, could land
    // anywhere. A refusal costs the metrics, never the port.
    char why[512];
    const APIRET trusted = os2CheckWriteDir(dir, nullptr, why, sizeof why);
    if (trusted == ERROR_ACCESS_DENIED) {
        if (theLog != nullptr) theLog->Print('E', "Metrics directory %s refused: %s; no metrics", dir, why);
        return;
    }
    EscapeLabel(metrics.label, sizeof metrics.label, PipeBelowPrefix(pipeName));
    metrics.enabled = true;
    Write();
}

void MetricsJobEnded(uint64_t jobBytes, JobEnd end, bool hasPages, uint64_t pages) {
    const int64_t now = static_cast<int64_t>(time(nullptr));
    ++metrics.jobs;
    metrics.bytes += jobBytes;
    metrics.anyJob = true;
    metrics.lastEnd = now;
    metrics.lastOk = VerdictOf(end) == VERDICT_DELIVERED;
    if (metrics.lastOk) metrics.lastDelivered = now;
    ++metrics.ended[JobEndOf(end).end];
    if (hasPages) metrics.pages += pages;
    Write();
}

void MetricsConnect(bool connected, uint64_t failedForMs) {
    // A connect like the one before changes nothing in the file: no write
    // per job for a printer that stays up.
    if (connected && metrics.anyConnect && metrics.printerUp) return;
    if (!connected) {
        ++metrics.connectFailures;
        if (metrics.downSince == 0)
            metrics.downSince = static_cast<int64_t>(time(nullptr)) - static_cast<int64_t>(failedForMs / 1000);
    } else {
        metrics.downSince = 0;
    }
    metrics.anyConnect = true;
    metrics.printerUp = connected;
    Write();
}

void MetricsStall(uint64_t seconds, bool begins) {
    if (begins) ++metrics.stalls;
    metrics.waitingSeconds = seconds;
    Write();
}

void MetricsPrinter(bool snmpUp, uint32_t reasons, const PrinterSupply* supplies, uint32_t supplyCount,
                    bool hasLifeCount, uint64_t lifeCount) {
    if (supplyCount > kPrinterSuppliesMax) supplyCount = kPrinterSuppliesMax;
    bool same = metrics.snmpAsked && metrics.snmpUp == snmpUp && metrics.reasons == reasons &&
                metrics.supplyCount == supplyCount && metrics.hasLifeCount == hasLifeCount &&
                metrics.lifeCount == lifeCount;
    for (uint32_t i = 0; i < supplyCount && same; ++i) {
        same = metrics.supplies[i].rawLevel == supplies[i].rawLevel && metrics.supplies[i].rawMax == supplies[i].rawMax &&
               strcmp(metrics.supplies[i].name, supplies[i].name) == 0;
    }
    metrics.snmpAsked = true;
    metrics.snmpUp = snmpUp;
    metrics.reasons = reasons;
    metrics.supplyCount = supplyCount;
    for (uint32_t i = 0; i < supplyCount; ++i) metrics.supplies[i] = supplies[i];
    metrics.hasLifeCount = hasLifeCount;
    metrics.lifeCount = lifeCount;
    // An idle printer asked every minute rewrites the file only on a change.
    if (!same) Write();
}

void MetricsWaitedForAttention() {
    ++metrics.waitedForAttention;
    Write();
}
