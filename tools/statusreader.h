// This file holds only operating-system-independent code.
//
// The status line that netjob writes to a pipe client after each job (the
// port's client protocol, netjob(8)), and its strict reader, shared by the
// pipe client and the CUPS backend:
//
//   DELIVERED job=<n> read=<n> acked=<n> answer=<len>'<answer>'\n
//   UNDELIVERED job=<n> read=<n> acked=<n> step=<step> rc=<code>
//       text='<code text>' answer=<len>'<answer>'\n     (one line)
//
// Fields come in this order, separated by one blank; numbers are decimal;
// the quoted parts are printable ASCII without a quote, in which "\\" stands
// for a backslash and "\xHH" for any other byte; the answer may be cut
// (never inside an escape) so that the line fits in 1024 bytes.
//
// The reader promises: a line it accepts says unambiguously how the job
// ended. Anything else (another keyword, a missing or extra field, a number
// out of range, a bad escape, DELIVERED with fewer bytes acknowledged than
// read) is refused, and a client treats a refused line like no status: the
// job was not confirmed delivered.
#ifndef TOOLS_STATUSREADER_H
#define TOOLS_STATUSREADER_H

#include <climits>
#include <cstddef>
#include <cstring>

// A whole line with its "\n" is at most this long.
const size_t kJobStatusMax = 1024;

struct JobStatus {
    bool delivered = false;
    unsigned long long job = 0;
    unsigned long long read = 0;   // bytes read from the client
    unsigned long long acked = 0;  // of them, acknowledged by the printer
    char step[16] = "";            // UNDELIVERED only: open, send, answer, stop
    long rc = 0;                   // UNDELIVERED only: the library result code
    char text[kJobStatusMax] = ""; // UNDELIVERED only: its text, escaped
    unsigned long long answerLength = 0;  // answer bytes the server kept
    char answer[kJobStatusMax] = "";      // the answer as sent: escaped, maybe cut
    unsigned long long answerShown = 0;   // answer bytes that answer shows
};

namespace jobstatus_detail {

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
    bool Word(char* out, size_t size) {
        size_t n = 0;
        while (ok && *p >= 'a' && *p <= 'z') {
            if (n + 1 >= size) return ok = false;
            out[n++] = *p++;
        }
        out[n] = '\0';
        if (n == 0) ok = false;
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
};

}  // namespace jobstatus_detail

// Reads one status line (with its "\n"). True with *status filled for a
// line of either form; false for anything else (*status then undefined).
inline bool ParseJobStatus(const char* line, JobStatus* status) {
    if (line == nullptr || status == nullptr || strlen(line) > kJobStatusMax) return false;
    *status = JobStatus();
    jobstatus_detail::Cursor c{line};
    if (strncmp(line, "DELIVERED ", 10) == 0) {
        status->delivered = true;
        c.Literal("DELIVERED ");
    } else {
        c.Literal("UNDELIVERED ");
    }
    c.Literal("job=") && c.Unsigned(&status->job);
    c.Literal(" read=") && c.Unsigned(&status->read);
    c.Literal(" acked=") && c.Unsigned(&status->acked);
    if (!status->delivered) {
        c.Literal(" step=") && c.Word(status->step, sizeof status->step);
        c.Literal(" rc=") && c.Signed32(&status->rc);
        c.Literal(" text=") && c.Quoted(status->text, sizeof status->text, nullptr);
    }
    c.Literal(" answer=") && c.Unsigned(&status->answerLength) &&
        c.Quoted(status->answer, sizeof status->answer, &status->answerShown);
    c.Literal("\n");
    if (!c.ok || *c.p != '\0') return false;
    if (status->acked > status->read) return false;
    if (status->answerShown > status->answerLength) return false;
    // Delivered means every byte read was acknowledged; a line that says
    // otherwise does not confirm the job.
    if (status->delivered && status->acked != status->read) return false;
    return true;
}

#endif
