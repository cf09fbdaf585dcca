// SPDX-License-Identifier: Apache-2.0
#include "snmpprinter.h"

namespace netjobrig {

namespace {

// runOut and addPaper change only kErrorBits; the supply objects stay as ServeHealthyPrinter set
// them.
const char* const kErrorBits = "1.3.6.1.2.1.25.3.5.1.2.1";
const char* const kSupplies = "1.3.6.1.2.1.43.11.1.1";

}  // namespace

// Values match the header's healthy printer: status 3 idle, no error bits, life count 1000, toner
// level 500 of a 2000 maximum.
void ServeHealthyPrinter(testenv::SnmpdRig& agent) {
    agent.setPrinter(3, "00 00", 1000);
    agent.set(std::string(kSupplies) + ".5.1.1", "integer", "3");  // toner
    agent.set(std::string(kSupplies) + ".6.1.1", "string", "Black Toner");
    agent.set(std::string(kSupplies) + ".8.1.1", "integer", "2000");
    agent.set(std::string(kSupplies) + ".9.1.1", "integer", "500");
    agent.set(std::string(kSupplies) + ".3.1.1", "integer", "1");
    agent.set("1.3.6.1.2.1.43.12.1.1.4.1.1", "string", "black");
}

std::string MetricsDir(const World& w) { return w.tmp() + "/metrics"; }

// The metrics directory is made before the environment is returned, so it exists before the server
// starts.
std::vector<testenv::EnvChange> SnmpServerEnv(const World& w, const testenv::SnmpdRig& agent) {
    testenv::makeDirs(MetricsDir(w));
    return {
        testenv::setVar("NETJOB_SNMP", "auto"),
        testenv::setVar("NETJOB_SNMP_PORT", std::to_string(agent.port())),
        testenv::setVar("NETJOB_SNMP_TIMEOUT", "3000"),
        testenv::setVar("NETJOB_SNMP_INTERVAL", "1"),
        testenv::setVar("NETJOB_METRICS_DIR", MetricsDir(w)),
        testenv::setVar("NETJOB_TEST_SNMP_TROUBLE_MS", "0"),
    };
}

PaperOut::PaperOut(const World& w, testenv::SnmpdRig& agent)
    : w_(w), agent_(agent), paperFile_(w.file("paper-added")) {}

std::vector<std::string> PaperOut::printerOptions(size_t bytes) const {
    return {"--pause-after", std::to_string(bytes), "--pause-until", paperFile_, "--receive-buffer", "16384",
            "--fault-jobs", "1"};
}

// The extra entries are appended after SnmpServerEnv's own entries for NETJOB_SNMP_INTERVAL and
// NETJOB_TEST_SNMP_TROUBLE_MS, so the list holds both settings of each name, the later one last.
std::vector<testenv::EnvChange> PaperOut::serverEnv() const {
    std::vector<testenv::EnvChange> env = SnmpServerEnv(w_, agent_);
    env.push_back(testenv::setVar("NETJOB_SNMP_INTERVAL", "0"));
    env.push_back(testenv::setVar("NETJOB_STALL_NOTICE", "1"));
    env.push_back(testenv::setVar("NETJOB_TRANSFER_TIMEOUT", "1"));
    env.push_back(testenv::setVar("NETJOB_TEST_WAITING_MS", "500"));
    // The trouble asks as in production, at most every 30 s: the end of a
    // job must learn that the reason cleared all the same.
    env.push_back(testenv::unsetVar("NETJOB_TEST_SNMP_TROUBLE_MS"));
    return env;
}

void PaperOut::runOut() { agent_.set(kErrorBits, "octet", "40 00"); }

// The error bits clear before the file appears; the loopback printer waits for that file
// (--pause-until), so the agent already reports no fault when reading resumes.
void PaperOut::addPaper() {
    agent_.set(kErrorBits, "octet", "00 00");
    testenv::writeFile(paperFile_, "");
}

}  // namespace netjobrig
