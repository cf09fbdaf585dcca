// SPDX-License-Identifier: Apache-2.0
// This file holds only operating-system-independent code.
//
// Hex-dump trace output: the line layout, the descriptor core, the stream,
// file and standard-output forms, and the header expansion.
#include "kxlib/log/kxhexdump.h"

#include <cstring>

#include "kxlib/util/kxcalendar.h"
#include "kxlib/util/kxfile.h"
#include "kxlib/util/kxprocess.h"
#include "kxlib/util/kxsystem.h"
#include "kxlib/util/kxtext.h"
#include "os2/os2file.h"

namespace {

constexpr char hexLower[] = "0123456789abcdef";
const char hexUpper[] = "0123456789ABCDEF";

// Longest bracketed date/time format, and the most one code may yield.
const size_t kFormatMax = 131;
const size_t kCodeMax = 255;

// A byte's two hex digits and its character column, looked up rather than
// worked out: the trace dumps every byte a job sends. Controls are shown as
// '.', the C1 range 0x80..0x9F too (a terminal acts on CSI 0x9B as on ESC
// '['); a line with high bytes is then looked at again for its UTF-8 text
// (showUtf8).
struct ByteTables {
    char pair[256][2];
    char shown[256];
    constexpr ByteTables() : pair(), shown() {
        for (int c = 0; c < 256; ++c) {
            pair[c][0] = hexLower[c >> 4];
            pair[c][1] = hexLower[c & 0xF];
            shown[c] = (c < 0x20 || (c >= 0x7F && c <= 0x9F)) ? '.' : static_cast<char>(c);
        }
    }
};
constexpr ByteTables kBytes;

// The character column of a line's count bytes again where they hold
// UTF-8: a printable character stays whole (its continuation bytes
// 0x80..0x9F included), a C1 control in its UTF-8 form (C2 80..C2 9F)
// becomes "..".
void showUtf8(char* column, const unsigned char* bytes, uint32_t count) {
    for (uint32_t i = 0; i < count;) {
        const size_t len = bytes[i] >= 0x80 ? kxUtf8Length(bytes + i, count - i) : 0;
        if (len == 0) {
            ++i;
            continue;
        }
        const bool c1 = kxUtf8IsC1(bytes + i, count - i) != 0;
        for (size_t k = 0; k < len; ++k) column[i + k] = c1 ? '.' : static_cast<char>(bytes[i + k]);
        i += static_cast<uint32_t>(len);
    }
}

// One line of the layout: label, 8 values, " -", 8 values, column 60 (the
// fill character on the last line), a blank, 16 characters, line feed.
void buildLine(char* line, uint32_t label, const unsigned char* bytes, uint32_t count, bool last,
               char fill) {
    for (int i = 7; i >= 0; --i) {
        line[i] = hexUpper[label & 0xF];
        label >>= 4;
    }
    line[8] = ':';
    if (count == 16) {
        // The usual line, without a test per byte.
        unsigned char high = 0;
        for (uint32_t i = 0; i < 16; ++i) {
            char* v = line + 9 + 3 * i + (i >= 8 ? 2 : 0);
            v[0] = ' ';
            v[1] = kBytes.pair[bytes[i]][0];
            v[2] = kBytes.pair[bytes[i]][1];
            line[61 + i] = kBytes.shown[bytes[i]];
            high |= bytes[i];
        }
        if (high & 0x80) showUtf8(line + 61, bytes, 16);
    } else {
        for (uint32_t i = 0; i < 16; ++i) {
            char* v = line + 9 + 3 * i + (i >= 8 ? 2 : 0);
            v[0] = ' ';
            v[1] = i < count ? kBytes.pair[bytes[i]][0] : fill;
            v[2] = i < count ? kBytes.pair[bytes[i]][1] : fill;
            line[61 + i] = i < count ? kBytes.shown[bytes[i]] : ' ';
        }
        showUtf8(line + 61, bytes, count);
    }
    line[33] = ' ';
    line[34] = '-';
    line[59] = last ? fill : ' ';
    line[60] = ' ';
    line[77] = '\n';
}

// Bounded appending to the expansion output.
struct Output {
    char* text;
    size_t size;
    size_t used;
    void put(const char* s, size_t n) {
        while (n-- > 0 && used + 1 < size) text[used++] = *s++;
    }
    void put(const char* s) { put(s, std::strlen(s)); }
};

// Writes an expanded header verbatim or, with arguments, formatted into a
// 256-byte text; one write. Returns 0, or 1 when it came out short.
int writeHeaderFd(int fd, const char* header, va_list* args) {
    if (header == nullptr || header[0] == '\0') return 0;
    char expanded[KXHEXDUMP_HEADER];
    kxExpandHeaderN(header, expanded, sizeof expanded);
    char formatted[KXHEXDUMP_HEADER];
    const char* text = expanded;
    if (args != nullptr) {
        va_list copy;
        va_copy(copy, *args);
        // The caller gave arguments, so the header is their format.
        std::vsnprintf(formatted, sizeof formatted, expanded, copy);
        va_end(copy);
        text = formatted;
    }
    size_t n = std::strlen(text);
    if (n == 0) return 0;
    return os2Write(fd, text, n) == static_cast<long>(n) ? 0 : 1;
}

}  // namespace


