// SPDX-License-Identifier: Apache-2.0
// An SNMP agent on loopback that lies to the real netjob: it answers every
// request of netjob's with the printer's objects saying "offline", but
// with a community other than the one netjob asked with. Such an answer is
// no answer: netjob takes no state from it, and the job's status line and
// log say nothing of the printer the agent made up.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kxlib/snmp/kxsnmp.h"
#include "kxlib/util/kxtext.h"
#include "netjobrig.h"
#include "testenv.h"
#include "udppeer.h"

using netjobrig::Printer;
using netjobrig::Server;
using netjobrig::World;

namespace {

// hrPrinterStatus, hrPrinterDetectedErrorState and prtMarkerLifeCount, the
// columns netjob asks for with GETNEXT.
const char* const kColumns[] = {"1.3.6.1.2.1.25.3.5.1.1", "1.3.6.1.2.1.25.3.5.1.2", "1.3.6.1.2.1.43.10.2.1.4"};

// The value the agent makes up for an object of column c: a printer that
// is "other" (1), offline (error bit 6: 0x02 in the first byte), at page 7.
kxSnmpValue MadeUp(int c) {
    kxSnmpValue v;
    if (c == 1) {
        v.type = KXSNMP_OCTETS;
        v.length = 2;
        v.bytes[0] = 0x02;
        v.bytes[1] = 0x00;
    } else {
        v.type = c == 0 ? KXSNMP_INTEGER : KXSNMP_COUNTER32;
        v.integer = c == 0 ? 1 : 7;
        v.count = 7;
    }
    return v;
}

// The lying agent: each request answered with its own version and request
// id, but as community, and every object the next of its column's (others:
// the end of the agent's view).
class LyingAgent {
public:
    explicit LyingAgent(const char* community)
        : peer_([community](testenv::UdpPeer& peer, const testenv::UdpPeer::Datagram& d) {
              Answer(peer, d, community);
          }) {}
    uint16_t port() const { return peer_.port(); }
    int requests() const { return peer_.requests(); }

private:
    static void Answer(testenv::UdpPeer& peer, const testenv::UdpPeer::Datagram& d, const char* community) {
        kxSnmpPdu answer;
        if (kxSnmpDecode(d.bytes, d.n, &answer) != 0) return;
        answer.type = KXSNMP_PDU_RESPONSE;
        kxCopyField(answer.community, community);
        answer.communityLength = static_cast<uint32_t>(strlen(community));
        for (uint32_t i = 0; i < answer.count; i++) {
            kxSnmpBind& b = answer.binds[i];
            int column = -1;
            for (int c = 0; c < 3; c++) {
                kxSnmpOid root;
                kxSnmpOidParse(kColumns[c], &root);
                if (kxSnmpOidCompare(b.oid, root) == 0) column = c;
            }
            b.value = kxSnmpValue();
            if (column < 0) {
                b.value.type = KXSNMP_ENDOFMIBVIEW;
                continue;
            }
            kxSnmpOidAppend(&b.oid, 1);
            b.value = MadeUp(column);
        }
        uint8_t out[KXSNMP_MAX_PACKET];
        size_t length = 0;
        if (kxSnmpEncode(answer, out, sizeof out, &length) == 0) peer.reply(d, out, length);
    }
    testenv::UdpPeer peer_;
};

TEST(HostileAgent, AnAnswerWithAnotherCommunityIsNotBelieved) {
    World w;
    Printer printer{w, LOOPPRINTER_EXE};
    Server server{w, NETJOB_EXE};
    LyingAgent agent("private");
    ASSERT_TRUE(printer.start());
    ASSERT_TRUE(server.start({"prt2", printer.url()},
                             {testenv::setVar("NETJOB_SNMP", "auto"),
                              testenv::setVar("NETJOB_SNMP_PORT", std::to_string(agent.port())),
                              testenv::setVar("NETJOB_SNMP_TIMEOUT", "300"),
                              testenv::setVar("NETJOB_SNMP_INTERVAL", "1")}));
    ASSERT_TRUE(server.waitServing(w.pipeSocket("PRT2")));
    // netjob has asked and made up its mind: the agent's lie taken, or the
    // agent found to give no answer.
    const std::string log = w.log() + "/PRT2.log";
    ASSERT_TRUE(testenv::waitFor(
        [&] {
            const std::string text = testenv::readFile(log);
            return text.find("Printer reports offline") != std::string::npos ||
                   text.find("no SNMP agent at") != std::string::npos;
        },
        20000))
        << testenv::readFile(log);
    EXPECT_GE(agent.requests(), 1);
    const std::string line = netjobrig::printJob(w.pipeSocket("PRT2"), "abc", 30000);
    EXPECT_EQ("DELIVERED job=1 read=3 acked=3 answer=0''\n", line);
    std::vector<std::string> said;
    for (const auto& l : netjobrig::logMessages(log))
        if (l.find("SNMP") != std::string::npos || l.find("Printer reports") != std::string::npos) said.push_back(l);
    EXPECT_EQ(std::vector<std::string>{"N no SNMP agent at 127.0.0.1:" + std::to_string(agent.port()) +
                                       " (rc=200 answers that are not SNMP): the printer's state comes from TCP alone"},
              said);
    server.child().signal(SIGINT);
    ASSERT_TRUE(server.child().wait(10000));
}

}  // namespace
