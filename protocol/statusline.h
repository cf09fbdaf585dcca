// SPDX-License-Identifier: Apache-2.0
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
// (step=open), and while it is connected but takes no data (step=send,
// with acked=, the bytes of the job it acknowledged so far; rc=0 with the
// text "the printer is not taking data" while it is alive, rc=140 with "the
// printer does not answer" while its packets go unanswered):
//
//   WAITING job=<n> step=<step> rc=<code> text='<text>' since=<seconds>[ acked=<n>]
//
// Fields come in this order, separated by one blank; numbers are decimal;
// reason and step are the names of jobend.h; pages in this place only after
// a job the printer confirmed by PJL; rc=0 with text='' when there is no
// code.
//
// Any line may end with further fields, each " name=value", where a value
// is any run of printable characters without a blank, and quoted parts
// ('...', escaped as below) may hold blanks. A reader skips fields it does
// not know, so that a line with a new field still says its verdict. The
// fields written now, from the printer's own agent (SNMP):
//
//   printer=<reason>[,<reason>...]|none   what the printer reports (printerreasons.h)
//   supply=<type>,<percent>,<color>,'<name>'   one per supply (percent -1 unknown, -3 some left)
//   pages=<n>   the job's pages by the printer's counter, on a line without pages before
//   acked=<n>   (WAITING) the bytes of the job the printer acknowledged; refused on a verdict,
//               whose acked= has its place The
// quoted parts are printable ASCII without a quote, in which "\\" stands for
// a backslash and "\xHH" for any other byte; the answer may be cut (never
// inside an escape) so that the line, line feed included, fits in
// kStatusLineMax bytes, the pipe's outbound buffer, so that handing a line
// over never waits for the client. <len> is the number of answer bytes
// kept, however many of them the line shows.
//
// The reader promises: a line it accepts says unambiguously what it says.
// Anything else (another keyword, a missing or extra field, a name the
// verdict does not have, a number out of range, a bad escape, DELIVERED
// with fewer bytes acknowledged than read) is refused, and a client treats
// a refused line like no status: the job was not confirmed delivered.
// A page count above kJobPagesMax is no count: the writer never writes
// one, and the reader takes the line without it (the job's verdict stands).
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
#include "protocol/printerreasons.h"

// A whole line with its "\n" is at most this long.
const size_t kStatusLineMax = 1024;
// The escaped code text of a line: codes' texts and resolver reasons are short.
const size_t kStatusTextMax = 256;
// The most pages a job's count may say: the largest number that every
// reader of the count holds (CUPS reads its page log's counts as a C int).
// A printer that reports more reports nonsense, never a job.
const uint64_t kJobPagesMax = 2147483647;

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
    // What the printer's agent reports, shown when hasPrinter; the supplies
    // as last walked (may be none).
    bool hasPrinter = false;
    uint32_t printerReasons = 0;  // a mask over kPrinterReasons
    const PrinterSupply* supplies = nullptr;
    uint32_t supplyCount = 0;
};

