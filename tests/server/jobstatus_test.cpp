// The status line of the port's client protocol, formatted alone: the two
// forms, 64-bit numbers, escaping that a client can take between quotes,
// and the 1024-byte limit that never cuts an escape.
#include <gtest/gtest.h>

#include <string>

#include "server/jobstatus.h"

namespace {

// Formats into a NUL-filled buffer of the given size, by default one byte past JOBSTATUS_LINE_MAX,
// and keeps only the n characters FormatJobStatus reports, so bytes written past n would not reach
// the comparisons.
std::string Format(const JobOutcome& o, size_t size = JOBSTATUS_LINE_MAX + 1) {
    std::string line(size, '\0');
    size_t n = FormatJobStatus(&line[0], size, o);
    // Holds only if the formatter puts a NUL right after the n characters and none before them, so
    // a raw zero byte from an answer must come out escaped.
    EXPECT_EQ(n, strlen(line.c_str()));
    return line.substr(0, n);
}

// The outcome borrows the answer string's bytes instead of copying them, so the string must
// outlive every use of the result; a null answer gives a null pointer and a length of 0.
JobOutcome Outcome(JobStep step, int32_t rc, uint64_t job, uint64_t read, uint64_t acked, const std::string* answer) {
    JobOutcome o;
    o.job = job;
    o.read = read;
    o.acked = acked;
    o.step = step;
    o.rc = rc;
    o.answer = answer ? answer->data() : nullptr;
    o.answerLength = answer ? static_cast<int32_t>(answer->size()) : 0;
    return o;
}

struct StatusCase {
    const char* name;  // the fault it would catch
    JobStep step;
    int32_t rc;
    uint64_t job, read, acked;
    std::string answer;
    std::string line;
};

// Lets gtest name a failing row by the fault it would catch instead of printing the struct's raw
// bytes.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class JobStatusLine : public ::testing::TestWithParam<StatusCase> {};

TEST_P(JobStatusLine, IsExactlyThis) {
    const StatusCase& c = GetParam();
    // The answer pointer is never null here, so an empty answer is real bytes of length 0; this
    // shows as answer=0'' in the expected lines.
    EXPECT_EQ(Format(Outcome(c.step, c.rc, c.job, c.read, c.acked, &c.answer)), c.line);
}

// The length field counts raw bytes, not escaped characters: "@PJL OK\r\n" is 9 bytes and prints
// as 9 with CR and LF as \x0D\x0A, and the hostile row's 11 bytes include a NUL shown as \x00. A
// quote becomes \x27 and a backslash is doubled. Row names become test names, so they must be
// unique identifiers.
INSTANTIATE_TEST_SUITE_P(
    Table, JobStatusLine,
    ::testing::Values(
        StatusCase{"DeliveredWithAnswer", JOB_DELIVERED, 0, 1, 100000, 100000, "@PJL OK\r\n",
                   "DELIVERED job=1 read=100000 acked=100000 answer=9'@PJL OK\\x0D\\x0A'\n"},
        StatusCase{"DeliveredEmptyJobNoAnswer", JOB_DELIVERED, 0, 7, 0, 0, "", "DELIVERED job=7 read=0 acked=0 answer=0''\n"},
        StatusCase{"NumbersBeyond32Bits", JOB_DELIVERED, 0, 5000000000ull, 4294967301ull, 4294967301ull, "",
                   "DELIVERED job=5000000000 read=4294967301 acked=4294967301 answer=0''\n"},
        StatusCase{"OpenFailure", JOB_FAILED_OPEN, 124, 3, 0, 0, "",
                   "UNDELIVERED job=3 read=0 acked=0 step=open rc=124 text='No such file or directory' answer=0''\n"},
        StatusCase{"QuoteInTheCodeTextIsEscaped", JOB_FAILED_SEND, 155, 2, 10, 0, "",
                   "UNDELIVERED job=2 read=10 acked=0 step=send rc=155 text='Can\\x27t assign requested address' "
                   "answer=0''\n"},
        StatusCase{"AnswerStepWithPartialAcks", JOB_FAILED_ANSWER, 160, 1, 60000, 2048, "",
                   "UNDELIVERED job=1 read=60000 acked=2048 step=answer rc=160 text='Connection reset by peer' "
                   "answer=0''\n"},
        StatusCase{"StopStep", JOB_FAILED_STOP, 114, 4, 65536, 65536, "",
                   "UNDELIVERED job=4 read=65536 acked=65536 step=stop rc=114 text='Interrupted system call' "
                   "answer=0''\n"},
        StatusCase{"HostileAnswerBytesAreEscaped", JOB_DELIVERED, 0, 1, 1, 1,
                   std::string("\x1b]0;X\x07'\\\0\x7f\xff", 11),
                   "DELIVERED job=1 read=1 acked=1 answer=11'\\x1B]0;X\\x07\\x27\\\\\\x00\\x7F\\xFF'\n"}),
    [](const ::testing::TestParamInfo<StatusCase>& i) { return std::string(i.param.name); });

// A long answer is cut so that the line fits the pipe's outbound buffer,
// never inside an escape; the length field still says what was kept.
TEST(JobStatusLimit, LongAnswerIsCutAtAWholeEscapeWithin1024Bytes) {
    // 131 is odd, so any 256 bytes in a row take every value once; each seed shifts the pattern,
    // which moves where the cut lands between printable bytes and four-character escapes.
    for (int seed = 0; seed < 8; ++seed) {
        std::string answer(32767, '\0');
        for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<char>((i * 131 + seed * 7) % 256);
        // A failed answer step gives the UNDELIVERED form, so step, rc and text come before the
        // answer and leave less room for it.
        const std::string line = Format(Outcome(JOB_FAILED_ANSWER, 140, 9, 5, 5, &answer));
        ASSERT_LE(line.size(), 1024u);
        // An escape such as \xFF is at most 4 characters, so a cut made only at whole escapes
        // leaves at most 3 bytes unused: 1024 - 3 = 1021.
        EXPECT_GE(line.size(), 1021u) << "the room is used";
        ASSERT_EQ(line.substr(line.size() - 2), "'\n");
        // The length field gives the whole answer's 32767 bytes even though only a prefix of its
        // escaped text is shown.
        const std::string head = "answer=32767'";
        const size_t at = line.find(head);
        ASSERT_NE(at, std::string::npos) << line;
        const std::string shown = line.substr(at + head.size(), line.size() - 2 - at - head.size());
        // The shown part is the start of the whole escaped answer, ending
        // at an escape's boundary.
        std::string all(4 * answer.size() + 1, '\0');
        // Each byte escapes to at most 4 characters, so 4 * size + 1 is enough for the whole
        // escaped answer and its terminator.
        kxEscapeText(&all[0], all.size(), answer.data(), answer.size(), KXESC_ASCII);
        EXPECT_EQ(all.compare(0, shown.size(), shown), 0) << "seed " << seed;
        const char next = all[shown.size()];
        // A backslash or a printable byte that stands alone is the start of a whole escape, so the
        // cut fell between escapes and not inside one.
        EXPECT_TRUE(next == '\\' || (next >= 0x20 && next < 0x7F)) << "cut inside an escape, seed " << seed;
        EXPECT_EQ(shown.find('\''), std::string::npos);
        // The newline is the only byte outside printable ASCII that the line may hold.
        for (char c : line.substr(0, line.size() - 1)) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << static_cast<int>(c);
    }
}

TEST(JobStatusLimit, LengthWithoutAnswerBytesClaimsNothing) {
    JobOutcome o = Outcome(JOB_DELIVERED, 0, 1, 2, 2, nullptr);
    // The length says 50 but there are no bytes behind it; the expected 0'' shows that only bytes
    // actually present are counted.
    o.answerLength = 50;
    EXPECT_EQ(Format(o), "DELIVERED job=1 read=2 acked=2 answer=0''\n");
}

}  // namespace
