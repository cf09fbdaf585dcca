// SPDX-License-Identifier: Apache-2.0
// The port's client protocol, both sides: the lines the job pump writes
// (exact forms, 64-bit numbers, escaping a client can take between quotes,
// the 1024-byte limit that never cuts an escape) and the strict reader the
// pipe client and the CUPS backend share (every line the pump writes reads
// back exactly; every line that does not say plainly how the job ended is
// refused, and a refused line makes a client retry, never call a job done).
#include <gtest/gtest.h>

#include <string>

#include "protocol/statusline.h"

namespace {

std::string Format(const JobOutcome& o, size_t size = kStatusLineMax + 1) {
    std::string line(size, '\0');
    size_t n = FormatJobStatus(&line[0], size, o);
    EXPECT_EQ(n, strlen(line.c_str()));
    return line.substr(0, n);
}

JobOutcome Outcome(JobEnd end, int32_t rc, uint64_t job, uint64_t read, uint64_t acked, const std::string* answer) {
    // The outcome keeps a pointer into the caller's string, not a copy, so the string must outlive
    // every Format call on it. A null answer gives a null pointer and a length of 0.
    JobOutcome o;
    o.job = job;
    o.read = read;
    o.acked = acked;
    o.end = end;
    o.rc = rc;
    o.answer = answer ? answer->data() : nullptr;
    o.answerLength = answer ? static_cast<int32_t>(answer->size()) : 0;
    return o;
}

// One row of the exact-line table. The answer holds the raw bytes the printer sent, and the line
// holds the full text the formatter must write, newline included.
struct StatusCase {
    const char* name;  // the fault it would catch
    JobEnd end;
    int32_t rc;
    uint64_t job, read, acked;
    std::string answer;
    std::string line;
};

// Lets gtest name a failing row by its name instead of dumping the row's bytes.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class JobStatusLine : public ::testing::TestWithParam<StatusCase> {};

// The whole line is compared, so any change of field order, spacing or escaping breaks a row. The
// answer's string lives in the parameter, which outlasts the call.
TEST_P(JobStatusLine, IsExactlyThis) {
    const StatusCase& c = GetParam();
    EXPECT_EQ(Format(Outcome(c.end, c.rc, c.job, c.read, c.acked, &c.answer)), c.line);
}

// DELIVERED lines carry no step, code or text. UNDELIVERED lines give step=, and UNCONFIRMED lines
// give reason=. The number after answer= counts raw bytes: "@PJL OK\r\n" is 7 bytes plus CR and
// LF, so 9. The escapes are \xHH in capitals, and a backslash is doubled. A code of 0 gives
// text=''.
INSTANTIATE_TEST_SUITE_P(
    Table, JobStatusLine,
    ::testing::Values(
        StatusCase{"DeliveredWithAnswer", JOBEND_DELIVERED, 0, 1, 100000, 100000, "@PJL OK\r\n",
                   "DELIVERED job=1 read=100000 acked=100000 answer=9'@PJL OK\\x0D\\x0A'\n"},
        StatusCase{"DeliveredEmptyJobNoAnswer", JOBEND_DELIVERED, 0, 7, 0, 0, "", "DELIVERED job=7 read=0 acked=0 answer=0''\n"},
        StatusCase{"NumbersBeyond32Bits", JOBEND_DELIVERED, 0, 5000000000ull, 4294967301ull, 4294967301ull, "",
                   "DELIVERED job=5000000000 read=4294967301 acked=4294967301 answer=0''\n"},
        StatusCase{"OpenFailure", JOBEND_OPEN, 124, 3, 0, 0, "",
                   "UNDELIVERED job=3 read=0 acked=0 step=open rc=124 text='No such file or directory' answer=0''\n"},
        StatusCase{"QuoteInTheCodeTextIsEscaped", JOBEND_SEND, 155, 2, 10, 0, "",
                   "UNDELIVERED job=2 read=10 acked=0 step=send rc=155 text='Can\\x27t assign requested address' "
                   "answer=0''\n"},
        StatusCase{"AnswerStepWithPartialAcks", JOBEND_ANSWER, 160, 1, 60000, 2048, "",
                   "UNDELIVERED job=1 read=60000 acked=2048 step=answer rc=160 text='Connection reset by peer' "
                   "answer=0''\n"},
        StatusCase{"StopStep", JOBEND_STOP, 114, 4, 65536, 65536, "",
                   "UNDELIVERED job=4 read=65536 acked=65536 step=stop rc=114 text='Interrupted system call' "
                   "answer=0''\n"},
        StatusCase{"UnconfirmedResetNamesTheReason", JOBEND_RESET, 160, 6, 6000000, 5000000, "",
                   "UNCONFIRMED job=6 read=6000000 acked=5000000 reason=reset rc=160 text='Connection reset by peer' "
                   "answer=0''\n"},
        StatusCase{"UnconfirmedSilentWithoutCodeHasAnEmptyText", JOBEND_SILENT, 0, 8, 60000, 60000, "",
                   "UNCONFIRMED job=8 read=60000 acked=60000 reason=silent rc=0 text='' answer=0''\n"},
        StatusCase{"HyphenatedReason", JOBEND_EARLY_CLOSE, 0, 9, 10, 10, "",
                   "UNCONFIRMED job=9 read=10 acked=10 reason=early-close rc=0 text='' answer=0''\n"},
        StatusCase{"ReadStepOfAStalledClient", JOBEND_READ, 140, 10, 4096, 4096, "",
                   "UNDELIVERED job=10 read=4096 acked=4096 step=read rc=140 text='Connection timed out' answer=0''\n"},
        StatusCase{"HostileAnswerBytesAreEscaped", JOBEND_DELIVERED, 0, 1, 1, 1,
                   std::string("\x1b]0;X\x07'\\\0\x7f\xff", 11),
                   "DELIVERED job=1 read=1 acked=1 answer=11'\\x1B]0;X\\x07\\x27\\\\\\x00\\x7F\\xFF'\n"}),
    [](const ::testing::TestParamInfo<StatusCase>& i) { return std::string(i.param.name); });

// A long answer is cut so that the line fits the pipe's outbound buffer,
// never inside an escape; the length field still says what was kept.
TEST(JobStatusLimit, LongAnswerIsCutAtAWholeEscapeWithin1024Bytes) {
    // Eight seeds shift the byte pattern, so the limit falls at a different point of the escaped
    // text each time. Each of the 32767 bytes gets a value from (i * 131 + seed * 7) % 256.
    for (int seed = 0; seed < 8; ++seed) {
        std::string answer(32767, '\0');
        for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<char>((i * 131 + seed * 7) % 256);
        const std::string line = Format(Outcome(JOBEND_ANSWER, 140, 9, 5, 5, &answer));
        // An escape takes at most four characters (\xHH). When the next one does not fit, up to
        // three bytes stay unused, so the line ends between 1021 and 1024 bytes.
        ASSERT_LE(line.size(), 1024u);
        EXPECT_GE(line.size(), 1021u) << "the room is used";
        ASSERT_EQ(line.substr(line.size() - 2), "'\n");
        const std::string head = "answer=32767'";
        const size_t at = line.find(head);
        ASSERT_NE(at, std::string::npos) << line;
        // This is the part between the opening quote after answer=32767 and the closing quote
        // before the newline.
        const std::string shown = line.substr(at + head.size(), line.size() - 2 - at - head.size());
        // The shown part is the start of the whole escaped answer, ending
        // at an escape's boundary.
        std::string all(4 * answer.size() + 1, '\0');
        kxEscapeText(&all[0], all.size(), answer.data(), answer.size(), KXESC_ASCII);
        EXPECT_EQ(all.compare(0, shown.size(), shown), 0) << "seed " << seed;
        // The character right after the kept part must start a new escape (a backslash) or be a
        // plain printable one. Anything else means the cut split an escape.
        const char next = all[shown.size()];
        EXPECT_TRUE(next == '\\' || (next >= 0x20 && next < 0x7F)) << "cut inside an escape, seed " << seed;
        // Quotes in the answer are escaped as \x27, so the only quote left is the closing one, and
        // a reader can find the field's end.
        EXPECT_EQ(shown.find('\''), std::string::npos);
        // Every byte before the newline is printable ASCII, so no raw byte of the answer reaches
        // the client.
        for (char c : line.substr(0, line.size() - 1)) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << static_cast<int>(c);
    }
}

// With no answer bytes, a nonzero answerLength is ignored. The line says answer=0 rather than
// claiming bytes it cannot show.
TEST(JobStatusLimit, LengthWithoutAnswerBytesClaimsNothing) {
    JobOutcome o = Outcome(JOBEND_DELIVERED, 0, 1, 2, 2, nullptr);
    o.answerLength = 50;
    EXPECT_EQ(Format(o), "DELIVERED job=1 read=2 acked=2 answer=0''\n");
}

// pages= is written only when hasPages is set. On a DELIVERED line it goes between acked= and
// answer=.
TEST(JobStatusLine, PagesAndTheCauseInWordsAreShownAsGiven) {
    JobOutcome o = Outcome(JOBEND_DELIVERED, 0, 3, 5, 5, nullptr);
    o.hasPages = true;
    o.pages = 12;
    EXPECT_EQ(Format(o), "DELIVERED job=3 read=5 acked=5 pages=12 answer=0''\n");
    // The resolver's own reason, not the code's generic text.
    o = Outcome(JOBEND_OPEN, 124, 4, 0, 0, nullptr);
    o.text = "Temporary failure in name resolution";
    EXPECT_EQ(Format(o), "UNDELIVERED job=4 read=0 acked=0 step=open rc=124 text='Temporary failure in name resolution' "
                         "answer=0''\n");
}

// A page count above what the readers hold (CUPS reads it as a C int) is
// no count: never written, and dropped from a line that carries one, whose
// verdict still stands.
TEST(JobStatusLine, PageCountsBeyondTheReadersAreNoCounts) {
    // kJobPagesMax is written as 2147483647, the largest count the line carries. One more is
    // dropped, and so is 4294967295 on an UNCONFIRMED line.
    JobOutcome o = Outcome(JOBEND_DELIVERED, 0, 3, 4, 4, nullptr);
    o.hasPages = true;
    o.pages = kJobPagesMax;
    EXPECT_EQ(Format(o), "DELIVERED job=3 read=4 acked=4 pages=2147483647 answer=0''\n");
    o.pages = kJobPagesMax + 1;
    EXPECT_EQ(Format(o), "DELIVERED job=3 read=4 acked=4 answer=0''\n");
    o.end = JOBEND_SILENT;
    o.pages = 4294967295u;
    EXPECT_EQ(Format(o).find("pages="), std::string::npos) << Format(o);
    // The reader drops a count over the limit the same way. The first line gives it in the
    // DELIVERED place and the second after the answer. Each line still parses, with hasPages false
    // and pages 0, so its verdict stands.
    for (const char* line : {"DELIVERED job=3 read=4 acked=4 pages=4294967295 answer=0''\n",
                             "UNCONFIRMED job=3 read=4 acked=4 reason=silent rc=0 text='' answer=0'' pages=2147483648\n"}) {
        JobStatus s;
        ASSERT_TRUE(ParseStatusLine(line, &s)) << line;
        EXPECT_FALSE(s.hasPages) << line;
        EXPECT_EQ(s.pages, 0u) << line;
    }
}

// A null text makes the formatter use the code's own text, here 'Connection refused' for 166. The
// reader sets waiting and takes the step, code, text and the since count back.
TEST(JobStatusLine, WaitingLineReadsBackAsAnInterimLine) {
    char line[kStatusLineMax + 1];
    const size_t n = FormatWaiting(line, sizeof line, 7, JOBEND_OPEN, 166, nullptr, 12);
    ASSERT_GT(n, 0u);
    EXPECT_STREQ(line, "WAITING job=7 step=open rc=166 text='Connection refused' since=12\n");
    JobStatus s;
    ASSERT_TRUE(ParseStatusLine(line, &s));
    EXPECT_TRUE(s.waiting);
    EXPECT_EQ(s.end, JOBEND_OPEN);
    EXPECT_EQ(s.rc, 166);
    EXPECT_EQ(s.since, 12u);
    EXPECT_STREQ(s.text, "Connection refused");
    volatile size_t small = 20;  // not a constant: the compiler would warn of the cut it is meant to show
    // A 20-byte buffer cannot hold the line, so the formatter returns 0 and writes nothing a
    // client could read as a status.
    EXPECT_EQ(FormatWaiting(line, small, 7, JOBEND_OPEN, 166, nullptr, 12), 0u) << "a cut line is never written";
}

// A stall's line carries the bytes the printer acknowledged (acked=), with
// the printer's own report when its agent answers; a reader finds both, in
// either order, beside fields it does not know.
TEST(JobStatusLine, StallLineCarriesTheBytesThePrinterAcknowledged) {
    // The arguments after since are printer-report flag and reasons mask, then acked flag and
    // count. A report flag with an empty mask gives printer=none. acked= is written before
    // printer=.
    char line[kStatusLineMax + 1];
    ASSERT_GT(FormatWaiting(line, sizeof line, 3, JOBEND_SEND, 0, "the printer is not taking data", 190, true, 0, true,
                            131072),
              0u);
    EXPECT_STREQ(line, "WAITING job=3 step=send rc=0 text='the printer is not taking data' since=190 acked=131072 "
                       "printer=none\n");
    // Each row gives a line and the acked fields the reader must return for it.
    struct {
        std::string line;
        bool hasAcked;
        unsigned long long acked;
    } cases[] = {
        {line, true, 131072},
        {"WAITING job=3 step=send rc=0 text='' since=1 acked=7\n", true, 7},
        {"WAITING job=3 step=send rc=0 text='' since=1 printer=media-empty later='x' acked=7\n", true, 7},
        {"WAITING job=3 step=open rc=140 text='' since=1\n", false, 0},
    };
    // The rows cover acked before printer=, acked after printer= and an unknown later='x' field,
    // and a line with no acked=. The last must give hasAcked false and acked 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        JobStatus s;
        ASSERT_TRUE(ParseStatusLine(c.line.c_str(), &s));
        EXPECT_TRUE(s.waiting);
        EXPECT_EQ(s.job, 3u);
        EXPECT_EQ(s.hasAcked, c.hasAcked);
        EXPECT_EQ(s.acked, c.acked);
    }
}

