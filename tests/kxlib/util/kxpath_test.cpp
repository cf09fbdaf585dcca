// SPDX-License-Identifier: Apache-2.0
// Path helpers: the exact text behaviour of build, split, strip and pipe
// recognition, and the directory and status calls on real files.
#include "kxlib/util/kxpath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hermetic.h"
#include "testenv.h"

namespace {

// The library writes the backslash as its separator, yet on input both slashes count; a drive
// colon and the terminating NUL do not.
TEST(KxPath, SeparatorCharacters) {
    EXPECT_EQ('\\', kxPathSeparator());
    EXPECT_EQ(1, kxIsSeparator('\\'));
    EXPECT_EQ(1, kxIsSeparator('/'));
    EXPECT_EQ(0, kxIsSeparator(':'));
    EXPECT_EQ(0, kxIsSeparator('\0'));
}

// Each case joins two or three parts; the variadic list ends with a null cast to const char* so
// that a real pointer reaches the argument walk.
TEST(KxPath, BuildJoinsWithExactlyOneSeparator) {
    struct Case {
        const char* a;
        const char* b;
        const char* c;
        const char* expected;
    } cases[] = {
        {"", "netjob.log", nullptr, "netjob.log"},
        {"D:\\LOGS", "netjob.log", nullptr, "D:\\LOGS\\netjob.log"},
        {"D:\\LOGS\\", "netjob.log", nullptr, "D:\\LOGS\\netjob.log"},  // no doubled separator
        {"D:\\LOGS/", "\\netjob.log", nullptr, "D:\\LOGS/netjob.log"},  // both sides: one kept
        {"D:", "x", nullptr, "D:\\x"},                                  // a drive gets one too
        {"a", "b", "c", "a\\b\\c"},
        {"", "\\x", nullptr, "x"},  // the leading separator of a part always goes
    };
    for (const Case& c : cases) {
        // The destination starts with text so that the result must overwrite it rather than append
        // to it.
        char dest[KX_PATH_SIZE] = "garbage";
        kxBuildPath(dest, c.a, c.b, c.c, static_cast<const char*>(nullptr));
        EXPECT_STREQ(c.expected, dest) << c.a << " + " << c.b;
    }
}

TEST(KxPath, BuildWithNullFirstLeavesDestinationAlone) {
    char dest[16] = "untouched";
    // A null first part returns the destination pointer and writes nothing into it.
    EXPECT_EQ(dest, kxBuildPath(dest, nullptr, "x", static_cast<const char*>(nullptr)));
    EXPECT_STREQ("untouched", dest);
}

TEST(KxPath, BuildExtendsTheDestinationInPlace) {
    char dest[KX_PATH_SIZE] = "D:\\LOGS";
    // The destination is also the first part: the call reads its own output field, which must end
    // as "D:\\LOGS\\x".
    kxBuildPath(dest, dest, "x", static_cast<const char*>(nullptr));
    EXPECT_STREQ("D:\\LOGS\\x", dest);
}

TEST(KxPath, BuildCutsAtTheFieldInsteadOfOverrunning) {
    // Heap fields of exact size: the sanitizer build reports any byte beyond.
    std::string longPart(400, 'p');
    // Exact-size heap fields, so a write past KX_PATH_SIZE lands outside the allocation and the
    // sanitizer sees it.
    char* dest = new char[KX_PATH_SIZE];
    kxBuildPath(dest, "D:\\LOGS", longPart.c_str(), "tail.log", static_cast<const char*>(nullptr));
    // 7 + 1 + 400 characters cannot fit, so the result fills the field to KX_PATH_SIZE - 1
    // characters plus the terminator.
    EXPECT_EQ(size_t(KX_PATH_SIZE - 1), strlen(dest));
    EXPECT_EQ(0, strncmp(dest, "D:\\LOGS\\ppp", 11));
    delete[] dest;

    char* small = new char[10];
    // "abc\\defgh" is 9 characters, which with the NUL fills the 10 bytes, so no room is left for
    // "\\ijk".
    kxBuildPathN(small, 10, "abc", "defgh", "ijk", static_cast<const char*>(nullptr));
    EXPECT_STREQ("abc\\defgh", small);
    // A full field used as its own first part takes nothing more.
    kxBuildPathN(small, 10, small, "z", static_cast<const char*>(nullptr));  // already full
    EXPECT_STREQ("abc\\defgh", small);
    delete[] small;
}

struct SplitCase {
    const char* path;
    const char* d;
    const char* p;
    const char* n;
    const char* e;
};

TEST(KxPath, SplitPicksDriveDirectoryNameExtension) {
    SplitCase cases[] = {
        {"D:\\LOG\\NETJOB.LOG", "D:", "\\LOG\\", "NETJOB", ".LOG"},
        {"archive.tar.gz", "", "", "archive", ".tar.gz"},  // first dot starts the extension
        {"\\\\server\\share\\file", "", "\\\\server\\share\\", "file", ""},
        {"D:", "D:", "", "", ""},
        {"dir\\", "", "dir\\", "", ""},
        {"D:name.txt", "D:", "", "name", ".txt"},
        {"a/b.c/d", "", "a/b.c/", "d", ""},  // a dot in a directory is no extension
        {"", "", "", "", ""},
    };
    for (const SplitCase& c : cases) {
        char out[KX_PATH_SIZE];
        // Each letter selects one piece, and "dpne" must give back the input itself, so the four
        // pieces cover the path with no gap and no overlap.
        EXPECT_STREQ(c.d, kxSplitPath(out, c.path, "d")) << c.path;
        EXPECT_STREQ(c.p, kxSplitPath(out, c.path, "p")) << c.path;
        EXPECT_STREQ(c.n, kxSplitPath(out, c.path, "n")) << c.path;
        EXPECT_STREQ(c.e, kxSplitPath(out, c.path, "e")) << c.path;
        EXPECT_STREQ(c.path, kxSplitPath(out, c.path, "dpne")) << c.path;
    }
}

TEST(KxPath, SplitKeepsItsOwnOrderAndIgnoresOtherLetters) {
    char out[KX_PATH_SIZE];
    // Pieces come out in drive, path, name, extension order whatever the letter order, so "en"
    // gives the whole file name; letters other than d, p, n and e add nothing.
    EXPECT_STREQ("NETJOB.LOG", kxSplitPath(out, "D:\\LOG\\NETJOB.LOG", "en"));
    EXPECT_STREQ("D:\\LOG\\", kxSplitPath(out, "D:\\LOG\\NETJOB.LOG", "pdxz"));
    EXPECT_STREQ("", kxSplitPath(out, "D:\\LOG\\NETJOB.LOG", "q"));
}

TEST(KxPath, SplitCutsAtTheDestination) {
    std::string longPath = "D:\\" + std::string(300, 'd') + "\\name.ext";
    char* out = new char[KX_PATH_SIZE];
    kxSplitPath(out, longPath.c_str(), "dpne");
    EXPECT_EQ(size_t(KX_PATH_SIZE - 1), strlen(out));
    delete[] out;
    char* small = new char[6];
    // A 6-byte field holds 5 characters plus the terminator, cut in the middle of whichever pieces
    // were asked for.
    EXPECT_STREQ("D:\\LO", kxSplitPathN(small, 6, "D:\\LOG\\NETJOB.LOG", "dpne"));
    EXPECT_STREQ("NETJO", kxSplitPathN(small, 6, "D:\\LOG\\NETJOB.LOG", "ne"));
    delete[] small;
}

// Only one trailing separator goes, and none where it follows a drive colon or is the whole path;
// "a\\\\" keeps one.
TEST(KxPath, StripRemovesOneSeparatorNotBehindADrive) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"D:\\LOG\\", "D:\\LOG"}, {"D:\\", "D:\\"}, {"\\", "\\"},     {"/", "/"},
        {"a\\\\", "a\\"},         {"abc", "abc"},   {"x/", "x"},       {"", ""},
    };
    for (const auto& c : cases) {
        char buf[32];
        // String literals are read-only, so each input is copied into writable storage before it
        // is stripped.
        snprintf(buf, sizeof buf, "%s", c.in);
        EXPECT_STREQ(c.out, kxStripSeparator(buf)) << c.in;
    }
}

