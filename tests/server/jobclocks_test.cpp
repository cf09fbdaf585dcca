// SPDX-License-Identifier: Apache-2.0
// The job's clocks: the defaults are the described ones, a valid setting is
// taken, and anything else costs one "E" line and keeps the default.
#include "server/jobclocks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "hermetic.h"
#include "kxlib/log/kxlog.h"
#include "netjobrig.h"
#include "testenv.h"

using namespace std::chrono_literals;

namespace {

class JobClocksTest : public testenv::HermeticTest {
protected:
    void SetUp() override {
        HermeticTest::SetUp();
        for (const JobClock& c : kJobClocks) env.unset(c.name);
    }
    // Reads the clocks with a log of the test's own; the log's messages.
    std::vector<std::string> Read(JobClocks* clocks) {
        kxLog log(file("PRT2.log").c_str(), "NETJOB", 'p');
        log.SetEcho(0, -1);
        kxLog* saved = theLog;
        theLog = &log;
        *clocks = ReadJobClocks();
        theLog = saved;
        return netjobrig::logMessages(file("PRT2.log"));
    }
};

}  // namespace

TEST_F(JobClocksTest, DefaultsAreTheDescribedOnes) {
    JobClocks clocks;
    EXPECT_TRUE(Read(&clocks).empty());
    EXPECT_EQ(clocks.open(), 15min);
    EXPECT_EQ(clocks.transfer(), 2min);
    EXPECT_EQ(clocks.client(), 10min);
    EXPECT_EQ(clocks.confirm(), 10min);
    EXPECT_EQ(clocks.get(JOBCLOCK_CONNECT), 10s);
    EXPECT_EQ(clocks.get(JOBCLOCK_ATTENTION), 0s) << "an alive printer is waited for without limit";
    EXPECT_EQ(clocks.get(JOBCLOCK_STALL_NOTICE), 5s);
    EXPECT_EQ(clocks.get(JOBCLOCK_PROBE), 0s) << "the idle check is off unless asked for";
    // Each clock in its own unit, handed out as a duration: the pause
    // between jobs is milliseconds, the SNMP interval seconds.
    EXPECT_EQ(clocks.get(JOBCLOCK_JOB_PAUSE), 2200ms);
    EXPECT_EQ(clocks.get(JOBCLOCK_SNMP_INTERVAL), 1min);
    EXPECT_EQ(InSeconds(clocks.transfer()), 120u);
    EXPECT_EQ(InMs(clocks.get(JOBCLOCK_OUTAGE_NOTE)), 300000u);
    EXPECT_STREQ(kJobClocks[JOBCLOCK_OPEN].name, "NETJOB_OPEN_TIMEOUT");
    EXPECT_STREQ(kJobClocks[JOBCLOCK_TRANSFER].name, "NETJOB_TRANSFER_TIMEOUT");
    EXPECT_STREQ(kJobClocks[JOBCLOCK_CLIENT].name, "NETJOB_CLIENT_TIMEOUT");
    EXPECT_STREQ(kJobClocks[JOBCLOCK_CONFIRM].name, "NETJOB_CONFIRM_TIMEOUT");
}

