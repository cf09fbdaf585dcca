// SPDX-License-Identifier: Apache-2.0
// This file holds only operating-system-independent code.
//
// PJL job tracking (pjl.h): the envelope's texts and the reader of the
// printer's job status. The reader is a byte-by-byte scanner, so that how
// the network cuts the printer's answer into pieces never changes what it
// sees, and it keeps at most one message, so that a printer that sends
// without end costs nothing but the counters.
#include "server/pjl.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "kxlib/util/kxerror.h"
#include "kxlib/util/kxtext.h"

namespace {

const char kUel[] = "\x1b%-12345X";
const char kPrefix[] = "@PJL";
const size_t kPrefixLength = 4;
const char kFormFeed = '\x0c';

// Scanner states.
enum { SCAN_OUTSIDE = 0, SCAN_MESSAGE, SCAN_OVERLONG };

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameWordN(const char* a, size_t aLength, const char* b) {
    const size_t bLength = strlen(b);
    if (aLength != bLength) return false;
    for (size_t i = 0; i < aLength; ++i)
        if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
    return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A byte that may stand in a message: printable, blank, line end, or
// above 0x7F (a panel's text in the printer's language). Everything else,
// NUL first of all, makes the message malformed.
bool MayStandInMessage(unsigned char c) { return c >= 0x20 ? c != 0x7F : (c == '\t' || c == '\r' || c == '\n'); }

// Writes text into out whole, or an empty out and 120.
int32_t Finish(char* out, size_t size, int n, size_t* length) {
    if (length) *length = 0;
    if (n < 0 || static_cast<size_t>(n) >= size) {
        out[0] = '\0';
        return kRcMessageTooLong;
    }
    if (length) *length = static_cast<size_t>(n);
    return kRcOk;
}

// One line of a message: text without its line end and trailing blanks.
struct Line {
    const char* text;
    size_t length;
};

// Takes the next line from [*at, end): false at the end.
bool NextLine(const char** at, const char* end, Line* line) {
    if (*at >= end) return false;
    const char* start = *at;
    const char* stop = static_cast<const char*>(memchr(start, '\n', static_cast<size_t>(end - start)));
    *at = stop ? stop + 1 : end;
    const char* last = stop ? stop : end;
    while (last > start && (last[-1] == '\r' || IsBlank(last[-1]))) --last;
    line->text = start;
    line->length = static_cast<size_t>(last - start);
    return true;
}

// The next line that is not empty: false at the end.
bool NextFilledLine(const char** at, const char* end, Line* line) {
    while (NextLine(at, end, line))
        if (line->length > 0) return true;
    return false;
}

// Splits off the first blank-separated word of [*at, end).
bool NextWord(const char** at, const char* end, const char** word, size_t* wordLength) {
    const char* p = *at;
    while (p < end && IsBlank(*p)) ++p;
    const char* start = p;
    while (p < end && !IsBlank(*p)) ++p;
    *at = p;
    *word = start;
    *wordLength = static_cast<size_t>(p - start);
    return *wordLength > 0;
}

// What a USTATUS JOB message says (not the status line of protocol/
// statusline.h, which tells a client how its job ended).
struct PjlJobMessage {
    PjlEventKind kind;
    bool hasName;
    char name[PJL_NAME_SIZE];
    bool hasPages;
    uint32_t pages;
    bool hasResult;
    char result[32];
};

bool ParseDecimal(const char* text, size_t length, uint32_t* value) {
    if (length == 0 || length > 10) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    if (v > UINT32_MAX) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

// One "KEY = VALUE" line of a job status. False when the line breaks the
// form (the whole message is then dropped).
bool ParseVariable(const Line& line, PjlJobMessage* status) {
    const char* p = line.text;
    const char* end = line.text + line.length;
    const char* key = p;
    while (p < end && ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '_'))
        ++p;
    const size_t keyLength = static_cast<size_t>(p - key);
    if (keyLength == 0) return false;
    while (p < end && IsBlank(*p)) ++p;
    if (p >= end || *p != '=') return false;
    ++p;
    while (p < end && IsBlank(*p)) ++p;
    const char* value = p;
    const size_t valueLength = static_cast<size_t>(end - p);

    if (SameWordN(key, keyLength, "NAME")) {
        // A quoted name, nothing after the closing quote.
        if (status->hasName || valueLength < 2 || value[0] != '"' || value[valueLength - 1] != '"') return false;
        const size_t nameLength = valueLength - 2;
        if (nameLength > PJL_NAME_MAX || memchr(value + 1, '"', nameLength) != nullptr) return false;
        kxCopyTextN(status->name, sizeof status->name, value + 1, nameLength);
        status->hasName = true;
        return true;
    }
    if (SameWordN(key, keyLength, "PAGES")) {
        if (status->hasPages || !ParseDecimal(value, valueLength, &status->pages)) return false;
        status->hasPages = true;
        return true;
    }
    if (SameWordN(key, keyLength, "RESULT")) {
        if (status->hasResult || valueLength == 0 || valueLength >= sizeof status->result) return false;
        for (size_t i = 0; i < valueLength; ++i)
            if (IsBlank(value[i]) || value[i] == '"') return false;
        kxCopyTextN(status->result, sizeof status->result, value, valueLength);
        status->hasResult = true;
        return true;
    }
    // ID and variables of newer printers: any value, but the form holds.
    return valueLength > 0;
}

// Parses the lines after "@PJL USTATUS JOB". False for a broken form;
// *known false for a well-formed status of a kind this reader does not
// know.
bool ParseJobStatus(const char* at, const char* end, PjlJobMessage* status, bool* known) {
    memset(status, 0, sizeof *status);
    *known = false;
    Line line;
    if (!NextFilledLine(&at, end, &line)) return false;
    if (SameWordN(line.text, line.length, "START"))
        status->kind = PJL_EVENT_START;
    else if (SameWordN(line.text, line.length, "END"))
        status->kind = PJL_EVENT_END;
    else if (SameWordN(line.text, line.length, "CANCELED"))
        status->kind = PJL_EVENT_CANCELED;
    else {
        // A word alone is a kind of status this reader does not know yet;
        // anything else is no job status at all.
        for (size_t i = 0; i < line.length; ++i)
            if (IsBlank(line.text[i]) || line.text[i] == '=') return false;
        return true;
    }
    while (NextFilledLine(&at, end, &line))
        if (!ParseVariable(line, status)) return false;
    *known = true;
    return true;
}

void Queue(PjlReader* r, const PjlEvent& event) {
    if (r->eventCount >= PJL_EVENT_QUEUE) {
        ++r->eventsLost;
        return;
    }
    r->events[(r->eventFirst + r->eventCount) % PJL_EVENT_QUEUE] = event;
    ++r->eventCount;
}

bool IsOurName(const PjlReader* r, const char* name) {
    return r->jobName[0] != '\0' && SameWordN(name, strlen(name), r->jobName);
}

void TakeJobStatus(PjlReader* r, const PjlJobMessage& status) {
    PjlEvent event;
    memset(&event, 0, sizeof event);
    event.kind = status.kind;
    // An END that reports a cancelled job (RESULT=USER_CANCELED and the
    // like) is no printed job.
    if (event.kind == PJL_EVENT_END && status.hasResult && !SameWordN(status.result, strlen(status.result), "OK"))
        event.kind = PJL_EVENT_CANCELED;
    event.ours = status.hasName && IsOurName(r, status.name);
    event.hasPages = status.hasPages;
    event.pages = status.pages;
    kxCopyField(event.name, status.hasName ? status.name : "");
    if (!event.ours) {
        ++r->otherJobs;
    } else if (event.kind == PJL_EVENT_START) {
        r->startSeen = true;
    } else if (event.kind == PJL_EVENT_END && !r->endOut) {
        // The printer calls the job done before it can have read its end:
        // what it printed is not what we sent. A cancel stays one whenever
        // it comes.
        event.early = true;
        ++r->earlyEnds;
    } else if (r->final == PJL_OUTCOME_WAITING) {
        r->final = event.kind == PJL_EVENT_END ? PJL_OUTCOME_CONFIRMED : PJL_OUTCOME_CANCELED;
        r->hasPages = event.kind == PJL_EVENT_END && status.hasPages;
        r->pages = r->hasPages ? status.pages : 0;
    }
    Queue(r, event);
}

// An echo: the cookie it repeats is the rest of the first line (p to
// lineEnd); at to end holds the lines after it, which an echo has none of.
void TakeEcho(PjlReader* r, const char* p, const char* lineEnd, const char* at, const char* end) {
    while (p < lineEnd && IsBlank(*p)) ++p;
    Line rest;
    if (NextFilledLine(&at, end, &rest)) {
        ++r->malformed;  // an echo is one line
        return;
    }
    const size_t echoLength = static_cast<size_t>(lineEnd - p);
    PjlEvent event;
    memset(&event, 0, sizeof event);
    event.kind = PJL_EVENT_ECHO;
    event.ours = r->cookie[0] != '\0' && SameWordN(p, echoLength, r->cookie);
    kxCopyTextN(event.name, sizeof event.name, p, echoLength);
    if (event.ours) {
        r->echoSeen = true;
    } else {
        ++r->staleEchoes;
    }
    Queue(r, event);
}

// A USTATUS message: p to lineEnd is the rest of its first line, at to end
// the lines after it. False when it is no job status (another kind of
// unsolicited status), which the caller counts as another message.
bool TakeUstatus(PjlReader* r, const char* p, const char* lineEnd, const char* at, const char* end) {
    const char* what;
    size_t whatLength;
    if (!NextWord(&p, lineEnd, &what, &whatLength) || !SameWordN(what, whatLength, "JOB")) return false;
    const char* extra;
    size_t extraLength;
    if (NextWord(&p, lineEnd, &extra, &extraLength)) {
        ++r->malformed;
        return true;
    }
    PjlJobMessage status;
    bool known = false;
    if (!ParseJobStatus(at, end, &status, &known)) {
        ++r->malformed;
    } else if (!known) {
        ++r->otherMessages;
    } else {
        TakeJobStatus(r, status);
    }
    return true;
}

// Judges one complete, clean message (its bytes from "@PJL" up to the form
// feed).
void TakeMessage(PjlReader* r) {
    const char* at = r->message;
    const char* end = r->message + r->length;
    Line first;
    if (!NextLine(&at, end, &first)) {
        ++r->malformed;
        return;
    }
    const char* p = first.text + kPrefixLength;
    const char* lineEnd = first.text + first.length;
    // "@PJL" must stand alone as a word.
    if (p < lineEnd && !IsBlank(*p)) {
        ++r->malformed;
        return;
    }
    const char* word;
    size_t wordLength;
    if (!NextWord(&p, lineEnd, &word, &wordLength)) {
        ++r->malformed;
        return;
    }
    if (SameWordN(word, wordLength, "ECHO")) {
        TakeEcho(r, p, lineEnd, at, end);
        return;
    }
    if (SameWordN(word, wordLength, "USTATUS") && TakeUstatus(r, p, lineEnd, at, end)) return;
    ++r->otherMessages;
}

void EndMessage(PjlReader* r) {
    ++r->messages;
    if (r->state == SCAN_OVERLONG)
        ++r->overlong;
    else if (r->bad)
        ++r->malformed;
    else
        TakeMessage(r);
}

void BeginMessage(PjlReader* r) {
    memcpy(r->message, kPrefix, kPrefixLength);
    r->length = kPrefixLength;
    r->bad = false;
    r->match = 0;
    r->state = SCAN_MESSAGE;
}

// Follows the "@PJL" prefix byte by byte: true when c completes it.
bool PrefixDone(PjlReader* r, unsigned char c) {
    if (c == static_cast<unsigned char>(kPrefix[r->match])) return ++r->match == static_cast<int>(kPrefixLength);
    r->match = c == '@' ? 1 : 0;
    return false;
}

void TakeByte(PjlReader* r, unsigned char c) {
    if (r->state == SCAN_OUTSIDE) {
        // Looks for "@PJL" anywhere; the bytes before it are the printer's
        // ordinary answer.
        ++r->skipped;
        if (PrefixDone(r, c)) {
            r->skipped -= kPrefixLength;
            BeginMessage(r);
        }
        return;
    }
    if (c == static_cast<unsigned char>(kFormFeed)) {
        EndMessage(r);
        r->state = SCAN_OUTSIDE;
        r->match = 0;
        return;
    }
    // "@PJL" before the form feed came: the message before it had no end
    // (a printer that cuts its status short, or junk that looks like a
    // message), and the new one starts here. Anywhere, not only at a line's
    // start: junk without line ends must not hide the messages after it.
    // Our names hold no '@', so no message of ours is ever cut by this.
    if (PrefixDone(r, c)) {
        r->bad = true;  // counted as malformed (or overlong) by its end
        EndMessage(r);
        BeginMessage(r);
        return;
    }
    if (r->state == SCAN_OVERLONG) return;
    if (!MayStandInMessage(c)) r->bad = true;
    if (r->length >= PJL_MESSAGE_MAX) {
        r->state = SCAN_OVERLONG;
        return;
    }
    r->message[r->length++] = static_cast<char>(c);
}

}  // namespace

int32_t PjlJobName(char* out, size_t size, const char* portName, uint64_t jobNumber, const std::tm& start) {
    if (out == nullptr || size == 0) return kRcInvalidArgument;
    out[0] = '\0';
    if (portName == nullptr) return kRcInvalidArgument;
    char stamp[40];
    snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", start.tm_year + 1900, start.tm_mon + 1, start.tm_mday,
             start.tm_hour, start.tm_min, start.tm_sec);
    char number[24];
    snprintf(number, sizeof number, "%" PRIu64, jobNumber);
    // "NETJOB " + port + " " + number + " " + stamp
    const size_t fixed = 7 + 1 + strlen(number) + 1 + strlen(stamp);
    if (fixed >= PJL_NAME_MAX) return Finish(out, size, -1, nullptr);
    char port[PJL_NAME_SIZE];
    size_t portLength = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(portName);
         *p != '\0' && portLength < PJL_NAME_MAX - fixed; ++p)
        port[portLength++] = (*p > 0x20 && *p < 0x7F && *p != '"' && *p != '@') ? static_cast<char>(*p) : '_';
    port[portLength] = '\0';
    if (portLength == 0) kxCopyField(port, "_");
    return Finish(out, size, snprintf(out, size, "NETJOB %s %s %s", port, number, stamp), nullptr);
}

