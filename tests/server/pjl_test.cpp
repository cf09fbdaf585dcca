// SPDX-License-Identifier: Apache-2.0
// PJL job tracking: the job name and the envelope's exact texts, and the
// reader of the printer's status fed with what good, stale, quirky and
// hostile printers send. Every reader case is fed whole, byte by byte and
// cut in two at every place: the network may cut the answer anywhere, and
// the outcome must not depend on where. Last, the envelope and the reader
// together against the loopback printer's PJL modes over a real
// connection, in the order the job pump uses them.
#include "server/pjl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "kxlib/socket/kxsocket.h"
#include "netjobrig.h"

namespace {

const char kName[] = "NETJOB PRT2 17 20261217-064500";
const char kCookie[] = "NETJOB-17-0000BEEF";
const std::string kUel = "\x1b%-12345X";

std::tm Start() {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 17;
    t.tm_hour = 6;
    t.tm_min = 45;
    t.tm_sec = 0;
    return t;
}

// A literal with NUL bytes in it, whole.
template <size_t N>
std::string Bytes(const char (&text)[N]) {
    return std::string(text, N - 1);
}

// Messages as a printer sends them.
std::string Echo(const std::string& words) { return "@PJL ECHO " + words + "\r\n\f"; }
std::string JobStatus(const std::string& kind, const std::string& lines) {
    return "@PJL USTATUS JOB\r\n" + kind + "\r\n" + lines + "\f";
}
std::string Named(const std::string& name) { return "NAME=\"" + name + "\"\r\n"; }
std::string End(const std::string& name, unsigned pages) {
    return JobStatus("END", Named(name) + "PAGES=" + std::to_string(pages) + "\r\n");
}

// Everything the reader tells, as one text: two feeds that give the same
// text saw the same thing.
std::string Account(PjlReader* r) {
    std::string text;
    PjlEvent e;
    while (PjlNextEvent(r, &e)) {
        text += std::string(PjlEventName(e.kind)) + (e.ours ? " ours " : " other ") + "'" + e.name + "'";
        if (e.hasPages) text += " pages=" + std::to_string(e.pages);
        text += "; ";
    }
    uint32_t pages = 0;
    const bool hasPages = PjlPages(r, &pages);
    text += std::string("now=") + PjlOutcomeName(PjlDecide(r, false)) + " over=" + PjlOutcomeName(PjlDecide(r, true)) +
            " pages=" + (hasPages ? std::to_string(pages) : "-") + " echo=" + std::to_string(r->echoSeen) +
            " start=" + std::to_string(r->startSeen) + " otherJobs=" + std::to_string(r->otherJobs) +
            " staleEchoes=" + std::to_string(r->staleEchoes) + " other=" + std::to_string(r->otherMessages) +
            " malformed=" + std::to_string(r->malformed) + " overlong=" + std::to_string(r->overlong) +
            " skipped=" + std::to_string(r->skipped);
    return text;
}

// A reader of a job whose end went out and was acknowledged: the printer's
// END is the job's from here on.
void InitEndOut(PjlReader* r) {
    PjlReaderInit(r, kName, kCookie);
    PjlJobEndOut(r);
}

std::string FeedWhole(const std::string& input) {
    PjlReader r;
    InitEndOut(&r);
    PjlFeed(&r, input.data(), input.size());
    return Account(&r);
}

std::string FeedInPieces(const std::string& input, const std::vector<size_t>& cuts) {
    PjlReader r;
    InitEndOut(&r);
    size_t at = 0;
    for (size_t cut : cuts) {
        PjlFeed(&r, input.data() + at, cut - at);
        at = cut;
    }
    PjlFeed(&r, input.data() + at, input.size() - at);
    return Account(&r);
}

// ---------------------------------------------------------------------------
// The job name and the envelope.

TEST(PjlEnvelope, JobNameNamesPortJobAndStart) {
    char name[PJL_NAME_SIZE];
    ASSERT_EQ(PjlJobName(name, sizeof name, "PRT2", 17, Start()), 0);
    EXPECT_STREQ(name, kName);
    EXPECT_TRUE(PjlNameIsSafe(name));
}

TEST(PjlEnvelope, JobNameIsSafeInQuotesWhateverThePortName) {
    struct Case {
        const char* port;
        const char* expected;
    };
    const Case cases[] = {
        {"PR\"T\x01 2\x7f\xc3\xa4", "NETJOB PR_T__2___ 17 20261217-064500"},  // quote, control, blank, DEL, UTF-8
        {"", "NETJOB _ 17 20261217-064500"},
        {"P@PJL", "NETJOB P_PJL 17 20261217-064500"},  // would begin a message inside the reader
    };
    for (const Case& c : cases) {
        char name[PJL_NAME_SIZE];
        ASSERT_EQ(PjlJobName(name, sizeof name, c.port, 17, Start()), 0);
        EXPECT_STREQ(name, c.expected);
        EXPECT_TRUE(PjlNameIsSafe(name));
    }
    // A port name of the full 79 characters is cut so that the name keeps
    // its number and time and stays within 80 characters.
    const std::string longPort(79, 'P');
    char name[PJL_NAME_SIZE];
    ASSERT_EQ(PjlJobName(name, sizeof name, longPort.c_str(), 18446744073709551615ull, Start()), 0);
    EXPECT_EQ(strlen(name), static_cast<size_t>(PJL_NAME_MAX));
    EXPECT_NE(strstr(name, " 18446744073709551615 20261217-064500"), nullptr) << name;
    EXPECT_TRUE(PjlNameIsSafe(name));
}

TEST(PjlEnvelope, TextsAreExact) {
    char text[PJL_ENVELOPE_SIZE];
    size_t length = 0;
    ASSERT_EQ(PjlEchoRequest(text, sizeof text, kCookie, &length), 0);
    EXPECT_EQ(std::string(text, length), kUel + "@PJL ECHO NETJOB-17-0000BEEF\r\n");
    ASSERT_EQ(PjlJobHeader(text, sizeof text, kName, &length), 0);
    EXPECT_EQ(std::string(text, length),
              kUel + "@PJL USTATUS JOB=ON\r\n@PJL JOB NAME=\"NETJOB PRT2 17 20261217-064500\"\r\n");
    ASSERT_EQ(PjlJobTrailer(text, sizeof text, kName, &length), 0);
    EXPECT_EQ(std::string(text, length), kUel + "@PJL EOJ NAME=\"NETJOB PRT2 17 20261217-064500\"\r\n" + kUel);

    char cookie[PJL_COOKIE_SIZE];
    ASSERT_EQ(PjlMakeCookie(cookie, sizeof cookie, 17, 0xBEEF), 0);
    EXPECT_STREQ(cookie, kCookie);
    ASSERT_EQ(PjlMakeCookie(cookie, sizeof cookie, 18446744073709551615ull, 0xFFFFFFFFu), 0);
    EXPECT_TRUE(PjlCookieIsSafe(cookie)) << cookie;
}

TEST(PjlEnvelope, RefusesUnsafeTextsAndSmallBuffers) {
    char text[PJL_ENVELOPE_SIZE];
    size_t length = 99;
    // A quote or a line end in the name would end the command early and
    // let the rest pass for PJL of its own.
    const char* badNames[] = {"", "A\"B", "A\r\n@PJL RESET", "A\x1b%-12345X", "A @PJL", nullptr};
    for (const char* bad : badNames) {
        EXPECT_EQ(PjlJobHeader(text, sizeof text, bad, &length), 115) << (bad ? bad : "null");
        EXPECT_EQ(length, 0u);
        EXPECT_STREQ(text, "");
        EXPECT_EQ(PjlJobTrailer(text, sizeof text, bad, &length), 115);
    }
    EXPECT_EQ(PjlJobHeader(text, sizeof text, std::string(81, 'N').c_str(), &length), 115);
    EXPECT_EQ(PjlEchoRequest(text, sizeof text, "two words", &length), 115);
    EXPECT_EQ(PjlEchoRequest(text, sizeof text, "", &length), 115);

    // Too small: nothing half written, never a cut envelope.
    char small[40];
    memset(small, 'x', sizeof small);
    EXPECT_EQ(PjlJobTrailer(small, sizeof small, kName, &length), 120);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(length, 0u);
    char tiny[8];
    EXPECT_EQ(PjlJobName(tiny, sizeof tiny, "PRT2", 17, Start()), 120);
    EXPECT_STREQ(tiny, "");
    EXPECT_EQ(PjlMakeCookie(tiny, sizeof tiny, 17, 1), 120);
    EXPECT_EQ(PjlJobName(nullptr, 0, "PRT2", 17, Start()), 115);
}

// ---------------------------------------------------------------------------
// The reader.

struct ReaderCase {
    const char* name;
    std::string input;
    PjlOutcome now;         // PjlDecide(waitOver false)
    PjlOutcome over;        // PjlDecide(waitOver true)
    long pages;             // -1: none
    unsigned malformed;
    unsigned overlong;
};

std::string PrintCase(const testing::TestParamInfo<ReaderCase>& info) { return info.param.name; }
// The case's name stands for it in test listings, never a dump of its bytes.
void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

std::vector<ReaderCase> ReaderCases() {
    const std::string echo = Echo(kCookie);
    const std::string start = JobStatus("START", Named(kName));
    const std::string end = End(kName, 3);
    std::vector<ReaderCase> cases = {
        // A PJL printer's whole answer: echo, START, END with pages.
        {"EndWithPages", echo + start + end, PJL_OUTCOME_CONFIRMED, PJL_OUTCOME_CONFIRMED, 3, 0, 0},
        // HP's fuller END: ID and RESULT=OK are no cancel.
        {"EndWithIdAndResultOk",
         echo + JobStatus("END", Named(kName) + "PAGES=12\r\nID=346\r\nRESULT=OK\r\n"), PJL_OUTCOME_CONFIRMED,
         PJL_OUTCOME_CONFIRMED, 12, 0, 0},
        // Line feeds without carriage returns, blanks around "=", a name in
        // other case, lower-case words.
        {"QuirkyButWellFormed",
         "@PJL ECHO netjob-17-0000beef\n\f@PJL USTATUS JOB \nend\nNAME = \"netjob prt2 17 20261217-064500\"\n"
         "PAGES = 7\n\f",
         PJL_OUTCOME_CONFIRMED, PJL_OUTCOME_CONFIRMED, 7, 0, 0},
        // END without PAGES still confirms the job, without a page count.
        {"EndWithoutPages", echo + JobStatus("END", Named(kName)), PJL_OUTCOME_CONFIRMED, PJL_OUTCOME_CONFIRMED, -1, 0,
         0},
        // The END of the job before (printers report ends late) must not
        // confirm this one.
        {"StaleEndForAnotherName", echo + start + End("NETJOB PRT2 16 20261217-064400", 5), PJL_OUTCOME_WAITING,
         PJL_OUTCOME_TIMEOUT, -1, 0, 0},
        {"StaleEndThenOurs", echo + End("NETJOB PRT2 16 20261217-064400", 5) + start + end, PJL_OUTCOME_CONFIRMED,
         PJL_OUTCOME_CONFIRMED, 3, 0, 0},
        // A name that only begins like ours is another one.
        {"EndForLongerName", echo + End(std::string(kName) + "0", 1), PJL_OUTCOME_WAITING, PJL_OUTCOME_TIMEOUT, -1, 0,
         0},
        {"EndForShorterName", echo + End("NETJOB PRT2 17 20261217-06450", 1), PJL_OUTCOME_WAITING, PJL_OUTCOME_TIMEOUT,
         -1, 0, 0},
        {"EndWithoutName", echo + JobStatus("END", "PAGES=2\r\n"), PJL_OUTCOME_WAITING, PJL_OUTCOME_TIMEOUT, -1, 0, 0},
        {"Canceled", echo + start + JobStatus("CANCELED", Named(kName) + "ID=346\r\nRESULT=USER_CANCELED\r\n"),
         PJL_OUTCOME_CANCELED, PJL_OUTCOME_CANCELED, -1, 0, 0},
        {"EndThatReportsACancel",
         echo + start + JobStatus("END", Named(kName) + "PAGES=2\r\nRESULT=HOST_CANCELED\r\n"), PJL_OUTCOME_CANCELED,
         PJL_OUTCOME_CANCELED, -1, 0, 0},
        {"CanceledForAnotherName", echo + JobStatus("CANCELED", Named("NETJOB PRT2 16 20261217-064400")),
         PJL_OUTCOME_WAITING, PJL_OUTCOME_TIMEOUT, -1, 0, 0},
        // The first word about our job decides.
        {"EndThenCanceled", echo + end + JobStatus("CANCELED", Named(kName)), PJL_OUTCOME_CONFIRMED,
         PJL_OUTCOME_CONFIRMED, 3, 0, 0},
        {"StartOnly", echo + start, PJL_OUTCOME_WAITING, PJL_OUTCOME_TIMEOUT, -1, 0, 0},
        // START without an echo still shows a PJL printer.
        {"StartWithoutEcho", start, PJL_OUTCOME_WAITING, PJL_OUTCOME_TIMEOUT, -1, 0, 0},
        {"EchoOnly", echo, PJL_OUTCOME_WAITING, PJL_OUTCOME_TIMEOUT, -1, 0, 0},
        // An echo of another connection is no answer to ours.
        {"EchoWithWrongCookie", Echo("NETJOB-16-0000BEEF"), PJL_OUTCOME_WAITING, PJL_OUTCOME_NO_PJL, -1, 0, 0},
        {"EchoWithCookieAndMore", Echo(std::string(kCookie) + " X"), PJL_OUTCOME_WAITING, PJL_OUTCOME_NO_PJL, -1, 0,
         0},
        {"NoPjlAtAll", "%%[ status: idle ]%%\r\nREADY\r\n", PJL_OUTCOME_WAITING, PJL_OUTCOME_NO_PJL, -1, 0, 0},
        {"Nothing", "", PJL_OUTCOME_WAITING, PJL_OUTCOME_NO_PJL, -1, 0, 0},
        // Other PJL: counted, no event.
        {"OtherStatusOnly",
         "@PJL USTATUS DEVICE\r\nCODE=10001\r\nDISPLAY=\"READY\"\r\nONLINE=TRUE\r\n\f@PJL USTATUS JOB\r\nPAUSED\r\n\f",
         PJL_OUTCOME_WAITING, PJL_OUTCOME_NO_PJL, -1, 0, 0},
        // The printer's ordinary answer, junk and NULs around the messages.
        {"JunkAround",
         Bytes("%%[ Error: undefined ]%%\r\n\x00\x00\xff\x1b\f@@PJ") + echo + "garbage@PJ" + start +
             Bytes("\x00\x01\x02") + end + "trailing junk",
         PJL_OUTCOME_CONFIRMED, PJL_OUTCOME_CONFIRMED, 3, 0, 0},
        // Status cut short in the middle of a line, as from --status-first or
        // a printer's junk: the cut message is dropped, the echo still found.
        {"StatusCutMidLineThenEcho", "@PJL INFO STATUS CODE=10001 DISP" + echo + start + end, PJL_OUTCOME_CONFIRMED,
         PJL_OUTCOME_CONFIRMED, 3, 1, 0},
        // "@PJL" inside a message begins another: the END that holds it and
        // the bare "@PJL" before the real END are both dropped.
        {"PrefixInsideEndRestarts", echo + "@PJL USTATUS JOB\r\nEND\r\nNAME=\"@PJL" + end, PJL_OUTCOME_CONFIRMED,
         PJL_OUTCOME_CONFIRMED, 3, 2, 0},
        // A NUL inside a message drops it whole.
        {"NulInsideEnd", echo + Bytes("@PJL USTATUS JOB\r\nEND\r\nNAME=\"NETJOB PRT2 17\0 20261217-064500\"\r\nPAGES=3\r\n\f"),
         PJL_OUTCOME_WAITING, PJL_OUTCOME_TIMEOUT, -1, 1, 0},
        {"ControlByteInsideEnd", echo + JobStatus("END", Named(kName) + "PAGES=3\x1b\r\n"), PJL_OUTCOME_WAITING,
         PJL_OUTCOME_TIMEOUT, -1, 1, 0},
        // Broken forms: dropped, never half believed.
        {"PagesNotANumber", echo + JobStatus("END", Named(kName) + "PAGES=3x\r\n"), PJL_OUTCOME_WAITING,
         PJL_OUTCOME_TIMEOUT, -1, 1, 0},
        {"PagesOverflow", echo + JobStatus("END", Named(kName) + "PAGES=4294967296\r\n"), PJL_OUTCOME_WAITING,
         PJL_OUTCOME_TIMEOUT, -1, 1, 0},
        {"PagesLargest", echo + JobStatus("END", Named(kName) + "PAGES=4294967295\r\n"), PJL_OUTCOME_CONFIRMED,
         PJL_OUTCOME_CONFIRMED, 4294967295L, 0, 0},
        {"NameTwice", echo + JobStatus("END", Named("X") + Named(kName) + "PAGES=1\r\n"), PJL_OUTCOME_WAITING,
         PJL_OUTCOME_TIMEOUT, -1, 1, 0},
        {"NameUnquoted", echo + JobStatus("END", std::string("NAME=") + kName + "\r\nPAGES=1\r\n"),
         PJL_OUTCOME_WAITING, PJL_OUTCOME_TIMEOUT, -1, 1, 0},
        {"TextAfterName", echo + JobStatus("END", "NAME=\"" + std::string(kName) + "\"x\r\nPAGES=1\r\n"),
         PJL_OUTCOME_WAITING, PJL_OUTCOME_TIMEOUT, -1, 1, 0},
        {"LineWithoutValue", echo + JobStatus("END", Named(kName) + "PAGES=1\r\nJUNK\r\n"), PJL_OUTCOME_WAITING,
         PJL_OUTCOME_TIMEOUT, -1, 1, 0},
        {"JobWordNotAlone", echo + "@PJL USTATUS JOB X\r\nEND\r\n" + Named(kName) + "\f", PJL_OUTCOME_WAITING,
         PJL_OUTCOME_TIMEOUT, -1, 1, 0},
        {"EchoOverTwoLines", "@PJL ECHO " + std::string(kCookie) + "\r\nMORE\r\n\f", PJL_OUTCOME_WAITING,
         PJL_OUTCOME_NO_PJL, -1, 1, 0},
        {"PrefixNotAWord", "@PJLUSTATUS JOB\r\nEND\r\n" + Named(kName) + "\f", PJL_OUTCOME_WAITING,
         PJL_OUTCOME_NO_PJL, -1, 1, 0},
        // A message without its form feed does not count, and the next
        // message is still read.
        {"EndWithoutFormFeedThenEnd",
         echo + "@PJL USTATUS JOB\r\nEND\r\n" + Named(kName) + "PAGES=9\r\n" + End(kName, 4), PJL_OUTCOME_CONFIRMED,
         PJL_OUTCOME_CONFIRMED, 4, 1, 0},
        {"EndWithoutFormFeedAtTheEnd", echo + "@PJL USTATUS JOB\r\nEND\r\n" + Named(kName) + "PAGES=9\r\n",
         PJL_OUTCOME_WAITING, PJL_OUTCOME_TIMEOUT, -1, 0, 0},
        // Over-long: dropped and counted, the next message still read.
        {"OverlongStatusThenEnd",
         echo + "@PJL USTATUS DEVICE\r\nDISPLAY=\"" + std::string(6000, 'D') + "\"\r\n\f" + end,
         PJL_OUTCOME_CONFIRMED, PJL_OUTCOME_CONFIRMED, 3, 0, 1},
        {"OverlongEnd", echo + JobStatus("END", Named(kName) + "PAGES=3\r\nX=" + std::string(5000, '9') + "\r\n"),
         PJL_OUTCOME_WAITING, PJL_OUTCOME_TIMEOUT, -1, 0, 1},
        {"OverlongWithoutFormFeedThenEnd",
         echo + "@PJL USTATUS DEVICE\r\n" + std::string(9000, 'L') + "\r\n" + end, PJL_OUTCOME_CONFIRMED,
         PJL_OUTCOME_CONFIRMED, 3, 0, 1},
        // A name longer than PJL allows is no name of ours.
        {"NameTooLong", echo + End(std::string(81, 'N'), 1), PJL_OUTCOME_WAITING, PJL_OUTCOME_TIMEOUT, -1, 1, 0},
    };
    // The longest message that is kept: exactly PJL_MESSAGE_MAX bytes.
    std::string longest = "@PJL USTATUS JOB\r\nEND\r\n" + Named(kName) + "PAGES=5\r\nX=";
    longest += std::string(PJL_MESSAGE_MAX - longest.size() - 2, '9') + "\r\n";
    cases.push_back({"LongestMessageKept", echo + longest + "\f", PJL_OUTCOME_CONFIRMED, PJL_OUTCOME_CONFIRMED, 5, 0,
                     0});
    cases.push_back({"OneByteTooLong", echo + longest + " \f", PJL_OUTCOME_WAITING, PJL_OUTCOME_TIMEOUT, -1, 0, 1});
    return cases;
}

class PjlReaderTable : public testing::TestWithParam<ReaderCase> {};

TEST_P(PjlReaderTable, Outcome) {
    const ReaderCase& c = GetParam();
    PjlReader r;
    InitEndOut(&r);
    PjlFeed(&r, c.input.data(), c.input.size());
    EXPECT_EQ(PjlOutcomeName(PjlDecide(&r, false)), std::string(PjlOutcomeName(c.now)));
    EXPECT_EQ(PjlOutcomeName(PjlDecide(&r, true)), std::string(PjlOutcomeName(c.over)));
    uint32_t pages = 0;
    EXPECT_EQ(PjlPages(&r, &pages), c.pages >= 0);
    if (c.pages >= 0) {
        EXPECT_EQ(pages, static_cast<uint32_t>(c.pages));
    }
    EXPECT_EQ(r.malformed, c.malformed);
    EXPECT_EQ(r.overlong, c.overlong);
}

TEST_P(PjlReaderTable, PiecesChangeNothing) {
    const ReaderCase& c = GetParam();
    const std::string whole = FeedWhole(c.input);
    std::vector<size_t> everyByte;
    for (size_t i = 1; i < c.input.size(); ++i) everyByte.push_back(i);
    EXPECT_EQ(FeedInPieces(c.input, everyByte), whole) << "byte by byte";
    // Cut in two at every place (long inputs: every place of their first
    // and last 600 bytes, where the messages' edges are).
    for (size_t cut = 1; cut < c.input.size(); ++cut) {
        if (c.input.size() > 1200 && cut > 600 && cut < c.input.size() - 600) continue;
        ASSERT_EQ(FeedInPieces(c.input, {cut}), whole) << "cut at " << cut;
    }
}

INSTANTIATE_TEST_SUITE_P(Printers, PjlReaderTable, testing::ValuesIn(ReaderCases()), PrintCase);

TEST(PjlReader, EventsNameWhatCameInOrder) {
    PjlReader r;
    InitEndOut(&r);
    const std::string input = Echo("OLD-COOKIE") + Echo(kCookie) + End("NETJOB PRT2 16 20261217-064400", 2) +
                              JobStatus("START", Named(kName)) + End(kName, 3);
    PjlFeed(&r, input.data(), input.size());
    EXPECT_EQ(Account(&r),
              "ECHO other 'OLD-COOKIE'; ECHO ours 'NETJOB-17-0000BEEF'; "
              "END other 'NETJOB PRT2 16 20261217-064400' pages=2; START ours 'NETJOB PRT2 17 20261217-064500'; "
              "END ours 'NETJOB PRT2 17 20261217-064500' pages=3; "
              "now=confirmed over=confirmed pages=3 echo=1 start=1 otherJobs=1 staleEchoes=1 other=0 malformed=0 "
              "overlong=0 skipped=0");
}

// A printer that never stops talking: the reader holds one message at a
// time, keeps a bounded queue, and still finds our END at the end.
TEST(PjlReader, EndlessStatusStaysBounded) {
    PjlReader r;
    InitEndOut(&r);
    const std::string timed = "@PJL USTATUS TIMED\r\nCODE=10001\r\nDISPLAY=\"READY\"\r\nONLINE=TRUE\r\n\f";
    const std::string otherEnd = End("NETJOB PRT9 1 20200101-000000", 1);
    const std::string junk(65536, 'J');
    for (int i = 0; i < 5000; ++i) {
        PjlFeed(&r, timed.data(), timed.size());
        PjlFeed(&r, otherEnd.data(), otherEnd.size());
        if (i % 100 == 0) PjlFeed(&r, junk.data(), junk.size());
    }
    // Lines without end and without a form feed.
    const std::string endless = "@PJL USTATUS DEVICE\r\n" + std::string(1 << 20, 'L');
    PjlFeed(&r, endless.data(), endless.size());
    EXPECT_EQ(PjlDecide(&r, false), PJL_OUTCOME_WAITING);
    const std::string ours = End(kName, 8);
    PjlFeed(&r, ours.data(), ours.size());
    EXPECT_EQ(PjlDecide(&r, false), PJL_OUTCOME_CONFIRMED);
    uint32_t pages = 0;
    ASSERT_TRUE(PjlPages(&r, &pages));
    EXPECT_EQ(pages, 8u);
    EXPECT_EQ(r.otherMessages, 5000u);
    EXPECT_EQ(r.otherJobs, 5000u);
    EXPECT_EQ(r.overlong, 1u);  // the endless device status, cut off by our END
    EXPECT_EQ(r.skipped, 50ull * 65536);
    // The queue kept the first events and counted the rest; the outcome
    // never depended on it.
    EXPECT_EQ(r.eventsLost, 5001u - PJL_EVENT_QUEUE);
    int taken = 0;
    PjlEvent e;
    while (PjlNextEvent(&r, &e)) ++taken;
    EXPECT_EQ(taken, PJL_EVENT_QUEUE);
    EXPECT_EQ(PjlDecide(&r, true), PJL_OUTCOME_CONFIRMED);
}

// Taking the events as they come keeps every one of them.
TEST(PjlReader, QueueTakenAsItFillsLosesNothing) {
    PjlReader r;
    InitEndOut(&r);
    const std::string otherEnd = End("NETJOB PRT9 1 20200101-000000", 1);
    int taken = 0;
    PjlEvent e;
    for (int i = 0; i < 100; ++i) {
        PjlFeed(&r, otherEnd.data(), otherEnd.size());
        while (PjlNextEvent(&r, &e)) ++taken;
    }
    EXPECT_EQ(taken, 100);
    EXPECT_EQ(r.eventsLost, 0u);
}

TEST(PjlReader, WithoutCookieNoEchoIsOurs) {
    PjlReader r;
    PjlReaderInit(&r, kName, nullptr);
    const std::string input = Echo("") + Echo(kCookie);
    PjlFeed(&r, input.data(), input.size());
    EXPECT_FALSE(r.echoSeen);
    EXPECT_EQ(PjlDecide(&r, true), PJL_OUTCOME_NO_PJL);
}

// An END for our name before the job's end went out: a printer that calls
// the job done with part of it unread. It decides nothing and is counted;
// an END after the job's end still confirms, a cancel is one whenever it
// comes.
TEST(PjlReader, EndBeforeTheJobsEndIsNotTaken) {
    struct Case {
        const char* name;
        std::string before;  // fed before the job's end went out
        std::string after;   // and after
        PjlOutcome now;
        PjlOutcome over;
        long pages;
        unsigned early;
    };
    const std::string echo = Echo(kCookie);
    const Case cases[] = {
        {"EarlyEndAlone", echo + End(kName, 2), "", PJL_OUTCOME_WAITING, PJL_OUTCOME_EARLY_END, -1, 1},
        // Without an echo, the early END alone shows a PJL printer.
        {"EarlyEndWithoutEcho", End(kName, 2), "", PJL_OUTCOME_WAITING, PJL_OUTCOME_EARLY_END, -1, 1},
        {"EarlyEndThenTheRealOne", echo + End(kName, 2), End(kName, 5), PJL_OUTCOME_CONFIRMED, PJL_OUTCOME_CONFIRMED,
         5, 1},
        {"EarlyCancelIsACancel", echo + JobStatus("CANCELED", Named(kName)), "", PJL_OUTCOME_CANCELED,
         PJL_OUTCOME_CANCELED, -1, 0},
        {"EarlyEndOfAnotherJobIsNoEarlyEnd", echo + End("NETJOB PRT2 16 20261217-064400", 2), "",
         PJL_OUTCOME_WAITING, PJL_OUTCOME_TIMEOUT, -1, 0},
        {"EndAfterTheJobsEnd", echo, End(kName, 3), PJL_OUTCOME_CONFIRMED, PJL_OUTCOME_CONFIRMED, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PjlReader r;
        PjlReaderInit(&r, kName, kCookie);
        PjlFeed(&r, c.before.data(), c.before.size());
        PjlJobEndOut(&r);
        PjlFeed(&r, c.after.data(), c.after.size());
        EXPECT_STREQ(PjlOutcomeName(PjlDecide(&r, false)), PjlOutcomeName(c.now));
        EXPECT_STREQ(PjlOutcomeName(PjlDecide(&r, true)), PjlOutcomeName(c.over));
        uint32_t pages = 0;
        EXPECT_EQ(PjlPages(&r, &pages), c.pages >= 0);
        if (c.pages >= 0) {
            EXPECT_EQ(pages, static_cast<uint32_t>(c.pages));
        }
        EXPECT_EQ(r.earlyEnds, c.early);
        bool flagged = false;
        PjlEvent e;
        while (PjlNextEvent(&r, &e)) flagged = flagged || e.early;
        EXPECT_EQ(flagged, c.early > 0) << "the event tells the log";
    }
}

TEST(PjlReader, OutcomesMapToJobEnds) {
    EXPECT_EQ(PjlJobEndOf(PJL_OUTCOME_CONFIRMED), JOBEND_DELIVERED);
    EXPECT_EQ(PjlJobEndOf(PJL_OUTCOME_CANCELED), JOBEND_CANCELED);
    EXPECT_EQ(PjlJobEndOf(PJL_OUTCOME_TIMEOUT), JOBEND_PJL_TIMEOUT);
    EXPECT_EQ(PjlJobEndOf(PJL_OUTCOME_WAITING), JOBEND_PJL_TIMEOUT);
    EXPECT_EQ(PjlJobEndOf(PJL_OUTCOME_NO_PJL), JOBEND_NO_PJL);
    for (JobEnd end : {JOBEND_CANCELED, JOBEND_PJL_TIMEOUT, JOBEND_NO_PJL})
        EXPECT_EQ(VerdictOf(end), VERDICT_UNCONFIRMED);
    // One vocabulary: the log's word for an outcome that is no delivery is
    // the status line's reason for it.
    for (PjlOutcome outcome : {PJL_OUTCOME_CANCELED, PJL_OUTCOME_TIMEOUT, PJL_OUTCOME_NO_PJL})
        EXPECT_STREQ(PjlOutcomeName(outcome), JobEndOf(PjlJobEndOf(outcome)).name);
    EXPECT_STREQ(PjlOutcomeName(PJL_OUTCOME_TIMEOUT), "pjl-timeout");
}

// The envelope read back by the reader as a printer would echo it: the
// names the builders write are the names the reader knows as ours.
TEST(PjlReader, BuiltNamesAreRecognised) {
    char name[PJL_NAME_SIZE];
    ASSERT_EQ(PjlJobName(name, sizeof name, std::string(79, 'Q').c_str(), 123456, Start()), 0);
    char cookie[PJL_COOKIE_SIZE];
    ASSERT_EQ(PjlMakeCookie(cookie, sizeof cookie, 123456, 0xA5A5A5A5u), 0);
    PjlReader r;
    PjlReaderInit(&r, name, cookie);
    PjlJobEndOut(&r);
    const std::string input = Echo(cookie) + End(name, 1);
    PjlFeed(&r, input.data(), input.size());
    EXPECT_TRUE(r.echoSeen);
    EXPECT_EQ(PjlDecide(&r, false), PJL_OUTCOME_CONFIRMED);
}

// ---------------------------------------------------------------------------
// Against the loopback printer.

// Feeds what the printer has sent until done says so or seconds pass.
template <typename Done>
void ReadInto(kxSocket* s, PjlReader* r, int seconds, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    char buf[512];
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        int32_t n = 0;
        const int32_t rc = s->SockRecv(buf, sizeof buf, &n, 1);
        PjlFeed(r, buf, static_cast<size_t>(n > 0 ? n : 0));
        if (rc != 0 && rc != 140) return;
    }
}

struct LiveCase {
    const char* name;
    const char* option;  // "" for a printer without PJL
    PjlOutcome outcome;
    bool pages;  // the END's pages: the form feeds in the job's data
};

std::string PrintLiveCase(const testing::TestParamInfo<LiveCase>& info) { return info.param.name; }
void PrintTo(const LiveCase& c, std::ostream* os) { *os << c.name; }

class PjlAgainstLoopPrinter : public testing::TestWithParam<LiveCase> {};

TEST_P(PjlAgainstLoopPrinter, OutcomeAndPages) {
    const LiveCase& c = GetParam();
    netjobrig::World w;
    netjobrig::Printer p(w, LOOPPRINTER_EXE);
    std::vector<std::string> options;
    if (c.option[0] != '\0') options.push_back(c.option);
    ASSERT_TRUE(p.start(options));

    char name[PJL_NAME_SIZE];
    char cookie[PJL_COOKIE_SIZE];
    ASSERT_EQ(PjlJobName(name, sizeof name, "PRT2", 17, Start()), 0);
    ASSERT_EQ(PjlMakeCookie(cookie, sizeof cookie, 17, 0x1234ABCDu), 0);
    PjlReader r;
    PjlReaderInit(&r, name, cookie);
    char text[PJL_ENVELOPE_SIZE];
    size_t length = 0;
    kxSocket s;
    ASSERT_EQ(s.Open("KXEOF", "tcp://*:0", p.url().c_str(), 0), 0);

    ASSERT_EQ(PjlEchoRequest(text, sizeof text, cookie, &length), 0);
    ASSERT_EQ(s.Send(text, static_cast<int32_t>(length), 10, 0), 0);
    // A printer without PJL never answers: a short wait is enough there.
    ReadInto(&s, &r, c.option[0] != '\0' ? 10 : 2, [&] { return PjlSpeaks(&r); });
    ASSERT_EQ(PjlJobHeader(text, sizeof text, name, &length), 0);
    ASSERT_EQ(s.Send(text, static_cast<int32_t>(length), 10, 0), 0);
    const std::string data = "\x1b" "E" + std::string(5, '\f') + netjobrig::patternData(100000, 31);
    ASSERT_EQ(s.Send(data.data(), static_cast<int32_t>(data.size()), 10, 0), 0);
    ASSERT_EQ(PjlJobTrailer(text, sizeof text, name, &length), 0);
    ASSERT_EQ(s.Send(text, static_cast<int32_t>(length), 10, 0), 0);
    PjlJobEndOut(&r);
    if (PjlSpeaks(&r)) {
        // The silent printer's END never comes: the test's own short wait
        // stands for the confirmation time-out.
        ReadInto(&s, &r, c.outcome == PJL_OUTCOME_TIMEOUT ? 2 : 10,
                 [&] { return PjlDecide(&r, false) != PJL_OUTCOME_WAITING; });
    }
    EXPECT_EQ(s.Send(nullptr, 0, 10, -1), 0);
    ReadInto(&s, &r, 10, [] { return false; });  // the rest, up to the printer's close
    s.Close(0);

    EXPECT_EQ(PjlOutcomeName(PjlDecide(&r, true)), std::string(PjlOutcomeName(c.outcome)));
    uint32_t pages = 0;
    EXPECT_EQ(PjlPages(&r, &pages), c.pages);
    if (c.pages) {
        const long formFeeds = static_cast<long>(std::count(data.begin(), data.end(), '\f'));
        EXPECT_EQ(static_cast<long>(pages), formFeeds);
    }
    EXPECT_EQ(r.malformed + r.overlong, 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, PjlAgainstLoopPrinter,
                         testing::Values(LiveCase{"Printed", "--pjl", PJL_OUTCOME_CONFIRMED, true},
                                         LiveCase{"Cancelled", "--pjl-cancel", PJL_OUTCOME_CANCELED, false},
                                         LiveCase{"StaleEnd", "--pjl-stale", PJL_OUTCOME_TIMEOUT, false},
                                         LiveCase{"NoEnd", "--pjl-silent", PJL_OUTCOME_TIMEOUT, false},
                                         LiveCase{"NoPjl", "", PJL_OUTCOME_NO_PJL, false}),
                         PrintLiveCase);

}  // namespace