TEST(KxPath, PipePathsNeedSeparatorsAroundPipe) {
    struct Case {
        const char* path;
        int isPipe;
    } cases[] = {
        {"\\PIPE\\KXLOG", 1},  {"/pipe/x", 1},        {"\\Pipe\\x", 1},
        {"\\\\server\\PIPE\\x", 1}, {"\\\\s\\PIPE\\x", 1}, {"\\PIPE", 0},
        {"\\PIPES\\x", 0},     {"D:\\PIPE\\x", 0},     {"PIPE\\x", 0},
        {"\\\\", 0},           {"\\\\s", 0},          {"", 0},
        {"\\\\server", 0},     {"\\PIP\\x", 0},
    };
    // A pipe path begins with a separator, or with a \\\\server prefix, followed by PIPE in any
    // case and another separator; a drive prefix, "PIPES" or a missing second separator gives 0.
    for (const auto& c : cases) EXPECT_EQ(c.isPipe, kxIsPipePath(c.path)) << c.path;
    EXPECT_EQ(0, kxIsPipePath(nullptr));
}

class KxPathFiles : public testenv::HermeticTest {};

TEST_F(KxPathFiles, MakeDirsCreatesTheChainAndReportsTheLastStep) {
    std::string target = path() + "\\A\\B\\C";  // backslashes are separators too
    EXPECT_EQ(0, kxMakeDirs(target.c_str()));
    EXPECT_NE(0, kxIsDirectory((path() + "/A/B/C").c_str()));
    // With a trailing separator the chain exists and the last step fails.
    EXPECT_NE(0, kxMakeDirs((path() + "/A/B/C/").c_str()));
    // The check below looks under path(), so this relies on the test running with path() as its
    // current directory.
    EXPECT_EQ(0, kxMakeDirs("rel\\x"));  // relative to the current directory
    EXPECT_NE(0, kxIsDirectory((path() + "/rel/x").c_str()));
    EXPECT_NE(0, kxMakeDirs(""));
}

