// SPDX-License-Identifier: Apache-2.0
// The per-pipe file name: the port name for the usual pipe, distinct names
// for pipes that share a last name or differ only in a separator.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "server/pipefile.h"

namespace {

TEST(PipeFileName, TableOfNames) {
    const struct {
        const char* pipe;
        const char* file;  // "" when refused
        const char* fault;
    } cases[] = {
        {"\\PIPE\\PRT2", "PRT2", "the usual pipe keeps the TMP/PORT layout"},
        {"PRT2", "PRT2", "a bare port name is its pipe"},
        {"/pipe/PRT2", "PRT2", "either separator, any case of the prefix"},
        {"\\PIPE\\SPOOL\\PRT2", "SPOOL%5CPRT2", "a deeper pipe with the same last name"},
        {"\\PIPE\\A/B", "A%2FB", "a slash would name a subdirectory"},
        {"\\PIPE\\A_B", "A_B", "an underscore stays, so A/B cannot meet it"},
        {"\\PIPE\\LP T", "LP%20T", "a blank"},
        {"\\PIPE\\\xC4X", "%C4X", "bytes from 0x80 on"},
        {"\\PIPE\\.", "", "a name that is the directory itself"},
        {"\\PIPE\\..", "", "a name that is the parent"},
        {"\\PIPE\\", "", "no name at all"},
    };
    for (const auto& c : cases) {
        char out[64];
        const bool ok = PipeFileName(c.pipe, out, sizeof out);
        EXPECT_EQ(ok, c.file[0] != '\0') << c.fault;
        EXPECT_STREQ(out, c.file) << c.fault;
    }
}

TEST(PipeFileName, TooLongIsRefusedNeverCut) {
    char out[8];
    EXPECT_TRUE(PipeFileName("\\PIPE\\ABCDEFG", out, sizeof out));
    EXPECT_FALSE(PipeFileName("\\PIPE\\ABCDEFGH", out, sizeof out));
    EXPECT_STREQ(out, "");
    EXPECT_FALSE(PipeFileName("\\PIPE\\ABCDE/", out, sizeof out)) << "an escape must not be cut either";
}

// Every pair of two-character names below \PIPE\ from a set of awkward
// characters gets its own file name.
TEST(PipeFileName, NoTwoPipesShareAName) {
    const std::string chars = "Aa_/\\ .%-";
    std::set<std::string> names;
    size_t count = 0;
    for (char a : chars)
        for (char b : chars) {
            const std::string pipe = std::string("\\PIPE\\X") + a + b;
            char out[64];
            ASSERT_TRUE(PipeFileName(pipe.c_str(), out, sizeof out)) << pipe;
            names.insert(out);
            ++count;
        }
    EXPECT_EQ(names.size(), count);
}

}  // namespace