TEST_F(JobClocksTest, ValidValuesAreTakenAndInvalidOnesKeepTheDefault) {
    struct Case {
        const char* name;
        const char* value;
        JobDuration expected;
        const char* error;  // null: none
    } cases[] = {
        {"NETJOB_OPEN_TIMEOUT", "3", 3s, nullptr},
        {"NETJOB_OPEN_TIMEOUT", "0", 0s, nullptr},  // one attempt, no retry
        {"NETJOB_OPEN_TIMEOUT", "", 900s, nullptr},
        {"NETJOB_TRANSFER_TIMEOUT", "0", 120s,
         "E Invalid NETJOB_TRANSFER_TIMEOUT '0' (1 to 86400 s): the transfer time-out is 120 s"},
        {"NETJOB_TRANSFER_TIMEOUT", "2O", 120s,
         "E Invalid NETJOB_TRANSFER_TIMEOUT '2O' (1 to 86400 s): the transfer time-out is 120 s"},
        {"NETJOB_CLIENT_TIMEOUT", "0", 0s, nullptr},  // no limit
        {"NETJOB_CLIENT_TIMEOUT", "-5", 600s,
         "E Invalid NETJOB_CLIENT_TIMEOUT '-5' (0 to 86400 s): the client time-out (0: none) is 600 s"},
        {"NETJOB_CONFIRM_TIMEOUT", "86401", 600s,
         "E Invalid NETJOB_CONFIRM_TIMEOUT '86401' (1 to 86400 s): the PJL confirmation time-out is 600 s"},
        {"NETJOB_CONFIRM_TIMEOUT", "99999999999999999999", 600s,
         "E Invalid NETJOB_CONFIRM_TIMEOUT '99999999999999999999' (1 to 86400 s): the PJL confirmation time-out "
         "is 600 s"},
        {"NETJOB_SNMP_TIMEOUT", "250", 250ms, nullptr},
        {"NETJOB_SNMP_TIMEOUT", "0", 1000ms,
         "E Invalid NETJOB_SNMP_TIMEOUT '0' (1 to 60000 ms): the SNMP time-out is 1000 ms"},
        {"NETJOB_SNMP_INTERVAL", "0", 0s, nullptr},  // no idle asks
        {"NETJOB_PAGES_SETTLE", "3601", 120s,
         "E Invalid NETJOB_PAGES_SETTLE '3601' (0 to 3600 s): the page count settle time is 120 s"},
        // Digits alone: a blank or a sign is a typo, not a number.
        {"NETJOB_OPEN_TIMEOUT", " 5", 900s,
         "E Invalid NETJOB_OPEN_TIMEOUT ' 5' (0 to 86400 s): the connect retry time-out is 900 s"},
        {"NETJOB_OPEN_TIMEOUT", "5 ", 900s,
         "E Invalid NETJOB_OPEN_TIMEOUT '5 ' (0 to 86400 s): the connect retry time-out is 900 s"},
        {"NETJOB_OPEN_TIMEOUT", "+5", 900s,
         "E Invalid NETJOB_OPEN_TIMEOUT '+5' (0 to 86400 s): the connect retry time-out is 900 s"},
        {"NETJOB_OPEN_TIMEOUT", "0x10", 900s,
         "E Invalid NETJOB_OPEN_TIMEOUT '0x10' (0 to 86400 s): the connect retry time-out is 900 s"},
        // An inner clock in milliseconds takes the same text the same way.
        {"NETJOB_TEST_WAITING_MS", "250", 250ms, nullptr},
        {"NETJOB_TEST_WAITING_MS", " 250", 30000ms,
         "E Invalid NETJOB_TEST_WAITING_MS ' 250' (0 to 86400000 ms): the interval of the WAITING lines is 30000 ms"},
        {"NETJOB_TEST_ACK_POLL_MS", "0", 50ms,
         "E Invalid NETJOB_TEST_ACK_POLL_MS '0' (1 to 60000 ms): the interval of the looks at the acknowledgements "
         "is 50 ms"},
    };
    size_t errors = 0;
    for (const Case& c : cases) {
        env.set(c.name, c.value);
        JobClocks clocks;
        const std::vector<std::string> lines = Read(&clocks);
        env.unset(c.name);
        int index = 0;
        while (std::string(kJobClocks[index].name) != c.name) ++index;
        EXPECT_EQ(clocks.values[index], c.expected) << c.name << "=" << c.value;
        if (c.error) ++errors;
        ASSERT_EQ(lines.size(), errors) << c.name << "=" << c.value;
        if (c.error) {
            EXPECT_EQ(lines.back(), c.error);
        }
    }
}

// The table itself: one row per variable, each default inside its range and
// each unit one the refusal can name, so that a row added with a typo shows
// here rather than as a clock that can never take its default.
TEST_F(JobClocksTest, EveryRowIsUsable) {
    std::set<std::string> names;
    for (const JobClock& c : kJobClocks) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(names.insert(c.name).second) << "variable twice";
        EXPECT_EQ(std::string(c.name).rfind("NETJOB_", 0), 0u);
        EXPECT_LE(c.least, c.fallback);
        EXPECT_LE(c.fallback, c.most);
        EXPECT_TRUE(std::string(c.unit) == "s" || std::string(c.unit) == "ms");
        EXPECT_NE(c.what[0], '\0');
    }
}