namespace statusline_detail {

// The code's text, escaped like the answer ("Can't ..." holds a quote).
inline void ShownText(char (&shown)[kStatusTextMax], int32_t rc, const char* text) {
    if (text == nullptr) text = rc != 0 ? kxErrorText(rc) : "";
    kxEscapeText(shown, sizeof shown, text, strlen(text), KXESC_ASCII);
}

// The trailing fields of a line: printer=, supply= (for a verdict line),
// and pages= when the verdict has no place of its own for them. Cut at a
// field's boundary to size; always terminated.
inline void TrailingFields(char* out, size_t size, bool hasPrinter, uint32_t reasons, const PrinterSupply* supplies,
                           uint32_t supplyCount, bool trailingPages, uint64_t pages) {
    if (size == 0) return;
    out[0] = '\0';
    size_t used = 0;
    char field[kPrinterReasonsTextMax + 4 * kSupplyNameMax + 64];
    auto append = [&](const char* text) {
        const size_t n = strlen(text);
        if (used + n + 1 > size) return false;
        memcpy(out + used, text, n + 1);
        used += n;
        return true;
    };
    if (trailingPages) {
        snprintf(field, sizeof field, " pages=%" PRIu64, pages);
        if (!append(field)) return;
    }
    if (!hasPrinter) return;
    char reasonsText[kPrinterReasonsTextMax];
    FormatPrinterReasons(reasons, reasonsText, sizeof reasonsText);
    snprintf(field, sizeof field, " printer=%s", reasonsText);
    if (!append(field)) return;
    for (uint32_t i = 0; supplies != nullptr && i < supplyCount && i < kPrinterSuppliesMax; ++i) {
        char name[4 * kSupplyNameMax];
        kxEscapeText(name, sizeof name, supplies[i].name, strnlen(supplies[i].name, kSupplyNameMax), KXESC_ASCII);
        snprintf(field, sizeof field, " supply=%s,%d,%s,'%s'", supplies[i].type, static_cast<int>(supplies[i].level),
                 supplies[i].color, name);
        if (!append(field)) return;
    }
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
    // The trailing fields are written first, so that the answer is cut to
    // leave room for them: at most half the line.
    char trailing[kStatusLineMax / 2];
    const bool hasPages = o.hasPages && o.pages <= kJobPagesMax;
    statusline_detail::TrailingFields(trailing, sizeof trailing, o.hasPrinter, o.printerReasons, o.supplies,
                                      o.supplyCount, hasPages && row.verdict != VERDICT_DELIVERED, o.pages);
    const size_t trailingLength = strlen(trailing);
    int n;
    if (row.verdict == VERDICT_DELIVERED) {
        char pages[40] = "";
        if (hasPages) snprintf(pages, sizeof pages, " pages=%" PRIu64, o.pages);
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
    // Room for the closing quote, the trailing fields, the line feed and
    // the terminator.
    if (n < 0 || static_cast<size_t>(n) + 3 + trailingLength > size) {
        if (size > 0) line[0] = '\0';
        return 0;
    }
    size_t used = static_cast<size_t>(n);
    kxEscapeText(line + used, size - used - 2 - trailingLength, o.answer, static_cast<size_t>(answerLength),
                 KXESC_ASCII);
    used += strlen(line + used);
    line[used++] = '\'';
    memcpy(line + used, trailing, trailingLength);
    used += trailingLength;
    line[used++] = '\n';
    line[used] = '\0';
    return used;
}

// Writes an interim line: job is still waiting at step (JOBEND_OPEN while
// the printer cannot be reached, JOBEND_SEND while it takes no data) since
// seconds, the last failure being rc with text (nullptr: kxErrorText(rc));
// with hasAcked, the bytes of the job the printer acknowledged (acked=);
// with hasPrinter, what the printer's agent reports (printer=). Returns its
// length, line feed included; 0 when size is too small.
inline size_t FormatWaiting(char* line, size_t size, uint64_t job, JobEnd step, int32_t rc, const char* text,
                            uint64_t since, bool hasPrinter = false, uint32_t printerReasons = 0,
                            bool hasAcked = false, uint64_t acked = 0) {
    if (size > kStatusLineMax + 1) size = kStatusLineMax + 1;
    char shownText[kStatusTextMax];
    statusline_detail::ShownText(shownText, rc, text);
    char trailing[kPrinterReasonsTextMax + 48];
    if (hasAcked) snprintf(trailing, sizeof trailing, " acked=%" PRIu64, acked);
    else trailing[0] = '\0';
    const size_t ackedLength = strlen(trailing);
    statusline_detail::TrailingFields(trailing + ackedLength, sizeof trailing - ackedLength, hasPrinter,
                                      printerReasons, nullptr, 0, false, 0);
    const int n = snprintf(line, size, "WAITING job=%" PRIu64 " step=%s rc=%d text='%s' since=%" PRIu64 "%s\n", job,
                           JobEndOf(step).name, static_cast<int>(rc), shownText, since, trailing);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        if (size > 0) line[0] = '\0';
        return 0;
    }
    return static_cast<size_t>(n);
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
    bool hasAcked = false;                // WAITING: acked= came (bytes the printer acknowledged)
    unsigned long long answerLength = 0;  // answer bytes the server kept
    char answer[kStatusLineMax] = "";     // the answer as sent: escaped, maybe cut
    unsigned long long answerShown = 0;   // answer bytes that answer shows
    // The trailing fields from the printer's agent.
    bool hasPrinter = false;
    char printer[kPrinterReasonsTextMax] = "";  // "media-empty,door-open" or "none"
    uint32_t supplyCount = 0;
    PrinterSupply supplies[kPrinterSuppliesMax];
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
    // 'escaped text' into out (as sent); *shown counts the bytes it stands for.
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
        if (n >= size) return ok = false;
        memcpy(out, start, n);
        out[n] = '\0';
        ++p;
        if (shown) *shown = count;
        return true;
    }
    static bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }
    // Keywords separated by commas: lower-case letters and inner hyphens.
    bool Keywords(char* out, size_t size) {
        size_t n = 0;
        const char* start = p;
        while (ok && ((*p >= 'a' && *p <= 'z') || *p == '-' || *p == ',')) {
            if (n + 1 >= size) return ok = false;
            out[n++] = *p++;
        }
        out[n] = '\0';
        if (n == 0 || *start == ',' || *start == '-' || out[n - 1] == ',' || out[n - 1] == '-' || strstr(out, ",,"))
            ok = false;
        return ok;
    }
    // A field's value this reader does not know: printable characters up
    // to a blank or the line's end, quoted parts taken whole.
    bool Skip() {
        while (ok && *p != ' ' && *p != '\n' && *p != '\0') {
            if (*p == '\'') {
                char scratch[kStatusLineMax];
                if (!Quoted(scratch, sizeof scratch, nullptr)) return false;
            } else if (static_cast<unsigned char>(*p) < 0x21 || static_cast<unsigned char>(*p) > 0x7E) {
                return ok = false;
            } else {
                ++p;
            }
        }
        return ok;
    }
};

