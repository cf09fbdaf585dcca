// SPDX-License-Identifier: Apache-2.0
// The substitution engine: references, escapes, quotes, unterminated and
// unresolved references, empty closing delimiters, and results that would
// outgrow the work buffer or the caller's buffer.
#include "kxlib/util/kxsubst.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testenv.h"

namespace {

class KxSubst : public ::testing::Test {
protected:
    // Fixing TMP and removing NOPE, A and OTHER keeps the table results independent of the
    // environment the tests run in.
    void SetUp() override {
        env.set("TMP", "D:\\TMP");
        env.unset("NOPE");
        env.unset("A");
        env.unset("OTHER");
    }
    // Runs kxSubstEnv on a copy of text in a buffer of the assumed size.
    std::string subEnv(int mode, const char* open, const char* close, const std::string& text,
                       const char* dflt) {
        // The text must be shorter than KX_SUBST_BUFFER; it is copied with its terminator into a
        // zeroed buffer of that size, which kxSubstEnv edits in place.
        std::vector<char> buf(KX_SUBST_BUFFER, '\0');
        memcpy(buf.data(), text.c_str(), text.size() + 1);
        return kxSubstEnv(mode, open, close, buf.data(), dflt);
    }
    testenv::ScopedEnv env;
};

struct EnvCase {
    int mode;
    const char* open;
    const char* close;
    const char* before;
    // dflt is the text put in place of an unresolved reference; null leaves the reference as
    // written.
    const char* dflt;  // "(null)" stands for a null default
    const char* after;
    const char* fault;  // what a wrong result would reveal
};

TEST_F(KxSubst, EnvironmentReferences) {
    const EnvCase cases[] = {
        {'X', "%", "%", "%TMP%\\job.trc", "", "D:\\TMP\\job.trc", "plain reference"},
        {'X', "%", "%", "%tmp%\\x", "", "D:\\TMP\\x", "environment names are upper-cased"},
        {'x', "%", "%", "%tmp%\\x", "", "D:\\TMP\\x", "upper-cased whatever the mode"},
        {'X', "%", "%", "100%% done", "", "100% done", "doubled delimiter is an escape"},
        {'X', "%", "%", "%%TMP%", "", "%TMP%", "escape, then an unterminated reference"},
        {'X', "%", "%", "%NOPE%x", "", "x", "the default stands in"},
        {'X', "%", "%", "%NOPE%x", "(null)", "%NOPE%x", "no default: left as written"},
        {'X', "%", "%", "a%TMP", "", "a%TMP", "unterminated reference stays"},
        {'X', "%", "%", "%", "", "%", "a lone delimiter"},
        {'X', "%", "%", "", "", "", "empty text"},
        {'X', "%", "%", "%%", "", "%", "escape at the end"},
        {'X', "%", "%", "a%%%TMP%b", "", "a%D:\\TMPb", "escape, then a reference"},
        {'X', "%", "%", "%TMP%%TMP%", "", "D:\\TMPD:\\TMP", "adjacent references"},
        {'X', "%", "%", "x%%", "", "x%", "escape after text"},
        {'X', "$(", ")", "$(TMP)\\a", "", "D:\\TMP\\a", "two-character opening"},
        {'X', "$(", ")", "$()", "", "$()", "empty name stays"},
        {'X', "$(", ")", "$($(", "", "$(", "two-character escape"},
        {'X', "$(", ")", "$(X", "", "$(X", "no closing parenthesis"},
        {'X', "$(", ")", "$x $(TMP)", "", "$x D:\\TMP", "partial opening is plain text"},
        {'X', "$(", "))", "$(TMP))+", "", "D:\\TMP+", "two-character closing"},
        {'X', "$(", "))", "$())x", "", "$())x", "empty name: only the closing's first character taken"},
        {'X', "$", "", "$TMP/x", "", "D:\\TMP/x", "empty closing: name ends at a non-name character"},
        {'X', "$", "", "$9", "", "", "digits form a name; default removes it"},
        {'X', "$", "", "$ x", "", "$ x", "lone opening followed by a blank"},
        {'X', "$", "", "$A$TMP", "(null)", "$A$TMP", "unresolved: the ending character is copied unexamined"},
        {'X', "$", "", "$TMP$TMP", "", "D:\\TMP$TMP", "resolved: the ending character is copied unexamined"},
        {'X', "$", "", "x$TMP", "", "xD:\\TMP", "name running to the end of the text"},
        {'X', "$", "", "x$NOPE", "(null)", "x$NOPE", "unresolved name at the end"},
        {'X', "$", "", "$", "", "$", "lone opening at the end"},
        {'X', "", "%", "%TMP%", "", "%TMP%", "empty opening leaves the text unchanged"},
        {'T', "%", "%", "\"%TMP%\" %TMP%", "", "\"%TMP%\" D:\\TMP", "quotes protect a reference"},
        {'X', "%", "%", "\"%TMP%\" %TMP%", "", "\"D:\\TMP\" D:\\TMP", "no quote handling without t"},
        {'T', "%", "%", "it's %TMP%", "", "it's %TMP%", "an unclosed quote runs to the end"},
        {'t', "%", "%", "'%TMP%' %TMP%", "", "'%TMP%' D:\\TMP", "single quotes, lower-case t"},
        {'T', "$", "", "$TMP\"$TMP\"", "", "D:\\TMP\"D:\\TMP\"", "the ending character is no quote start"},
    };
    for (const EnvCase& c : cases) {
        // The "(null)" marker is turned into a real null default before the call.
        const char* dflt = strcmp(c.dflt, "(null)") == 0 ? nullptr : c.dflt;
        EXPECT_EQ(c.after, subEnv(c.mode, c.open, c.close, c.before, dflt))
            << "'" << c.before << "': " << c.fault;
    }
}

// Runs in a child started with a mixed-case variable in its environment.
TEST(KxSubstHelper, DISABLED_ExpandMixedCase) {
    char text[KX_SUBST_BUFFER];
    snprintf(text, sizeof text, "<%%mixed_var%%><%%gone%%>");
    // A null default leaves the unresolved %gone% as written in the output.
    printf("RESULT[%s]\n", kxSubstEnv('X', "%", "%", text, nullptr));
}

TEST_F(KxSubst, EnvironmentNamesAreFoundWithoutRegardToCase) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    // The child gets MiXeD_Var while the text asks for mixed_var, so the upper-cased name
    // MIXED_VAR must find it without regard to case.
    auto r = testenv::runProcess({self}, {testenv::setVar("GTEST_ALSO_RUN_DISABLED_TESTS", "1"),
                                          testenv::setVar("GTEST_FILTER", "KxSubstHelper.*"),
                                          testenv::setVar("MiXeD_Var", "found"),
                                          testenv::unsetVar("GONE"), testenv::unsetVar("gone")});
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("RESULT[<found><%gone%>]")) << r.out;
}

