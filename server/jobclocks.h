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
    JOBCLOCK_CONFIRM,
    JOBCLOCK_SNMP_TIMEOUT,
    JOBCLOCK_SNMP_INTERVAL,
    JOBCLOCK_PAGES_SETTLE,
    JOBCLOCK_COUNT
};

// Indexed by the enum above; the order is the order of netjob(8) and --help.
// A day is far beyond any real wait and keeps every sum of seconds in range.
inline const JobClock kJobClocks[JOBCLOCK_COUNT] = {
    {"NETJOB_OPEN_TIMEOUT", "connect retry time-out", 900, 0, 86400, "s"},
    {"NETJOB_TRANSFER_TIMEOUT", "transfer time-out", 120, 1, 86400, "s"},
    {"NETJOB_CLIENT_TIMEOUT", "client time-out (0: none)", 600, 0, 86400, "s"},
    {"NETJOB_CONFIRM_TIMEOUT", "PJL confirmation time-out", 600, 1, 86400, "s"},
    // The printer's SNMP agent (printerstatus.h): one request's wait, which
    // is also the longest a job may wait for one answer; the idle asks; how
    // long a job's page count may take to settle.
    {"NETJOB_SNMP_TIMEOUT", "SNMP time-out", 1000, 1, 60000, "ms"},
    {"NETJOB_SNMP_INTERVAL", "idle SNMP interval (0: none)", 60, 0, 86400, "s"},
    {"NETJOB_PAGES_SETTLE", "page count settle time", 10, 0, 3600, "s"},
};

struct JobClocks {
    uint32_t seconds[JOBCLOCK_COUNT];
    uint32_t open() const { return seconds[JOBCLOCK_OPEN]; }
    uint32_t transfer() const { return seconds[JOBCLOCK_TRANSFER]; }
    uint32_t client() const { return seconds[JOBCLOCK_CLIENT]; }
    uint32_t confirm() const { return seconds[JOBCLOCK_CONFIRM]; }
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
