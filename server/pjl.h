// SPDX-License-Identifier: Apache-2.0
// PJL job tracking: the envelope that asks a PJL printer to report a job's
// end, and a strict, bounded reader of what the printer sends back, so that
// the job pump can call a job DELIVERED only when the printer says it
// printed it ("END" with the job's name), and say why when it cannot.
//
// What the unit promises:
// - Every text it writes goes into the caller's buffer, bounded, always
//   terminated; a buffer too small gives 120 and an empty text, never a
//   cut envelope.
// - The reader takes any bytes in any chunks (one byte at a time gives the
//   same events as one block) and never holds more than one message of
//   PJL_MESSAGE_MAX bytes: a longer message, a message with control bytes
//   (NUL included) or one that breaks the forms below is dropped and
//   counted; bytes outside PJL messages (the printer's ordinary answer) are
//   passed over and counted. "@PJL" anywhere begins a message; one that has
//   not ended with its form feed by then is dropped. Nothing the printer
//   sends can make it fail.
// - Names are matched exactly (ASCII case aside); an END or CANCELED for
//   another name never decides this job.
//
// The forms it reads, each message ending with a form feed (HP's PJL
// Technical Reference; CR before LF optional, blanks around "=" allowed):
//   @PJL ECHO <cookie>                          LF FF
//   @PJL USTATUS JOB  LF START     LF NAME="n"  LF [ID=i LF] FF
//   @PJL USTATUS JOB  LF END       LF NAME="n"  LF PAGES=p LF [ID=i LF] [RESULT=r LF] FF
//   @PJL USTATUS JOB  LF CANCELED  LF NAME="n"  LF [...] FF
// An END whose RESULT is other than OK (USER_CANCELED, HOST_CANCELED, ...)
// is a cancelled job, not a printed one. An END for our name is proof of
// the job only once its end went out (PjlJobEndOut): one that comes before
// is a printer that calls the job done while it still had part of it to
// read, and is counted, never taken. Other PJL messages (USTATUS
// DEVICE, PAGE, TIMED, INFO answers) are well-formed but not ours: counted,
// no event.
//
// How the job pump uses it, for a port with PJL confirmation:
//  1. PjlJobName and PjlMakeCookie once per job; PjlReaderInit with both.
//  2. Send PjlEchoRequest, then read what the printer sends for a short
//     while (a second or two) and PjlFeed it, until PjlSpeaks is true.
//     Whatever came before the echo is stale status of earlier
//     connections: the reader ignores it, as it matches neither cookie nor
//     name.
//  3. Send PjlJobHeader, then the client's bytes unchanged, then
//     PjlJobTrailer. While sending, whenever the printer has sent
//     something (take it only when it is ready: a waiting receive would
//     stall the job), PjlFeed it: a printer whose answer is not read stops
//     reading too.
//  4. Once the trailer went out and the printer acknowledged it, call
//     PjlJobEndOut; every END for our name before that is not taken.
//     Before the half-close, when PjlSpeaks is true, keep reading and
//     feeding until PjlDecide(&reader, false) is no longer
//     PJL_OUTCOME_WAITING, at most NETJOB_CONFIRM_TIMEOUT seconds (a close
//     or reset by the printer ends the wait too); then
//     PjlDecide(&reader, true) is the outcome. When PjlSpeaks is false at
//     that point (no echo, not even a late one while sending), do not wait
//     for the END at all: PjlDecide(&reader, true) gives
//     PJL_OUTCOME_NO_PJL. Feed the answer read after the half-close as
//     well.
//  5. Half-close and read the answer as for any job. A failure there (a
//     send that fails, a reset before every byte was on the wire) is
//     judged as without PJL; otherwise PjlJobEndOf(outcome) is the job's
//     end, and PjlPages gives the page count for the status line and the
//     metrics when the outcome is PJL_OUTCOME_CONFIRMED.
//  6. PjlNextEvent hands out the events one by one for the log (the queue
//     is bounded; the outcome never depends on draining it).
// The bytes counted as read, the "End" line's count and the job copy stay
// the client's bytes: the envelope is not part of the job.
//
// This file holds only operating-system-independent code.
#ifndef SERVER_PJL_H
#define SERVER_PJL_H

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "protocol/jobend.h"

