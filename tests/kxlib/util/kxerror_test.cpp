// SPDX-License-Identifier: Apache-2.0
// The code space: both tables walked, the record of unknown platform codes
// in "sysrc-os2.log", and the system's own text behind 299.
#include "kxlib/util/kxerror.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "hermetic.h"
#include "os2/os2errno.h"
#include "os2/os2readwrite.h"
#include "testenv.h"

namespace {

TEST(KxErrorText, EveryCodeOnceWithAText) {
    std::set<int32_t> seen;
    for (unsigned i = 0; i < kxCodeTextCount; ++i) {
        const kxCodeText& row = kxCodeTexts[i];
        EXPECT_TRUE(seen.insert(row.code).second) << "code twice: " << row.code;
        ASSERT_NE(nullptr, row.text);
        EXPECT_NE('\0', row.text[0]) << row.code;
        // 299 reads the thread's last unmapped failure: checked apart.
        if (row.code != 299) {
            EXPECT_STREQ(row.text, kxErrorText(row.code));
        }
    }
    // Exactly the documented code space: 0, -1, 101..182, 200..203, 298, 299.
    std::set<int32_t> expected = {0, -1, 200, 201, 202, 203, 298, 299};
    for (int32_t c = 101; c <= 182; ++c) expected.insert(c);
    EXPECT_EQ(expected, seen);
}

TEST(KxErrorText, SpotTextsAndTheFallback) {
    struct Case {
        int32_t code;
        const char* text;
    } cases[] = {
        {0, "Ok"}, {-1, "End Of File"}, {145, "Operation would block"}, {100, "Unknown Error"},
        {135, "Connection Lost"}, {140, "Connection timed out"}, {142, "Sharing violation"},
        {202, "Invalid name"}, {203, "Checksum or Data Error"}, {298, "System Error"}, {299, "Error"},
        {-2, "Unknown Error"}, {INT32_MAX, "Unknown Error"}, {INT32_MIN, "Unknown Error"},
    };
    // In a thread of its own, which has seen no failure yet: 299 is "Error".
    std::thread([&] {
        for (const auto& c : cases) EXPECT_STREQ(c.text, kxErrorText(c.code)) << c.code;
    }).join();
}

// The names stand for the numbers the status lines, the log and the
// clients have always carried: a name bound to another row would change
// what a client reads.
TEST(KxErrorText, NamesAreTheDocumentedNumbers) {
    struct Case {
        int32_t named;
        int32_t code;
        const char* text;
    } cases[] = {
        {kRcOk, 0, "Ok"},
        {kRcEndOfFile, -1, "End Of File"},
        {kRcInterrupted, 114, "Interrupted system call"},
        {kRcInvalidArgument, 115, "Invalid argument"},
        {kRcNotFound, 124, "No such file or directory"},
        {kRcConnectionLost, 135, "Connection Lost"},
        {kRcTimedOut, 140, "Connection timed out"},
        {kRcNetworkDown, 156, "Network is down"},
        {kRcConnectionReset, 160, "Connection reset by peer"},
        {kRcNotConnected, 163, "Socket is not connected"},
        {kRcConnectionRefused, 166, "Connection refused"},
        {kRcNoRouteToHost, 169, "No route to host"},
        {kRcChecksumError, 203, "Checksum or Data Error"},
        {kRcError, 299, "Error"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.code, c.named) << c.text;
        std::thread([&] { EXPECT_STREQ(c.text, kxErrorText(c.named)); }).join();
    }
}

// The one classification, walked over the whole code space: exactly these
// codes say the connection is gone, exactly these are an outage worth
// another connect, each outage with the operator's word; every other code
// is neither and its word is its text.
TEST(KxRcClass, GoneOutageAndTheOperatorsWord) {
    const std::map<int32_t, const char*> outages = {
        {166, "refused"},  {140, "timed out"}, {156, "no route"},       {157, "no route"},
        {168, "no route"}, {169, "no route"},  {124, "host not found"},
    };
    // Reset, aborted, dropped on reset, a send into a reset connection (the
    // broken pipe), the half-close of a reset connection.
    const std::set<int32_t> gone = {160, 159, 158, 135, 163};
    for (unsigned i = 0; i < kxCodeTextCount; ++i) {
        const int32_t code = kxCodeTexts[i].code;
        SCOPED_TRACE(code);
        const auto outage = outages.find(code);
        EXPECT_EQ(outage != outages.end(), kxRcOutage(code));
        EXPECT_EQ(gone.count(code) == 1, kxRcConnectionGone(code));
        if (outage != outages.end()) {
            EXPECT_STREQ(outage->second, kxRcWord(code));
        } else if (code != 299) {
            EXPECT_STREQ(kxErrorText(code), kxRcWord(code));
        }
    }
    EXPECT_FALSE(kxRcOutage(12345));
    EXPECT_FALSE(kxRcConnectionGone(12345));
    EXPECT_STREQ("Unknown Error", kxRcWord(12345));
}

// The mapping as documented, typed out independently of the library's table.
const std::map<int32_t, int32_t>& expectedMapping() {
    static const std::map<int32_t, int32_t> rows = {
        {5, 102}, {183, 110}, {285, 110}, {2, 124}, {95, 114}, {487, 115}, {6, 104},
        {123, 202}, {87, 115}, {212, 102}, {8, 127}, {288, 102}, {21, 106}, {18, 124},
        {3, 124}, {301, 106}, {187, 124}, {32, 142}, {640, 140}, {4, 118},
        {10001, 134}, {10002, 124}, {10003, 139}, {10004, 114}, {10005, 116}, {10006, 133},
        {10007, 101}, {10008, 125}, {10009, 104}, {10010, 107}, {10011, 108}, {10012, 127},
        {10013, 102}, {10014, 111}, {10015, 143}, {10016, 106}, {10017, 110}, {10018, 141},
        {10019, 123}, {10020, 130}, {10021, 117}, {10022, 115}, {10023, 122}, {10024, 118},
        {10025, 132}, {10026, 144}, {10027, 112}, {10028, 128}, {10029, 138}, {10030, 137},
        {10031, 119}, {10032, 135}, {10033, 109}, {10034, 136}, {10035, 103}, {10036, 113},
        {10037, 113}, {10038, 104}, {10039, 146}, {10040, 120}, {10041, 147}, {10042, 148},
        {10043, 149}, {10044, 150}, {10045, 151}, {10046, 152}, {10047, 153}, {10048, 154},
        {10049, 155}, {10050, 156}, {10051, 157}, {10052, 158}, {10053, 159}, {10054, 160},
        {10055, 161}, {10056, 162}, {10057, 163}, {10058, 164}, {10059, 165}, {10060, 140},
        {10061, 166}, {10062, 167}, {10063, 121}, {10064, 168}, {10065, 169}, {10066, 131},
        {10067, 170}, {10068, 171}, {10069, 172}, {10070, 173}, {10071, 174}, {10072, 175},
        {10073, 176}, {10074, 177}, {10075, 178}, {10076, 179}, {10077, 126}, {10078, 129},
        {10079, 180}, {10080, 181}, {10081, 182}, {10100, 298},
    };
    return rows;
}

TEST(KxMapSysRc, TableIsTheDocumentedOneEveryRowOnce) {
    std::map<int32_t, int32_t> table;
    for (unsigned i = 0; i < kxSysRcRowCount; ++i) {
        const kxSysRcRow& row = kxSysRcRows[i];
        EXPECT_TRUE(table.emplace(row.sysrc, row.code).second) << "system code twice: " << row.sysrc;
        EXPECT_STRNE("Unknown Error", kxErrorText(row.code)) << row.sysrc << " leads to a code without text";
        EXPECT_NE(145, row.code) << "no row leads to 145";
    }
    EXPECT_EQ(expectedMapping(), table);
    // The socket rows are the stack's numbers 10001..10081 and 10100.
    for (int32_t s = 10001; s <= 10081; ++s) EXPECT_EQ(1u, table.count(s)) << s;
    EXPECT_EQ(1u, table.count(10100));
}

class KxMapSysRcRecord : public testenv::HermeticTest {
protected:
    std::string record() const { return testenv::readFile(file("sysrc-os2.log")); }
};

TEST_F(KxMapSysRcRecord, KnownCodesMapWithoutRecord) {
    for (const auto& row : expectedMapping()) EXPECT_EQ(row.second, kxMapSysRc(row.first)) << row.first;
    EXPECT_EQ(103, kxMapSysRc(10035));
    EXPECT_EQ(140, kxMapSysRc(10060));
    EXPECT_EQ(0, kxMapSysRc(0));
    EXPECT_FALSE(testenv::fileExists(file("sysrc-os2.log")));
}

TEST_F(KxMapSysRcRecord, UnknownCodesGive299AndOneLineEach) {
    EXPECT_EQ(299, kxMapSysRc(109));
    EXPECT_EQ(299, kxMapSysRc(-5));
    EXPECT_EQ(299, kxMapSysRc(INT32_MIN));
    // Text mode: each line ends with CR LF on disk.
    const char* tails[] = {
        " SysRC=0x0000006D  109  109",
        " SysRC=0xFFFFFFFB  -5  4294967291",
        " SysRC=0x80000000  -2147483648  2147483648",
    };
    std::vector<std::string> lines = testenv::splitLines(record(), "\r\n");
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    ASSERT_EQ(3u, lines.size()) << record();
    EXPECT_EQ("\r\n", record().substr(record().size() - 2));
    for (size_t i = 0; i < 3; ++i) {
        const std::string& line = lines[i];
        ASSERT_GT(line.size(), 15u) << line;
        std::string stamp = line.substr(0, 15);  // %Y%m%d-%H%M%S
        for (size_t k = 0; k < stamp.size(); ++k)
            EXPECT_TRUE(k == 8 ? stamp[k] == '-' : (stamp[k] >= '0' && stamp[k] <= '9')) << line;
        EXPECT_EQ(tails[i], line.substr(15)) << line;
        EXPECT_EQ(std::string::npos, line.find('\n')) << "a bare line feed";
    }
}

// A system failure that the mapping lacks keeps its code 299, and its text
// names the cause instead of "Error" (a full disk under the metrics
// directory used to read "rc=299 Error").
TEST_F(KxMapSysRcRecord, Unmapped299CarriesTheSystemsText) {
    struct Case {
        int hostErrno;
        const char* text;
    } cases[] = {
        {ENOSPC, "No space left on device"},
        {EIO, "Input/output error"},
        {EDQUOT, "Disk quota exceeded"},
    };
    for (const Case& c : cases) {
        const int32_t code = kxMapSysRc(static_cast<int32_t>(os2ApiretFromErrno(c.hostErrno)));
        EXPECT_EQ(299, code) << c.text << ": the code stays";
        EXPECT_STREQ(c.text, kxErrorText(code));
    }
    // A socket error number without a row names its errno itself.
    EXPECT_EQ(299, kxMapSysRc(20000 + EIO));
    EXPECT_STREQ("Input/output error", kxErrorText(299));
    // A platform code that no translation just gave has no system text.
    EXPECT_EQ(299, kxMapSysRc(109));
    EXPECT_STREQ("Error", kxErrorText(299)) << "an older failure's text must not stay";
    // Mapped codes keep their table text.
    EXPECT_EQ(124, kxMapSysRc(static_cast<int32_t>(os2ApiretFromErrno(ENOENT))));
    EXPECT_STREQ("No such file or directory", kxErrorText(124));
}

// A real full disk: a write to /dev/full through the platform layer.
TEST_F(KxMapSysRcRecord, WriteToAFullDeviceSaysSo) {
    const int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (fd < 0) GTEST_SKIP() << "/dev/full cannot be opened here";
    ULONG written = 0;
    const APIRET rc = DosWrite(static_cast<HFILE>(fd), "x", 1, &written);
    close(fd);
    ASSERT_NE(NO_ERROR, rc);
    EXPECT_EQ(299, kxMapSysRc(static_cast<int32_t>(rc)));
    EXPECT_STREQ("No space left on device", kxErrorText(299));
}

// Each thread reads the text of its own failure.
TEST_F(KxMapSysRcRecord, EachThreadKeepsItsOwnText) {
    kxMapSysRc(static_cast<int32_t>(os2ApiretFromErrno(ENOSPC)));
    std::string other;
    std::thread t([&] {
        kxMapSysRc(static_cast<int32_t>(os2ApiretFromErrno(EIO)));
        other = kxErrorText(299);
    });
    t.join();
    EXPECT_EQ("Input/output error", other);
    EXPECT_STREQ("No space left on device", kxErrorText(299));
}

TEST_F(KxMapSysRcRecord, UnopenableRecordStillGives299) {
    testenv::makeDirs(file("sysrc-os2.log"));  // a directory in the file's place
    EXPECT_EQ(299, kxMapSysRc(109));
    EXPECT_EQ(299, kxMapSysRc(7));
}

}  // namespace