// JobEndTableIsInOrder is asserted first, so the loop can trust each row's end. A DELIVERED line
// names no step or reason, so looking up a DELIVERED row's name must fail. For every other row,
// its name under its own verdict must lead back to that same row, and its meaning must not be
// empty.
TEST(JobEndTable, RowsAreInOrderAndNamesAreUniquePerVerdict) {
    ASSERT_TRUE(JobEndTableIsInOrder());
    for (const JobEndInfo& row : kJobEnds) {
        JobEnd found = JOBEND_COUNT;
        if (row.verdict == VERDICT_DELIVERED) {
            EXPECT_FALSE(JobEndByName(row.verdict, row.name, &found));
            continue;
        }
        ASSERT_TRUE(JobEndByName(row.verdict, row.name, &found)) << row.name;
        EXPECT_EQ(found, row.end) << row.name;
        EXPECT_STRNE(row.meaning, "");
    }
}

}  // namespace

// The job number is the largest 64-bit value and the byte counts pass 4 GiB, so the reader's
// counts are 64-bit.
TEST(StatusReader, ReadsBothForms) {
    JobStatus s;
    ASSERT_TRUE(ParseStatusLine("DELIVERED job=18446744073709551615 read=5368709120 acked=5368709120 answer=3'OK\\x0A'\n", &s));
    EXPECT_EQ(s.verdict, VERDICT_DELIVERED);
    EXPECT_EQ(s.job, 18446744073709551615ull);
    EXPECT_EQ(s.read, 5368709120ull) << "job sizes beyond 4 GiB";
    EXPECT_EQ(s.acked, 5368709120ull);
    EXPECT_EQ(s.answerLength, 3u);
    // The answer is kept as sent, still escaped. answerShown counts the raw bytes the escapes
    // stand for: "OK\x0A" is 3, the same as answerLength, so nothing was cut.
    EXPECT_STREQ(s.answer, "OK\\x0A");
    EXPECT_EQ(s.answerShown, 3u);

    ASSERT_TRUE(ParseStatusLine("UNDELIVERED job=7 read=60000 acked=1000 step=answer rc=160 "
                               "text='Connection reset by peer' answer=0''\n",
                               &s));
    EXPECT_EQ(s.verdict, VERDICT_UNDELIVERED);
    EXPECT_EQ(s.job, 7u);
    EXPECT_EQ(s.read, 60000u);
    EXPECT_EQ(s.acked, 1000u);
    EXPECT_STREQ(s.name, "answer");
    EXPECT_EQ(s.end, JOBEND_ANSWER);
    EXPECT_EQ(s.rc, 160);
    EXPECT_STREQ(s.text, "Connection reset by peer");
    EXPECT_EQ(s.answerLength, 0u);

    // A negative code is accepted, because a minus sign is the only sign the reader takes.
    ASSERT_TRUE(ParseStatusLine("UNDELIVERED job=1 read=0 acked=0 step=stop rc=-1 text='' answer=0''\n", &s));
    EXPECT_EQ(s.rc, -1);
}

