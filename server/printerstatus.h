// SPDX-License-Identifier: Apache-2.0
// The printer's own word on its state, asked over SNMP from its agent at
// the printer URL's host: the error bits (as the reasons of
// protocol/printerreasons.h), whether it is printing, its page counter and
// its supplies. The job pump calls the hooks below; they never hold a job
// longer than the SNMP time-out per request, a printer whose agent does not
// answer is asked again only after a back-off, and with NETJOB_SNMP=off
// they send nothing at all.
//
// When it asks:
//   - while idle, every NETJOB_SNMP_INTERVAL seconds (0: never), supplies
//     included at most every 60 s;
//   - when something is wrong (a connect failure, a stalled send, a silent
//     or unconfirmed end), at most every 30 s while the trouble lasts;
//   - at the end of a job that waited while the printer reported reasons,
//     once more, whenever the last ask was, so that the job's end says
//     whether they cleared;
//   - with NETJOB_PAGES=snmp, the page counter before a job's first byte
//     and after its end, once the printer is idle and the counter settled;
//   - after a job, the supplies, at most every 60 s.
// A healthy job on a printer that closes normally waits for no answer.
//
// The log hears of a reason once when it appears ("W Printer reports
// media-empty: out of paper") and once when it clears (N), and once when
// the agent stops answering and when it answers again; the metrics follow
// every answer.
//
// This file holds only operating-system-independent code.
#ifndef SERVER_PRINTERSTATUS_H
#define SERVER_PRINTERSTATUS_H

#include <cstddef>
#include <cstdint>

#include "protocol/printerreasons.h"

// Settings, read once at start.
struct PrinterStatusSettings {
    bool on = true;             // NETJOB_SNMP: auto (default) or off
    char community[64] = "public";  // NETJOB_SNMP_COMMUNITY
    uint32_t port = 161;        // NETJOB_SNMP_PORT
    uint32_t timeoutMs = 1000;  // NETJOB_SNMP_TIMEOUT
    uint32_t intervalS = 60;    // NETJOB_SNMP_INTERVAL, 0: no idle polling
    bool pages = false;         // NETJOB_PAGES=snmp
    uint32_t settleS = 10;      // NETJOB_PAGES_SETTLE
};
// Reads the settings from the environment; an invalid value costs one "E"
// line and keeps the default.
PrinterStatusSettings ReadPrinterStatusSettings();

// Starts asking the agent of printerUrl's host (the first address it
// resolves to) with the settings of the environment. The first idle ask is
// due at once. Resolving a host that cannot be found costs a "W" line and
// is tried again after the back-off.
void PrinterStatusStart(const char* printerUrl);
// Ends the asking (closes the socket). Safe to call when not started.
void PrinterStatusStop();
bool PrinterStatusOn();

// Milliseconds until the next idle ask is due (0: now); -1 when there is
// none (off, or no idle interval).
int64_t PrinterStatusIdleDueMs();
// The idle ask, when due.
void PrinterStatusIdle();

// Something is wrong with the job: asks now unless it asked less than 30 s
// ago or the agent is in its back-off. True when the agent's last ask was
// answered, with *reasons what the printer reports (a mask over
// kPrinterReasons; 0 for none).
bool PrinterStatusTrouble(uint32_t* reasons);
// The same from the last answer, without asking.
bool PrinterStatusReasons(uint32_t* reasons);
// A job that waited while the printer reported reasons went on (paper was
// added, the jam cleared): asks now, whenever the last ask was, unless the
// agent is in its back-off, so that the job's end does not carry a reason
// of the past. Without reasons in the last answer it asks nothing.
bool PrinterStatusRecheck(uint32_t* reasons);

// The job's page count by counter difference (NETJOB_PAGES=snmp):
// JobBegins reads the counter before the first byte goes out; JobPages,
// after the job's end, waits until the printer is no longer printing and
// the counter stays the same for a second, at most NETJOB_PAGES_SETTLE
// seconds, and gives the difference. False when it is not known.
void PrinterStatusJobBegins();
bool PrinterStatusJobPages(uint64_t* pages);
// After the client was told: counts a job that waited for the printer's
// attention, and walks the supplies when due.
void PrinterStatusJobEnded(bool waitedForAttention);

// The supplies as last walked, for the status line and the metrics.
const PrinterSupply* PrinterStatusSupplies(uint32_t* count);

#endif
