// SPDX-License-Identifier: Apache-2.0
// This file holds only operating-system-independent code.
//
// The printer's own word on its state (printerstatus.h). One agent per
// server, asked from the job pump's thread only, so its state needs no
// lock.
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
#include "os2/os2clock.h"
#include "os2/os2signal.h"
#include "os2/os2system.h"

namespace {

typedef PrinterStatus::Clock Clock;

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
// hrPrinterStatus: the one state in which a job's sheets are all out.
const int64_t kIdle = 3;

// What a printer's state says while its page count does not settle, for
// the log's "pages not known" line: the hrPrinterStatus values (1 to 5).
const char* const kBusyWords[] = {"", "still busy (other)", "in an unknown state", "idle", "still printing",
                                  "still warming up"};

// The reasons that stop a printer: while one is reported, the job's
// sheets may not all be out.
uint32_t StoppingReasons(uint32_t reasons) {
    uint32_t stopping = 0;
    for (uint32_t i = 0; i < kPrinterReasonCount; ++i)
        if (kPrinterReasons[i].severity == PRINTER_ERROR) stopping |= 1u << i;
    return reasons & stopping;
}

// An agent is left alone for the back-off only after this many asks
// running got no answer: one that was down when netjob started, or missed
// an ask, is asked again at the next trouble or idle ask.
const uint32_t kFailuresBeforeBackoff = 3;

// NETJOB_SNMP_PORT: a port, not a clock, read by the same reader of
// environment numbers.
const NumberSetting kSnmpPort = {"NETJOB_SNMP_PORT", "SNMP port", 161, 1, 65535, ""};

kxSnmpOid Oid(const char* text) {
    kxSnmpOid oid;
    kxSnmpOidParse(text, &oid);
    return oid;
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

}  // namespace

// A walk of the supplies in progress: the rows found so far (the next
// GETNEXT goes after the last), and the row whose numbers come next.
struct PrinterStatus::SupplyWalk {
    uint32_t count = 0;
    PrinterSupply supplies[kPrinterSuppliesMax];
    kxSnmpOid rows[kPrinterSuppliesMax];
    kxSnmpOid at;
    uint32_t row = 0;
    uint32_t colorant = 0;  // the row's colorant index, asked next
};

namespace {

// A supply's name from its description: printable ASCII only, since the
// name goes into labels, log lines and the status line.
void TakeDescription(PrinterSupply& s, const kxSnmpBind& bind) {
    s = PrinterSupply();
    size_t n = 0;
    for (uint32_t i = 0; i < bind.value.length && n + 1 < sizeof s.name; ++i) {
        const uint8_t c = bind.value.bytes[i];
        s.name[n++] = c >= 0x20 && c < 0x7F && c != '\'' && c != '"' && c != '\\' ? static_cast<char>(c) : '?';
    }
    s.name[n] = '\0';
    s.index = bind.oid.sub[bind.oid.length - 1];
}

// Whether two walks of the supplies show the same in the metrics.
bool SameSupplies(const PrinterSupply* a, uint32_t aCount, const PrinterSupply* b, uint32_t bCount) {
    if (aCount != bCount) return false;
    for (uint32_t i = 0; i < aCount; ++i) {
        if (a[i].rawLevel != b[i].rawLevel || a[i].rawMax != b[i].rawMax || strcmp(a[i].name, b[i].name) != 0 ||
            strcmp(a[i].type, b[i].type) != 0 || strcmp(a[i].color, b[i].color) != 0 || a[i].index != b[i].index)
            return false;
    }
    return true;
}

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

// The settings that are no clocks, each read once.
PrinterStatusSettings ReadSettings() {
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
    s.port = ReadServerNumber(kSnmpPort);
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

}  // namespace

PrinterStatus::~PrinterStatus() { Stop(); }

void PrinterStatus::SetChangeHook(void (*changed)(void* context), void* context) {
    changed_ = changed;
    changedContext_ = context;
}

// The hook hears of the first answer or failure, and of every change after.
void PrinterStatus::Publish(bool changed) {
    if (published_ && !changed) return;
    published_ = true;
    if (changed_ != nullptr) changed_(changedContext_);
}

// The agent's address: the printer URL's host at the SNMP port. False (and
// a "W" line, once per back-off) when the host cannot be resolved.
bool PrinterStatus::FindAgent() {
    if (haveAgent_) return true;
    kxSocket resolver;
    uint32_t proto = 0;
    uint32_t port = 0;
    struct sockaddr_storage list[4];
    int32_t count = 0;
    const int32_t rc = resolver.ResolvAddresses(url_, &proto, &port, list, 4, &count, nullptr);
    if (rc != 0 || count == 0) {
        theLog->Print('W', "Printer's SNMP agent not asked: %s (rc=%d)", resolver.FailureText(rc), rc);
        return false;
    }
    if (client_->Open(list[0], static_cast<uint16_t>(settings_.port), KXSNMP_V1, settings_.community,
                      intervals_.timeoutMs) != 0)
        return false;
    // The agent's end point as the log shows it: the host's address at the SNMP port.
    char host[80];
    kxSocket::FormatEndPoint(list[0], host, sizeof host);
    char* colon = strrchr(host, ':');
    if (colon != nullptr) *colon = '\0';
    snprintf(agentText_, sizeof agentText_, "%s:%u", host, static_cast<unsigned>(settings_.port));
    haveAgent_ = true;
    return true;
}

// The agent did not answer (or answered only garbage). A printer that
// never had an agent is no fault: one N line says where its state comes
// from. An agent that answered before and stops is one: a W line when the
// back-off begins. No more asks for the back-off once several asks running
// went unanswered.
void PrinterStatus::Silent(int32_t rc) {
    const bool changed = answered_;
    answered_ = false;
    ++failures_;
    const char* why = rc == kRcProtocolError ? "answers that are not SNMP" : kxErrorText(rc);
    if (!everAnswered_ && !noAgentTold_) {
        noAgentTold_ = true;
        theLog->Print('N', "no SNMP agent at %s (rc=%d %s): the printer's state comes from TCP alone", agentText_,
                      rc, why);
    }
    if (failures_ >= kFailuresBeforeBackoff) {
        backedOff_ = true;
        backoffUntil_ = Clock::now() + std::chrono::milliseconds(intervals_.backoffMs);
        if (everAnswered_ && !silentTold_) {
            silentTold_ = true;
            theLog->Print('W', "Printer's SNMP agent %s does not answer (rc=%d %s): asked again in %" PRIu32 " s",
                          agentText_, rc, why, intervals_.backoffMs / 1000);
        }
    }
    Publish(changed);
}

// One "W" line per reason that appears, one "N" line per reason that clears.
void PrinterStatus::TakeReasons(uint32_t reasons) {
    for (uint32_t i = 0; i < kPrinterReasonCount; ++i) {
        const uint32_t bit = 1u << i;
        if ((reasons & bit) && !(reasons_ & bit)) {
            theLog->Print('W', "Printer reports %s: %s", kPrinterReasons[i].keyword, kPrinterReasons[i].meaning);
        } else if (!(reasons & bit) && (reasons_ & bit)) {
            theLog->Print('N', "Printer no longer reports %s: %s", kPrinterReasons[i].keyword,
                          kPrinterReasons[i].meaning);
        }
    }
    reasons_ = reasons;
}

bool PrinterStatus::Backed() {
    if (!backedOff_) return false;
    if (Clock::now() < backoffUntil_) return true;
    backedOff_ = false;
    return false;
}

// Asks the status, the error bits and the life count in one request.
// True when the agent answered.
bool PrinterStatus::Ask() {
    if (!started_ || Backed()) return false;
    askedOnce_ = true;
    lastAsk_ = Clock::now();
    if (!FindAgent()) {
        backedOff_ = true;
        backoffUntil_ = Clock::now() + std::chrono::milliseconds(intervals_.backoffMs);
        return false;
    }
    const kxSnmpOid oids[3] = {Oid(kStatusColumn), Oid(kErrorsColumn), Oid(kLifeCountColumn)};
    kxSnmpBind binds[3];
    const int32_t rc = client_->GetNext(oids, 3, binds);
    // A stop ended the wait: the agent is not to blame.
    if (rc == kRcInterrupted) return false;
    if (rc != 0) {
        Silent(rc);
        return false;
    }
    if (silentTold_) {
        silentTold_ = false;
        theLog->Print('N', "Printer's SNMP agent %s answers again", agentText_);
    } else if (!everAnswered_ && noAgentTold_) {
        theLog->Print('N', "Printer's SNMP agent %s answers", agentText_);
    }
    everAnswered_ = true;
    failures_ = 0;
    const bool wasAnswered = answered_;
    const uint32_t wasReasons = reasons_;
    const bool hadLifeCount = hasLifeCount_;
    const uint64_t wasLifeCount = lifeCount_;
    answered_ = true;
    int64_t n = 0;
    hasStatus_ = kxSnmpOidWithin(binds[0].oid, oids[0]) && kxSnmpNumber(binds[0].value, &n);
    status_ = hasStatus_ ? n : 0;
    uint32_t reasons = 0;
    const bool hasErrors = kxSnmpOidWithin(binds[1].oid, oids[1]) && binds[1].value.type == KXSNMP_OCTETS;
    if (hasErrors) reasons = PrinterReasonsOfBits(binds[1].value.bytes, binds[1].value.length);
    // An agent without the printer's objects (a host's, a switch's) says
    // nothing of the printer: no reasons are shown as if it had.
    printerObjects_ = hasStatus_ || hasErrors;
    if (!printerObjects_ && !noObjectsTold_) {
        noObjectsTold_ = true;
        theLog->Print('W', "Printer's SNMP agent %s answers without the printer's status (Host Resources MIB)",
                      agentText_);
    }
    TakeReasons(reasons);
    hasLifeCount_ = kxSnmpOidWithin(binds[2].oid, oids[2]) && kxSnmpNumber(binds[2].value, &n) && n >= 0;
    lifeCount_ = hasLifeCount_ ? static_cast<uint64_t>(n) : 0;
    Publish(!wasAnswered || wasReasons != reasons_ || hadLifeCount != hasLifeCount_ || wasLifeCount != lifeCount_);
    return true;
}

// The walk of the supplies table: descriptions first, one GETNEXT each,
// then each row's numbers and its colorant's name, one request each step.
void PrinterStatus::BeginWalk() {
    if (!answered_ || Backed() || walk_ == nullptr) return;
    suppliesOnce_ = true;
    lastSupplies_ = Clock::now();
    *walk_ = SupplyWalk();
    walk_->at = Oid(kSuppliesEntry);
    kxSnmpOidAppend(&walk_->at, kSupplyDescription);
    work_ = WORK_DESCRIPTIONS;
}

void PrinterStatus::StepDescriptions() {
    SupplyWalk& w = *walk_;
    kxSnmpOid column = Oid(kSuppliesEntry);
    kxSnmpOidAppend(&column, kSupplyDescription);
    kxSnmpBind bind;
    int32_t rc = client_->GetNext(&w.at, 1, &bind);
    bool more = false;
    if (rc == 0) {
        const uint8_t t = bind.value.type;
        const bool end = t == KXSNMP_ENDOFMIBVIEW || t == KXSNMP_NOSUCHOBJECT || t == KXSNMP_NOSUCHINSTANCE ||
                         !kxSnmpOidWithin(bind.oid, column);
        // The next object must come after the one asked; an agent that
        // answers with the same or an earlier one would never end the walk.
        if (!end && kxSnmpOidCompare(bind.oid, w.at) <= 0) rc = kRcProtocolError;
        if (!end && rc == 0 && bind.oid.length >= 2) {
            TakeDescription(w.supplies[w.count], bind);
            w.rows[w.count++] = bind.oid;
            w.at = bind.oid;
            more = w.count < kPrinterSuppliesMax;
        }
    }
    if (rc == kRcInterrupted) {
        work_ = WORK_NONE;
        return;
    }
    if (rc != 0 && w.count == 0) {
        work_ = WORK_NONE;
        if (rc == kRcTimedOut || rc == kRcConnectionRefused || rc == kRcProtocolError) Silent(rc);
        return;
    }
    if (more) return;
    // The rows found are walked on, also when the agent failed after some.
    w.row = 0;
    work_ = WORK_NUMBERS;
    if (w.count == 0) EndWalk();
}

void PrinterStatus::StepNumbers() {
    SupplyWalk& w = *walk_;
    const kxSnmpOid& row = w.rows[w.row];
    const kxSnmpOid oids[4] = {SupplyOid(kSupplyType, row), SupplyOid(kSupplyMax, row), SupplyOid(kSupplyLevel, row),
                               SupplyOid(kSupplyColorant, row)};
    kxSnmpBind binds[4];
    if (client_->Get(oids, 4, binds) != 0) {
        EndWalk();
        return;
    }
    PrinterSupply& s = w.supplies[w.row];
    int64_t n = 0;
    if (kxSnmpNumber(binds[0].value, &n)) kxCopyField(s.type, SupplyTypeKeyword(static_cast<int32_t>(n)));
    if (kxSnmpNumber(binds[1].value, &n) && n >= INT32_MIN && n <= INT32_MAX) s.rawMax = static_cast<int32_t>(n);
    if (kxSnmpNumber(binds[2].value, &n) && n >= INT32_MIN && n <= INT32_MAX) s.rawLevel = static_cast<int32_t>(n);
    s.level = SupplyPercent(s.rawLevel, s.rawMax);
    if (kxSnmpNumber(binds[3].value, &n) && n > 0 && n <= 0xFFFF) {
        w.colorant = static_cast<uint32_t>(n);
        work_ = WORK_COLORANT;
        return;
    }
    if (++w.row == w.count) EndWalk();
}

void PrinterStatus::StepColorant() {
    SupplyWalk& w = *walk_;
    const kxSnmpOid& row = w.rows[w.row];
    kxSnmpOid colorant = Oid(kColorantValue);
    kxSnmpOidAppend(&colorant, row.sub[row.length - 2]);
    kxSnmpOidAppend(&colorant, w.colorant);
    kxSnmpBind name;
    if (client_->Get(&colorant, 1, &name) == 0 && name.value.type == KXSNMP_OCTETS) {
        kxCopyField(w.supplies[w.row].color,
                    ColorantColor(reinterpret_cast<const char*>(name.value.bytes), name.value.length));
    }
    work_ = WORK_NUMBERS;
    if (++w.row == w.count) EndWalk();
}

// The walk is over: the supplies as found (a row whose numbers did not
// come keeps what it has).
void PrinterStatus::EndWalk() {
    work_ = WORK_NONE;
    const SupplyWalk& w = *walk_;
    const bool changed = !SameSupplies(supplies_, supplyCount_, w.supplies, w.count);
    supplyCount_ = w.count;
    for (uint32_t i = 0; i < w.count; ++i) supplies_[i] = w.supplies[i];
    Publish(changed);
}

void PrinterStatus::IdleStep() {
    if (!started_) {
        work_ = WORK_NONE;
        return;
    }
    switch (work_) {
    case WORK_ASK:
        work_ = WORK_NONE;
        if (Ask() && SuppliesDue()) BeginWalk();
        break;
    case WORK_DESCRIPTIONS:
        StepDescriptions();
        break;
    case WORK_NUMBERS:
        StepNumbers();
        break;
    case WORK_COLORANT:
        StepColorant();
        break;
    case WORK_NONE:
        break;
    }
}

bool PrinterStatus::SuppliesDue() const {
    return !suppliesOnce_ || os2MsSince(lastSupplies_) >= intervals_.suppliesMs;
}

void PrinterStatus::Start(const char* printerUrl, const JobClocks& clocks) {
    Stop();
    settings_ = ReadSettings();
    intervals_.timeoutMs = InMs(clocks.get(JOBCLOCK_SNMP_TIMEOUT));
    intervals_.idleS = InSeconds(clocks.get(JOBCLOCK_SNMP_INTERVAL));
    intervals_.settleS = InSeconds(clocks.get(JOBCLOCK_PAGES_SETTLE));
    intervals_.backoffMs = InMs(clocks.get(JOBCLOCK_SNMP_BACKOFF));
    intervals_.troubleMs = InMs(clocks.get(JOBCLOCK_SNMP_TROUBLE));
    intervals_.suppliesMs = InMs(clocks.get(JOBCLOCK_SNMP_SUPPLIES));
    intervals_.settleStepMs = InMs(clocks.get(JOBCLOCK_PAGES_STEP));
    if (!settings_.on || printerUrl == nullptr) return;
    client_ = new (std::nothrow) kxSnmpClient;
    walk_ = new (std::nothrow) SupplyWalk;
    if (client_ == nullptr || walk_ == nullptr) return;
    kxCopyField(url_, printerUrl);
    started_ = true;
    nextIdle_ = Clock::now();
}

void PrinterStatus::Stop() {
    delete client_;
    client_ = nullptr;
    delete walk_;
    walk_ = nullptr;
    work_ = WORK_NONE;
    started_ = false;
    haveAgent_ = false;
}

int64_t PrinterStatus::IdleDueMs() const {
    if (!started_ || intervals_.idleS == 0) return -1;
    const auto now = Clock::now();
    if (now >= nextIdle_) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(nextIdle_ - now).count() + 1;
}

void PrinterStatus::Idle() {
    if (!started_ || intervals_.idleS == 0 || Clock::now() < nextIdle_) return;
    nextIdle_ = Clock::now() + std::chrono::seconds(intervals_.idleS);
    // A walk in progress goes on; its ask comes with the next idle ask.
    if (work_ == WORK_NONE) work_ = WORK_ASK;
}

bool PrinterStatus::Trouble(bool fresh, uint32_t* reasons) {
    if (started_ && (fresh || !askedOnce_ || os2MsSince(lastAsk_) >= intervals_.troubleMs)) Ask();
    return Reasons(reasons);
}

bool PrinterStatus::Recheck(uint32_t* reasons) {
    if (started_ && answered_ && reasons_ != 0) Ask();
    return Reasons(reasons);
}

bool PrinterStatus::Reasons(uint32_t* reasons) const {
    const bool known = started_ && answered_ && printerObjects_;
    *reasons = known ? reasons_ : 0;
    return known;
}

void PrinterStatus::JobBegins() {
    jobCountKnown_ = false;
    if (!started_ || !settings_.pages) return;
    if (Ask() && hasLifeCount_) {
        jobCountKnown_ = true;
        jobCountBefore_ = lifeCount_;
    }
}

// Why a page count that did not settle within seconds is not known, from
// the last answer.
void PrinterStatus::Unsettled(char* why, size_t size, uint32_t seconds) const {
    const uint32_t stopping = StoppingReasons(reasons_);
    if (!hasStatus_) {
        snprintf(why, size, "the printer does not say whether it is printing");
    } else if (stopping != 0) {
        char text[kPrinterReasonsTextMax];
        FormatPrinterReasons(stopping, text, sizeof text);
        snprintf(why, size, "the printer still reported %s after %" PRIu32 " s", text, seconds);
    } else if (status_ == kIdle) {
        snprintf(why, size, "the page counter did not hold still within %" PRIu32 " s", seconds);
    } else if (status_ >= 1 && status_ <= 5) {
        snprintf(why, size, "the printer was %s after %" PRIu32 " s", kBusyWords[status_], seconds);
    } else {
        snprintf(why, size, "the printer was in state %" PRId64 " after %" PRIu32 " s", status_, seconds);
    }
}

JobPagesResult PrinterStatus::JobPages(uint64_t* pages, char* why, size_t size) {
    if (size > 0) why[0] = '\0';
    if (!started_ || !settings_.pages || !jobCountKnown_) return JOBPAGES_NONE;
    jobCountKnown_ = false;
    // A sheet is counted when it leaves the printer, seconds after the
    // connection closed, and a printer may warm up, print for minutes or
    // stop for a jam first: the count is the job's only once the printer
    // is idle, reports nothing that stops it, and the counter holds still
    // between two such readings. Anything short of that is no count.
    const auto start = Clock::now();
    const uint64_t limitMs = static_cast<uint64_t>(intervals_.settleS) * 1000;
    bool havePrevious = false;
    uint64_t previous = 0;
    for (;;) {
        if (!Ask()) {
            snprintf(why, size, "the printer's agent did not answer");
            return JOBPAGES_NOT_KNOWN;
        }
        if (!hasLifeCount_) {
            snprintf(why, size, "the printer reports no page counter");
            return JOBPAGES_NOT_KNOWN;
        }
        const bool idle = hasStatus_ && status_ == kIdle && StoppingReasons(reasons_) == 0;
        if (idle && havePrevious && lifeCount_ == previous) break;
        havePrevious = idle;
        previous = lifeCount_;
        if (os2MsSince(start) + intervals_.settleStepMs > limitMs) {
            Unsettled(why, size, intervals_.settleS);
            return JOBPAGES_NOT_KNOWN;
        }
        DosSleep(intervals_.settleStepMs);
        if (os2StopSignalled()) {
            snprintf(why, size, "netjob was stopped before the count settled");
            return JOBPAGES_NOT_KNOWN;
        }
    }
    // A counter that went back (a reset printer, another counter) gives no count.
    if (lifeCount_ < jobCountBefore_) {
        snprintf(why, size, "the page counter went back from %" PRIu64 " to %" PRIu64, jobCountBefore_, lifeCount_);
        return JOBPAGES_NOT_KNOWN;
    }
    *pages = lifeCount_ - jobCountBefore_;
    return JOBPAGES_COUNTED;
}

void PrinterStatus::JobEnded() {
    if (!started_) return;
    if (work_ == WORK_NONE && answered_ && SuppliesDue()) BeginWalk();
}

const PrinterSupply* PrinterStatus::Supplies(uint32_t* count) const {
    *count = started_ && answered_ ? supplyCount_ : 0;
    return supplies_;
}