TEST_F(KxPathFiles, OverlongPathsAreRefusedNotCut) {
    // Cut to 255 characters, the path would name (and create, or enter)
    // another directory.
    std::string longPath = std::string(250, 'a') + "\\bbbbbbbbbb";
    // 250 + 11 = 261 characters exceeds 255: the call fails as a whole and creates not even the
    // first directory.
    EXPECT_NE(0, kxMakeDirs(longPath.c_str()));
    EXPECT_FALSE(testenv::fileExists(path() + "/" + std::string(250, 'a')));
    EXPECT_EQ(1, kxChangeDir(longPath.c_str()));
}

TEST_F(KxPathFiles, ChangeDirStripsTheTrailingSeparator) {
    testenv::makeDirs(path() + "/WORK");
    // Returns 0 on success; getcwd then reports the directory with forward slashes.
    EXPECT_EQ(0, kxChangeDir((path() + "\\WORK\\").c_str()));
    char* cwd = getcwd(nullptr, 0);
    EXPECT_EQ(path() + "/WORK", std::string(cwd));
    free(cwd);
    EXPECT_EQ(1, kxChangeDir((path() + "/missing").c_str()));
}

TEST_F(KxPathFiles, StatusQueries) {
    testenv::writeFile(file("f.txt"), std::string(1234, 'x'));
    struct stat st;
    ASSERT_EQ(0, stat(file("f.txt").c_str(), &st));
    // A relative name, resolved against the test's current directory.
    EXPECT_EQ(1234u, kxFileSize("f.txt"));
    // The modification time is compared as stat's st_mtime cut to 32 bits.
    EXPECT_EQ(uint32_t(st.st_mtime), kxFileTime(file("f.txt").c_str()));
    EXPECT_EQ(0, kxIsDirectory("f.txt"));
    EXPECT_NE(0, kxIsDirectory(path().c_str()));
    // An empty path is taken as the current directory, so it counts as a directory.
    EXPECT_NE(0, kxIsDirectory(""));  // the current directory
    EXPECT_EQ(0, kxIsDirectory("nothing-here"));
    // A missing file gives 0 for both size and time, the same size an empty file reports.
    EXPECT_EQ(0u, kxFileSize("nothing-here"));
    EXPECT_EQ(0u, kxFileTime("nothing-here"));
}

}  // namespace
