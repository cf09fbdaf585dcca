// SPDX-License-Identifier: Apache-2.0
// Bounded copies into fixed-size text fields.
#include "kxlib/util/kxtext.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A field with guard bytes on both sides: any write beyond the field shows.
struct GuardedField {
    // Two guard bytes, eight field bytes, then two guard bytes. field() starts at index 2, so
    // indices 0, 1, 10 and 11 are the guards that guardsIntact checks.
    char bytes[2 + 8 + 2];
    GuardedField() { memset(bytes, '#', sizeof bytes); }
    char* field() { return bytes + 2; }
    bool guardsIntact() const {
        return bytes[0] == '#' && bytes[1] == '#' && bytes[10] == '#' && bytes[11] == '#';
    }
};

TEST(KxText, CopyCutsAtTheFieldAndTerminates) {
    struct Case {
        const char* src;
        const char* expected;  // in an 8-byte field
    } cases[] = {
        {"abc", "abc"},
        {"1234567", "1234567"},          // exactly fits with its terminator
        {"12345678", "1234567"},         // one too long: cut
        {"a much longer text", "a much "},
        {"", ""},
        {nullptr, ""},                   // a missing source gives an empty field
    };
    // Each case gets a fresh GuardedField, so a stray write in one case cannot be hidden by the
    // next case's setup.
    for (const Case& c : cases) {
        GuardedField g;
        // kxCopyText returns its destination. An 8-byte field holds at most 7 characters plus the
        // terminator, which is why "12345678" comes back as "1234567".
        EXPECT_EQ(g.field(), kxCopyText(g.field(), 8, c.src));
        EXPECT_STREQ(c.expected, g.field()) << (c.src ? c.src : "(null)");
        EXPECT_TRUE(g.guardsIntact());
    }
}

TEST(KxText, SizeZeroWritesNothing) {
    GuardedField g;
    kxCopyText(g.field(), 0, "abc");
    kxAppendText(g.field(), 0, "abc");
    kxCopyTextN(g.field(), 0, "abc", 2);
    // Even the first field byte keeps its '#', so with size 0 none of the three calls writes a
    // terminator either.
    EXPECT_EQ('#', g.field()[0]);
    EXPECT_TRUE(g.guardsIntact());
}

TEST(KxText, AppendStaysInsideTheField) {
    GuardedField g;
    kxCopyText(g.field(), 8, "abc");
    // "abc" plus "defgh" would need 8 characters. Only "defg" fits before the terminator, giving
    // "abcdefg". The next append finds the field full and changes nothing.
    kxAppendText(g.field(), 8, "defgh");
    EXPECT_STREQ("abcdefg", g.field());
    kxAppendText(g.field(), 8, "more");
    EXPECT_STREQ("abcdefg", g.field());
    EXPECT_TRUE(g.guardsIntact());
}

TEST(KxText, AppendToAnUnterminatedFieldDoesNotSearchBeyondIt) {
    GuardedField g;
    memset(g.field(), 'x', 8);  // no terminator inside the field
    // The field has no terminator in its 8 bytes. The expected "xxxxxxx" shows the call sets the
    // last field byte to the terminator and appends none of "y".
    kxAppendText(g.field(), 8, "y");
    EXPECT_STREQ("xxxxxxx", g.field());
    EXPECT_TRUE(g.guardsIntact());
}

TEST(KxText, CopyNTakesAtMostNCharacters) {
    char buf[8];
    // The copy takes the smallest of n, the source length and size - 1. Here n = 2 gives "ab", n =
    // 100 stops at the end of "abc", and n = 9 on a 10-character source is cut by the 8-byte
    // buffer to 7 characters.
    EXPECT_STREQ("ab", kxCopyTextN(buf, sizeof buf, "abcdef", 2));
    EXPECT_STREQ("abc", kxCopyTextN(buf, sizeof buf, "abc", 100));  // n beyond the source's end
    EXPECT_STREQ("abcdefg", kxCopyTextN(buf, sizeof buf, "abcdefghij", 9));
    // The source need not be terminated within n characters.
    const char unterminated[3] = {'x', 'y', 'z'};
    // The array has no terminator, so the call must stop after n = 3 bytes and add the terminator
    // itself.
    EXPECT_STREQ("xyz", kxCopyTextN(buf, sizeof buf, unterminated, 3));
}

TEST(KxText, CopyFieldTakesTheSizeFromTheArray) {
    char field[5];
    // The array is 5 bytes, so 4 characters and the terminator fit.
    kxCopyField(field, "abcdefgh");
    EXPECT_STREQ("abcd", field);
}

TEST(KxText, CaseConversionTouchesOnlyAsciiLetters) {
    char text[] = "aZ09_\xe4\xc4-mixed";
    // kxUpperText converts the buffer in place and returns it, so kxLowerText then works on the
    // already upper-cased text. The high bytes \xe4 and \xc4 stay unchanged in both directions.
    EXPECT_EQ(std::string("AZ09_\xe4\xc4-MIXED"), kxUpperText(text));
    EXPECT_EQ(std::string("az09_\xe4\xc4-mixed"), kxLowerText(text));
    EXPECT_EQ(nullptr, kxUpperText(nullptr));
}

}  // namespace

