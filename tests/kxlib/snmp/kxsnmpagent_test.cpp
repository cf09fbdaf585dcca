// SPDX-License-Identifier: Apache-2.0
// The SNMP client against a real agent (snmpd) on both loopback addresses,
// in both versions: the printer's objects read, changed while the agent
// runs, missing objects, a walk of the supplies table, and a community the
// agent refuses.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <string>

#include "hermetic.h"
#include "kxlib/snmp/kxsnmp.h"
#include "protocol/printerreasons.h"
#include "snmpdrig.h"

namespace {

// Builds a loopback socket address for the given family with the port in network order; any family
// other than AF_INET6 gets the IPv4 loopback.
sockaddr_storage Loopback(int family, uint16_t port) {
    sockaddr_storage a{};
    if (family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        in6->sin6_port = htons(port);
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&a);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        in->sin_port = htons(port);
    }
    return a;
}

// A text that fails to parse records a non-fatal failure naming that text, but o is still
// returned, so the rest of the test runs.
kxSnmpOid Oid(const char* text) {
    kxSnmpOid o;
    EXPECT_TRUE(kxSnmpOidParse(text, &o)) << text;
    return o;
}

class KxSnmpAgent : public testenv::HermeticTest {
protected:
    // The printer is seeded before the agent starts, so the first request already sees status 4,
    // bits "40 00" and counter 1234. A missing snmpd skips the test instead of failing it, and a
    // failed start prints the rig's log.
    void SetUp() override {
        HermeticTest::SetUp();
        if (!testenv::SnmpdRig::Available()) GTEST_SKIP() << "snmpd is not installed (scripts/packages.sh adds it)";
        rig.reset(new testenv::SnmpdRig(path()));
        rig->setPrinter(4, "40 00", 1234);
        ASSERT_TRUE(rig->start()) << rig->log();
    }
    std::unique_ptr<testenv::SnmpdRig> rig;
};

TEST_F(KxSnmpAgent, PrinterObjectsInBothFamiliesAndVersions) {
    const struct {
        int family;
        int32_t version;
    } rows[] = {{AF_INET, KXSNMP_V1}, {AF_INET, KXSNMP_V2C}, {AF_INET6, KXSNMP_V1}, {AF_INET6, KXSNMP_V2C}};
    // round alternates the seeded state. Even rounds set status 4 with "40 00" (expected
    // "media-empty"), odd rounds set 3 with "08 00" ("door-open"). The counter is 1234 + round, so
    // round 3 expects 1237.
    int round = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE((row.family == AF_INET6 ? "IPv6 v" : "IPv4 v") + std::to_string(row.version + 1));
        // The agent's answers follow the state file from one request to the next.
        rig->setPrinter(round % 2 == 0 ? 4 : 3, round % 2 == 0 ? "40 00" : "08 00", 1234 + round);
        kxSnmpClient client;
        ASSERT_EQ(0, client.Open(Loopback(row.family, rig->port()), row.version, "public", 2000));
        const kxSnmpOid oids[] = {Oid("1.3.6.1.2.1.25.3.5.1.1.1"), Oid("1.3.6.1.2.1.25.3.5.1.2.1"),
                                  Oid("1.3.6.1.2.1.43.10.2.1.4.1.1"), Oid("1.3.6.1.2.1.43.10.2.1.4.1.9")};
        kxSnmpBind binds[4];
        ASSERT_EQ(0, client.Get(oids, 4, binds)) << rig->log();
        int64_t n = 0;
        EXPECT_TRUE(kxSnmpNumber(binds[0].value, &n));
        EXPECT_EQ(round % 2 == 0 ? 4 : 3, n);
        char reasons[kPrinterReasonsTextMax];
        FormatPrinterReasons(PrinterReasonsOfBits(binds[1].value.bytes, binds[1].value.length), reasons,
                             sizeof reasons);
        EXPECT_STREQ(round % 2 == 0 ? "media-empty" : "door-open", reasons);
        // The third binding must keep its counter type, not only a readable number.
        EXPECT_EQ(KXSNMP_COUNTER32, binds[2].value.type);
        EXPECT_TRUE(kxSnmpNumber(binds[2].value, &n));
        EXPECT_EQ(1234 + round, n);
        // The fourth does not exist: v2c says so in the binding, v1 by
        // noSuchName, which the client turns into the same.
        EXPECT_TRUE(binds[3].value.type == KXSNMP_NOSUCHOBJECT || binds[3].value.type == KXSNMP_NOSUCHINSTANCE)
            << static_cast<int>(binds[3].value.type);
        ++round;
    }
}

TEST_F(KxSnmpAgent, SuppliesWalkStopsAtTheTableEnd) {
    // Three rows of one column, with row 10 included, so the walk order is numeric and not
    // textual.
    const char* column = "1.3.6.1.2.1.43.11.1.1.6.1";  // prtMarkerSuppliesDescription
    rig->set(std::string(column) + ".1", "string", "Black Toner");
    rig->set(std::string(column) + ".2", "string", "Waste Toner Box");
    rig->set(std::string(column) + ".10", "string", "Drum");
    // A value in the following column: the callback turns every binding's bytes into a string, so
    // a walk that ran past the column would add a fourth entry and fail the comparison.
    rig->set("1.3.6.1.2.1.43.11.1.1.9.1.1", "integer", "40");  // the next column
    for (int32_t version : {KXSNMP_V1, KXSNMP_V2C}) {
        kxSnmpClient client;
        ASSERT_EQ(0, client.Open(Loopback(AF_INET6, rig->port()), version, "public", 2000));
        std::vector<std::string> seen;
        uint32_t visited = 0;
        // The callback returns true each time, so only the agent's answers end the walk.
        const int32_t rc = client.Walk(
            Oid("1.3.6.1.2.1.43.11.1.1.6"), 50, 5000,
            [](void* ctx, const kxSnmpBind& b) {
                static_cast<std::vector<std::string>*>(ctx)->push_back(
                    std::string(reinterpret_cast<const char*>(b.value.bytes), b.value.length));
                return true;
            },
            &seen, &visited);
        EXPECT_EQ(0, rc);
        // Numeric order: row 10 after row 2.
        EXPECT_EQ((std::vector<std::string>{"Black Toner", "Waste Toner Box", "Drum"}), seen);
    }
}

TEST_F(KxSnmpAgent, RefusedCommunityIsSilenceBoundedByTheTimeOut) {
    kxSnmpClient client;
    // The agent refuses "private" by not answering, so the 200 time-out is what ends Get.
    ASSERT_EQ(0, client.Open(Loopback(AF_INET, rig->port()), KXSNMP_V2C, "private", 200));
    const kxSnmpOid oid = Oid("1.3.6.1.2.1.25.3.5.1.1.1");
    kxSnmpBind bind;
    const auto t0 = std::chrono::steady_clock::now();
    // Get must return code 140 well within 1500 ms, which shows the wait is bounded by the short
    // time-out.
    EXPECT_EQ(140, client.Get(&oid, 1, &bind));
    EXPECT_LT(testenv::msSince(t0), 1500);
}

}  // namespace
