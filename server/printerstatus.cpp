// SPDX-License-Identifier: Apache-2.0
// This file holds only operating-system-independent code.
//
// The printer's own word on its state (printerstatus.h). One agent per
// server, asked from the job pump's thread only, so the state below needs
// no lock.
#include "server/printerstatus.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kxlib/log/kxlog.h"
#include "kxlib/snmp/kxsnmp.h"
#include "kxlib/socket/kxsocket.h"
#include "kxlib/util/kxerror.h"
#include "kxlib/util/kxtext.h"
#include "server/jobclocks.h"
#include "os2/os2signal.h"
#include "os2/os2system.h"
#include "server/metrics.h"

namespace {

using Clock = std::chrono::steady_clock;

// The objects asked. The status and error bits are columns of the Host
// Resources printer table, the life count a column of the Printer MIB's
// marker table; each is asked by GETNEXT on its column, so that whatever
// the printer's device index, its first row answers.
const char* const kStatusColumn = "1.3.6.1.2.1.25.3.5.1.1";       // hrPrinterStatus
const char* const kErrorsColumn = "1.3.6.1.2.1.25.3.5.1.2";       // hrPrinterDetectedErrorState
const char* const kLifeCountColumn = "1.3.6.1.2.1.43.10.2.1.4";   // prtMarkerLifeCount
const char* const kSuppliesEntry = "1.3.6.1.2.1.43.11.1.1";       // prtMarkerSuppliesEntry
const char* const kColorantValue = "1.3.6.1.2.1.43.12.1.1.4";     // prtMarkerColorantValue
// Columns of the supplies entry.
const uint32_t kSupplyColorant = 3;
const uint32_t kSupplyType = 5;
const uint32_t kSupplyDescription = 6;
const uint32_t kSupplyMax = 8;
const uint32_t kSupplyLevel = 9;
// hrPrinterStatus
const int64_t kPrinting = 4;

// Internal intervals; tests shorten them (not settings for operators).
struct Intervals {
    uint32_t backoffMs = 600000;  // a silent agent is asked again after this
    uint32_t troubleMs = 30000;   // while something is wrong, at most one ask per this
    uint32_t suppliesMs = 60000;  // supplies at most this often
    uint32_t settleStepMs = 1000; // two equal page counts this far apart
};

struct Status {
    PrinterStatusSettings settings;
    Intervals intervals;
    bool started = false;
    char url[128] = "";
    bool haveAgent = false;
    char agentText[96] = "";
    kxSnmpClient* client = nullptr;

    bool answered = false;      // the last ask was answered
    bool printerObjects = true; // the answer held the printer's status (not any host's agent)
    bool noObjectsTold = false;
    bool silentTold = false;    // the log was told the agent is silent
    bool backedOff = false;
    Clock::time_point backoffUntil;
    bool askedOnce = false;
    Clock::time_point lastAsk;
    bool suppliesOnce = false;
    Clock::time_point lastSupplies;
    Clock::time_point nextIdle;

    uint32_t reasons = 0;
    bool hasStatus = false;
    int64_t status = 0;
    bool hasLifeCount = false;
    uint64_t lifeCount = 0;
    uint32_t supplyCount = 0;
    PrinterSupply supplies[kPrinterSuppliesMax];

