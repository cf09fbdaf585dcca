// The port's client protocol: the lines netjob writes back into the pipe
// (netjob(8), "CLIENT PROTOCOL"), with the writer (the job pump) and the
// strict reader (pipesend, the CUPS backend) side by side, so that the two
// can only change together. It lives apart from server/ and tools/ because
// both sides use it and neither may depend on the other.
//
// One verdict line ends every job the server started:
//
//   DELIVERED job=<n> read=<n> acked=<n>[ pages=<n>] answer=<len>'<answer>'
//   UNCONFIRMED job=<n> read=<n> acked=<n> reason=<reason> rc=<code> text='<text>' answer=<len>'<answer>'
//   UNDELIVERED job=<n> read=<n> acked=<n> step=<step> rc=<code> text='<text>' answer=<len>'<answer>'
//
// Before it, interim lines may come: while the printer cannot be reached
// (step=open), and while it is not taking data (step=send, with the bytes
// of the job it has acknowledged so far):
//
//   WAITING job=<n> step=<step> rc=<code> text='<text>' since=<seconds>[ acked=<n>][ printer='<text>']
//
// printer= is what the printer itself reports of its state, when that is
// known (its alerts in words). A line may carry more fields than a reader
// knows, at the end of a WAITING line and before answer= in a verdict line:
// "<name>=<value>", the name lower-case letters, digits and inner hyphens,
// the value digits, a name or a quoted text. A reader skips such a field,
// so that a server that says more still has its verdicts read.
//
// Fields come in this order, separated by one blank; numbers are decimal;
// reason and step are the names of jobend.h; pages only after a job the
// printer confirmed by PJL; rc=0 with text='' when there is no code. The
// quoted parts are printable ASCII without a quote, in which "\\" stands for
// a backslash and "\xHH" for any other byte; the answer may be cut (never
// inside an escape) so that the line, line feed included, fits in
// kStatusLineMax bytes, the pipe's outbound buffer, so that handing a line
// over never waits for the client. <len> is the number of answer bytes
// kept, however many of them the line shows.
//
// The reader promises: a line it accepts says unambiguously what it says.
// Anything else (another keyword, a missing or misplaced field, a name the
// verdict does not have, a number out of range, a bad escape, DELIVERED
// with fewer bytes acknowledged than read) is refused, and a client treats
// a refused line like no status: the job was not confirmed delivered.
//
// This file holds only operating-system-independent code.
#ifndef PROTOCOL_STATUSLINE_H
#define PROTOCOL_STATUSLINE_H

#include <cinttypes>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kxlib/util/kxerror.h"
#include "kxlib/util/kxtext.h"
#include "protocol/jobend.h"

// A whole line with its "\n" is at most this long.
const size_t kStatusLineMax = 1024;
// The escaped code text of a line: codes' texts and resolver reasons are short.
const size_t kStatusTextMax = 256;

// ---------------------------------------------------------------- writer

struct JobOutcome {
    uint64_t job = 0;    // the job number of the "Job" line
    uint64_t read = 0;   // bytes read from the client
    uint64_t acked = 0;  // of them, acknowledged by the printer's TCP
    JobEnd end = JOBEND_DELIVERED;
    int32_t rc = 0;              // the failure's result code, 0 for none
    const char* text = nullptr;  // the cause in words; nullptr: kxErrorText(rc)
    bool hasPages = false;       // DELIVERED by PJL: the printer's page count
    uint64_t pages = 0;
    const char* answer = nullptr;
    int32_t answerLength = 0;  // bytes of the printer's answer kept
};

namespace statusline_detail {

// The code's text, escaped like the answer ("Can't ..." holds a quote).
inline void ShownText(char (&shown)[kStatusTextMax], int32_t rc, const char* text) {
    if (text == nullptr) text = rc != 0 ? kxErrorText(rc) : "";
    kxEscapeText(shown, sizeof shown, text, strlen(text), KXESC_ASCII);
}

}  // namespace statusline_detail