// The answer as the server escapes it, cut to fit the line: every byte
// value reads back, and the count of bytes shown says how much was cut.
TEST(StatusReader, AnswerEscapedAndCutAsTheServerSendsIt) {
    // The answer is 1026 bytes: every byte value four times, then a quote and a backslash that
    // both need escaping.
    std::string answer;
    for (int i = 0; i < 4 * 256; ++i) answer += static_cast<char>(i % 256);
    answer += "'\\";
    char escaped[1024];
    const std::string head = "DELIVERED job=1 read=9 acked=9 answer=" + std::to_string(answer.size()) + "'";
    // The escape buffer is cut so that head, escaped text and the closing "'\n" stay within the
    // line limit. kxEscapeText returns the count of source bytes it escaped, and the reader must
    // report that same count as answerShown.
    const size_t shown = kxEscapeText(escaped, sizeof escaped - head.size() - 2, answer.data(), answer.size(), KXESC_ASCII);
    const std::string line = head + escaped + "'\n";
    ASSERT_LE(line.size(), kStatusLineMax);
    JobStatus s;
    ASSERT_TRUE(ParseStatusLine(line.c_str(), &s)) << line;
    EXPECT_EQ(s.answerShown, shown);
    EXPECT_LT(s.answerShown, s.answerLength) << "a cut answer must show as cut";
    EXPECT_STREQ(s.answer, escaped);
}