    bool jobCountKnown = false;
    uint64_t jobCountBefore = 0;
};

Status st;

kxSnmpOid Oid(const char* text) {
    kxSnmpOid oid;
    kxSnmpOidParse(text, &oid);
    return oid;
}

void Publish() {
    MetricsPrinter(st.answered, st.answered ? st.reasons : 0, st.supplies, st.supplyCount, st.hasLifeCount,
                   st.lifeCount);
}

// The agent's address: the printer URL's host at the SNMP port. False (and
// a "W" line, once per back-off) when the host cannot be resolved.
bool FindAgent() {
    if (st.haveAgent) return true;
    kxSocket resolver;
    uint32_t proto = 0;
    uint32_t port = 0;
    struct sockaddr_storage list[4];
    int32_t count = 0;
    const int32_t rc = resolver.ResolvAddresses(st.url, &proto, &port, list, 4, &count, nullptr);
    if (rc != 0 || count == 0) {
        theLog->Print('W', "Printer's SNMP agent not asked: %s (rc=%d)", resolver.FailureText(rc), rc);
        return false;
    }
    if (st.client->Open(list[0], static_cast<uint16_t>(st.settings.port), KXSNMP_V1, st.settings.community,
                        st.settings.timeoutMs) != 0)
        return false;
    // The agent's end point as the log shows it: the host's address at the SNMP port.
    char host[80];
    kxSocket::FormatEndPoint(list[0], host, sizeof host);
    char* colon = strrchr(host, ':');
    if (colon != nullptr) *colon = '\0';
    snprintf(st.agentText, sizeof st.agentText, "%s:%u", host, static_cast<unsigned>(st.settings.port));
    st.haveAgent = true;
    return true;
}

// The agent did not answer (or answered only garbage): no more asks for
// the back-off, and the log hears of it once.
void Silent(int32_t rc) {
    st.answered = false;
    st.backedOff = true;
    st.backoffUntil = Clock::now() + std::chrono::milliseconds(st.intervals.backoffMs);
    if (!st.silentTold) {
        st.silentTold = true;
        theLog->Print('W', "Printer's SNMP agent %s does not answer (rc=%d %s): asked again in %" PRIu32 " s",
                      st.agentText, rc, rc == kRcProtocolError ? "answers that are not SNMP" : kxErrorText(rc),
                      st.intervals.backoffMs / 1000);
    }
    Publish();
}

// One "W" line per reason that appears, one "N" line per reason that clears.
void TakeReasons(uint32_t reasons) {
    for (uint32_t i = 0; i < kPrinterReasonCount; ++i) {
        const uint32_t bit = 1u << i;
        if ((reasons & bit) && !(st.reasons & bit)) {
            theLog->Print('W', "Printer reports %s: %s", kPrinterReasons[i].keyword, kPrinterReasons[i].meaning);
        } else if (!(reasons & bit) && (st.reasons & bit)) {
            theLog->Print('N', "Printer no longer reports %s: %s", kPrinterReasons[i].keyword, kPrinterReasons[i].meaning);
        }
    }
    st.reasons = reasons;
}

bool Backed() {
    if (!st.backedOff) return false;
    if (Clock::now() < st.backoffUntil) return true;
    st.backedOff = false;
    return false;
}

// Asks the status, the error bits and the life count in one request.
// True when the agent answered.
bool Ask() {
    if (!st.started || Backed()) return false;
    st.askedOnce = true;
    st.lastAsk = Clock::now();
    if (!FindAgent()) {
        st.backedOff = true;
        st.backoffUntil = Clock::now() + std::chrono::milliseconds(st.intervals.backoffMs);
        return false;
    }
    const kxSnmpOid oids[3] = {Oid(kStatusColumn), Oid(kErrorsColumn), Oid(kLifeCountColumn)};
    kxSnmpBind binds[3];
    const int32_t rc = st.client->GetNext(oids, 3, binds);
    // A stop ended the wait: the agent is not to blame.
    if (rc == kRcInterrupted) return false;
    if (rc != 0) {
        Silent(rc);
        return false;
    }
    if (st.silentTold) {
        st.silentTold = false;
        theLog->Print('N', "Printer's SNMP agent %s answers again", st.agentText);
    }
    st.answered = true;
    int64_t n = 0;
    st.hasStatus = kxSnmpOidWithin(binds[0].oid, oids[0]) && kxSnmpNumber(binds[0].value, &n);
    st.status = st.hasStatus ? n : 0;
    uint32_t reasons = 0;
    const bool hasErrors = kxSnmpOidWithin(binds[1].oid, oids[1]) && binds[1].value.type == KXSNMP_OCTETS;
    if (hasErrors) reasons = PrinterReasonsOfBits(binds[1].value.bytes, binds[1].value.length);
    // An agent without the printer's objects (a host's, a switch's) says
    // nothing of the printer: no reasons are shown as if it had.
    st.printerObjects = st.hasStatus || hasErrors;
    if (!st.printerObjects && !st.noObjectsTold) {
        st.noObjectsTold = true;
        theLog->Print('W', "Printer's SNMP agent %s answers without the printer's status (Host Resources MIB)",
                      st.agentText);
    }
    TakeReasons(reasons);
    st.hasLifeCount = kxSnmpOidWithin(binds[2].oid, oids[2]) && kxSnmpNumber(binds[2].value, &n) && n >= 0;
    st.lifeCount = st.hasLifeCount ? static_cast<uint64_t>(n) : 0;
    Publish();
    return true;
}

// One number of the supplies entry: column col of the row (index: the
// row's last two sub-identifiers).
kxSnmpOid SupplyOid(uint32_t column, const kxSnmpOid& row) {
    kxSnmpOid oid = Oid(kSuppliesEntry);
    kxSnmpOidAppend(&oid, column);
    kxSnmpOidAppend(&oid, row.sub[row.length - 2]);
    kxSnmpOidAppend(&oid, row.sub[row.length - 1]);
    return oid;
}

struct SupplyWalk {
    uint32_t count = 0;
    PrinterSupply supplies[kPrinterSuppliesMax];
    kxSnmpOid rows[kPrinterSuppliesMax];
};

bool TakeDescription(void* context, const kxSnmpBind& bind) {
    SupplyWalk& w = *static_cast<SupplyWalk*>(context);
    if (w.count >= kPrinterSuppliesMax || bind.oid.length < 2) return false;
    PrinterSupply& s = w.supplies[w.count];
    s = PrinterSupply();
    // Printable ASCII only: the name goes into labels, log lines and the
    // status line.
    size_t n = 0;
    for (uint32_t i = 0; i < bind.value.length && n + 1 < sizeof s.name; ++i) {
        const uint8_t c = bind.value.bytes[i];
        s.name[n++] = c >= 0x20 && c < 0x7F && c != '\'' && c != '"' && c != '\\' ? static_cast<char>(c) : '?';
    }
    s.name[n] = '\0';
    w.rows[w.count++] = bind.oid;
    return true;
}

// Walks the supplies table: descriptions first, then each row's numbers
// and its colorant's name.
void WalkSupplies() {
    if (!st.answered || Backed()) return;
    st.suppliesOnce = true;
    st.lastSupplies = Clock::now();
    static SupplyWalk w;
    w = SupplyWalk();
    kxSnmpOid column = Oid(kSuppliesEntry);
    kxSnmpOidAppend(&column, kSupplyDescription);
    const int32_t rc = st.client->Walk(column, kPrinterSuppliesMax, 4 * st.settings.timeoutMs, TakeDescription, &w,
                                       nullptr);
    if (rc != 0 && rc != kRcBufferOverflow && w.count == 0) {
        if (rc == kRcTimedOut || rc == kRcConnectionRefused || rc == kRcProtocolError) Silent(rc);
        return;
    }
    for (uint32_t i = 0; i < w.count; ++i) {
        const kxSnmpOid oids[4] = {SupplyOid(kSupplyType, w.rows[i]), SupplyOid(kSupplyMax, w.rows[i]),
                                   SupplyOid(kSupplyLevel, w.rows[i]), SupplyOid(kSupplyColorant, w.rows[i])};
        kxSnmpBind binds[4];
        if (st.client->Get(oids, 4, binds) != 0) break;
        PrinterSupply& s = w.supplies[i];
        int64_t n = 0;
        if (kxSnmpNumber(binds[0].value, &n)) kxCopyField(s.type, SupplyTypeKeyword(static_cast<int32_t>(n)));
        if (kxSnmpNumber(binds[1].value, &n) && n >= INT32_MIN && n <= INT32_MAX) s.rawMax = static_cast<int32_t>(n);
        if (kxSnmpNumber(binds[2].value, &n) && n >= INT32_MIN && n <= INT32_MAX) s.rawLevel = static_cast<int32_t>(n);
        s.level = SupplyPercent(s.rawLevel, s.rawMax);
        if (kxSnmpNumber(binds[3].value, &n) && n > 0 && n <= 0xFFFF) {
            kxSnmpOid colorant = Oid(kColorantValue);
            kxSnmpOidAppend(&colorant, w.rows[i].sub[w.rows[i].length - 2]);
            kxSnmpOidAppend(&colorant, static_cast<uint32_t>(n));
            kxSnmpBind name;
            if (st.client->Get(&colorant, 1, &name) == 0 && name.value.type == KXSNMP_OCTETS) {
                kxCopyField(s.color, ColorantColor(reinterpret_cast<const char*>(name.value.bytes), name.value.length));
            }
        }
    }
    st.supplyCount = w.count;
    for (uint32_t i = 0; i < w.count; ++i) st.supplies[i] = w.supplies[i];
    Publish();
}

bool SuppliesDue() { return !st.suppliesOnce || MsSince(st.lastSupplies) >= st.intervals.suppliesMs; }

// "auto" or "off"; anything else keeps auto with an "E" line.
bool ReadSwitch(const char* name, const char* on, const char* off, bool fallback) {
    const char* text = getenv(name);
    if (text == nullptr || text[0] == '\0') return fallback;
    if (strcmp(text, on) == 0) return true;
    if (strcmp(text, off) == 0) return false;
    char shown[64];
    kxEscapeText(shown, sizeof shown, text, strlen(text), KXESC_ASCII);
    theLog->Print('E', "Invalid %s '%s' (%s or %s): %s is kept", name, shown, on, off, fallback ? on : off);
    return fallback;
}

}  // namespace

