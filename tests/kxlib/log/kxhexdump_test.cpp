// SPDX-License-Identifier: Apache-2.0
// Hex dumps: the exact line layout against golden files, the partial last
// line, address wrap, "?" fill for memory that cannot be read, header codes,
// headers without arguments written verbatim, bounded work texts.
//
// Set KX_UPDATE_GOLDEN=1 to rewrite the golden files from the current output
// (then review the diff before committing).
#include "kxlib/log/kxhexdump.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kxlib/util/kxprocess.h"
#include "os2/os2file.h"
#include "kxlogmatch.h"
#include "hermetic.h"
#include "testenv.h"

namespace {

// Golden files live under NETJOB_TEST_DATA in the kxhexdump folder, one per case, so "hello" maps
// to kxhexdump/hello.txt there.
std::string goldenPath(const std::string& name) {
    return std::string(NETJOB_TEST_DATA) + "/kxhexdump/" + name + ".txt";
}

// Golden files hold the lines with plain line feeds; on disk each is CR LF.
std::string withCrLf(const std::string& text) {
    // Puts a CR before every LF, so "a\nb\n" becomes "a\r\nb\r\n". A CR already in the text would
    // be doubled, which is why golden files are only ever stored through withoutCr.
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Drops every CR, not only those before a LF. This gives the LF-only form that golden files are
// stored in and that the line splitting below works on.
std::string withoutCr(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c != '\r') out += c;
    return out;
}

class HexDumpTest : public testenv::HermeticTest {};

// The layout of the Hello line, spelled out column by column.
TEST_F(HexDumpTest, HelloLineHasTheExactLayout) {
    std::string path = file("hello.trc");
    ASSERT_EQ(0, kxDumpFile(path.c_str(), "Hello", 5));
    // Expected layout, traced: a 9-character label, five places " xx" (15 characters), 9 blanks
    // for the three empty places of the first half, then " -" and 24 blanks for the eight empty
    // places of the second half. Two blanks follow, with the first at index 59 (column 60), then
    // the text padded to 16 and CR LF: 9+15+9+2+24+2+16 = 77, plus 2 is 79.
    std::string expected = std::string("00000000:") + " 48 65 6c 6c 6f" + std::string(9, ' ') + " -" +
                           std::string(24, ' ') + ' ' + ' ' + "Hello" + std::string(11, ' ') + "\r\n";
    // Checks the arithmetic of the expected string itself before the file is compared with it.
    ASSERT_EQ(79u, expected.size());
    EXPECT_EQ(expected, testenv::readFile(path));
}

TEST_F(HexDumpTest, LayoutsMatchGoldenFiles) {
    std::vector<unsigned char> sixteen, seventeen, wrap;
    for (int i = 0; i < 16; ++i) sixteen.push_back(static_cast<unsigned char>('A' + i));
    seventeen = sixteen;
    seventeen.push_back('Q');
    // i * 7 stays below 256 for i < 32, so the bytes are 0, 7, ..., 217 with no truncation.
    for (int i = 0; i < 32; ++i) wrap.push_back(static_cast<unsigned char>(i * 7));
    std::vector<unsigned char> special = {0x00, 0x1F, 0x7F, 0x80, 0xFF, 0x20, 0x41, 0x7E, 0x0A, 0x0D,
                                          0x9B, 0xE2, 0x82, 0xAC, 0xC2, 0x9B, 0xC2, 0xA0, 0xC2};
    struct Case {
        const char* name;
        std::vector<unsigned char> data;
        uint32_t offset;
        const char* fault;  // what a mismatch would mean
    } cases[] = {
        {"hello", {'H', 'e', 'l', 'l', 'o'}, 0, "partial line fill or column 60"},
        {"sixteen", sixteen, 0, "a full line grows an empty second line"},
        {"seventeen", seventeen, 0x10, "second line with one byte, label from the offset"},
        {"wrap", wrap, 0xFFFFFFF8u, "labels must wrap at 32 bits: FFFFFFF8 then 00000008"},
        {"special", special, 0,
         "0x00 0x1F 0x7F, the C1 bytes 0x80 0x9B and CSI in UTF-8 (C2 9B) as '.'; 0xFF, UTF-8 text (E2 82 AC, "
         "C2 A0) and a character cut at the data's end unchanged"},
    };
    // Only the presence of the variable counts, so even KX_UPDATE_GOLDEN=0 rewrites the files.
    bool update = std::getenv("KX_UPDATE_GOLDEN") != nullptr;
    for (const Case& c : cases) {
        std::string path = file(std::string(c.name) + ".trc");
        ASSERT_EQ(0, kxDumpFile(path.c_str(), c.data.data(), c.offset, static_cast<uint32_t>(c.data.size())));
        std::string disk = testenv::readFile(path);
        // After a rewrite, the comparison below passes by construction. It then only checks that
        // the golden file was written and read back.
        if (update) testenv::writeFile(goldenPath(c.name), withoutCr(disk));
        std::string golden = testenv::readFile(goldenPath(c.name));
        // A missing or empty golden file fails here, instead of being compared as an empty
        // expectation.
        ASSERT_FALSE(golden.empty()) << goldenPath(c.name);
        EXPECT_EQ(withCrLf(golden), disk) << c.name << ": " << c.fault;
        // Every dump line, full or partial, must be 77 characters. The empty piece after the final
        // line feed is skipped.
        for (const std::string& line : testenv::splitLines(withoutCr(disk))) {
            if (!line.empty()) {
                EXPECT_EQ(77u, line.size()) << c.name;
            }
        }
    }
}

TEST_F(HexDumpTest, UnreadableTailIsFilledWithQuestionMarks) {
    long page = sysconf(_SC_PAGESIZE);
    // Two pages are mapped and the second is made inaccessible. The 40 bytes at the end of the
    // first page are the only readable part of the 100 requested.
    char* base = static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(MAP_FAILED, base);
    ASSERT_EQ(0, mprotect(base + page, page, PROT_NONE));
    char* data = base + page - 40;
    for (int i = 0; i < 40; ++i) data[i] = static_cast<char>('a' + i % 26);

    std::string path = file("cut.trc");
    EXPECT_EQ(0, kxDumpFile(path.c_str(), data, 100));
    // The mapping is released right after the dump, since only the written file is examined from
    // here on.
    munmap(base, 2 * page);
    std::vector<std::string> lines = testenv::splitLines(withoutCr(testenv::readFile(path)));
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ(' ', lines[1][59]) << "only the last line carries the fill in column 60";
    std::string expected = std::string("00000020:") + " 67 68 69 6a 6b 6c 6d 6e" + " -" + std::string(8 * 3, '?') +
                           "? " + "ghijklmn" + std::string(8, ' ');
    for (size_t i = 35; i < 59; i += 3) expected[i] = ' ';  // each missing place: blank and two '?'
    EXPECT_EQ(expected, lines[2]);
}

TEST_F(HexDumpTest, DescriptorIsSwitchedToTextAndRestored) {
    std::string path = file("fd.trc");
    // The descriptor starts in binary mode. The dump must switch it to text so its line feed
    // becomes CR LF, then put binary back.
    int fd = os2SOpen(path.c_str(), OS2_O_WRONLY | OS2_O_CREAT | OS2_O_BINARY, OS2_SH_DENYNO, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, kxHexDump(fd, "abc", 3));
    // os2SetMode reports the mode it replaces. Getting OS2_O_BINARY back proves the dump restored
    // it.
    EXPECT_EQ(OS2_O_BINARY, os2SetMode(fd, OS2_O_BINARY)) << "previous mode not restored";
    EXPECT_EQ(2, os2Write(fd, "x\n", 2));
    os2Close(fd);
    std::string disk = testenv::readFile(path);
    // One 3-byte line is 77 characters plus CR LF (79), followed by the 2 bytes "x\n" written
    // untranslated afterwards.
    ASSERT_EQ(79u + 2u, disk.size());
    EXPECT_EQ("\r\n", disk.substr(77, 2));
    EXPECT_EQ("x\n", disk.substr(79)) << "binary writes after the dump must stay untranslated";
}

TEST_F(HexDumpTest, NothingToDumpWritesOnlyTheHeader) {
    std::string path = file("empty.trc");
    // Neither a null pointer with a length nor a real pointer with length zero produces any dump
    // output.
    EXPECT_EQ(0, kxDumpFile(path.c_str(), nullptr, 10));
    EXPECT_EQ(0, kxDumpFile(path.c_str(), "abc", 0));
    EXPECT_EQ("", testenv::readFile(path));
    EXPECT_EQ(0, kxDumpFileF(path.c_str(), nullptr, 0, "head\n"));
    // With no data, only the header is written, and its LF still becomes CR LF in the file.
    EXPECT_EQ("head\r\n", testenv::readFile(path));
}

// The socket trace hands over a header it has finished itself: a "%" in it
// must not be taken as a conversion (a "%s" would read a missing argument).
TEST_F(HexDumpTest, HeaderWithoutArgumentsIsWrittenVerbatim) {
    std::string path = file("verbatim.trc");
    const char* finished = "send 100% %s %d %n\n";
    // The first form takes data and length; the form in the next call also takes the offset used
    // for the labels (0x20 there). Both calls append to one file, giving header, dump, header,
    // dump.
    EXPECT_EQ(0, kxDumpFileF(path.c_str(), "A", 1, finished));
    EXPECT_EQ(0, kxDumpFileF(path.c_str(), "B", 0x20, 1, finished));
    std::vector<std::string> lines = testenv::splitLines(withoutCr(testenv::readFile(path)));
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ("send 100% %s %d %n", lines[0]);
    EXPECT_EQ("00000000:", lines[1].substr(0, 9));
    EXPECT_EQ("send 100% %s %d %n", lines[2]);
    EXPECT_EQ("00000020:", lines[3].substr(0, 9));

    std::string fdPath = file("verbatim-fd.trc");
    int fd = os2SOpen(fdPath.c_str(), OS2_O_WRONLY | OS2_O_CREAT | OS2_O_BINARY, OS2_SH_DENYNO, 0600);
    ASSERT_GE(fd, 0);
    // On a descriptor with no data, the bare header is written byte for byte. No line feed is
    // added, so no CR appears either.
    EXPECT_EQ(0, kxHexDumpF(fd, nullptr, 0, "%s%s%s"));
    os2Close(fd);
    EXPECT_EQ("%s%s%s", testenv::readFile(fdPath));
}

TEST_F(HexDumpTest, HeaderWithArgumentsIsAFormat) {
    std::string path = file("format.trc");
    EXPECT_EQ(0, kxDumpFileF(path.c_str(), "A", 1, "n=%d s=%s\n", 42, "x"));
    // The header is formatted from its arguments, so %05u of 7 gives "00007" as the third line,
    // after the first call's header and dump.
    EXPECT_EQ(0, kxDumpFileF(path.c_str(), "A", 0x100, 1, "%05u\n", 7u));
    std::vector<std::string> lines = testenv::splitLines(withoutCr(testenv::readFile(path)));
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ("n=42 s=x", lines[0]);
    EXPECT_EQ("00007", lines[2]);
    EXPECT_EQ("00000100:", lines[3].substr(0, 9));
}

// A header without a line feed runs into the first dump line.
TEST_F(HexDumpTest, HeaderGetsNoLineEndOfItsOwn) {
    std::string path = file("run.trc");
    EXPECT_EQ(0, kxDumpFileF(path.c_str(), "A", 1, ">>"));
    // The label follows the header directly, because nothing ends a header that has no line feed.
    EXPECT_EQ(">>00000000:", testenv::readFile(path).substr(0, 11));
}

TEST_F(HexDumpTest, DescriptorHeaderIsCutAt255) {
    std::string path = file("long.trc");
    int fd = os2SOpen(path.c_str(), OS2_O_WRONLY | OS2_O_CREAT | OS2_O_BINARY, OS2_SH_DENYNO, 0600);
    ASSERT_GE(fd, 0);
    std::string arg(1000, 'z');
    // The header is cut at 255 characters both when it is formatted from an argument and when the
    // pattern is written verbatim. The two cut headers run together because neither ends in a line
    // feed.
    EXPECT_EQ(0, kxHexDumpF(fd, nullptr, 0, "%s", arg.c_str()));
    std::string pattern(1000, 'p');
    EXPECT_EQ(0, kxHexDumpF(fd, nullptr, 0, pattern.c_str()));
    os2Close(fd);
    EXPECT_EQ(std::string(255, 'z') + std::string(255, 'p'), testenv::readFile(path));
}

TEST_F(HexDumpTest, EmptyFileNameDumpsToStandardOutput) {
    testing::internal::CaptureStdout();
    int rc = kxDumpFileF("", "Hi", 2, "top %s\n", "x");
    // Flushing before GetCapturedStdout ensures buffered output reaches the capture. On standard
    // output the header's LF stays a bare LF.
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0, rc);
    EXPECT_EQ("top x\n", out.substr(0, 6));
    EXPECT_EQ("00000000: 48 69", out.substr(6, 15));
}

