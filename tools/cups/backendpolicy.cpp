// SPDX-License-Identifier: Apache-2.0
// This file holds only operating-system-independent code.
#include "tools/cups/backendpolicy.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os2/os2pipeclient.h"
#include "os2/os2places.h"
#include "os2/os2refusal.h"
#include "tools/cups/cupslines.h"

const UnconfirmedPolicyName kUnconfirmedPolicies[3] = {
    {"auto", UNCONFIRMED_AUTO},
    {"retry", UNCONFIRMED_RETRY},
    {"ok", UNCONFIRMED_OK},
};

namespace {

// The printer-state reason that an unconfirmed job completed leaves on the
// queue until a job is confirmed again; "-warning" makes CUPS show it as a
// warning.
const char kUnconfirmedReason[] = "netjob-unconfirmed-warning";

int ReportDelivered(const JobStatus& s, const char* where) {
    std::fprintf(stderr, "STATE: -%s\n", kUnconfirmedReason);
    // The printer's own count, for CUPS's page log and the job's
    // attributes; without PJL there is no count to give.
    if (s.hasPages) std::fprintf(stderr, "PAGE: total %llu\n", s.pages);
    if (s.hasPages) {
        std::fprintf(stderr, "INFO: Job delivered to the printer by NETJOB port %s: %llu bytes, %llu pages (netjob job %llu)\n",
                     where, s.read, s.pages, s.job);
    } else {
        std::fprintf(stderr, "INFO: Job delivered to the printer by NETJOB port %s: %llu bytes (netjob job %llu)\n",
                     where, s.read, s.job);
    }
    return CUPS_BACKEND_OK;
}

// Retried or completed with a warning, by the queue's policy.
int ReportUnconfirmed(const JobStatus& s, UnconfirmedPolicy policy, const char* where) {
    const char* rule = "";
    const bool retry = RetryUnconfirmed(policy, s, &rule);
    char cause[kStatusLineMax + 40] = "";
    if (s.rc != 0) std::snprintf(cause, sizeof cause, ": rc=%ld %s", s.rc, s.text);
    if (retry) {
        std::fprintf(stderr,
                     "ERROR: NETJOB port %s sent the whole job but the printer did not confirm it (netjob job "
                     "%llu): %s (%s)%s; the job will be retried %s\n",
                     where, s.job, JobEndOf(s.end).meaning, s.name, cause, rule);
        return CUPS_BACKEND_RETRY;
    }
    std::fprintf(stderr, "STATE: +%s\n", kUnconfirmedReason);
    std::fprintf(stderr,
                 "WARNING: Printer did not confirm the job (%s): %s%s; NETJOB port %s sent all %llu bytes "
                 "(netjob job %llu); completed %s\n",
                 s.name, JobEndOf(s.end).meaning, cause, where, s.read, s.job, rule);
    return CUPS_BACKEND_OK;
}

// Not delivered, an unreadable report, or none at all: always retried.
int ReportFailed(PipeJob* job, int writeErr, const char* where) {
    const JobStatus& s = job->verdict;
    const unsigned long long sent = job->sent;
    char cause[kPipeJobCauseSize];
    if (job->got == PipeJob::GOT_VERDICT) {
        PipeJobCause(s, cause, sizeof cause);
        std::fprintf(stderr,
                     "ERROR: NETJOB port %s did not deliver the job (netjob job %llu): %s; the printer acknowledged "
                     "%llu of %llu bytes; the job will be retried\n",
                     where, s.job, cause, s.acked, s.read);
    } else if (job->got == PipeJob::GOT_UNREADABLE) {
        PipeJobUnreadable(job, cause, sizeof cause);
        std::fprintf(stderr, "ERROR: Unreadable status from NETJOB port %s: %s; the job will be retried\n", where,
                     cause);
    } else if (writeErr != 0) {
        // The server went away in the middle of the job (stopped or
        // restarted) without a report.
        std::fprintf(stderr,
                     "ERROR: Connection to %s lost after %llu bytes (%s), no delivery status; the job will be "
                     "retried\n",
                     where, sent, std::strerror(writeErr));
    } else {
        std::fprintf(stderr,
                     "ERROR: No delivery status from NETJOB port %s after %llu bytes (%s): netjob stopped or "
                     "ended before it reported; the job will be retried\n",
                     where, sent, job->readErr != 0 ? std::strerror(job->readErr) : "closed");
    }
    return CUPS_BACKEND_RETRY;
}

}  // namespace