PrinterStatusSettings ReadPrinterStatusSettings() {
    PrinterStatusSettings s;
    s.on = ReadSwitch("NETJOB_SNMP", "auto", "off", true);
    const char* community = getenv("NETJOB_SNMP_COMMUNITY");
    if (community != nullptr && community[0] != '\0') {
        if (strlen(community) > KXSNMP_MAX_COMMUNITY) {
            theLog->Print('E', "Invalid NETJOB_SNMP_COMMUNITY (at most %d characters): public is kept",
                          KXSNMP_MAX_COMMUNITY);
        } else {
            kxCopyField(s.community, community);
        }
    }
    static const JobClock kPort = {"NETJOB_SNMP_PORT", "SNMP port", 161, 1, 65535, ""};
    s.port = ReadJobClock(kPort);
    s.timeoutMs = ReadJobClock(kJobClocks[JOBCLOCK_SNMP_TIMEOUT]);
    s.intervalS = ReadJobClock(kJobClocks[JOBCLOCK_SNMP_INTERVAL]);
    s.settleS = ReadJobClock(kJobClocks[JOBCLOCK_PAGES_SETTLE]);
    const char* pages = getenv("NETJOB_PAGES");
    if (pages != nullptr && pages[0] != '\0' && strcmp(pages, "none") != 0) {
        if (strcmp(pages, "snmp") == 0) {
            s.pages = true;
        } else {
            char shown[64];
            kxEscapeText(shown, sizeof shown, pages, strlen(pages), KXESC_ASCII);
            theLog->Print('E', "Invalid NETJOB_PAGES '%s' (none or snmp): pages are not counted by SNMP", shown);
        }
    }
    if (s.pages && !s.on) {
        theLog->Print('E', "NETJOB_PAGES=snmp needs NETJOB_SNMP=auto: pages are not counted by SNMP");
        s.pages = false;
    }
    return s;
}

