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

// Copies into a fixed array; the size comes from the array.
template <size_t N>
inline char* kxCopyField(char (&dst)[N], const char* src) { return kxCopyText(dst, N, src); }

#endif