TEST_F(KxSubst, VariablesRemovedSinceTheStartAreNotFound) {
    // The environment block is taken at start; a variable removed later
    // must not come back through the case-blind search.
    env.unset("HOME");
    env.unset("PATH");
    // With HOME and PATH removed and a null default, both lower-case references stay unchanged.
    EXPECT_EQ("%home%%path%", subEnv('X', "%", "%", "%home%%path%", nullptr));
}

TEST_F(KxSubst, ValuesAreNotScannedAgain) {
    env.set("LOOP", "%TMP%");
    // LOOP's value "%TMP%" is inserted once and not expanded again.
    EXPECT_EQ("%TMP%", subEnv('X', "%", "%", "%LOOP%", ""));
}

TEST_F(KxSubst, PairsCompareNamesByteForByte) {
    char text[KX_SUBST_BUFFER];
    snprintf(text, sizeof text, "copy $(NAME) $(name) $(OTHER)");
    // In mode 'X' the name NAME matches both $(NAME) and $(name), while 'x' matches only the exact
    // bytes; the pair list ends at a null name.
    kxSubstPairs('X', "$(", ")", text, "NAME", "a.log", static_cast<const char*>(nullptr));
    EXPECT_STREQ("copy a.log a.log $(OTHER)", text);

    snprintf(text, sizeof text, "copy $(NAME) $(name) $(OTHER)");
    kxSubstPairs('x', "$(", ")", text, "NAME", "a.log", static_cast<const char*>(nullptr));
    EXPECT_STREQ("copy a.log $(name) $(OTHER)", text);

    // The first matching pair decides, even with a null value.
    snprintf(text, sizeof text, "$(A)$(B)");
    // The first pair named A has a null value and decides the lookup, so $(A) stays as written and
    // the later A = "2" is never used.
    kxSubstPairs('X', "$(", ")", text, "A", static_cast<const char*>(nullptr), "A", "2", "B", "3",
                 static_cast<const char*>(nullptr));
    EXPECT_STREQ("$(A)3", text);
}

