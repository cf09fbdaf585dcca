// SPDX-License-Identifier: Apache-2.0
// Every clock of the server: each time-out, interval and pause of the job
// pump, with its unit and range, in one table, read once at start through
// the one reader of protocol/numbersetting.h and handed out as durations,
// so that no caller has to know a clock's unit. A refused value costs one
// "E" line and keeps the default. The server's other number settings
// (ports, sizes, counts) are read here the same way.
//
// The first rows are the operator's settings (netjob(8) and --help, in that
// order); the NETJOB_TEST_ rows are the pump's inner clocks, settable so
// that tests never wait out a production interval, and no settings for
// operators. A new clock is one row: its id, variable, words, default,
// range and unit.
//
// This file holds only operating-system-independent code.
#ifndef SERVER_JOBCLOCKS_H
#define SERVER_JOBCLOCKS_H

#include <chrono>
#include <cstdint>

#include "kxlib/log/kxlog.h"
#include "protocol/numbersetting.h"

// X(id, variable, what, default, least, most, unit). A day is far beyond any
// real wait and keeps every sum of seconds in range.
#define NETJOB_JOB_CLOCKS(X)                                                                                        \
    X(JOBCLOCK_OPEN, "NETJOB_OPEN_TIMEOUT", "connect retry time-out", 900, 0, 86400, "s")                         \
    X(JOBCLOCK_CONNECT, "NETJOB_CONNECT_TIMEOUT", "time-out of one connect attempt", 10, 1, 86400, "s")            \
    X(JOBCLOCK_TRANSFER, "NETJOB_TRANSFER_TIMEOUT", "transfer time-out", 120, 1, 86400, "s")                      \
    X(JOBCLOCK_ATTENTION, "NETJOB_ATTENTION_TIMEOUT", "wait for a printer not taking data (0: no limit)", 0, 0,     \
      86400, "s")                                                                                                  \
    X(JOBCLOCK_STALL_NOTICE, "NETJOB_STALL_NOTICE", "time without progress before a stall is told", 5, 0, 3600,     \
      "s")                                                                                                         \
    X(JOBCLOCK_CLIENT, "NETJOB_CLIENT_TIMEOUT", "client time-out (0: none)", 600, 0, 86400, "s")                  \
    X(JOBCLOCK_FIRST_BYTE, "NETJOB_FIRST_BYTE_TIMEOUT", "first-byte time-out (0: the client time-out)", 30, 0,     \
      86400, "s")                                                                                                  \
    X(JOBCLOCK_CONFIRM, "NETJOB_CONFIRM_TIMEOUT", "PJL confirmation time-out", 600, 1, 86400, "s")                \
    X(JOBCLOCK_END_GRACE, "NETJOB_END_GRACE", "grace for the printer's close after its PJL END", 2, 0, 86400, "s") \
    X(JOBCLOCK_PROBE, "NETJOB_PROBE_INTERVAL", "interval of the idle printer's check (0: off)", 0, 0, 86400, "s") \
    /* When the client hears of a connect still without an answer. */                                             \
    X(JOBCLOCK_PENDING_NOTICE, "NETJOB_TEST_PENDING_NOTICE", "notice of a pending connect", 5, 0, 3600, "s")       \
    /* The pause between jobs: by default the 200 + 2000 ms of the pump's design. */                              \
    X(JOBCLOCK_JOB_PAUSE, "NETJOB_JOB_PAUSE", "pause between jobs", 2200, 0, 3600000, "ms")                       \
    /* The printer's SNMP agent (printerstatus.h): one request's wait, also the longest a job waits for one       \
       answer; the idle asks; how long a job's page count may take to settle. */                                  \
    X(JOBCLOCK_SNMP_TIMEOUT, "NETJOB_SNMP_TIMEOUT", "SNMP time-out", 1000, 1, 60000, "ms")                        \
    X(JOBCLOCK_SNMP_INTERVAL, "NETJOB_SNMP_INTERVAL", "idle SNMP interval (0: none)", 60, 0, 86400, "s")          \
    X(JOBCLOCK_PAGES_SETTLE, "NETJOB_PAGES_SETTLE", "page count settle time", 120, 0, 3600, "s")                  \
    X(JOBCLOCK_OUTAGE_NOTE, "NETJOB_TEST_OUTAGE_NOTE_MS", "interval of an outage's W lines", 300000, 0, 86400000,  \
      "ms")                                                                                                        \
    X(JOBCLOCK_WAITING, "NETJOB_TEST_WAITING_MS", "interval of the WAITING lines", 30000, 0, 86400000, "ms")      \
    X(JOBCLOCK_PJL_ECHO, "NETJOB_TEST_PJL_ECHO_MS", "wait for the PJL echo", 2000, 0, 86400000, "ms")             \
    /* The first part of the pause between jobs, slept apart so that a stop is seen where it always was. */      \
    X(JOBCLOCK_STOP_LOOK, "NETJOB_TEST_STOP_LOOK_MS", "first part of the pause between jobs", 200, 0, 3600000,    \
      "ms")                                                                                                        \
    X(JOBCLOCK_READ_PAUSE, "NETJOB_TEST_READ_PAUSE_MS", "pause after a failed client read", 250, 0, 60000, "ms")  \
    X(JOBCLOCK_PIPE_RETRY, "NETJOB_TEST_PIPE_RETRY_MS", "pause after a failed pipe connect", 10000, 0, 3600000,   \
      "ms")                                                                                                        \
    /* The pipe's own wait for a free instance, given to it at creation. */                                      \
    X(JOBCLOCK_PIPE_WAIT, "NETJOB_TEST_PIPE_WAIT_MS", "pipe's wait for an instance", 5000, 0, 3600000, "ms")      \
    X(JOBCLOCK_ACK_POLL, "NETJOB_TEST_ACK_POLL_MS", "interval of the looks at the acknowledgements", 50, 1, 60000, "ms") \
    /* The longest single wait for the printer's PJL status, so that a stop is looked at between them. */        \
    X(JOBCLOCK_STATUS_SLICE, "NETJOB_TEST_STATUS_SLICE", "slice of the wait for the PJL end", 5, 1, 3600, "s")    \
    /* A silent SNMP agent's back-off; the least time between two asks while something is wrong; between two      \
       walks of the supplies; between two readings of a settling page counter. */                                 \
    X(JOBCLOCK_SNMP_BACKOFF, "NETJOB_TEST_SNMP_BACKOFF_MS", "SNMP back-off", 600000, 0, 86400000, "ms")           \
    X(JOBCLOCK_SNMP_TROUBLE, "NETJOB_TEST_SNMP_TROUBLE_MS", "interval of the asks in trouble", 30000, 0, 86400000, \
      "ms")                                                                                                        \
    X(JOBCLOCK_SNMP_SUPPLIES, "NETJOB_TEST_SNMP_SUPPLIES_MS", "interval of the supplies walks", 60000, 0,         \
      86400000, "ms")                                                                                              \
    X(JOBCLOCK_PAGES_STEP, "NETJOB_TEST_PAGES_STEP_MS", "step of the page count's settling", 1000, 1, 60000, "ms") \
    /* A printer seen down is checked at least this often until it answers (the idle check, when shorter). */    \
    X(JOBCLOCK_DOWN_CHECK, "NETJOB_TEST_DOWN_CHECK_MS", "interval of the checks of a printer that is down", 30000, 1, \
      86400000, "ms")

