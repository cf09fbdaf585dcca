// SPDX-License-Identifier: Apache-2.0
// Test support: a real snmpd of the test's own, serving the test's objects.
// It listens on 127.0.0.1 and ::1 at one free high port, answers the
// community "public", and hands the printer's subtrees (the Host Resources
// printer table and the Printer MIB) to a pass_persist script that reads
// every answer from a state file the test changes while the agent runs.
// Everything lives in the test's private directory; the agent is stopped
// when the rig goes.
#ifndef TESTS_SUPPORT_SNMPDRIG_H
#define TESTS_SUPPORT_SNMPDRIG_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "testenv.h"

namespace testenv {

class SnmpdRig {
public:
    // dir: the test's private directory (the rig makes "snmpd" inside it).
    explicit SnmpdRig(const std::string& dir);
    ~SnmpdRig();
    SnmpdRig(const SnmpdRig&) = delete;
    SnmpdRig& operator=(const SnmpdRig&) = delete;

    // True when snmpd is installed (tests skip, saying so, without it).
    static bool Available();
    // Starts the agent; true once it listens on both addresses.
    bool start();
    // Stops the agent (its port stays the rig's), and starts it again at
    // the same port: an agent that is down for a while.
    void stop();
    bool restart();
    uint16_t port() const { return port_; }

    // Sets or removes one object: oid in dotted decimal without a leading
    // dot, type as pass_persist writes it (integer, counter, gauge,
    // timeticks, string, octet: hex bytes "40 00", objectid). The state
    // file is replaced whole, so the agent never reads half a change.
    void set(const std::string& oid, const std::string& type, const std::string& value);
    void remove(const std::string& oid);
    // A printer with the Host Resources and Printer MIB objects netjob
    // reads: status (3 idle, 4 printing), error bits as hex, life count.
    void setPrinter(int status, const std::string& errorBits, uint64_t lifeCount);
    // A printer that changes over time, from now on: each moment's state
    // (as setPrinter's) from ms milliseconds on, the moments in time order
    // (a warm-up, then pages one after another, then idle). The values
    // before the first moment, and the objects, stay as set; a new plan
    // replaces the last.
    struct PrinterMoment {
        uint32_t ms;
        int status;
        std::string errorBits;
        uint64_t lifeCount;
    };
    void planPrinter(const std::vector<PrinterMoment>& moments);
    // The agent's log, for failure messages.
    std::string log() const;

private:
    bool launch(bool samePort);
    void writeState();
    std::string dir_;
    uint16_t port_ = 0;
    Child agent_;
    // Kept in the agents' order, which the script relies on for GETNEXT.
    std::map<std::vector<uint32_t>, std::pair<std::string, std::string>> objects_;
};

}  // namespace testenv

#endif
