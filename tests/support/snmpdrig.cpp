// SPDX-License-Identifier: Apache-2.0
#include "snmpdrig.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace testenv {

namespace {

// Available checks only this path for execute permission, so an snmpd installed anywhere else
// counts as missing and the tests skip.
const char* const kSnmpd = "/usr/sbin/snmpd";

// The host-resources modules read the machine's devices and need
// privileges a container lacks; netjob's objects come from the script.
const char* const kLeaveOut =
    "-host,hr_system,hr_storage,hr_device,hr_other,hr_proc,hr_network,hr_print,hr_disk,hr_partition,hr_filesys,"
    "hr_swrun,hr_swinst";

// The pass_persist script, shared with the shell rig (snmpd.sh); it
// answers from the file "state" beside it.
const char* const kScript = SNMPD_PRINTER_SCRIPT;

// Splits dotted decimal into numbers so the map orders objects numerically: "1.3.6.1.2.1.43.10"
// then sorts after "1.3.6.1.2.1.43.9", where string order would put it first. Empty parts, as from
// a leading dot or "1..2", are skipped, so both spellings name one key; a part that is not a
// number makes std::stoul throw.
std::vector<uint32_t> OidKey(const std::string& oid) {
    std::vector<uint32_t> key;
    std::stringstream ss(oid);
    std::string part;
    while (std::getline(ss, part, '.')) {
        if (!part.empty()) key.push_back(static_cast<uint32_t>(std::stoul(part)));
    }
    return key;
}

// A UDP port free on both loopback addresses a moment ago.
uint16_t FreeUdpPortOnBoth() {
    // Binds IPv4 loopback at port 0 so the kernel picks a port, then tries that same port on IPv6
    // loopback; only a port both binds accepted, above 1024, is returned, and 0 after 20 failed
    // attempts. Both sockets are closed before returning, so another process may take the port
    // before snmpd binds it; launch's retries cover that case.
    for (int attempt = 0; attempt < 20; ++attempt) {
        int s4 = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a4{};
        a4.sin_family = AF_INET;
        a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a4;
        bind(s4, reinterpret_cast<sockaddr*>(&a4), sizeof a4);
        getsockname(s4, reinterpret_cast<sockaddr*>(&a4), &len);
        int s6 = socket(AF_INET6, SOCK_DGRAM, 0);
        sockaddr_in6 a6{};
        a6.sin6_family = AF_INET6;
        a6.sin6_addr = in6addr_loopback;
        a6.sin6_port = a4.sin_port;
        const bool both = bind(s6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0;
        close(s4);
        close(s6);
        if (both && ntohs(a4.sin_port) > 1024) return ntohs(a4.sin_port);
    }
    return 0;
}

}  // namespace

SnmpdRig::SnmpdRig(const std::string& dir) : dir_(dir + "/snmpd") { makeDirs(dir_); }

// Gives the agent 2 s to end after SIGTERM, where stop gives it 5 s.
SnmpdRig::~SnmpdRig() {
    if (agent_.running()) {
        agent_.signal(SIGTERM);
        agent_.wait(2000);
    }
}

bool SnmpdRig::Available() { return access(kSnmpd, X_OK) == 0; }

bool SnmpdRig::start() { return launch(false); }

void SnmpdRig::stop() {
    if (!agent_.running()) return;
    agent_.signal(SIGTERM);
    agent_.wait(5000);
}

// stop leaves port_ set and launch(true) keeps a nonzero port_, so the agent comes back at the
// port the server was already told.
bool SnmpdRig::restart() {
    stop();
    return launch(true);
}

// Writes the state file before the agent starts so the script has its objects from the first
// request, copies the script beside it (it reads "state" from its own directory) and makes it
// executable, then writes a config that allows community public only from each loopback address
// and hands both printer subtrees to the script.
bool SnmpdRig::launch(bool samePort) {
    writeState();
    const std::string script = dir_ + "/printer.sh";
    writeFile(script, readFile(kScript));
    chmod(script.c_str(), 0755);
    const std::string& pass = script;
    writeFile(dir_ + "/snmpd.conf", "rocommunity public 127.0.0.1\n"
                                    "rocommunity6 public ::1\n"
                                    "pass_persist .1.3.6.1.2.1.25.3.5 " + pass + "\n"
                                    "pass_persist .1.3.6.1.2.1.43 " + pass + "\n");
    // Up to five tries. The old log is deleted first so the version line found belongs to this
    // run; a failed bind ends the agent, which the wait sees as !running(). With samePort and a
    // nonzero port_, every try reuses that port.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (!samePort || port_ == 0) port_ = FreeUdpPortOnBoth();
        const std::string p = std::to_string(port_);
        const std::string logFile = dir_ + "/snmpd.log";
        unlink(logFile.c_str());
        // MIBS empty: no MIB files are read, so no warnings and a quick start.
        if (!agent_.start({kSnmpd, "-f", "-C", "-c", dir_ + "/snmpd.conf", "-Lf", logFile, "-I", kLeaveOut,
                           "udp:127.0.0.1:" + p + ",udp6:[::1]:" + p},
                          {setVar("MIBS", ""), setVar("SNMP_PERSISTENT_DIR", dir_), unsetVar("SNMPCONFPATH")}, dir_))
            return false;
        // It logs its version once it listens; it ends when a bind fails.
        const bool up = waitFor(
            [&] { return readFile(logFile).find("NET-SNMP version") != std::string::npos || !agent_.running(); },
            10000);
        // up is also true when the agent ended, so it must still be running; an agent alive
        // without its version line after 10 s is killed before the next try.
        if (up && agent_.running()) return true;
        if (agent_.running()) {
            agent_.signal(SIGKILL);
            agent_.wait(2000);
        }
    }
    return false;
}

