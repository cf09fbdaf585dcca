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

size_t kxUtf8Length(const unsigned char* p, size_t n) {
    if (p == nullptr || n < 2) return 0;
    const unsigned char c = p[0];
    size_t len;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) low = 0xA0;   // overlong below U+0800
        if (c == 0xED) high = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) low = 0x90;   // overlong below U+10000
        if (c == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    if (n < len || p[1] < low || p[1] > high) return 0;
    for (size_t k = 2; k < len; ++k)
        if (p[k] < 0x80 || p[k] > 0xBF) return 0;
    return len;
}

size_t kxEscapeText(char* dst, size_t size, const char* src, size_t n, int flags) {
    static const char hex[] = "0123456789ABCDEF";
    if (!dst || size == 0) return 0;
    const unsigned char* in = reinterpret_cast<const unsigned char*>(src);
    size_t out = 0;
    size_t i = 0;
    while (src && i < n) {
        const unsigned char c = in[i];
        // One unit of the source: a byte, or a whole UTF-8 character, and
        // what it becomes; it goes whole or not at all.
        char form[8];
        size_t len = 0;
        size_t used = 1;
        const bool isBreak = c == '\r' || c == '\n';
        const size_t utf8 = (c >= 0x80 && !(flags & KXESC_ASCII)) ? kxUtf8Length(in + i, n - i) : 0;
        const bool c1 = utf8 == 2 && kxUtf8IsC1(in + i, n - i);
        const bool plain = (c >= 0x20 && c < 0x7F && c != '\\' && !(c == '\'' && (flags & KXESC_ASCII))) ||
                           (c >= 0xA0 && !(flags & KXESC_ASCII)) || (isBreak && (flags & KXESC_KEEP_BREAKS)) ||
                           (c == '\\' && (flags & KXESC_PLAIN_BACKSLASH));
        if (utf8 != 0 && !c1) {
            // A printable character from U+00A0 on, continuation bytes
            // 0x80..0x9F included.
            used = utf8;
            for (size_t k = 0; k < utf8; ++k) form[len++] = static_cast<char>(in[i + k]);
        } else if (plain && !c1) {
            form[len++] = static_cast<char>(c);
        } else if (c == '\\') {
            form[len++] = '\\';
            form[len++] = '\\';
        } else {
            used = c1 ? 2 : 1;
            for (size_t k = 0; k < used; ++k) {
                form[len++] = '\\';
                form[len++] = 'x';
                form[len++] = hex[in[i + k] >> 4];
                form[len++] = hex[in[i + k] & 0x0F];
            }
        }
        if (out + len >= size) break;
        for (size_t k = 0; k < len; ++k) dst[out++] = form[k];
        i += used;
    }
    dst[out] = '\0';
    return i;
}