// Each row names what a careless escape would get wrong.
TEST(KxText, EscapeShowsControlBytesReadably) {
    struct Case {
        const char* what;
        std::string in;
        int flags;
        const char* out;
    };
    // Each shown byte is written as a backslash, 'x' and two uppercase hex digits.
    // KXESC_KEEP_BREAKS lets CR and LF through, KXESC_ASCII also escapes high bytes and the quote,
    // and KXESC_PLAIN_BACKSLASH stops backslashes from being doubled.
    const Case cases[] = {
        {"terminal controls are shown, not passed", "\x1b[2J\x1b]0;X\x07", 0, "\\x1B[2J\\x1B]0;X\\x07"},
        {"a NUL does not hide what follows", std::string("a\0b", 3), 0, "a\\x00b"},
        {"DEL is a control too", "\x7f", 0, "\\x7F"},
        {"a backslash is doubled, so the text reads back", "C:\\x41", 0, "C:\\\\x41"},
        {"line breaks pass for the log's flattening", "a\r\nb", KXESC_KEEP_BREAKS, "a\r\nb"},
        {"line breaks are escaped otherwise", "a\r\nb", 0, "a\\x0D\\x0Ab"},
        {"high bytes pass by default", "\xc3\xa4'", 0, "\xc3\xa4'"},
        {"C1 controls in UTF-8 (CSI, OSC, ST) are shown", "\xc2\x9b" "2J\xc2\x9d" "0;t\xc2\x9c", 0,
         "\\xC2\\x9B2J\\xC2\\x9D0;t\\xC2\\x9C"},
        {"a C1 byte of its own is shown", "a\x9b" "b\x85", KXESC_KEEP_BREAKS, "a\\x9Bb\\x85"},
        {"NEL is no break to keep", "\xc2\x85", KXESC_KEEP_BREAKS, "\\xC2\\x85"},
        {"printable UTF-8 stays, continuation bytes below 0xA0 too", "\xe2\x82\xac\xc2\xa0\xf0\x9f\x98\x80", 0,
         "\xe2\x82\xac\xc2\xa0\xf0\x9f\x98\x80"},
        {"Latin-1 text stays", "\xe4\xfc\xc2", 0, "\xe4\xfc\xc2"},
        {"a cut or overlong sequence is no character", "\xe2\x82 \xc0\x80", 0, "\xe2\\x82 \xc0\\x80"},
        {"ASCII form escapes high bytes and quotes", "\xc3\xa4'", KXESC_ASCII, "\\xC3\\xA4\\x27"},
        {"a pipe name keeps its single backslashes", "\\PIPE\\PRT2", KXESC_ASCII | KXESC_PLAIN_BACKSLASH,
         "\\PIPE\\PRT2"},
        {"plain backslashes still escape the rest", "\\\x1b'\x7f", KXESC_ASCII | KXESC_PLAIN_BACKSLASH,
         "\\\\x1B\\x27\\x7F"},
    };
    // The 64-byte buffer is large enough for every row, so each case must consume its whole input.
    for (const Case& c : cases) {
        char out[64];
        // The return value counts input bytes consumed, not output characters written. For "a\0b"
        // it is 3 although 6 characters are written.
        const size_t shown = kxEscapeText(out, sizeof out, c.in.data(), c.in.size(), c.flags);
        EXPECT_STREQ(c.out, out) << c.what;
        EXPECT_EQ(c.in.size(), shown) << c.what;
    }
}

TEST(KxText, EscapeNeverSplitsAnEscapeAtTheFieldsEnd) {
    char out[6];
    const char in[] = "ab\x01z";
    // "ab" fits, "\x01" (4 characters) would need 7 bytes with the terminator.
    EXPECT_EQ(2u, kxEscapeText(out, sizeof out, in, 4, 0));
    EXPECT_STREQ("ab", out);
    // With a size of 0 no input byte is consumed.
    EXPECT_EQ(0u, kxEscapeText(out, 0, in, 4, 0));
    // A C1 control's two bytes go together, and so does a UTF-8 character.
    const char c1[] = "a\xc2\x9b";
    // "a" plus two 4-character escapes would need 9 characters. The C1 pair is dropped as a whole,
    // not cut after its first byte, so only 1 byte is consumed.
    EXPECT_EQ(1u, kxEscapeText(out, sizeof out, c1, 3, 0));
    EXPECT_STREQ("a", out);
    const char euro[] = "abc\xe2\x82\xac";
    // The euro sign's three bytes would pass unescaped, but 3 + 3 characters need 7 bytes with the
    // terminator. The whole sequence is left out, not cut, so 3 is returned.
    EXPECT_EQ(3u, kxEscapeText(out, 6, euro, 6, 0));
    EXPECT_STREQ("abc", out);
}