// Each refused line names the fault in the message, so a failure shows which rule of the reader
// gave way.
TEST(StatusReader, RefusesEveryOtherLine) {
    struct Case {
        const char* line;
        const char* fault;
    };
    // The header is 43 bytes, then 1000 'a' and "'\n", so the line is 1045 bytes and over the
    // limit. It also shows fewer bytes than the 2000 it claims.
    const std::string tooLong = "DELIVERED job=1 read=1 acked=1 answer=2000'" + std::string(1000, 'a') + "'\n";
    const Case cases[] = {
        {"DELIVERED job=1 read=5 acked=4 answer=0''\n", "delivered with bytes unacknowledged"},
        {"UNDELIVERED job=1 read=5 acked=6 step=send rc=1 text='' answer=0''\n", "more acknowledged than read"},
        {"DELIVERED job=1 read=5 acked=5 answer=0''", "no line end: a cut line"},
        {"DELIVERED job=1 read=5 acked=5 answer=0''\r\n", "a CR before the line end"},
        {"DELIVERED job=1 read=5 acked=5 answer=0'' \n", "a blank after the last field"},
        {"DELIVERED  job=1 read=5 acked=5 answer=0''\n", "two blanks"},
        {"delivered job=1 read=5 acked=5 answer=0''\n", "keyword in lower case"},
        {"DELIVEREDX job=1 read=5 acked=5 answer=0''\n", "another keyword"},
        {"OK\n", "not a status line"},
        {"\n", "an empty line"},
        {"", "nothing"},
        {"DELIVERED read=5 job=1 acked=5 answer=0''\n", "fields out of order"},
        {"DELIVERED job=1 read=5 acked=5\n", "the answer missing"},
        {"DELIVERED job=1 read=5 acked=5 step=send rc=1 text='' answer=0''\n", "failure fields on delivered"},
        {"UNDELIVERED job=1 read=5 acked=0 answer=0''\n", "no step, code and text on undelivered"},
        {"UNDELIVERED job=1 read=5 acked=0 step= rc=1 text='' answer=0''\n", "an empty step"},
        {"UNDELIVERED job=1 read=5 acked=0 step=Send rc=1 text='' answer=0''\n", "a step in capitals"},
        {"UNDELIVERED job=1 read=5 acked=0 step=send rc=2147483648 text='' answer=0''\n", "a code beyond 32 bits"},
        {"UNDELIVERED job=1 read=5 acked=0 step=send rc=+1 text='' answer=0''\n", "a sign other than minus"},
        {"DELIVERED job=18446744073709551616 read=5 acked=5 answer=0''\n", "a job number beyond 64 bits"},
        {"DELIVERED job=-1 read=5 acked=5 answer=0''\n", "a negative count"},
        {"DELIVERED job= read=5 acked=5 answer=0''\n", "an empty number"},
        {"DELIVERED job=1 read=0x5 acked=0x5 answer=0''\n", "a number not decimal"},
        {"DELIVERED job=1 read=5 acked=5 answer=2'a'b'\n", "a quote inside the answer"},
        {"DELIVERED job=1 read=5 acked=5 answer=1'\x01'\n", "a raw control byte in the answer"},
        {"DELIVERED job=1 read=5 acked=5 answer=1'\xC3'\n", "a raw byte above 0x7F"},
        {"DELIVERED job=1 read=5 acked=5 answer=1'\\n'\n", "an escape the server never makes"},
        {"DELIVERED job=1 read=5 acked=5 answer=1'\\x0a'\n", "lower-case hex"},
        {"DELIVERED job=1 read=5 acked=5 answer=1'\\x0'\n", "a cut escape"},
        {"DELIVERED job=1 read=5 acked=5 answer=1'\\'\n", "a lone backslash"},
        {"DELIVERED job=1 read=5 acked=5 answer=1'ab'\n", "more answer shown than kept"},
        {"DELIVERED job=1 read=5 acked=5 answer=0'\n", "an unclosed quote"},
        {tooLong.c_str(), "a line longer than 1024 bytes"},
        {"UNDELIVERED job=1 read=5 acked=0 step=reset rc=1 text='' answer=0''\n", "a reason given as a step"},
        {"UNCONFIRMED job=1 read=5 acked=5 reason=send rc=0 text='' answer=0''\n", "a step given as a reason"},
        {"UNCONFIRMED job=1 read=5 acked=5 step=reset rc=0 text='' answer=0''\n", "step= on unconfirmed"},
        {"UNCONFIRMED job=1 read=5 acked=5 reason=early- rc=0 text='' answer=0''\n", "a name ending in a hyphen"},
        {"UNCONFIRMED job=1 read=5 acked=6 reason=reset rc=0 text='' answer=0''\n", "more acknowledged than read"},
        {"DELIVERED job=1 read=5 acked=5 pages= answer=0''\n", "an empty page count"},
        {"UNDELIVERED job=1 read=5 acked=5 pages=2 step=send rc=1 text='' answer=0''\n", "pages on undelivered"},
        {"WAITING job=1 step=open rc=166 text='x'\n", "a waiting line without since"},
        {"WAITING job=1 step=silent rc=0 text='' since=1\n", "a reason as a waiting step"},
        {"WAITING job=1 read=0 step=open rc=166 text='x' since=1\n", "byte counts on a waiting line"},
        {"WAITING job=1 step=send rc=0 text='' since=1 acked=\n", "an empty acked count"},
        {"WAITING job=1 step=send rc=0 text='' since=1 printer='x\n", "an unclosed printer report"},
        {"WAITING job=1 step=send rc=0 text='' since=1 acked=1 acked=2\n", "acked twice"},
        {"WAITING job=1 step=send rc=0 text='' since=1 printer='x' acked=1\n", "a quoted printer report"},
        {"WAITING job=1 step=send rc=0 text='' since=1 Later=1\n", "an unknown field in capitals"},
        {"DELIVERED job=1 read=5 acked=5 later='x answer=0''\n", "an unknown field's unclosed quote"},
        {"DELIVERED job=1 read=5 acked=5 rc=0 answer=0''\n", "a known field out of its place"},
        {"DELIVERED job=1 read=5 acked=5 answer=0'' acked=5\n", "a second acked on a verdict"},
    };
    for (const Case& c : cases) {
        JobStatus s;
        EXPECT_FALSE(ParseStatusLine(c.line, &s)) << c.fault << ": " << c.line;
    }
    // A null line with a null result must be refused too, not read.
    EXPECT_FALSE(ParseStatusLine(nullptr, nullptr));
}