// Every change rewrites the whole state file from the map.
void SnmpdRig::set(const std::string& oid, const std::string& type, const std::string& value) {
    objects_[OidKey(oid)] = {type, value};
    writeState();
}

void SnmpdRig::remove(const std::string& oid) {
    objects_.erase(OidKey(oid));
    writeState();
}

void SnmpdRig::setPrinter(int status, const std::string& errorBits, uint64_t lifeCount) {
    set("1.3.6.1.2.1.25.3.5.1.1.1", "integer", std::to_string(status));
    set("1.3.6.1.2.1.25.3.5.1.2.1", "octet", errorBits);
    set("1.3.6.1.2.1.43.10.2.1.4.1.1", "counter", std::to_string(lifeCount));
}

// The plan opens with the wall-clock time in microseconds since the epoch, then three
// tab-separated lines per moment: offset in ms, oid, type, value. It is written to plan.new and
// renamed over plan, so a reader sees the old plan or the new one whole.
void SnmpdRig::planPrinter(const std::vector<PrinterMoment>& moments) {
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    std::string text = "start\t" + std::to_string(now.count()) + "\n";
    for (const PrinterMoment& m : moments) {
        const std::string at = std::to_string(m.ms) + "\t";
        text += at + "1.3.6.1.2.1.25.3.5.1.1.1\tinteger\t" + std::to_string(m.status) + "\n";
        text += at + "1.3.6.1.2.1.25.3.5.1.2.1\toctet\t" + m.errorBits + "\n";
        text += at + "1.3.6.1.2.1.43.10.2.1.4.1.1\tcounter\t" + std::to_string(m.lifeCount) + "\n";
    }
    const std::string tmp = dir_ + "/plan.new";
    writeFile(tmp, text);
    rename(tmp.c_str(), (dir_ + "/plan").c_str());
}

std::string SnmpdRig::log() const { return readFile(dir_ + "/snmpd.log"); }

// Map order yields lines in ascending numeric OID order; a key {1,3,6} is written back as "1.3.6".
void SnmpdRig::writeState() {
    std::string text;
    for (const auto& kv : objects_) {
        std::string oid;
        for (uint32_t sub : kv.first) oid += (oid.empty() ? "" : ".") + std::to_string(sub);
        text += oid + "\t" + kv.second.first + "\t" + kv.second.second + "\n";
    }
    const std::string tmp = dir_ + "/state.new";
    writeFile(tmp, text);
    rename(tmp.c_str(), (dir_ + "/state").c_str());
}

}  // namespace testenv