// Writes the verdict line of o into line (size at least kStatusLineMax + 1
// for the terminator; a smaller size is used as the limit). Returns its
// length, line feed included; 0 when size is too small even for the fields
// before the answer.
inline size_t FormatJobStatus(char* line, size_t size, const JobOutcome& o) {
    if (size > kStatusLineMax + 1) size = kStatusLineMax + 1;
    const int32_t answerLength = o.answer != nullptr && o.answerLength > 0 ? o.answerLength : 0;
    const JobEndInfo& row = JobEndOf(o.end);
    int n;
    if (row.verdict == VERDICT_DELIVERED) {
        char pages[40] = "";
        if (o.hasPages) snprintf(pages, sizeof pages, " pages=%" PRIu64, o.pages);
        n = snprintf(line, size, "DELIVERED job=%" PRIu64 " read=%" PRIu64 " acked=%" PRIu64 "%s answer=%d'", o.job,
                     o.read, o.acked, pages, static_cast<int>(answerLength));
    } else {
        char shownText[kStatusTextMax];
        statusline_detail::ShownText(shownText, o.rc, o.text);
        n = snprintf(line, size,
                     "%s job=%" PRIu64 " read=%" PRIu64 " acked=%" PRIu64 " %s=%s rc=%d text='%s' answer=%d'",
                     JobVerdictName(row.verdict), o.job, o.read, o.acked,
                     row.verdict == VERDICT_UNCONFIRMED ? "reason" : "step", row.name, static_cast<int>(o.rc),
                     shownText, static_cast<int>(answerLength));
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

// One interim line: job is still waiting at step (JOBEND_OPEN while the
// printer cannot be reached, JOBEND_SEND while it takes no data) since
// seconds, the last failure being rc with text (nullptr: kxErrorText(rc)).
struct WaitingNote {
    uint64_t job = 0;
    JobEnd step = JOBEND_OPEN;
    int32_t rc = 0;
    const char* text = nullptr;
    uint64_t since = 0;
    bool hasAcked = false;  // acked= : bytes of the job the printer acknowledged
    uint64_t acked = 0;
    const char* printer = nullptr;  // printer= : its own report; nullptr or "" for none
};

// Writes the interim line of w. Returns its length, line feed included; 0
// when size is too small. A printer report too long for the line is cut.
inline size_t FormatWaitingNote(char* line, size_t size, const WaitingNote& w) {
    if (size > kStatusLineMax + 1) size = kStatusLineMax + 1;
    char shownText[kStatusTextMax];
    statusline_detail::ShownText(shownText, w.rc, w.text);
    char acked[40] = "";
    if (w.hasAcked) snprintf(acked, sizeof acked, " acked=%" PRIu64, w.acked);
    char printer[kStatusTextMax + 12] = "";
    if (w.printer != nullptr && w.printer[0] != '\0') {
        char shownPrinter[kStatusTextMax];
        kxEscapeText(shownPrinter, sizeof shownPrinter, w.printer, strlen(w.printer), KXESC_ASCII);
        snprintf(printer, sizeof printer, " printer='%s'", shownPrinter);
    }
    const int n = snprintf(line, size, "WAITING job=%" PRIu64 " step=%s rc=%d text='%s' since=%" PRIu64 "%s%s\n",
                           w.job, JobEndOf(w.step).name, static_cast<int>(w.rc), shownText, w.since, acked, printer);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        if (size > 0) line[0] = '\0';
        return 0;
    }
    return static_cast<size_t>(n);
}

// The interim line of an outage without the optional fields.
inline size_t FormatWaiting(char* line, size_t size, uint64_t job, JobEnd step, int32_t rc, const char* text,
                            uint64_t since) {
    WaitingNote w;
    w.job = job;
    w.step = step;
    w.rc = rc;
    w.text = text;
    w.since = since;
    return FormatWaitingNote(line, size, w);
}

// ---------------------------------------------------------------- reader

struct JobStatus {
    bool waiting = false;  // an interim WAITING line, not a verdict
    JobVerdict verdict = VERDICT_UNDELIVERED;
    JobEnd end = JOBEND_DELIVERED;  // the reason or step (WAITING: the step)
    unsigned long long job = 0;
    unsigned long long read = 0;   // bytes read from the client
    unsigned long long acked = 0;  // of them, acknowledged by the printer
    char name[16] = "";            // the reason or step as the line names it
    long rc = 0;                   // the library result code, 0 for none
    char text[kStatusLineMax] = "";  // its text, escaped
    bool hasPages = false;           // DELIVERED by PJL
    unsigned long long pages = 0;
    unsigned long long since = 0;         // WAITING: seconds since the first failure, or of the stall
    bool hasAcked = false;                // WAITING: acked= came (the printer's bytes of the job)
    char printer[kStatusLineMax] = "";    // WAITING: the printer's own report, escaped; "" for none
    unsigned long long answerLength = 0;  // answer bytes the server kept
    char answer[kStatusLineMax] = "";     // the answer as sent: escaped, maybe cut
    unsigned long long answerShown = 0;   // answer bytes that answer shows
};

namespace statusline_detail {

// A cursor over the line; every step either consumes what it expects or
// fails and leaves the parse failed.
struct Cursor {
    const char* p;
    bool ok = true;

    bool Literal(const char* text) {
        const size_t n = strlen(text);
        if (ok && strncmp(p, text, n) == 0) {
            p += n;
            return true;
        }
        ok = false;
        return false;
    }
    bool Unsigned(unsigned long long* value) {
        if (!ok || *p < '0' || *p > '9') return ok = false;
        unsigned long long v = 0;
        while (*p >= '0' && *p <= '9') {
            const unsigned digit = static_cast<unsigned>(*p - '0');
            if (v > (ULLONG_MAX - digit) / 10) return ok = false;
            v = v * 10 + digit;
            ++p;
        }
        *value = v;
        return true;
    }
    bool Signed32(long* value) {
        const bool negative = ok && *p == '-';
        if (negative) ++p;
        unsigned long long v = 0;
        if (!Unsigned(&v) || v > (negative ? 2147483648ull : 2147483647ull)) return ok = false;
        *value = negative ? -static_cast<long>(v) : static_cast<long>(v);
        return true;
    }
    // A name of jobend.h: lower-case letters and inner hyphens.
    bool Name(char* out, size_t size) {
        size_t n = 0;
        while (ok && ((*p >= 'a' && *p <= 'z') || (*p == '-' && n > 0))) {
            if (n + 1 >= size) return ok = false;
            out[n++] = *p++;
        }
        out[n] = '\0';
        if (n == 0 || out[n - 1] == '-') ok = false;
        return ok;
    }
    // 'escaped text' into out (as sent; null: only read over it); *shown
    // counts the bytes it stands for.
    bool Quoted(char* out, size_t size, unsigned long long* shown) {
        if (!Literal("'")) return false;
        const char* start = p;
        unsigned long long count = 0;
        while (*p != '\'') {
            const unsigned char c = static_cast<unsigned char>(*p);
            if (c < 0x20 || c > 0x7E) return ok = false;  // also the terminator
            if (c == '\\') {
                if (p[1] == '\\') {
                    p += 2;
                } else if (p[1] == 'x' && IsHex(p[2]) && IsHex(p[3])) {
                    p += 4;
                } else {
                    return ok = false;
                }
            } else {
                ++p;
            }
            ++count;
        }
        const size_t n = static_cast<size_t>(p - start);
        if (out != nullptr) {
            if (n >= size) return ok = false;
            memcpy(out, start, n);
            out[n] = '\0';
        }
        ++p;
        if (shown) *shown = count;
        return true;
    }
    static bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }
    // " name=" of a field: true with the name in out (lower-case letters,
    // digits, inner hyphens) and the cursor after "="; false, the cursor
    // unmoved and the parse still good, when no such field follows.
    bool FieldName(char* out, size_t size) {
        if (!ok || *p != ' ') return false;
        const char* q = p + 1;
        size_t n = 0;
        while ((*q >= 'a' && *q <= 'z') || (*q >= '0' && *q <= '9') || (*q == '-' && n > 0)) {
            if (n + 1 >= size) return false;
            out[n++] = *q++;
        }
        if (n == 0 || out[n - 1] == '-' || *q != '=') return false;
        out[n] = '\0';
        p = q + 1;
        return true;
    }
    // The value of a field this reader does not know: a quoted text, or
    // digits and name characters.
    bool SkipValue() {
        if (ok && *p == '\'') return Quoted(nullptr, 0, nullptr);
        const char* start = p;
        while ((*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '-') ++p;
        if (p == start) ok = false;
        return ok;
    }
    // Skips fields this reader does not know, up to (not including) the
    // field named stop (nullptr: up to the end of the line). A field it
    // knows out of its place fails the parse: it would say something.
    void SkipUnknown(const char* stop) {
        static const char* const kKnown[] = {"job", "read", "acked", "pages", "step", "reason",
                                             "rc",  "text", "since", "printer", "answer"};
        char name[32];
        for (;;) {
            const char* at = p;
            if (!FieldName(name, sizeof name)) return;
            if (stop != nullptr && strcmp(name, stop) == 0) {
                p = at;
                return;
            }
            for (const char* known : kKnown) {
                if (strcmp(name, known) == 0) {
                    ok = false;
                    return;
                }
            }
            if (!SkipValue()) return;
        }
    }
};

// The first word and its blank, or false.
inline bool Keyword(Cursor* c, JobStatus* s) {
    static const struct {
        const char* word;
        bool waiting;
        JobVerdict verdict;
    } kWords[] = {{"DELIVERED ", false, VERDICT_DELIVERED},
                  {"UNCONFIRMED ", false, VERDICT_UNCONFIRMED},
                  {"UNDELIVERED ", false, VERDICT_UNDELIVERED},
                  {"WAITING ", true, VERDICT_UNDELIVERED}};
    for (const auto& w : kWords) {
        if (strncmp(c->p, w.word, strlen(w.word)) == 0) {
            c->p += strlen(w.word);
            s->waiting = w.waiting;
            s->verdict = w.verdict;
            return true;
        }
    }
    return c->ok = false;
}

}  // namespace statusline_detail

// Reads one line (with its "\n"). True with *status filled for a line of any
// of the four forms; false for anything else (*status then undefined).
inline bool ParseStatusLine(const char* line, JobStatus* status) {
    if (line == nullptr || status == nullptr || strlen(line) > kStatusLineMax) return false;
    *status = JobStatus();
    JobStatus& s = *status;
    statusline_detail::Cursor c{line};
    if (!statusline_detail::Keyword(&c, &s)) return false;
    c.Literal("job=") && c.Unsigned(&s.job);
    if (s.waiting) {
        c.Literal(" step=") && c.Name(s.name, sizeof s.name);
        c.Literal(" rc=") && c.Signed32(&s.rc);
        c.Literal(" text=") && c.Quoted(s.text, sizeof s.text, nullptr);
        c.Literal(" since=") && c.Unsigned(&s.since);
        // Optional fields in their order, each at most once, then any
        // that this reader does not know.
        char field[32];
        const char* at = c.p;
        bool known = c.FieldName(field, sizeof field);
        if (known && strcmp(field, "acked") == 0) {
            s.hasAcked = c.Unsigned(&s.acked);
            at = c.p;
            known = c.FieldName(field, sizeof field);
        }
        if (known && strcmp(field, "printer") == 0) {
            c.Quoted(s.printer, sizeof s.printer, nullptr);
        } else if (known) {
            c.p = at;
        }
        c.SkipUnknown(nullptr);
        c.Literal("\n");
        if (!c.ok || *c.p != '\0') return false;
        return JobEndByName(VERDICT_UNDELIVERED, s.name, &s.end);
    }
    c.Literal(" read=") && c.Unsigned(&s.read);
    c.Literal(" acked=") && c.Unsigned(&s.acked);
    if (s.verdict == VERDICT_DELIVERED) {
        if (c.ok && strncmp(c.p, " pages=", 7) == 0) {
            c.Literal(" pages=") && c.Unsigned(&s.pages);
            s.hasPages = true;
        }
    } else {
        c.Literal(s.verdict == VERDICT_UNCONFIRMED ? " reason=" : " step=") && c.Name(s.name, sizeof s.name);
        c.Literal(" rc=") && c.Signed32(&s.rc);
        c.Literal(" text=") && c.Quoted(s.text, sizeof s.text, nullptr);
    }
    c.SkipUnknown("answer");
    c.Literal(" answer=") && c.Unsigned(&s.answerLength) && c.Quoted(s.answer, sizeof s.answer, &s.answerShown);
    c.Literal("\n");
    if (!c.ok || *c.p != '\0') return false;
    if (s.verdict != VERDICT_DELIVERED && !JobEndByName(s.verdict, s.name, &s.end)) return false;
    if (s.acked > s.read) return false;
    if (s.answerShown > s.answerLength) return false;
    // Delivered means every byte read was acknowledged; a line that says
    // otherwise does not confirm the job.
    if (s.verdict == VERDICT_DELIVERED && s.acked != s.read) return false;
    return true;
}

#endif
