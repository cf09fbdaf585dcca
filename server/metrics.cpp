// SPDX-License-Identifier: Apache-2.0
// This file holds only operating-system-independent code.
//
// Monitoring file of the port (see metrics.h). The counters live here, not
// in the job pump, so that the file says the same whatever the pump logs;
// the printer's agent keeps its own state and the file shows it from
// there; each write renders all of them anew.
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
#include "server/printerstatus.h"

namespace {

// 8192 bytes hold the rendered file many times over.
const size_t kTextSize = 8192;
// Readable by the collector's user wherever the directory lets it in.
const unsigned kFileMode = 0644;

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

// One sample per job-end row of the verdict, labelled with its reason.
void Metrics::ByReason(char* text, size_t* len, const char* name, JobVerdict verdict) const {
    for (const JobEndInfo& row : kJobEnds) {
        if (row.verdict != verdict) continue;
        add(text, len, "%s{port=\"%s\",reason=\"%s\"} %llu\n", name, label_, row.name,
            static_cast<unsigned long long>(ended_[row.end]));
    }
}

// The printer's own state as its agent reported it; after a stop only its
// counters, since nobody asks the agent any more.
void Metrics::RenderPrinter(char* text, size_t* len) const {
    const char* port = label_;
    const uint32_t reasons = stopped_ ? 0 : status_->ShownReasons();
    uint32_t supplyCount = 0;
    const PrinterSupply* supplies = status_->WalkedSupplies(&supplyCount);
    if (stopped_) supplyCount = 0;
    uint64_t lifeCount = 0;
    const bool hasLifeCount = status_->LifeCount(&lifeCount);
    if (!stopped_) {
        family(text, len, "netjob_printer_snmp_up", "gauge",
               "1 when the printer's SNMP agent answered the last ask, else 0.");
        add(text, len, "netjob_printer_snmp_up{port=\"%s\"} %d\n", port, status_->AgentUp() ? 1 : 0);
    }
    // Only the reasons that are set: a reason the printer does not report
    // has no series (14 zero rows per port would be most of a site's
    // series), and its alert ends when the series goes.
    if (reasons != 0)
        family(text, len, "netjob_printer_state_reason", "gauge",
               "1 while the printer reports the reason (its error bits as IPP keywords); no series for a reason "
               "it does not report.");
    for (uint32_t i = 0; i < kPrinterReasonCount; ++i) {
        // Two bits share "media-empty": one sample per keyword.
        bool earlier = false;
        bool on = (reasons >> i) & 1u;
        for (uint32_t j = 0; j < kPrinterReasonCount; ++j) {
            if (strcmp(kPrinterReasons[j].keyword, kPrinterReasons[i].keyword) != 0) continue;
            if (j < i) earlier = true;
            if ((reasons >> j) & 1u) on = true;
        }
        if (earlier || !on) continue;
        add(text, len, "netjob_printer_state_reason{port=\"%s\",reason=\"%s\"} 1\n", port, kPrinterReasons[i].keyword);
    }
    if (supplyCount > 0) {
        family(text, len, "netjob_printer_supply_level_ratio", "gauge",
               "A supply's level as a part of its capacity (0 to 1); -2 when the printer does not know it, -3 when "
               "it says only that some remains, -1 for other levels. index is the supply's row in the printer's "
               "table, so two supplies of one name are two series.");
        for (uint32_t i = 0; i < supplyCount; ++i) {
            const PrinterSupply& s = supplies[i];
            char name[2 * kSupplyNameMax];
            EscapeLabel(name, sizeof name, s.name);
            char color[2 * sizeof s.color];
            EscapeLabel(color, sizeof color, s.color);
            add(text, len,
                "netjob_printer_supply_level_ratio{port=\"%s\",index=\"%u\",supply=\"%s\",type=\"%s\",color=\"%s\"} ",
                port, static_cast<unsigned>(s.index), name, s.type, color);
            if (s.rawLevel >= 0 && s.rawMax > 0) {
                add(text, len, "%.4f\n", static_cast<double>(s.rawLevel) / s.rawMax);
            } else {
                add(text, len, "%d\n", s.rawLevel < 0 ? static_cast<int>(s.rawLevel) : -2);
            }
        }
    }
    if (hasLifeCount) {
        family(text, len, "netjob_printer_lifetime_pages_total", "counter",
               "The printer's own count of pages printed in its life.");
        add(text, len, "netjob_printer_lifetime_pages_total{port=\"%s\"} %llu\n", port,
            static_cast<unsigned long long>(lifeCount));
    }
    family(text, len, "netjob_jobs_waited_for_attention_total", "counter",
           "Print jobs that waited while the printer reported a reason (out of paper, a jam, a door open...).");
    add(text, len, "netjob_jobs_waited_for_attention_total{port=\"%s\"} %llu\n", port,
        static_cast<unsigned long long>(waitedForAttention_));
}

// The whole file in the text exposition format; false when it did not fit.
bool Metrics::Render(char* text, size_t* len) const {
    *len = 0;
    const char* port = label_;
    family(text, len, "netjob_server_up", "gauge",
           "1 while the port's server runs, 0 after it stopped; the file then keeps the counters and no printer "
           "state.");
    add(text, len, "netjob_server_up{port=\"%s\"} %d\n", port, stopped_ ? 0 : 1);
    if (url_[0] != '\0') {
        family(text, len, "netjob_port_info", "gauge", "Always 1: the printer URL the port serves.");
        add(text, len, "netjob_port_info{port=\"%s\",url=\"%s\"} 1\n", port, url_);
    }
    family(text, len, "netjob_jobs_total", "counter", "Print jobs that ended, delivered or not.");
    add(text, len, "netjob_jobs_total{port=\"%s\"} %llu\n", port, static_cast<unsigned long long>(jobs_));
    family(text, len, "netjob_bytes_total", "counter", "Job bytes read from the pipe's clients.");
    add(text, len, "netjob_bytes_total{port=\"%s\"} %llu\n", port, static_cast<unsigned long long>(bytes_));
    family(text, len, "netjob_jobs_failed_total", "counter",
           "Print jobs not delivered (the printer cannot hold the whole job), by the step that failed: open (no "
           "printer connection), read (the client stopped sending or could not be read), send (sending failed), "
           "answer (a reset or time-out before every byte was sent), stop (a stop signal cut the job).");
    ByReason(text, len, "netjob_jobs_failed_total", VERDICT_UNDELIVERED);
    family(text, len, "netjob_jobs_unconfirmed_total", "counter",
           "Print jobs sent whole that the printer did not confirm, by reason: reset, silent, early-close, "
           "pjl-timeout, no-pjl, canceled, stop (a stop ended the wait for the printer), no-pages (the printer's "
           "counter settled without moving).");
    ByReason(text, len, "netjob_jobs_unconfirmed_total", VERDICT_UNCONFIRMED);
    family(text, len, "netjob_jobs_called_off_total", "counter",
           "Print jobs that their client called off before any of it reached the printer (a class moved the job to "
           "another printer, or it was cancelled while the printer could not be reached); not failed.");
    add(text, len, "netjob_jobs_called_off_total{port=\"%s\"} %llu\n", port, static_cast<unsigned long long>(calledOff_));
    family(text, len, "netjob_pages_total", "counter", "Pages that the printer reported printed (PJL).");
    add(text, len, "netjob_pages_total{port=\"%s\"} %llu\n", port, static_cast<unsigned long long>(pages_));
    family(text, len, "netjob_connect_failures_total", "counter", "Failed connect attempts to the printer.");
    add(text, len, "netjob_connect_failures_total{port=\"%s\"} %llu\n", port,
        static_cast<unsigned long long>(connectFailures_));
    // Before the first attempt the printer's state is unknown: no sample;
    // after a stop nobody watches it.
    if (anyConnect_ && !stopped_) {
        family(text, len, "netjob_printer_up", "gauge",
               "1 when the printer was last known reachable (the last connect of a job, of the idle check or "
               "of the check of a printer that is down succeeded), else 0.");
        add(text, len, "netjob_printer_up{port=\"%s\"} %d\n", port, printerUp_ ? 1 : 0);
        family(text, len, "netjob_printer_down_since_timestamp_seconds", "gauge",
               "When the current outage of the printer began, in seconds since 1970; 0 while it is reachable.");
        add(text, len, "netjob_printer_down_since_timestamp_seconds{port=\"%s\"} %lld\n", port,
            static_cast<long long>(downSince_));
        family(text, len, "netjob_printer_up_since_timestamp_seconds", "gauge",
               "When the printer was last found reachable after an outage or at the first connect, in seconds "
               "since 1970; 0 while it is down.");
        add(text, len, "netjob_printer_up_since_timestamp_seconds{port=\"%s\"} %lld\n", port,
            static_cast<long long>(printerUp_ ? upSince_ : 0));
    }
    if (!stopped_) {
        family(text, len, "netjob_printer_waiting_seconds", "gauge",
               "How long the printer has taken no data in the current stall (it is connected and the job waits); 0 "
               "while data flow. Updated at the stall's start, at least every 30 s and at its end.");
        add(text, len, "netjob_printer_waiting_seconds{port=\"%s\"} %llu\n", port,
            static_cast<unsigned long long>(waitingSeconds_));
    }
    family(text, len, "netjob_jobs_stalled_total", "counter",
           "Stalls of the printer during jobs: it took no data for the stall notice time.");
    add(text, len, "netjob_jobs_stalled_total{port=\"%s\"} %llu\n", port, static_cast<unsigned long long>(stalls_));
    family(text, len, "netjob_last_job_end_timestamp_seconds", "gauge",
           "When the last job ended, in seconds since 1970; 0 before the first job.");
    add(text, len, "netjob_last_job_end_timestamp_seconds{port=\"%s\"} %lld\n", port,
        static_cast<long long>(lastEnd_));
    family(text, len, "netjob_last_delivered_timestamp_seconds", "gauge",
           "When the last delivered job ended, in seconds since 1970; 0 before the first one.");
    add(text, len, "netjob_last_delivered_timestamp_seconds{port=\"%s\"} %lld\n", port,
        static_cast<long long>(lastDelivered_));
    family(text, len, "netjob_last_failed_timestamp_seconds", "gauge",
           "When the last job not delivered (netjob_jobs_failed_total) ended, in seconds since 1970; 0 before the "
           "first one.");
    add(text, len, "netjob_last_failed_timestamp_seconds{port=\"%s\"} %lld\n", port,
        static_cast<long long>(lastFailed_));
    // Before the first job there is no last job: no sample, so that an
    // alert on 0 does not fire for a server that has not printed yet.
    if (anyJob_) {
        family(text, len, "netjob_last_job_delivered", "gauge", "1 when the last job was delivered (confirmed), else 0.");
        add(text, len, "netjob_last_job_delivered{port=\"%s\"} %d\n", port, lastOk_ ? 1 : 0);
    }
    // The last job's verdict and reason in words, for the status view.
    if (anyJob_ || lastCalledOff_) {
        const JobEndInfo& row = JobEndOf(lastJobEnd_);
        family(text, len, "netjob_last_job_info", "gauge",
               "Always 1: how the last job ended, its verdict (DELIVERED, UNCONFIRMED, UNDELIVERED, CALLED-OFF) and "
               "reason.");
        add(text, len, "netjob_last_job_info{port=\"%s\",verdict=\"%s\",reason=\"%s\"} 1\n", port,
            lastCalledOff_ ? "CALLED-OFF" : JobVerdictName(row.verdict), lastCalledOff_ ? "" : row.name);
    }
    if (status_ != nullptr && status_->Asked()) RenderPrinter(text, len);
    family(text, len, "netjob_start_time_seconds", "gauge", "When the server started, in seconds since 1970.");
    add(text, len, "netjob_start_time_seconds{port=\"%s\"} %lld\n", port, static_cast<long long>(startTime_));
    return *len < kTextSize;
}

void Metrics::Write() {
    if (!enabled_) return;
    char text[kTextSize];
    size_t len = 0;
    APIRET rc = ERROR_BUFFER_OVERFLOW;
    if (Render(text, &len)) rc = os2ReplaceFile(path_, text, static_cast<ULONG>(len), kFileMode);
    // One line when writing stops working and one when it works again, not
    // one per job: monitoring never holds up or floods the port's log.
    if (rc != NO_ERROR && !writeFailed_ && theLog != nullptr) {
        const int32_t code = kxMapSysRc(static_cast<int32_t>(rc));
        theLog->Print('E', "Metrics %s rc=%d %s", path_, code, kxErrorText(code));
    } else if (rc == NO_ERROR && writeFailed_ && theLog != nullptr) {
        theLog->Print('N', "Metrics %s written again", path_);
    }
    writeFailed_ = rc != NO_ERROR;
}

void Metrics::Start(const char* pipeName, const char* printerUrl) {
    startTime_ = static_cast<int64_t>(time(nullptr));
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
    const int total = snprintf(path_, sizeof path_, "%s%s%s", dir, ends ? "" : "/", name);
    // A path cut by its field would name another file: no monitoring then.
    if (total < 0 || static_cast<size_t>(total) >= sizeof path_) {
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
    EscapeLabel(label_, sizeof label_, PipeBelowPrefix(pipeName));
    if (printerUrl != nullptr) EscapeLabel(url_, sizeof url_, printerUrl);
    enabled_ = true;
    Write();
}

void Metrics::JobEnded(uint64_t jobBytes, JobEnd end, bool hasPages, uint64_t pages) {
    const int64_t now = static_cast<int64_t>(time(nullptr));
    ++jobs_;
    bytes_ += jobBytes;
    anyJob_ = true;
    lastEnd_ = now;
    lastOk_ = VerdictOf(end) == VERDICT_DELIVERED;
    if (lastOk_) lastDelivered_ = now;
    if (VerdictOf(end) == VERDICT_UNDELIVERED) lastFailed_ = now;
    lastJobEnd_ = end;
    lastCalledOff_ = false;
    ++ended_[JobEndOf(end).end];
    if (hasPages) pages_ += pages;
    Write();
}

void Metrics::JobCalledOff(uint64_t jobBytes) {
    ++jobs_;
    bytes_ += jobBytes;
    ++calledOff_;
    lastEnd_ = static_cast<int64_t>(time(nullptr));
    lastCalledOff_ = true;
    Write();
}

void Metrics::Stop() {
    stopped_ = true;
    Write();
}

void Metrics::Connect(bool connected, uint64_t failedForMs) {
    // A connect like the one before changes nothing in the file: no write
    // per job for a printer that stays up.
    if (connected && anyConnect_ && printerUp_) return;
    if (!connected) {
        ++connectFailures_;
        if (downSince_ == 0)
            downSince_ = static_cast<int64_t>(time(nullptr)) - static_cast<int64_t>(failedForMs / 1000);
    } else {
        downSince_ = 0;
        upSince_ = static_cast<int64_t>(time(nullptr));
    }
    anyConnect_ = true;
    printerUp_ = connected;
    Write();
}

void Metrics::Answering(bool answering, uint64_t lostForMs) {
    if (!anyConnect_ || answering == printerUp_) return;
    if (answering) {
        downSince_ = 0;
        upSince_ = static_cast<int64_t>(time(nullptr));
    } else if (downSince_ == 0) {
        downSince_ = static_cast<int64_t>(time(nullptr)) - static_cast<int64_t>(lostForMs / 1000);
    }
    printerUp_ = answering;
    Write();
}

void Metrics::Stall(uint64_t seconds, bool begins) {
    if (begins) ++stalls_;
    waitingSeconds_ = seconds;
    Write();
}

void Metrics::WaitedForAttention() {
    ++waitedForAttention_;
    Write();
}