TEST_F(HexDumpTest, ShortWriteReturnsOne) {
    // Writing to /dev/full fails with no space left, and the dump reports that as 1.
    EXPECT_EQ(1, kxDumpFile("/dev/full", "abc", 3));
    EXPECT_EQ(1, kxDumpFile(file("no/such/dir/x.trc").c_str(), "abc", 3)) << "open failure";
    // The failed open must not create the missing directories.
    EXPECT_FALSE(testenv::fileExists(file("no")));
}

TEST_F(HexDumpTest, ExpandHeaderCodes) {
    uint32_t ppid = 0, pid = 0, tid = 0;
    // The expected ids are formatted exactly as the codes print them: at least four hex digits for
    // process ids and at least two for the thread id.
    kxProcessInfo(&ppid, &pid, &tid, nullptr, nullptr, nullptr, nullptr, nullptr);
    char hex[64];
    struct Case {
        std::string pattern;
        std::string expected;  // "#" stands for a digit
    };
    std::snprintf(hex, sizeof hex, "%04X", pid);
    std::string pidHex = hex;
    std::snprintf(hex, sizeof hex, "%04X", ppid);
    std::string ppidHex = hex;
    std::snprintf(hex, sizeof hex, "%02X", tid);
    std::string tidHex = hex;
    std::vector<Case> cases = {
        {"$D-$T $p$t ", "########-##:##:## " + pidHex + tidHex + " "},
        {"$P/$p", ppidHex + "/" + pidHex},
        {"a$xb", "a$xb"},                 // unknown code stays
        {"$$D", "$$D"},                   // "$$" stays, the D is plain text
        {"$d $t", "$d " + tidHex},        // codes are case-sensitive
        {"end$", "end$"},                 // a "$" at the end stays
        {"$D[%Y]x", "####x"},
        {"$T[%H|%M]", "##|##"},
        {"$D[%Y-rest", "####-rest"},      // unterminated: the rest is the format
        {"$D[]x", "x"},                          // empty format yields nothing
        {"", ""},
    };
    for (const Case& c : cases) {
        // kxExpandHeader takes no size, so the buffer must hold KXHEXDUMP_HEADER characters.
        char out[KXHEXDUMP_HEADER];
        EXPECT_EQ(0, kxExpandHeader(c.pattern.c_str(), out));
        EXPECT_TRUE(kxlogmatch::matches(out, c.expected))
            << "pattern '" << c.pattern << "' gave '" << out << "'";
    }
}