// The contract between the two sides: whatever the job pump writes, the
// clients read back field for field (large numbers, every step, codes whose
// text needs escaping, answers of every byte value and of any length).
TEST(StatusReader, ReadsEveryLineTheJobPumpWrites) {
    // The answers are empty, short, all 256 byte values (filled in below), and 32767 bytes that
    // all need escaping. The codes run from -1 to the largest 32-bit value.
    std::string answers[] = {"", "OK", "", std::string(32767, '\xFF')};
    for (int i = 0; i < 256; ++i) answers[2] += static_cast<char>(i);
        const int32_t codes[] = {-1, 0, 114, 140, 160, 166, 299, 2147483647};
    // Every JobEnd is formatted with every answer and code, then read back.
    for (int e = 0; e < JOBEND_COUNT; ++e) {
        const JobEnd end = static_cast<JobEnd>(e);
        for (const std::string& answer : answers) {
            for (int32_t rc : codes) {
                JobOutcome o;
                o.job = 18446744073709551615ull;
                o.read = 5368709120ull;
                // acked equals read only for DELIVERED, because the reader refuses a delivered
                // line with bytes unacknowledged. 4096 of 5368709120 is legal for every other end.
                o.acked = end == JOBEND_DELIVERED ? o.read : 4096;
                o.end = end;
                o.rc = rc;
                o.answer = answer.data();
                o.answerLength = static_cast<int32_t>(answer.size());
                char line[kStatusLineMax + 1];
                // The formatter must produce a line for every combination, never 0.
                ASSERT_GT(FormatJobStatus(line, sizeof line, o), 0u);
                JobStatus s;
                ASSERT_TRUE(ParseStatusLine(line, &s)) << line;
                EXPECT_EQ(s.verdict, VerdictOf(end));
                EXPECT_EQ(s.end, end);
                EXPECT_FALSE(s.waiting);
                EXPECT_EQ(s.job, o.job);
                EXPECT_EQ(s.read, o.read);
                EXPECT_EQ(s.acked, o.acked);
                EXPECT_EQ(s.answerLength, answer.size());
                EXPECT_LE(s.answerShown, s.answerLength);
                // Answers under 200 bytes must fit whole. The 256-byte and 32767-byte answers may
                // be cut.
                if (answer.size() < 200) {
                    EXPECT_EQ(s.answerShown, answer.size()) << "a short answer is cut: " << line;
                }
                // Only failed and unconfirmed lines carry the step or reason name, code and text.
                if (end != JOBEND_DELIVERED) {
                    EXPECT_STREQ(s.name, JobEndOf(end).name);
                    EXPECT_EQ(s.rc, rc);
                    char text[256];
                    // A code of 0 has empty text. Any other code's text is compared escaped, as
                    // the reader keeps text the way the line sent it.
                    const char* plain = rc != 0 ? kxErrorText(rc) : "";
                    kxEscapeText(text, sizeof text, plain, strlen(plain), KXESC_ASCII);
                    EXPECT_STREQ(s.text, text);
                }
            }
        }
    }
}