void kxHexDumpBegin(kxHexDumpCursor* cursor, const void* data, uint32_t offset, uint32_t length) {
    cursor->bytes = static_cast<const unsigned char*>(data);
    cursor->length = data != nullptr && length > 0 ? kxReadableBytes(data, length, 0) : 0;
    cursor->fill = cursor->length < length ? '?' : ' ';
    cursor->done = 0;
    cursor->label = offset;
}

size_t kxHexDumpNext(kxHexDumpCursor* cursor, char* out, size_t size, bool crLf) {
    const size_t lineSize = crLf ? KXHEXDUMP_DISK_LINE : KXHEXDUMP_LINE;
    size_t used = 0;
    while (cursor->done < cursor->length && size - used >= lineSize) {
        const uint32_t left = cursor->length - cursor->done;
        const uint32_t count = left < 16 ? left : 16;
        char* line = out + used;
        buildLine(line, cursor->label, cursor->bytes + cursor->done, count, count == left, cursor->fill);
        if (crLf) {
            line[77] = '\r';
            line[78] = '\n';
        }
        used += lineSize;
        cursor->done += count;
        cursor->label += 16;  // wraps at 32 bits, as the labels should
    }
    return used;
}

int kxHexDump(int fd, const void* data, uint32_t offset, uint32_t length) {
    if (data == nullptr || length == 0) return 0;
    kxHexDumpCursor cursor;
    kxHexDumpBegin(&cursor, data, offset, length);
    int previous = os2SetMode(fd, OS2_O_TEXT);
    int result = 0;
    // Lines by the hundred per write: the descriptor's translation makes
    // each line feed CR LF on the way.
    char block[100 * KXHEXDUMP_LINE];
    for (;;) {
        const size_t n = kxHexDumpNext(&cursor, block, sizeof block, false);
        if (n == 0) break;
        if (os2Write(fd, block, n) != static_cast<long>(n)) {
            result = 1;
            break;
        }
    }
    if (previous != -1 && previous != OS2_O_TEXT) os2SetMode(fd, previous);
    return result;
}

int kxHexDump(int fd, const void* data, uint32_t length) { return kxHexDump(fd, data, 0, length); }

int kxHexDumpV(int fd, const void* data, uint32_t offset, uint32_t length, const char* header,
               va_list* args) {
    if (writeHeaderFd(fd, header, args) != 0) return 1;
    return kxHexDump(fd, data, offset, length);
}

int kxHexDumpF(int fd, const void* data, uint32_t offset, uint32_t length, const char* header) {
    return kxHexDumpV(fd, data, offset, length, header, nullptr);
}

int kxHexDumpF(int fd, const void* data, uint32_t length, const char* header) {
    return kxHexDumpV(fd, data, 0, length, header, nullptr);
}

int kxDumpStreamV(FILE* stream, const void* data, uint32_t offset, uint32_t length,
                  const char* header, va_list* args) {
    if (stream == nullptr) return 1;
    if (header != nullptr && header[0] != '\0') {
        char expanded[KXHEXDUMP_HEADER];
        kxExpandHeaderN(header, expanded, sizeof expanded);
        if (args != nullptr) {
            va_list copy;
            va_copy(copy, *args);
            std::vfprintf(stream, expanded, copy);
            va_end(copy);
        } else {
            std::fputs(expanded, stream);
        }
    }
    // The dump lines bypass the stream, so what the stream holds goes first.
    std::fflush(stream);
    return kxHexDump(os2StreamFd(stream), data, offset, length);
}

int kxDumpStream(FILE* stream, const void* data, uint32_t offset, uint32_t length) {
    return kxDumpStreamV(stream, data, offset, length, nullptr, nullptr);
}