TEST_F(HexDumpTest, ExpandHeaderNeverOverruns) {
    // Heap buffers of the exact size, so the sanitizer build sees any overrun.
    struct Case {
        std::string pattern;
        size_t expectedLength;
        const char* what;
    } cases[] = {
        {std::string(1000, 'a'), 255, "plain pattern cut at 255"},
        {"$D[" + std::string(300, 'Y') + "]", 131, "bracket format cut at 131"},
        {"$D[" + [] { std::string s; for (int i = 0; i < 60; ++i) s += "%Y"; return s; }() + "]", 240,
         "a date code of 240 characters fits"},
        {"$D[" + [] { std::string s; for (int i = 0; i < 65; ++i) s += "%Y"; return s; }() + "]", 0,
         "a date code beyond 255 characters yields nothing"},
        {std::string(200, 'b') + "$D[%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y]", 255, "expansion cut at the end"},
    };
    for (const Case& c : cases) {
        // Each heap buffer has exactly KXHEXDUMP_HEADER bytes, all '#', so a missing terminator or
        // an overrun shows up in the strlen or to the sanitizer.
        std::vector<char> out(KXHEXDUMP_HEADER, '#');
        EXPECT_EQ(0, kxExpandHeader(c.pattern.c_str(), out.data()));
        EXPECT_EQ(c.expectedLength, std::strlen(out.data())) << c.what;
    }
    std::vector<char> small(5, '#');
    // The sized form limits the result to 4 characters plus the terminator, although "$D-$T"
    // expands to 17.
    kxExpandHeaderN("$D-$T", small.data(), small.size());
    EXPECT_EQ(4u, std::strlen(small.data()));
}

}  // namespace
