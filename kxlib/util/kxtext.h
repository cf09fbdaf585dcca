// SPDX-License-Identifier: Apache-2.0
// Bounded text helpers used for every copy into a fixed-size text field.
//
// This file holds only operating-system-independent code.
#ifndef KXLIB_UTIL_KXTEXT_H
#define KXLIB_UTIL_KXTEXT_H

#include <cstddef>

// Copies at most size-1 characters of src into dst and terminates it (an
// empty dst for src null). size 0 writes nothing. Returns dst.
char* kxCopyText(char* dst, size_t size, const char* src);
// Appends src to the text in dst, bounded the same way. Returns dst.
char* kxAppendText(char* dst, size_t size, const char* src);
// Copies at most n characters of src (n may exceed its length), bounded.
char* kxCopyTextN(char* dst, size_t size, const char* src, size_t n);

// ASCII case conversion in place (other bytes unchanged). Return the text.
char* kxUpperText(char* text);
char* kxLowerText(char* text);

// How kxEscapeText shows bytes that must not reach a terminal or a parser.
enum {
    // Carriage return and line feed pass unchanged (for a log line, whose
    // flattening turns them into blanks); without it they are escaped too.
    KXESC_KEEP_BREAKS = 1,
    // Bytes 0x80..0xFF and the single quote are escaped as well, so that the
    // result is printable ASCII that a reader can take between quotes.
    KXESC_ASCII = 2,
    // A backslash passes single, for texts whose backslashes are separators
    // a reader expects to see as they are (pipe names: \PIPE\PRT2). Such a
    // text no longer reads back exactly where a backslash stands before
    // "x" and two hex digits.
    KXESC_PLAIN_BACKSLASH = 4
};
// Writes the n bytes at src (NULs included) into dst as readable text:
// every byte below 0x20 and 0x7F becomes \xHH (two upper-case hex digits),
// a backslash becomes two, so that the shown text can be read back exactly.
// The C1 controls (U+0080..U+009F: CSI, OSC, ST... that a terminal acts on
// as it does on ESC) are escaped too, in their UTF-8 form ("\xC2\x9B") and
// as single bytes 0x80..0x9F that continue no UTF-8 character; printable
// UTF-8 text and other high bytes pass.
// An escape is never split: the output stops before the first byte whose
// form does not fit. dst is always terminated (size 0 writes nothing).
// Returns the number of source bytes shown.
size_t kxEscapeText(char* dst, size_t size, const char* src, size_t n, int flags);

// The length of the well-formed UTF-8 character of two to four bytes that
// starts the n bytes at p (no overlong form, no surrogate, nothing above
// U+10FFFF); 0 when none starts there.
size_t kxUtf8Length(const unsigned char* p, size_t n);
// 1 when the n bytes at p start with a C1 control in UTF-8 (C2 80..C2 9F).
inline int kxUtf8IsC1(const unsigned char* p, size_t n) { return n >= 2 && p[0] == 0xC2 && p[1] <= 0x9F && p[1] >= 0x80; }

// Copies into a fixed array; the size comes from the array.
template <size_t N>
inline char* kxCopyField(char (&dst)[N], const char* src) { return kxCopyText(dst, N, src); }

#endif
