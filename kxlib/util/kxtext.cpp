// SPDX-License-Identifier: Apache-2.0
// This file holds only operating-system-independent code.
//
// The one bounded copy that every fixed-size text field of the library goes
// through: a source longer than the field is cut, never written beyond it.
#include "kxlib/util/kxtext.h"

char* kxCopyTextN(char* dst, size_t size, const char* src, size_t n) {
    if (!dst || size == 0) return dst;
    size_t i = 0;
    if (src) {
        // Stop at the field's last byte, at n, or at the source's end,
        // whichever comes first; the source is never read beyond its NUL.
        while (i + 1 < size && i < n && src[i] != '\0') {
            dst[i] = src[i];
            ++i;
        }
    }
    dst[i] = '\0';
    return dst;
}

char* kxCopyText(char* dst, size_t size, const char* src) {
    return kxCopyTextN(dst, size, src, static_cast<size_t>(-1));
}

char* kxAppendText(char* dst, size_t size, const char* src) {
    if (!dst || size == 0) return dst;
    size_t used = 0;
    while (used < size && dst[used] != '\0') ++used;
    if (used == size) {
        // An unterminated field: terminate it at its last byte rather than
        // search beyond it.
        dst[size - 1] = '\0';
        return dst;
    }
    kxCopyText(dst + used, size - used, src);
    return dst;
}

char* kxUpperText(char* text) {
    if (!text) return text;
    for (char* p = text; *p; ++p)
        if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
    return text;
}

char* kxLowerText(char* text) {
    if (!text) return text;
    for (char* p = text; *p; ++p)
        if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
    return text;
}

size_t kxEscapeText(char* dst, size_t size, const char* src, size_t n, int flags) {
    static const char hex[] = "0123456789ABCDEF";
    if (!dst || size == 0) return 0;
    size_t out = 0;
    size_t i = 0;
    for (; src && i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(src[i]);
        char form[4];
        size_t len = 0;
        const bool isBreak = c == '\r' || c == '\n';
        const bool plain = (c >= 0x20 && c < 0x7F && c != '\\' && !(c == '\'' && (flags & KXESC_ASCII))) ||
                           (c >= 0x80 && !(flags & KXESC_ASCII)) || (isBreak && (flags & KXESC_KEEP_BREAKS)) ||
                           (c == '\\' && (flags & KXESC_PLAIN_BACKSLASH));
        if (plain) {
            form[len++] = static_cast<char>(c);
        } else if (c == '\\') {
            form[len++] = '\\';
            form[len++] = '\\';
        } else {
            form[len++] = '\\';
            form[len++] = 'x';
            form[len++] = hex[c >> 4];
            form[len++] = hex[c & 0x0F];
        }
        if (out + len >= size) break;
        for (size_t k = 0; k < len; ++k) dst[out++] = form[k];
    }
    dst[out] = '\0';
    return i;
}