void PrinterStatusStart(const char* printerUrl) {
    PrinterStatusStop();
    st = Status();
    st.settings = ReadPrinterStatusSettings();
    if (!st.settings.on || printerUrl == nullptr) return;
    st.intervals.backoffMs = ReadJobClock(kJobClocks[JOBCLOCK_SNMP_BACKOFF]);
    st.intervals.troubleMs = ReadJobClock(kJobClocks[JOBCLOCK_SNMP_TROUBLE]);
    st.intervals.suppliesMs = ReadJobClock(kJobClocks[JOBCLOCK_SNMP_SUPPLIES]);
    st.intervals.settleStepMs = ReadJobClock(kJobClocks[JOBCLOCK_PAGES_STEP]);
    st.client = new (std::nothrow) kxSnmpClient;
    if (st.client == nullptr) return;
    kxCopyField(st.url, printerUrl);
    st.started = true;
    st.nextIdle = Clock::now();
}

void PrinterStatusStop() {
    delete st.client;
    st.client = nullptr;
    st.started = false;
}

bool PrinterStatusOn() { return st.started; }

int64_t PrinterStatusIdleDueMs() {
    if (!st.started || st.settings.intervalS == 0) return -1;
    const auto now = Clock::now();
    if (now >= st.nextIdle) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(st.nextIdle - now).count() + 1;
}