int32_t PjlMakeCookie(char* out, size_t size, uint64_t jobNumber, uint32_t nonce) {
    if (out == nullptr || size == 0) return kRcInvalidArgument;
    return Finish(out, size, snprintf(out, size, "NETJOB-%" PRIu64 "-%08" PRIX32, jobNumber, nonce), nullptr);
}

bool PjlNameIsSafe(const char* name) {
    if (name == nullptr || name[0] == '\0') return false;
    size_t n = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != '\0'; ++p, ++n)
        if (*p < 0x20 || *p > 0x7E || *p == '"' || *p == '@' || n >= PJL_NAME_MAX) return false;
    return true;
}

bool PjlCookieIsSafe(const char* cookie) {
    if (cookie == nullptr || cookie[0] == '\0') return false;
    size_t n = 0;
    for (const char* p = cookie; *p != '\0'; ++p, ++n) {
        const char c = *p;
        const bool fits = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_' || c == '.' || c == ':';
        if (!fits || n >= PJL_COOKIE_SIZE - 1) return false;
    }
    return true;
}

int32_t PjlEchoRequest(char* out, size_t size, const char* cookie, size_t* length) {
    if (length) *length = 0;
    if (out == nullptr || size == 0) return kRcInvalidArgument;
    out[0] = '\0';
    if (!PjlCookieIsSafe(cookie)) return kRcInvalidArgument;
    return Finish(out, size, snprintf(out, size, "%s@PJL ECHO %s\r\n", kUel, cookie), length);
}