enum JobClockId {
#define NETJOB_JOB_CLOCK_ID(id, name, what, fallback, least, most, unit) id,
    NETJOB_JOB_CLOCKS(NETJOB_JOB_CLOCK_ID)
#undef NETJOB_JOB_CLOCK_ID
    JOBCLOCK_COUNT
};

typedef NumberSetting JobClock;

// Indexed by JobClockId.
inline const JobClock kJobClocks[JOBCLOCK_COUNT] = {
#define NETJOB_JOB_CLOCK_ROW(id, name, what, fallback, least, most, unit) {name, what, fallback, least, most, unit},
    NETJOB_JOB_CLOCKS(NETJOB_JOB_CLOCK_ROW)
#undef NETJOB_JOB_CLOCK_ROW
};

typedef std::chrono::milliseconds JobDuration;

// The clocks as read, as durations.
struct JobClocks {
    JobDuration values[JOBCLOCK_COUNT];
    JobDuration get(JobClockId id) const { return values[id]; }
    JobDuration open() const { return values[JOBCLOCK_OPEN]; }
    JobDuration transfer() const { return values[JOBCLOCK_TRANSFER]; }
    JobDuration client() const { return values[JOBCLOCK_CLIENT]; }
    JobDuration confirm() const { return values[JOBCLOCK_CONFIRM]; }
    // The wait for a job's first byte: a client that has sent nothing at
    // all holds the port no longer than this, and never longer than a
    // client that stalls mid-job. 0: no limit.
    JobDuration firstByte() const {
        const JobDuration first = values[JOBCLOCK_FIRST_BYTE];
        const JobDuration client = values[JOBCLOCK_CLIENT];
        if (first.count() == 0) return client;
        return client.count() != 0 && client < first ? client : first;
    }
};

// A duration as the whole seconds or milliseconds that the library's and
// the platform's calls take. Every clock's range fits 32 bits in either,
// and the clocks in seconds come out exact.
inline uint32_t InSeconds(JobDuration d) {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}
inline uint32_t InMs(JobDuration d) { return static_cast<uint32_t>(d.count()); }

// Tells a refused setting on the log (when one is there).
inline void LogRefusedSetting(const char* refusal) {
    if (refusal[0] != '\0' && theLog != nullptr) theLog->Print('E', "%s", refusal);
}

// One number setting of the server (a port, a size, a count); a refused
// value costs one "E" line and gives the default.
inline uint32_t ReadServerNumber(const NumberSetting& setting) {
    char refusal[256];
    const uint32_t value = ReadNumberSetting(setting, refusal, sizeof refusal);
    LogRefusedSetting(refusal);
    return value;
}

// One clock from its variable; a refused value costs one "E" line and
// gives the default.
inline JobDuration ReadJobClock(const JobClock& clock) {
    char refusal[256];
    const JobDuration value = ReadClockSetting(clock, refusal, sizeof refusal);
    LogRefusedSetting(refusal);
    return value;
}

inline JobClocks ReadJobClocks() {
    JobClocks clocks;
    for (int i = 0; i < JOBCLOCK_COUNT; ++i) clocks.values[i] = ReadJobClock(kJobClocks[i]);
    return clocks;
}

#endif
