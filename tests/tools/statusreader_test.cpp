// The status line reader that the pipe client and the CUPS backend share:
// both forms read into their fields, every line the job pump writes reads
// back exactly, and every line that does not say plainly how the job ended
// is refused (a refused line makes the client retry, never call the job
// done).
#include "tools/statusreader.h"

#include <gtest/gtest.h>

#include <string>

#include "kxlib/util/kxtext.h"
#include "server/jobstatus.h"

// Both forms read into their fields: the job number is the largest 64-bit value, and read and
// acked are 5368709120, which is 5 GiB. The answer is kept as escaped text, while answerLength is
// the byte count declared before the quote.
TEST(StatusReader, ReadsBothForms) {
    JobStatus s;
    // The quoted answer is the six characters O, K, backslash, x, 0, A, but the escape stands for
    // one byte, so three bytes are shown and answerShown is 3.
    ASSERT_TRUE(ParseJobStatus("DELIVERED job=18446744073709551615 read=5368709120 acked=5368709120 answer=3'OK\\x0A'\n", &s));
    EXPECT_TRUE(s.delivered);
    EXPECT_EQ(s.job, 18446744073709551615ull);
    EXPECT_EQ(s.read, 5368709120ull) << "job sizes beyond 4 GiB";
    EXPECT_EQ(s.acked, 5368709120ull);
    EXPECT_EQ(s.answerLength, 3u);
    EXPECT_STREQ(s.answer, "OK\\x0A");
    EXPECT_EQ(s.answerShown, 3u);

    // An undelivered line carries step, rc and text between acked and the answer. Here acked
    // (1000) is below read (60000), which is allowed only when the job was not delivered.
    ASSERT_TRUE(ParseJobStatus("UNDELIVERED job=7 read=60000 acked=1000 step=answer rc=160 "
                               "text='Connection reset by peer' answer=0''\n",
                               &s));
    EXPECT_FALSE(s.delivered);
    EXPECT_EQ(s.job, 7u);
    EXPECT_EQ(s.read, 60000u);
    EXPECT_EQ(s.acked, 1000u);
    EXPECT_STREQ(s.step, "answer");
    EXPECT_EQ(s.rc, 160);
    EXPECT_STREQ(s.text, "Connection reset by peer");
    EXPECT_EQ(s.answerLength, 0u);

    // A code may be negative, so the minus sign must read back as rc -1.
    ASSERT_TRUE(ParseJobStatus("UNDELIVERED job=1 read=0 acked=0 step=stop rc=-1 text='' answer=0''\n", &s));
    EXPECT_EQ(s.rc, -1);
}

// The answer as the server escapes it, cut to fit the line: every byte
// value reads back, and the count of bytes shown says how much was cut.
TEST(StatusReader, AnswerEscapedAndCutAsTheServerSendsIt) {
    // The answer holds every byte value four times plus a quote and a backslash, 1026 bytes in
    // all, and most of them escape to several characters.
    std::string answer;
    for (int i = 0; i < 4 * 256; ++i) answer += static_cast<char>(i % 256);
    answer += "'\\";
    char escaped[1024];
    const std::string head = "DELIVERED job=1 read=9 acked=9 answer=" + std::to_string(answer.size()) + "'";
    // The escaper gets the space left after the head, the closing quote and the line end, so the
    // finished line cannot outgrow the buffer. The test expects its return value to match the
    // reader's answerShown.
    const size_t shown = kxEscapeText(escaped, sizeof escaped - head.size() - 2, answer.data(), answer.size(), KXESC_ASCII);
    const std::string line = head + escaped + "'\n";
    ASSERT_LE(line.size(), kJobStatusMax);
    JobStatus s;
    ASSERT_TRUE(ParseJobStatus(line.c_str(), &s)) << line;
    EXPECT_EQ(s.answerShown, shown);
    // 1026 bytes cannot all fit once escaped, so the declared length must stay above the count
    // shown.
    EXPECT_LT(s.answerShown, s.answerLength) << "a cut answer must show as cut";
    EXPECT_STREQ(s.answer, escaped);
}

// Each case pairs a line with the one fault it holds, and every one of them must be refused.
TEST(StatusReader, RefusesEveryOtherLine) {
    struct Case {
        const char* line;
        const char* fault;
    };
    // The line is 43 bytes of head, 1000 of answer and 2 of closing quote and line end, 1045 bytes
    // in all.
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
    };
    for (const Case& c : cases) {
        JobStatus s;
        EXPECT_FALSE(ParseJobStatus(c.line, &s)) << c.fault << ": " << c.line;
    }
    // A null line with a null result is refused as well.
    EXPECT_FALSE(ParseJobStatus(nullptr, nullptr));
}

// The contract between the two sides: whatever the job pump writes, the
// clients read back field for field (large numbers, every step, codes whose
// text needs escaping, answers of every byte value and of any length).
TEST(StatusReader, ReadsEveryLineTheJobPumpWrites) {
    // The answers are an empty one, a short plain one, every byte value once (filled in below),
    // and 32767 bytes that each need escaping, far more than any line can show.
    std::string answers[] = {"", "OK", "", std::string(32767, '\xFF')};
    for (int i = 0; i < 256; ++i) answers[2] += static_cast<char>(i);
    // Every step is tried, delivered included, against codes from -1 up to the largest 32-bit
    // value.
    const JobStep steps[] = {JOB_DELIVERED, JOB_FAILED_OPEN, JOB_FAILED_SEND, JOB_FAILED_ANSWER, JOB_FAILED_STOP};
    const int32_t codes[] = {-1, 0, 114, 140, 160, 166, 299, 2147483647};
    for (JobStep step : steps) {
        for (const std::string& answer : answers) {
            for (int32_t rc : codes) {
                JobOutcome o;
                o.job = 18446744073709551615ull;
                o.read = 5368709120ull;
                // A delivered line must have acked equal to read; the failed steps use 4096, below
                // read, as the reader permits.
                o.acked = step == JOB_DELIVERED ? o.read : 4096;
                o.step = step;
                o.rc = rc;
                o.answer = answer.data();
                o.answerLength = static_cast<int32_t>(answer.size());
                char line[JOBSTATUS_LINE_MAX + 1];
                // A return of zero would mean nothing was written, so each outcome must format to
                // a line.
                ASSERT_GT(FormatJobStatus(line, sizeof line, o), 0u);
                JobStatus s;
                ASSERT_TRUE(ParseJobStatus(line, &s)) << line;
                EXPECT_EQ(s.delivered, step == JOB_DELIVERED);
                EXPECT_EQ(s.job, o.job);
                EXPECT_EQ(s.read, o.read);
                EXPECT_EQ(s.acked, o.acked);
                EXPECT_EQ(s.answerLength, answer.size());
                EXPECT_LE(s.answerShown, s.answerLength);
                // Only answers under 200 bytes must show whole. The 256-byte and 32767-byte
                // answers may be cut, and then the check above only bounds the count shown.
                if (answer.size() < 200) {
                    EXPECT_EQ(s.answerShown, answer.size()) << "a short answer is cut: " << line;
                }
                // Step, code and text exist only on undelivered lines. The expected text is the
                // error text for rc, escaped the same way the pump escapes it, so the two must
                // match character for character.
                if (step != JOB_DELIVERED) {
                    EXPECT_STREQ(s.step, JobStepName(step));
                    EXPECT_EQ(s.rc, rc);
                    char text[256];
                    const char* plain = kxErrorText(rc);
                    kxEscapeText(text, sizeof text, plain, strlen(plain), KXESC_ASCII);
                    EXPECT_STREQ(s.text, text);
                }
            }
        }
    }
}
