// SPDX-License-Identifier: Apache-2.0
// The ports' naming rule: what each typed name becomes, and which names are
// refused and why. netjob, "netjob -d", pipesend and the CUPS backend all
// take names through it, so one table covers them.
#include "protocol/pipename.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct NameCase {
    const char* name;    // the test's name
    std::string typed;   // what a person typed
    PipeNameCheck check;
    std::string full;    // the pipe name, also shown for most refusals
    std::string port;    // its last component
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class PipeNameRule : public ::testing::TestWithParam<NameCase> {};

TEST_P(PipeNameRule, GivesTheNameTheServerServes) {
    const NameCase& c = GetParam();
    PipeName name;
    EXPECT_EQ(MakePipeName(c.typed.c_str(), &name), c.check);
    EXPECT_EQ(name.full, c.full);
    EXPECT_EQ(name.port, c.port);
    // Both over-long names of the table are one character too long.
    EXPECT_EQ(name.length, c.check == PIPENAME_TOO_LONG ? kPipeNameMax + 1 : c.full.size());
}

const std::string k73(73, 'T');  // "\PIPE\" + 73 characters: the longest name

INSTANTIATE_TEST_SUITE_P(
    Table, PipeNameRule,
    ::testing::Values(
        NameCase{"BareNameGetsThePrefix", "prt2", PIPENAME_OK, "\\PIPE\\PRT2", "PRT2"},
        NameCase{"FullNameAnyCase", "\\pipe\\Prt2", PIPENAME_OK, "\\PIPE\\PRT2", "PRT2"},
        NameCase{"TwoLevels", "\\pipe\\spool\\prt3", PIPENAME_OK, "\\PIPE\\SPOOL\\PRT3", "PRT3"},
        // A slash does not make a name full, and is part of the port name.
        NameCase{"SlashInBareName", "a/b", PIPENAME_OK, "\\PIPE\\A/B", "A/B"},
        NameCase{"DashNameIsAPortName", "-L", PIPENAME_OK, "\\PIPE\\-L", "-L"},
        NameCase{"LongestBareName", k73, PIPENAME_OK, "\\PIPE\\" + k73, k73},
        NameCase{"LongestFullName", "\\pipe\\" + std::string(73, 't'), PIPENAME_OK, "\\PIPE\\" + k73, k73},
        // Cut, an over-long name would be another port's.
        NameCase{"BareNameOneTooLong", std::string(74, 'r'), PIPENAME_TOO_LONG, "", ""},
        NameCase{"FullNameOneTooLong", "\\pipe\\" + std::string(74, 'q'), PIPENAME_TOO_LONG, "", ""},
        NameCase{"FullNameOutsideThePipes", "C:\\x", PIPENAME_NOT_PIPE, "C:\\X", ""},
        NameCase{"PrefixWithoutBackslash", "\\pipe", PIPENAME_NOT_PIPE, "\\PIPE", ""},
        NameCase{"PrefixAsAComponentOnly", "\\pipex\\prt2", PIPENAME_NOT_PIPE, "\\PIPEX\\PRT2", ""},
        NameCase{"EmptyName", "", PIPENAME_NO_PORT, "\\PIPE\\", ""},
        NameCase{"PrefixOnly", "\\PIPE\\", PIPENAME_NO_PORT, "\\PIPE\\", ""},
        NameCase{"TrailingBackslash", "\\pipe\\spool\\", PIPENAME_NO_PORT, "\\PIPE\\SPOOL\\", ""},
        // The log would expand %X% in the port's log file name.
        NameCase{"PercentInPortName", "%X%", PIPENAME_PERCENT_IN_PORT, "\\PIPE\\%X%", "%X%"},
        NameCase{"PercentAboveThePort", "\\pipe\\%tmp%\\prt2", PIPENAME_PERCENT, "\\PIPE\\%TMP%\\PRT2", "PRT2"},
        // The pipe's socket would leave the pipes' directory.
        NameCase{"DotDotComponent", "\\pipe\\..\\x", PIPENAME_BAD_COMPONENT, "\\PIPE\\..\\X", "X"},
        NameCase{"DotComponent", "\\pipe\\.\\x", PIPENAME_BAD_COMPONENT, "\\PIPE\\.\\X", "X"},
        NameCase{"EmptyComponent", "\\pipe\\a\\\\b", PIPENAME_BAD_COMPONENT, "\\PIPE\\A\\\\B", "B"},
        NameCase{"DotDotPortName", "\\pipe\\spool\\..", PIPENAME_BAD_COMPONENT, "\\PIPE\\SPOOL\\..", ".."},
        NameCase{"BareNameClimbingOutBySlashes", "../../escape", PIPENAME_BAD_COMPONENT, "\\PIPE\\../../ESCAPE",
                 "../../ESCAPE"},
        NameCase{"EmptySlashComponent", "a//b", PIPENAME_BAD_COMPONENT, "\\PIPE\\A//B", "A//B"},
        NameCase{"SlashNameAsFullName", "/pipe/prt2", PIPENAME_BAD_COMPONENT, "\\PIPE\\/PIPE/PRT2", "/PIPE/PRT2"}),
    [](const ::testing::TestParamInfo<NameCase>& i) { return std::string(i.param.name); });

TEST(PipeNameRule, NullIsAnEmptyNameAndEveryRefusalHasWords) {
    PipeName name;
    EXPECT_EQ(MakePipeName(nullptr, &name), PIPENAME_NO_PORT);
    for (PipeNameCheck c : {PIPENAME_TOO_LONG, PIPENAME_NOT_PIPE, PIPENAME_NO_PORT, PIPENAME_PERCENT_IN_PORT,
                            PIPENAME_PERCENT, PIPENAME_BAD_COMPONENT})
        EXPECT_STRNE(PipeNameProblem(c), "") << c;
    EXPECT_STREQ(PipeNameProblem(PIPENAME_OK), "");
}

}  // namespace