bool RetryUnconfirmed(UnconfirmedPolicy policy, const JobStatus& s, const char** rule) {
    // The printer took the job and its counter says it printed nothing: a
    // retry would go the same way, and CUPS has no page to count.
    if (s.end == JOBEND_NO_PAGES) {
        *rule = "whatever unconfirmed= says: the printer took it, and a retry would not print it either";
        return false;
    }
    if (policy == UNCONFIRMED_RETRY) {
        *rule = "by unconfirmed=retry";
        return true;
    }
    if (policy == UNCONFIRMED_OK) {
        *rule = "by unconfirmed=ok";
        return false;
    }
    // auto: the printer's error signal means it may have dropped the job;
    // silence and a cancel at the printer do not.
    switch (s.end) {
    case JOBEND_RESET:
    case JOBEND_EARLY_CLOSE:
        *rule = "by unconfirmed=auto: the printer gave an error signal";
        return true;
    case JOBEND_PJL_TIMEOUT:
    case JOBEND_NO_PJL:
    case JOBEND_STOPPED:
        if (JobRcIsReset(s.rc)) {
            *rule = "by unconfirmed=auto: the printer reset the connection";
            return true;
        }
        *rule = "by unconfirmed=auto: the connection ended without a reset";
        return false;
    case JOBEND_CANCELED:
        *rule = "by unconfirmed=auto: the job was cancelled at the printer";
        return false;
    case JOBEND_ATTENTION_SENT:
        // netjob gave up waiting with bytes of the job unacknowledged: the
        // printer may hold only a part of it.
        *rule = "by unconfirmed=auto: the printer did not acknowledge the job's rest";
        return true;
    default:
        *rule = "by unconfirmed=auto: the printer gave no error signal";
        return false;
    }
}

int Report(PipeJob* job, UnconfirmedPolicy policy, int writeErr, const char* where) {
    ShowPrinterAtEnd(job);
    if (job->got == PipeJob::GOT_VERDICT && job->verdict.verdict == VERDICT_DELIVERED)
        return ReportDelivered(job->verdict, where);
    if (job->got == PipeJob::GOT_VERDICT && job->verdict.verdict == VERDICT_UNCONFIRMED)
        return ReportUnconfirmed(job->verdict, policy, where);
    return ReportFailed(job, writeErr, where);
}

int ReportOpenFailure(int rc, const char* pipeName, const char* where) {
    if (rc == ENOENT || rc == ECONNREFUSED) {
        // No server: the job waits in CUPS and is tried again later.
        std::fprintf(stderr, "STATE: +offline-report\n");
        std::fprintf(stderr, "ERROR: NETJOB is not serving port %s: %s; the job will be retried\n",
                     where, std::strerror(rc));
        return CUPS_BACKEND_RETRY;
    }
    char at[4200] = "", refusal[1024] = "";
    const APIRET found = rc == EACCES || rc == EPERM
                             ? os2PipeClientRefusal(pipeName, at, sizeof at, refusal, sizeof refusal)
                             : ERROR_NO_DATA;
    if (found == ERROR_FILE_NOT_FOUND) {
        // Nothing there to be refused by: no server, as above.
        std::fprintf(stderr, "STATE: +offline-report\n");
        std::fprintf(stderr, "ERROR: NETJOB is not serving port %s: %s: %s; the job will be retried\n",
                     where, at, refusal);
        return CUPS_BACKEND_RETRY;
    }
    if (found == NO_ERROR) {
        std::fprintf(stderr, "ERROR: Unable to open NETJOB port %s: %s: %s\n", where, at, refusal);
    } else {
        std::fprintf(stderr, "ERROR: Unable to open NETJOB port %s: %s\n", where, std::strerror(rc));
    }
    if (rc == EACCES || rc == EPERM) {
        // A set-up error: the backend must be in the server's group and
        // see its KXRUNDIR. Stop the queue (the job stays) until mended.
        std::fprintf(stderr,
                     "ERROR: The backend must run in the netjob server's group (lp), with "
                     "a KXRUNDIR it may use (" OS2_SYSTEM_RUN_DIR " by default; else SetEnv in "
                     "cups-files.conf)\n");
        return CUPS_BACKEND_STOP;
    }
    return CUPS_BACKEND_RETRY;
}