TEST_F(KxSubst, FormatFillsEveryOccurrenceFromTheSameArguments) {
    char text[KX_SUBST_BUFFER];
    snprintf(text, sizeof text, "[%%n%%|%%N%%|%%m%%]");
    // The format is filled once from the same arguments, so both references get "007-x", and %m%,
    // which has no pair, stays.
    kxSubstFormat('X', "%", "%", text, "N", "%03d-%s", 7, "x");
    EXPECT_STREQ("[007-x|007-x|%m%]", text);
    snprintf(text, sizeof text, "[%%n%%|%%N%%]");
    kxSubstFormat('x', "%", "%", text, "N", "%d", 5);
    EXPECT_STREQ("[%n%|5]", text);
}

TEST_F(KxSubst, ResultIsCutAtTheCallersBuffer) {
    env.set("BIG", std::string(100, 'v'));
    // Exactly sized heap buffer: any write beyond it shows under the sanitizer.
    const size_t size = 16;
    char* text = static_cast<char*>(malloc(size));
    // "ab%BIG%cd" fits the 16 bytes; the result keeps "ab" and 13 of the 100 v's, 15 characters
    // plus terminator, and drops "cd".
    snprintf(text, size, "ab%%BIG%%cd");
    kxSubstEnvN('X', "%", "%", text, size, "");
    EXPECT_EQ("ab" + std::string(13, 'v'), std::string(text));
    free(text);

    text = static_cast<char*>(malloc(size));
    snprintf(text, size, "$(N)$(N)$(N)");
    // Three 8-character values would need 24 characters; the cut leaves 8 + 7 = 15 plus
    // terminator.
    kxSubstPairsN('X', "$(", ")", text, size, "N", "12345678", static_cast<const char*>(nullptr));
    EXPECT_STREQ("123456781234567", text);
    free(text);
}

TEST_F(KxSubst, ResultIsCutAtTheWorkBuffer) {
    // Every reference grows by a factor of 1000: far beyond 65536 bytes.
    env.set("BIG", std::string(1000, 'v'));
    std::string input;
    // 200 references of 1000 characters each would need 200000 characters, and the result stops at
    // KX_SUBST_BUFFER - 1 characters.
    for (int i = 0; i < 200; ++i) input += "%BIG%";
    std::vector<char> buf(KX_SUBST_BUFFER, '\0');
    memcpy(buf.data(), input.c_str(), input.size() + 1);
    kxSubstEnv('X', "%", "%", buf.data(), "");
    EXPECT_EQ(size_t(KX_SUBST_BUFFER - 1), strlen(buf.data()));

    char* text = static_cast<char*>(malloc(KX_SUBST_BUFFER));
    snprintf(text, KX_SUBST_BUFFER, "%%V%%%%V%%");
    std::string wide(40000, 'w');
    // Two 40000-character values overflow the work buffer in the same way through the format path.
    kxSubstFormat('X', "%", "%", text, "V", "%s", wide.c_str());
    EXPECT_EQ(size_t(KX_SUBST_BUFFER - 1), strlen(text));
    free(text);
}

TEST_F(KxSubst, AnUnterminatedCallerBufferIsNotReadBeyondItsSize) {
    const size_t size = 8;
    char* text = static_cast<char*>(malloc(size));
    memcpy(text, "abcdefgh", size);  // no terminator
    // The 8 bytes hold no terminator; only those bytes are read, and the last becomes the
    // terminator, leaving "abcdefg".
    kxSubstEnvN('X', "%", "%", text, size, "");
    EXPECT_STREQ("abcdefg", text);
    free(text);
}

}  // namespace
