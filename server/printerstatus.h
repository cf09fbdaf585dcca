// SPDX-License-Identifier: Apache-2.0
// The printer's own word on its state, asked over SNMP from its agent at
// the printer URL's host: the error bits (as the reasons of
// protocol/printerreasons.h), whether it is printing, its page counter and
// its supplies. The job pump owns one and calls it; it never holds a job
// longer than the SNMP time-out per request, an agent that has not answered
// several asks running is asked again only after a back-off (10 min), and
// with NETJOB_SNMP=off it sends nothing at all. Its intervals are rows of
// the pump's clock table (jobclocks.h); the figures below are their
// defaults.
//
// When it asks:
//   - while idle, every NETJOB_SNMP_INTERVAL seconds (0: never), supplies
//     included at most every 60 s (the supplies interval);
//   - when something goes wrong (a connect failure, a stalled send, a
//     silent or unconfirmed end), at once, and then at most every 30 s
//     while the trouble lasts (the trouble interval);
//   - at the end of a job that waited while the printer reported reasons,
//     once more, whenever the last ask was, so that the job's end says
//     whether they cleared;
//   - with NETJOB_PAGES=snmp, the page counter before a job's first byte
//     and after its end, once the printer is idle and the counter settled;
//   - after a job, the supplies, at most every supplies interval.
// A healthy job on a printer that closes normally waits for no answer.
//
// The log hears of a reason once when it appears ("W Printer reports
// media-empty: out of paper") and once when it clears (N); of a printer
// without an agent once (N "no SNMP agent at ..."); of an agent that
// answered and stops once when its back-off begins (W) and once when it
// answers again (N); the metrics follow every answer.
//
// This file holds only operating-system-independent code.
#ifndef SERVER_PRINTERSTATUS_H
#define SERVER_PRINTERSTATUS_H

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "protocol/printerreasons.h"
#include "server/jobclocks.h"

class kxSnmpClient;

// What became of a job's page count by the counter.
enum JobPagesResult {
    JOBPAGES_NONE = 0,   // not counted: NETJOB_PAGES is off, or the count before the job is not known
    JOBPAGES_COUNTED,    // the counter settled with the printer idle: the difference is the job's
    JOBPAGES_NOT_KNOWN,  // no count: it did not settle in time or could not be read (why says why)
};

// The agent's settings that are no clocks (the clocks come from the pump's
// table), read once when the status starts.
struct PrinterStatusSettings {
    bool on = true;                 // NETJOB_SNMP: auto (default) or off
    char community[64] = "public";  // NETJOB_SNMP_COMMUNITY
    uint32_t port = 161;            // NETJOB_SNMP_PORT
    bool pages = false;             // NETJOB_PAGES=snmp
};

// One printer's agent, owned by the job pump and asked from its thread only.
class PrinterStatus {
public:
    typedef std::chrono::steady_clock Clock;

    PrinterStatus() = default;
    ~PrinterStatus();
    PrinterStatus(const PrinterStatus&) = delete;
    PrinterStatus& operator=(const PrinterStatus&) = delete;

    // Starts asking the agent of printerUrl's host (the first address it
    // resolves to), with the SNMP clocks of the pump's table and the
    // settings above from the environment; an invalid setting costs one "E"
    // line and keeps its default. The first idle ask is due at once.
    // Resolving a host that cannot be found costs a "W" line and is tried
    // again after the back-off.
    void Start(const char* printerUrl, const JobClocks& clocks);
    // Ends the asking (closes the socket). Safe to call when not started.
    void Stop();
    bool On() const { return started_; }
    // Called after every answer or failure of the agent that changes what
    // the accessors below say (the metrics rewrite their file).
    void SetChangeHook(void (*changed)(void* context), void* context);

    // Milliseconds until the next idle ask is due (0: now); -1 when there
    // is none (off, or no idle interval).
    int64_t IdleDueMs() const;
    // The idle ask, when due: queued as idle work.
    void Idle();
    // The work between jobs (the idle ask, a walk of the supplies) goes one
    // request at a time, so that the pump looks at its pipe between two and
    // a client that arrives waits for one request at most; work a job
    // interrupts goes on after it. IdleWork: whether any is waiting;
    // IdleStep: its next request.
    bool IdleWork() const { return work_ != WORK_NONE; }
    void IdleStep();

    // Something is wrong with the job. A trouble that begins (fresh: the
    // first stall, outage or unconfirmed end) asks now, whenever the last
    // ask was; one that goes on asks unless it asked less than the trouble
    // interval ago. Neither asks while the agent is in its back-off. True
    // when the agent's last ask was answered, with *reasons what the
    // printer reports (a mask over kPrinterReasons; 0 for none).
    bool Trouble(bool fresh, uint32_t* reasons);
    // The same from the last answer, without asking.
    bool Reasons(uint32_t* reasons) const;
    // A job that waited while the printer reported reasons went on (paper
    // was added, the jam cleared): asks now, whenever the last ask was,
    // unless the agent is in its back-off, so that the job's end does not
    // carry a reason of the past. Without reasons in the last answer it
    // asks nothing.
    bool Recheck(uint32_t* reasons);