int32_t PjlJobHeader(char* out, size_t size, const char* jobName, size_t* length) {
    if (length) *length = 0;
    if (out == nullptr || size == 0) return kRcInvalidArgument;
    out[0] = '\0';
    if (!PjlNameIsSafe(jobName)) return kRcInvalidArgument;
    return Finish(out, size, snprintf(out, size, "%s@PJL USTATUS JOB=ON\r\n@PJL JOB NAME=\"%s\"\r\n", kUel, jobName),
                  length);
}

int32_t PjlJobTrailer(char* out, size_t size, const char* jobName, size_t* length) {
    if (length) *length = 0;
    if (out == nullptr || size == 0) return kRcInvalidArgument;
    out[0] = '\0';
    if (!PjlNameIsSafe(jobName)) return kRcInvalidArgument;
    return Finish(out, size, snprintf(out, size, "%s@PJL EOJ NAME=\"%s\"\r\n%s", kUel, jobName, kUel), length);
}

void PjlReaderInit(PjlReader* reader, const char* jobName, const char* cookie) {
    if (reader == nullptr) return;
    memset(reader, 0, sizeof *reader);
    kxCopyField(reader->jobName, jobName);
    kxCopyField(reader->cookie, cookie);
    reader->final = PJL_OUTCOME_WAITING;
    reader->state = SCAN_OUTSIDE;
}

