// The status line that the job pump writes back to its client after each
// job: the port's client protocol (netjob(8), "CLIENT PROTOCOL").
//
//   DELIVERED job=<n> read=<n> acked=<n> answer=<len>'<answer>'
//   UNDELIVERED job=<n> read=<n> acked=<n> step=<step> rc=<code> text='<text>' answer=<len>'<answer>'
//
// Promises: the line is printable ASCII ending in one line feed, at most
// JOBSTATUS_LINE_MAX bytes with it; the quoted parts are escaped with
// kxEscapeText(..., KXESC_ASCII), so they never hold a quote, and the answer
// is cut before an escape that would not fit, never inside one. <len> is
// the number of answer bytes kept, however much of them the line shows.
//
// This file holds only operating-system-independent code.
#ifndef SERVER_JOBSTATUS_H
#define SERVER_JOBSTATUS_H

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kxlib/util/kxerror.h"
#include "kxlib/util/kxtext.h"

// The pipe's outbound buffer: the whole line, line feed included, fits it,
// so handing it over never has to wait for the client.
#define JOBSTATUS_LINE_MAX 1024

// How a job ended: delivered, or the step at which it failed.
enum JobStep {
    JOB_DELIVERED = 0,
    JOB_FAILED_OPEN,    // the printer connection could not be opened
    JOB_FAILED_SEND,    // reading the client, sending a block or the half-close failed
    JOB_FAILED_ANSWER,  // the printer's TCP did not acknowledge every byte
    JOB_FAILED_STOP     // a stop cut the job (during Open, or a second stop)
};

struct JobOutcome {
    uint64_t job = 0;    // the job number of the "Job" line
    uint64_t read = 0;   // bytes read from the client
    uint64_t acked = 0;  // of them, acknowledged by the printer's TCP
    JobStep step = JOB_DELIVERED;
    int32_t rc = 0;  // the failure's result code (not for JOB_DELIVERED)
    const char* answer = nullptr;
    int32_t answerLength = 0;  // bytes of the printer's answer kept
};

inline const char* JobStepName(JobStep step) {
    switch (step) {
    case JOB_FAILED_OPEN: return "open";
    case JOB_FAILED_SEND: return "send";
    case JOB_FAILED_ANSWER: return "answer";
    case JOB_FAILED_STOP: return "stop";
    default: return "";
    }
}

// Writes the status line of o into line (size at least
// JOBSTATUS_LINE_MAX + 1 for the terminator; a smaller size is used as the
// limit). Returns its length, line feed included; 0 when size is too small
// even for the fields before the answer.
inline size_t FormatJobStatus(char* line, size_t size, const JobOutcome& o) {
    if (size > JOBSTATUS_LINE_MAX + 1) size = JOBSTATUS_LINE_MAX + 1;
    const int32_t answerLength = o.answer != nullptr && o.answerLength > 0 ? o.answerLength : 0;
    int n;
    if (o.step == JOB_DELIVERED) {
        n = snprintf(line, size, "DELIVERED job=%" PRIu64 " read=%" PRIu64 " acked=%" PRIu64 " answer=%d'", o.job,
                     o.read, o.acked, static_cast<int>(answerLength));
    } else {
        // A code's text may hold a quote ("Can't ..."): escaped like the answer.
        const char* text = kxErrorText(o.rc);
        char shownText[128];
        kxEscapeText(shownText, sizeof shownText, text, strlen(text), KXESC_ASCII);
        n = snprintf(line, size,
                     "UNDELIVERED job=%" PRIu64 " read=%" PRIu64 " acked=%" PRIu64 " step=%s rc=%d text='%s' answer=%d'",
                     o.job, o.read, o.acked, JobStepName(o.step), static_cast<int>(o.rc), shownText,
                     static_cast<int>(answerLength));
    }
    // Room for the closing quote, the line feed and the terminator.
    if (n < 0 || static_cast<size_t>(n) + 3 > size) {
        if (size > 0) line[0] = '\0';
        return 0;
    }
    size_t used = static_cast<size_t>(n);
    kxEscapeText(line + used, size - used - 2, o.answer, static_cast<size_t>(answerLength), KXESC_ASCII);
    used += strlen(line + used);
    line[used++] = '\'';
    line[used++] = '\n';
    line[used] = '\0';
    return used;
}

#endif