int kxDumpStream(FILE* stream, const void* data, uint32_t length) {
    return kxDumpStreamV(stream, data, 0, length, nullptr, nullptr);
}

int kxDumpStreamF(FILE* stream, const void* data, uint32_t offset, uint32_t length, const char* header) {
    return kxDumpStreamV(stream, data, offset, length, header, nullptr);
}

int kxDumpStreamF(FILE* stream, const void* data, uint32_t length, const char* header) {
    return kxDumpStreamV(stream, data, 0, length, header, nullptr);
}

int kxDumpFileV(const char* file, const void* data, uint32_t offset, uint32_t length,
                const char* header, va_list* args) {
    if (file == nullptr || file[0] == '\0') {
        return kxDumpStreamV(stdout, data, offset, length, header, args);
    }
    FILE* stream = nullptr;
    if (kxOpen(&stream, file, "a", "n", 0) != 0 || stream == nullptr) return 1;
    int result = kxDumpStreamV(stream, data, offset, length, header, args);
    std::fclose(stream);
    return result;
}

int kxDumpFile(const char* file, const void* data, uint32_t offset, uint32_t length) {
    return kxDumpFileV(file, data, offset, length, nullptr, nullptr);
}

int kxDumpFile(const char* file, const void* data, uint32_t length) {
    return kxDumpFileV(file, data, 0, length, nullptr, nullptr);
}

int kxDumpFileF(const char* file, const void* data, uint32_t offset, uint32_t length, const char* header) {
    return kxDumpFileV(file, data, offset, length, header, nullptr);
}

int kxDumpFileF(const char* file, const void* data, uint32_t length, const char* header) {
    return kxDumpFileV(file, data, 0, length, header, nullptr);
}

int kxDumpStdout(const void* data, uint32_t offset, uint32_t length) {
    return kxDumpStreamV(stdout, data, offset, length, nullptr, nullptr);
}

int kxDumpStdout(const void* data, uint32_t length) {
    return kxDumpStreamV(stdout, data, 0, length, nullptr, nullptr);
}

int kxDumpStdoutF(const void* data, uint32_t offset, uint32_t length, const char* header) {
    return kxDumpStreamV(stdout, data, offset, length, header, nullptr);
}

int kxDumpStdoutF(const void* data, uint32_t length, const char* header) {
    return kxDumpStreamV(stdout, data, 0, length, header, nullptr);
}

int kxExpandHeader(const char* pattern, char* output) {
    return kxExpandHeaderN(pattern, output, KXHEXDUMP_HEADER);
}

int kxExpandHeaderN(const char* pattern, char* output, unsigned long outputSize) {
    if (output == nullptr || outputSize == 0) return 0;
    Output out{output, outputSize, 0};
    uint32_t ppid = 0, pid = 0, tid = 0;
    kxProcessInfo(&ppid, &pid, &tid, nullptr, nullptr, nullptr, nullptr, nullptr);
    const char* p = pattern != nullptr ? pattern : "";
    while (*p != '\0') {
        if (*p != '$') {
            out.put(p, 1);
            ++p;
            continue;
        }
        char code = p[1];
        if (code == '\0') {  // a "$" at the very end stays and ends the pattern
            out.put(p, 1);
            break;
        }
        p += 2;
        char value[kCodeMax + 1];
        value[0] = '\0';
        if (code == 'D' || code == 'T') {
            char format[kFormatMax + 1];
            if (*p == '[') {
                ++p;
                const char* close = std::strchr(p, ']');
                size_t n = close != nullptr ? static_cast<size_t>(close - p) : std::strlen(p);
                kxCopyTextN(format, sizeof format, p, n);
                p = close != nullptr ? close + 1 : p + n;
            } else {
                kxCopyText(format, sizeof format, code == 'D' ? "%Y%m%d" : "%H:%M:%S");
            }
            std::tm now;
            kxLocalNow(&now);
            if (format[0] == '\0' || std::strftime(value, sizeof value, format, &now) == 0) {
                value[0] = '\0';  // empty, or longer than a code may yield
            }
        } else if (code == 'P') {
            std::snprintf(value, sizeof value, "%04X", ppid);
        } else if (code == 'p') {
            std::snprintf(value, sizeof value, "%04X", pid);
        } else if (code == 't') {
            std::snprintf(value, sizeof value, "%02X", tid);
        } else {
            out.put(p - 2, 2);
            continue;
        }
        out.put(value);
    }
    output[out.used] = '\0';
    return 0;
}