enum {
    PJL_NAME_MAX = 80,          // a PJL job name's characters
    PJL_NAME_SIZE = 81,         // a field for one, terminator included
    PJL_COOKIE_SIZE = 48,       // the echo cookie's field
    PJL_ENVELOPE_SIZE = 256,    // room for any of the three envelope texts
    PJL_MESSAGE_MAX = 4096,     // one message from the printer, form feed excluded
    PJL_EVENT_QUEUE = 16        // events kept until PjlNextEvent takes them
};

// The name for the JOB and EOJ commands: "NETJOB <port> <job> <start>",
// start as %Y%m%d-%H%M%S, e.g. "NETJOB PRT2 17 20261217-064500". Bytes of
// the port name that do not belong in a quoted PJL name (controls, blanks,
// quotes, bytes above 0x7E) or that could begin a message ('@') become
// '_', and the port name is cut so that
// the whole name has at most PJL_NAME_MAX characters. Returns 0, 115 for a
// null argument, 120 when out (size) cannot hold it (out is then empty).
int32_t PjlJobName(char* out, size_t size, const char* portName, uint64_t jobNumber, const std::tm& start);

// The echo cookie "NETJOB-<job>-<nonce in 8 hex digits>". The caller picks
// the nonce (a clock's low bits will do) so that an echo from an earlier
// connection with the same job number does not match. 0, 115 or 120.
int32_t PjlMakeCookie(char* out, size_t size, uint64_t jobNumber, uint32_t nonce);

// True for a name the envelope can carry between quotes and the reader can
// find again: 1 to PJL_NAME_MAX characters, each printable ASCII other than
// the double quote and '@'.
bool PjlNameIsSafe(const char* name);
// True for a cookie of 1 to PJL_COOKIE_SIZE-1 characters out of letters,
// digits, '-', '_', '.' and ':' (one word, so that no printer splits it).
bool PjlCookieIsSafe(const char* cookie);

// The envelope, each with CR LF line ends, UEL being ESC "%-12345X":
//   echo request  UEL @PJL ECHO <cookie>
//   header        UEL @PJL USTATUS JOB=ON, @PJL JOB NAME="<name>"
//   trailer       UEL @PJL EOJ NAME="<name>", UEL
// The header turns job status on before the JOB command, so that the
// printer also reports START (it reports only what is on when a command is
// read). *length (may be null) receives the text's length. Return 0, 115
// for a null argument or a cookie or name that is not safe, 120 when out
// cannot hold the text (out is then empty, *length 0).
int32_t PjlEchoRequest(char* out, size_t size, const char* cookie, size_t* length);
int32_t PjlJobHeader(char* out, size_t size, const char* jobName, size_t* length);
int32_t PjlJobTrailer(char* out, size_t size, const char* jobName, size_t* length);

enum PjlEventKind { PJL_EVENT_ECHO = 0, PJL_EVENT_START, PJL_EVENT_END, PJL_EVENT_CANCELED };

struct PjlEvent {
    PjlEventKind kind;
    bool ours;                 // ECHO: our cookie; others: NAME is this job's name
    bool early;                // END for our name before the job's end went out: not taken
    bool hasPages;             // PAGES was given (END, or a cancelling END)
    uint32_t pages;
    char name[PJL_NAME_SIZE];  // the NAME given, "" without one (ECHO: the cookie)
};