void PrinterStatusIdle() {
    if (!st.started || st.settings.intervalS == 0 || Clock::now() < st.nextIdle) return;
    st.nextIdle = Clock::now() + std::chrono::seconds(st.settings.intervalS);
    if (Ask() && SuppliesDue()) WalkSupplies();
}

bool PrinterStatusTrouble(uint32_t* reasons) {
    if (st.started && (!st.askedOnce || MsSince(st.lastAsk) >= st.intervals.troubleMs)) Ask();
    return PrinterStatusReasons(reasons);
}

bool PrinterStatusRecheck(uint32_t* reasons) {
    if (st.started && st.answered && st.reasons != 0) Ask();
    return PrinterStatusReasons(reasons);
}

bool PrinterStatusReasons(uint32_t* reasons) {
    const bool known = st.started && st.answered && st.printerObjects;
    *reasons = known ? st.reasons : 0;
    return known;
}

void PrinterStatusJobBegins() {
    st.jobCountKnown = false;
    if (!st.started || !st.settings.pages) return;
    if (Ask() && st.hasLifeCount) {
        st.jobCountKnown = true;
        st.jobCountBefore = st.lifeCount;
    }
}

bool PrinterStatusJobPages(uint64_t* pages) {
    if (!st.started || !st.settings.pages || !st.jobCountKnown) return false;
    st.jobCountKnown = false;
    // A sheet is counted when it leaves the printer, seconds after the
    // connection closed: wait until it is idle and the count holds still.
    const auto start = Clock::now();
    const uint64_t limitMs = static_cast<uint64_t>(st.settings.settleS) * 1000;
    bool havePrevious = false;
    uint64_t previous = 0;
    for (;;) {
        if (!Ask() || !st.hasLifeCount) return false;
        const bool idle = !st.hasStatus || st.status != kPrinting;
        if (idle && havePrevious && st.lifeCount == previous) break;
        havePrevious = true;
        previous = st.lifeCount;
        if (MsSince(start) + st.intervals.settleStepMs > limitMs) break;
        DosSleep(st.intervals.settleStepMs);
        if (os2StopSignalled()) return false;
    }
    // A counter that went back (a reset printer, another counter) gives no count.
    if (st.lifeCount < st.jobCountBefore) return false;
    *pages = st.lifeCount - st.jobCountBefore;
    return true;
}

void PrinterStatusJobEnded(bool waitedForAttention) {
    if (!st.started) return;
    if (waitedForAttention) MetricsWaitedForAttention();
    if (st.answered && SuppliesDue()) WalkSupplies();
}

const PrinterSupply* PrinterStatusSupplies(uint32_t* count) {
    *count = st.started && st.answered ? st.supplyCount : 0;
    return st.supplies;
}