void PjlJobEndOut(PjlReader* reader) {
    if (reader != nullptr) reader->endOut = true;
}

void PjlFeed(PjlReader* reader, const void* data, size_t n) {
    if (reader == nullptr || data == nullptr) return;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) TakeByte(reader, p[i]);
}

bool PjlNextEvent(PjlReader* reader, PjlEvent* event) {
    if (reader == nullptr || event == nullptr || reader->eventCount == 0) return false;
    *event = reader->events[reader->eventFirst];
    reader->eventFirst = (reader->eventFirst + 1) % PJL_EVENT_QUEUE;
    --reader->eventCount;
    return true;
}

bool PjlSpeaks(const PjlReader* reader) {
    return reader != nullptr &&
           (reader->echoSeen || reader->startSeen || reader->earlyEnds > 0 || reader->final != PJL_OUTCOME_WAITING);
}

PjlOutcome PjlDecide(const PjlReader* reader, bool waitOver) {
    if (reader == nullptr) return waitOver ? PJL_OUTCOME_NO_PJL : PJL_OUTCOME_WAITING;
    if (reader->final != PJL_OUTCOME_WAITING) return reader->final;
    if (!waitOver) return PJL_OUTCOME_WAITING;
    if (reader->earlyEnds > 0) return PJL_OUTCOME_EARLY_END;
    return PjlSpeaks(reader) ? PJL_OUTCOME_TIMEOUT : PJL_OUTCOME_NO_PJL;
}

