// SPDX-License-Identifier: Apache-2.0
// Test support: a printer that answers SNMP, as the end-to-end tests of the
// printer's state set it up (the server's tests and the CUPS backend's).
// The agent (snmpdrig.h) serves a healthy idle printer with one black toner
// a quarter full; netjob asks it with clocks small enough for a test. And a
// printer out of paper: it stops reading part-way through a job while its
// agent reports media-empty, and reads on once the test, as the person at
// the printer, adds paper.
#ifndef TESTS_SUPPORT_SNMPPRINTER_H
#define TESTS_SUPPORT_SNMPPRINTER_H

#include <string>
#include <vector>

#include "netjobrig.h"
#include "snmpdrig.h"
#include "testenv.h"

namespace netjobrig {

// The objects of a healthy idle printer: no errors, life count 1000, one
// black toner at 500 of 2000.
void ServeHealthyPrinter(testenv::SnmpdRig& agent);

// netjob's environment to ask agent: SNMP on at the agent's port, a
// generous time-out (a loaded machine runs the agent's script slowly), the
// idle ask every second, trouble asked at once, and the metrics in
// w.tmp()/metrics (made here).
std::vector<testenv::EnvChange> SnmpServerEnv(const World& w, const testenv::SnmpdRig& agent);
std::string MetricsDir(const World& w);

// A printer out of paper and the person who fills it.
class PaperOut {
public:
    PaperOut(const World& w, testenv::SnmpdRig& agent);
    // The loopback printer's options: the first job stops being read after
    // bytes, a small receive buffer closes the window soon after, and it
    // reads on once paper is added.
    std::vector<std::string> printerOptions(size_t bytes) const;
    // netjob's environment: SnmpServerEnv with a stall told after 1 s, a
    // transfer time-out of 1 s (which a printer that is waited for must
    // not cut), WAITING lines every half second, the trouble asks at
    // production's pace and no idle asks, so that what the stall asks is
    // what shows.
    std::vector<testenv::EnvChange> serverEnv() const;
    // The agent reports media-empty (no paper).
    void runOut();
    // The person adds paper: the agent's error bits clear first, as a
    // printer's do, then the printer reads on.
    void addPaper();

private:
    const World& w_;
    testenv::SnmpdRig& agent_;
    std::string paperFile_;
};

}  // namespace netjobrig

#endif
