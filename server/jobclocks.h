// The job's clocks: how long the job pump waits for the printer and for the
// client, as settings read once at start. Each is a whole number of seconds
// (of milliseconds for a clock that says so) in an environment variable;
// unset or empty gives the default, and anything else out of range is
// refused with an "E" line and the default kept, so that a typo never turns
// a limit off or makes it endless.
//
// This file holds only operating-system-independent code.
#ifndef SERVER_JOBCLOCKS_H
#define SERVER_JOBCLOCKS_H

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kxlib/log/kxlog.h"
#include "kxlib/util/kxtext.h"

struct JobClock {
    const char* name;   // the environment variable
    const char* what;   // for the "E" line: "the <what> is <n> s"
    uint32_t fallback;  // the default
    uint32_t least;     // the range allowed
    uint32_t most;
    const char* unit;   // "s", or "ms" for a clock in milliseconds
};

enum {
    JOBCLOCK_OPEN = 0,
    JOBCLOCK_TRANSFER,
    JOBCLOCK_CLIENT,
    JOBCLOCK_FIRST_BYTE,
    JOBCLOCK_CONFIRM,
    JOBCLOCK_COUNT
};

// Indexed by the enum above; the order is the order of netjob(8) and --help.
// A day is far beyond any real wait and keeps every sum of seconds in range.
inline const JobClock kJobClocks[JOBCLOCK_COUNT] = {
    {"NETJOB_OPEN_TIMEOUT", "connect retry time-out", 900, 0, 86400, "s"},
    {"NETJOB_TRANSFER_TIMEOUT", "transfer time-out", 120, 1, 86400, "s"},
    {"NETJOB_CLIENT_TIMEOUT", "client time-out (0: none)", 600, 0, 86400, "s"},
    {"NETJOB_FIRST_BYTE_TIMEOUT", "first-byte time-out (0: the client time-out)", 30, 0, 86400, "s"},
    {"NETJOB_CONFIRM_TIMEOUT", "PJL confirmation time-out", 600, 1, 86400, "s"},
};

struct JobClocks {
    uint32_t seconds[JOBCLOCK_COUNT];
    uint32_t open() const { return seconds[JOBCLOCK_OPEN]; }
    uint32_t transfer() const { return seconds[JOBCLOCK_TRANSFER]; }
    uint32_t client() const { return seconds[JOBCLOCK_CLIENT]; }
    uint32_t confirm() const { return seconds[JOBCLOCK_CONFIRM]; }
    // The wait for a job's first byte: a client that has sent nothing at
    // all holds the port no longer than this, and never longer than a
    // client that stalls mid-job. 0: no limit.
    uint32_t firstByte() const {
        const uint32_t first = seconds[JOBCLOCK_FIRST_BYTE];
        const uint32_t client = seconds[JOBCLOCK_CLIENT];
        if (first == 0) return client;
        return client != 0 && client < first ? client : first;
    }
};

// One clock from its variable; an invalid value costs one "E" line (when a
// log is there) and gives the default.
inline uint32_t ReadJobClock(const JobClock& clock) {
    const char* text = getenv(clock.name);
    if (text == nullptr || text[0] == '\0') return clock.fallback;
    unsigned long value = 0;
    bool valid = true;
    for (const char* c = text; *c != '\0' && valid; ++c) {
        valid = *c >= '0' && *c <= '9';
        if (valid) value = value * 10 + static_cast<unsigned long>(*c - '0');
        if (value > clock.most) valid = false;
    }
    if (valid && value >= clock.least) return static_cast<uint32_t>(value);
    if (theLog != nullptr) {
        // The value is the caller's text: shown escaped and cut.
        char shown[64];
        kxEscapeText(shown, sizeof shown, text, strlen(text), KXESC_ASCII);
        theLog->Print('E', "Invalid %s '%s' (%lu to %lu %s): the %s is %lu %s", clock.name, shown,
                      static_cast<unsigned long>(clock.least), static_cast<unsigned long>(clock.most), clock.unit,
                      clock.what, static_cast<unsigned long>(clock.fallback), clock.unit);
    }
    return clock.fallback;
}

inline JobClocks ReadJobClocks() {
    JobClocks clocks;
    for (int i = 0; i < JOBCLOCK_COUNT; ++i) clocks.seconds[i] = ReadJobClock(kJobClocks[i]);
    return clocks;
}

#endif