bool PjlPages(const PjlReader* reader, uint32_t* pages) {
    if (reader == nullptr || reader->final != PJL_OUTCOME_CONFIRMED || !reader->hasPages) return false;
    if (pages) *pages = reader->pages;
    return true;
}

JobEnd PjlJobEndOf(PjlOutcome outcome) {
    switch (outcome) {
    case PJL_OUTCOME_CONFIRMED: return JOBEND_DELIVERED;
    case PJL_OUTCOME_CANCELED: return JOBEND_CANCELED;
    case PJL_OUTCOME_NO_PJL: return JOBEND_NO_PJL;
    default: return JOBEND_PJL_TIMEOUT;
    }
}

const char* PjlOutcomeName(PjlOutcome outcome) {
    // The job end's own word wherever the outcome decides one, so that the
    // log and the status line never name one outcome two ways.
    if (outcome == PJL_OUTCOME_WAITING) return "waiting";
    if (outcome == PJL_OUTCOME_CONFIRMED) return "confirmed";
    if (outcome == PJL_OUTCOME_EARLY_END) return "early-end";
    return JobEndOf(PjlJobEndOf(outcome)).name;
}

const char* PjlEventName(PjlEventKind kind) {
    switch (kind) {
    case PJL_EVENT_ECHO: return "ECHO";
    case PJL_EVENT_START: return "START";
    case PJL_EVENT_END: return "END";
    default: return "CANCELED";
    }
}