// What the job pump makes of the printer's reports.
enum PjlOutcome {
    PJL_OUTCOME_WAITING = 0,  // nothing decides the job yet: read on
    PJL_OUTCOME_CONFIRMED,    // END for this name: printed
    PJL_OUTCOME_CANCELED,     // CANCELED (or an END with a cancelling RESULT) for this name
    PJL_OUTCOME_TIMEOUT,      // the printer speaks PJL, but no END for this name came
    PJL_OUTCOME_NO_PJL,       // the printer never answered PJL
    PJL_OUTCOME_EARLY_END     // only an END for this name before the job's end went out
};

// The reader's state; plain data, one per job, set up by PjlReaderInit.
// The counters are for the tests and the fuzz target.
struct PjlReader {
    char jobName[PJL_NAME_SIZE];
    char cookie[PJL_COOKIE_SIZE];

    // Summary for this job, kept whether or not the events are taken.
    bool echoSeen;          // an ECHO reply with our cookie
    bool startSeen;         // START for our name
    bool endOut;            // the job's end went out and was acknowledged (PjlJobEndOut)
    uint32_t earlyEnds;     // ENDs for our name before that: not taken
    PjlOutcome final;       // the first END or CANCELED for our name; WAITING until then
    bool hasPages;
    uint32_t pages;         // PAGES of our END
    uint32_t otherJobs;     // START, END or CANCELED for other (or no) names
    uint32_t staleEchoes;   // ECHO replies with another cookie

    uint32_t messages;      // complete messages taken
    uint32_t otherMessages; // well-formed PJL that is none of ours
    uint32_t malformed;     // dropped: broken form, control bytes, or no form feed before the next message
    uint32_t overlong;      // dropped: longer than PJL_MESSAGE_MAX
    uint32_t eventsLost;    // events the full queue could not keep
    uint64_t skipped;       // bytes outside PJL messages

    // Scanner state (private to pjl.cpp).
    int state;
    int match;
    bool bad;
    size_t length;
    char message[PJL_MESSAGE_MAX];
    PjlEvent events[PJL_EVENT_QUEUE];
    size_t eventFirst;
    size_t eventCount;
};

// Sets the reader up for one job: its name (PjlJobName) and the cookie of
// its echo request (null or empty when no echo is asked). Names or cookies
// that are too long are cut. Cannot fail.
void PjlReaderInit(PjlReader* reader, const char* jobName, const char* cookie);
// The job's end (the trailer and everything before it) went out and the
// printer acknowledged it: from now on an END for our name is the job's.
void PjlJobEndOut(PjlReader* reader);
// Takes n bytes the printer sent. Cannot fail; null data with n 0 is fine.
void PjlFeed(PjlReader* reader, const void* data, size_t n);
// Takes the oldest event not yet taken: true, or false when there is none.
bool PjlNextEvent(PjlReader* reader, PjlEvent* event);
// True once the printer has shown that it speaks PJL for this connection:
// our echo, or a START, END (early or not) or CANCELED for our name.
bool PjlSpeaks(const PjlReader* reader);
// The outcome so far. waitOver false: WAITING until an END or CANCELED for
// this name came. waitOver true (the wait is over): TIMEOUT when the
// printer speaks PJL (PjlSpeaks), else NO_PJL. An END or CANCELED for our
// name decides in both cases, the first one that came. An END before the
// job's end decides nothing; when nothing else came, the outcome with the
// wait over is EARLY_END.
PjlOutcome PjlDecide(const PjlReader* reader, bool waitOver);
// Pages of our END: true and *pages, or false when none was reported.
bool PjlPages(const PjlReader* reader, uint32_t* pages);
// The job end an outcome stands for: CONFIRMED DELIVERED, CANCELED
// canceled, NO_PJL no-pjl, TIMEOUT, WAITING and EARLY_END pjl-timeout
// (the verdict of an early END follows the connection: JobFacts).
JobEnd PjlJobEndOf(PjlOutcome outcome);
// A word for the log: "waiting", "confirmed", "early-end", or the name of
// the job end the outcome stands for ("canceled", "pjl-timeout", "no-pjl").
const char* PjlOutcomeName(PjlOutcome outcome);
const char* PjlEventName(PjlEventKind kind);

#endif