// The printer's own word rides at the end of a line: written after the
// answer (which is cut to leave room for it), read back field for field,
// and skipped by a reader where it does not know a field.
TEST(StatusReader, PrinterFieldsRideAtTheEndAndUnknownFieldsAreSkipped) {
    // The first supply's name holds quotes that must be escaped in the line. The second has no
    // color, which is written as none, and its level is kSupplyLevelSomeLeft, written as -3.
    PrinterSupply supplies[2];
    kxCopyField(supplies[0].name, "Black Toner 'K'");  // a quote in a name is escaped
    kxCopyField(supplies[0].type, "toner");
    kxCopyField(supplies[0].color, "#000000");
    supplies[0].level = 25;
    kxCopyField(supplies[1].name, "Drum");
    kxCopyField(supplies[1].type, "opc");
    supplies[1].level = kSupplyLevelSomeLeft;
    JobOutcome o;
    o.job = 3;
    o.read = o.acked = 10;
    o.end = JOBEND_SILENT;
    o.rc = 140;
    // The 5000-byte answer is cut so the trailing pages, printer and supply fields still fit
    // within the line.
    const std::string answer(5000, 'A');  // far more than the line holds
    o.answer = answer.data();
    o.answerLength = static_cast<int32_t>(answer.size());
    o.hasPrinter = true;
    // Bits 1 and 4 are written as media-empty,door-open.
    o.printerReasons = (1u << 1) | (1u << 4);
    o.supplies = supplies;
    o.supplyCount = 2;
    o.hasPages = true;
    o.pages = 4;
    char line[kStatusLineMax + 1];
    const size_t n = FormatJobStatus(line, sizeof line, o);
    ASSERT_GT(n, 0u);
    ASSERT_LE(n, kStatusLineMax);
    const std::string text(line, n);
    // On this UNCONFIRMED line pages= follows the answer, then printer=, then one supply= per
    // entry in the form type,level,color,'name'.
    EXPECT_NE(std::string::npos,
              text.find("' pages=4 printer=media-empty,door-open supply=toner,25,#000000,'Black Toner \\x27K\\x27' "
                        "supply=opc,-3,none,'Drum'\n"))
        << text;
    JobStatus s;
    ASSERT_TRUE(ParseStatusLine(line, &s)) << text;
    EXPECT_EQ(VERDICT_UNCONFIRMED, s.verdict);
    EXPECT_TRUE(s.hasPages);
    EXPECT_EQ(4u, s.pages);
    EXPECT_TRUE(s.hasPrinter);
    EXPECT_STREQ("media-empty,door-open", s.printer);
    ASSERT_EQ(2u, s.supplyCount);
    EXPECT_STREQ("Black Toner \\x27K\\x27", s.supplies[0].name);  // as sent: escaped
    EXPECT_EQ(25, s.supplies[0].level);
    EXPECT_STREQ("opc", s.supplies[1].type);
    EXPECT_EQ(kSupplyLevelSomeLeft, s.supplies[1].level);
    EXPECT_STREQ("none", s.supplies[1].color);

    // A WAITING line with the printer's reasons.
    const size_t w = FormatWaiting(line, sizeof line, 7, JOBEND_OPEN, 166, nullptr, 12, true, 1u << 6);
    EXPECT_EQ("WAITING job=7 step=open rc=166 text='Connection refused' since=12 printer=offline\n",
              std::string(line, w));
    ASSERT_TRUE(ParseStatusLine(line, &s));
    EXPECT_TRUE(s.waiting);
    EXPECT_STREQ("offline", s.printer);

    // A later server's unknown fields are skipped, as long as they keep the shape of a name=value
    // field. Duplicates, bad keywords, levels over 100, unquoted supply names and nameless fields
    // are refused.
    const struct {
        const char* line;
        bool ok;
        const char* why;
    } rows[] = {
        {"DELIVERED job=1 read=5 acked=5 answer=0'' tray=2 note='a b' printer=none\n", true,
         "fields of a later server are skipped"},
        {"WAITING job=1 step=send rc=0 text='' since=3 stalled=yes printer=media-jam\n", true, "the same on WAITING"},
        {"DELIVERED job=1 read=5 acked=5 answer=0'' printer=none printer=offline\n", false, "a field twice"},
        {"DELIVERED job=1 read=5 acked=5 pages=2 answer=0'' pages=3\n", false, "pages twice"},
        {"DELIVERED job=1 read=5 acked=5 answer=0'' printer=,offline\n", false, "an empty keyword"},
        {"DELIVERED job=1 read=5 acked=5 answer=0'' printer=Offline\n", false, "a keyword in capitals"},
        {"DELIVERED job=1 read=5 acked=5 answer=0'' supply=toner,101,none,'x'\n", false, "a level above 100"},
        {"DELIVERED job=1 read=5 acked=5 answer=0'' supply=toner,5,none,x\n", false, "an unquoted supply name"},
        {"DELIVERED job=1 read=5 acked=5 answer=0'' note='open\n", false, "an unclosed quote in a skipped field"},
        {"DELIVERED job=1 read=5 acked=5 answer=0'' =x\n", false, "a field without a name"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.ok, ParseStatusLine(r.line, &s)) << r.why << ": " << r.line;
    }
    // After skipping tray= and note=, the reader still takes the known printer= field that follows
    // them.
    ASSERT_TRUE(ParseStatusLine(rows[0].line, &s));
    EXPECT_STREQ("none", s.printer);
}