// One supply=<type>,<percent>,<color>,'<name>' value.
inline bool SupplyValue(Cursor* c, PrinterSupply* s) {
    if (!c->Name(s->type, sizeof s->type) || !c->Literal(",")) return false;
    long level = 0;
    if (!c->Signed32(&level) || level < -3 || level > 100 || !c->Literal(",")) return c->ok = false;
    s->level = static_cast<int32_t>(level);
    size_t n = 0;
    while (c->ok && *c->p != ',' && n + 1 < sizeof s->color) {
        const char ch = *c->p;
        if (!(ch == '#' || (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F') || (ch >= 'a' && ch <= 'z'))) break;
        s->color[n++] = *c->p++;
    }
    s->color[n] = '\0';
    if (n == 0 || !c->Literal(",")) return c->ok = false;
    char name[kStatusLineMax];
    if (!c->Quoted(name, sizeof name, nullptr)) return false;
    kxCopyField(s->name, name);
    return true;
}

// The trailing fields, up to the line feed: known ones are read, others
// skipped; a known field given twice is refused.
inline bool TrailingFields(Cursor* c, JobStatus* s) {
    while (c->ok && *c->p == ' ') {
        ++c->p;
        char key[16];
        size_t n = 0;
        while ((*c->p >= 'a' && *c->p <= 'z') || *c->p == '-') {
            if (n + 1 >= sizeof key) return c->ok = false;
            key[n++] = *c->p++;
        }
        key[n] = '\0';
        if (n == 0 || !c->Literal("=")) return c->ok = false;
        if (strcmp(key, "printer") == 0) {
            if (s->hasPrinter) return c->ok = false;
            s->hasPrinter = c->Keywords(s->printer, sizeof s->printer);
        } else if (strcmp(key, "supply") == 0) {
            if (s->supplyCount >= kPrinterSuppliesMax) {
                c->Skip();
            } else if (SupplyValue(c, &s->supplies[s->supplyCount])) {
                ++s->supplyCount;
            }
        } else if (strcmp(key, "acked") == 0) {
            // A verdict's acked= has its own place: another would contradict it.
            if (!s->waiting || s->hasAcked) return c->ok = false;
            s->hasAcked = c->Unsigned(&s->acked);
        } else if (strcmp(key, "pages") == 0) {
            if (s->hasPages) return c->ok = false;
            s->hasPages = c->Unsigned(&s->pages);
        } else {
            c->Skip();
        }
    }
    return c->ok;
}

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
        statusline_detail::TrailingFields(&c, &s);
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
    c.Literal(" answer=") && c.Unsigned(&s.answerLength) && c.Quoted(s.answer, sizeof s.answer, &s.answerShown);
    statusline_detail::TrailingFields(&c, &s);
    c.Literal("\n");
    if (!c.ok || *c.p != '\0') return false;
    if (s.verdict != VERDICT_DELIVERED && !JobEndByName(s.verdict, s.name, &s.end)) return false;
    if (s.acked > s.read) return false;
    if (s.answerShown > s.answerLength) return false;
    // Delivered means every byte read was acknowledged; a line that says
    // otherwise does not confirm the job.
    if (s.verdict == VERDICT_DELIVERED && s.acked != s.read) return false;
    if (s.hasPages && s.pages > kJobPagesMax) {
        s.hasPages = false;
        s.pages = 0;
    }
    return true;
}

#endif