    // The job's page count by counter difference (NETJOB_PAGES=snmp):
    // JobBegins reads the counter before the first byte goes out; JobPages,
    // after the job's end, waits until the printer is idle (hrPrinterStatus
    // 3) without a reason that stops it, and the counter stays the same
    // over a step (a second) of such readings, at most NETJOB_PAGES_SETTLE
    // seconds; warm-up, printing, other and unknown states and stopping
    // reasons are waited through. Then *pages is the difference. A count
    // that did not settle is never given: NOT_KNOWN, with why ("the
    // printer was still printing after 120 s") in why (size bytes).
    void JobBegins();
    JobPagesResult JobPages(uint64_t* pages, char* why, size_t size);
    // After the client was told: the supplies are walked (as idle work)
    // when due.
    void JobEnded();

    // The supplies as last walked, for the status line and the metrics.
    const PrinterSupply* Supplies(uint32_t* count) const;

    // What the metrics show: whether the agent was asked yet (nothing is
    // shown before), whether it answered the last ask, the reasons of its
    // last answer (0 when it did not answer), the supplies as last walked
    // (also while it does not answer) and its page counter.
    bool Asked() const { return published_; }
    bool AgentUp() const { return answered_; }
    uint32_t ShownReasons() const { return answered_ ? reasons_ : 0; }
    const PrinterSupply* WalkedSupplies(uint32_t* count) const {
        *count = supplyCount_;
        return supplies_;
    }
    bool LifeCount(uint64_t* count) const {
        *count = lifeCount_;
        return hasLifeCount_;
    }

private:
    struct Intervals {
        uint32_t timeoutMs = 1000;     // one request's wait
        uint32_t idleS = 60;           // between idle asks, 0: none
        uint32_t settleS = 120;        // a job's page count settles within this
        uint32_t backoffMs = 600000;   // a silent agent is asked again after this
        uint32_t troubleMs = 30000;    // while something is wrong, at most one ask per this
        uint32_t suppliesMs = 60000;   // supplies at most this often
        uint32_t settleStepMs = 1000;  // two equal page counts this far apart
    };

    bool FindAgent();
    void Silent(int32_t rc);
    void TakeReasons(uint32_t reasons);
    bool Backed();
    bool Ask();
    void BeginWalk();
    void StepDescriptions();
    void StepNumbers();
    void StepColorant();
    void EndWalk();
    bool SuppliesDue() const;
    void Publish(bool changed);
    void Unsettled(char* why, size_t size, uint32_t seconds) const;

    PrinterStatusSettings settings_;
    Intervals intervals_;
    bool started_ = false;
    char url_[128] = "";
    bool haveAgent_ = false;
    char agentText_[96] = "";
    kxSnmpClient* client_ = nullptr;
    // The idle work: what its next request is, and the walk of the
    // supplies in progress (rows found, their numbers so far).
    enum Work { WORK_NONE, WORK_ASK, WORK_DESCRIPTIONS, WORK_NUMBERS, WORK_COLORANT };
    Work work_ = WORK_NONE;
    struct SupplyWalk;
    SupplyWalk* walk_ = nullptr;
    void (*changed_)(void* context) = nullptr;
    void* changedContext_ = nullptr;

    bool published_ = false;     // the hook heard of the agent once
    bool answered_ = false;      // the last ask was answered
    bool printerObjects_ = true; // the answer held the printer's status (not any host's agent)
    bool noObjectsTold_ = false;
    bool silentTold_ = false;    // the log was told the agent stopped answering
    bool everAnswered_ = false;  // the agent answered once in this run
    bool noAgentTold_ = false;   // the log was told there is no agent
    uint32_t failures_ = 0;      // asks running without an answer
    bool backedOff_ = false;
    Clock::time_point backoffUntil_;
    bool askedOnce_ = false;
    Clock::time_point lastAsk_;
    bool suppliesOnce_ = false;
    Clock::time_point lastSupplies_;
    Clock::time_point nextIdle_;

    uint32_t reasons_ = 0;
    bool hasStatus_ = false;
    int64_t status_ = 0;
    bool hasLifeCount_ = false;
    uint64_t lifeCount_ = 0;
    uint32_t supplyCount_ = 0;
    PrinterSupply supplies_[kPrinterSuppliesMax];

    bool jobCountKnown_ = false;
    uint64_t jobCountBefore_ = 0;
};

#endif
