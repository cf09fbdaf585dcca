// SPDX-License-Identifier: Apache-2.0
// This file holds only operating-system-independent code.
//
// The log line: prefix layouts, the print operations and the flattening of
// line breaks. Every line is built in a bounded work buffer and handed to
// WriteLine.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kxlib/log/kxlog.h"
#include "kxlib/util/kxcalendar.h"
#include "kxlib/util/kxprocess.h"
#include "kxlib/util/kxsubst.h"
#include "kxlib/util/kxtext.h"

namespace {

// Characters of a line before WriteLine's line feed; the terminator follows.
const size_t kLineChars = KXLOG_LINE_MAX - 1;
const size_t kPrefixSize = 129;
const size_t kNameChars = 8;

// Turns the message's line breaks into blanks from the second character on
// (the first may be the line feed that puts an empty line before the entry):
// a line feed becomes a blank, carriage return and line feed one blank, and
// a carriage return before anything else is dropped, so the entry stays on
// one line.
void flatten(char* line) {
    if (line[0] == '\0') return;
    char* out = line + 1;
    for (const char* in = line + 1; *in != '\0'; ++in) {
        if (*in == '\r') {
            if (in[1] == '\n') {
                *out++ = ' ';
                ++in;
            }
            continue;
        }
        *out++ = *in == '\n' ? ' ' : *in;
    }
    *out = '\0';
}

// Copies text behind pos, dropping a carriage return that stands before a
// line feed, until the line holds kLineChars characters.
void copyKeepingBreaks(char* buffer, size_t pos, const char* text) {
    for (const char* p = text; *p != '\0' && pos < kLineChars; ++p) {
        if (*p == '\r' && p[1] == '\n') continue;
        buffer[pos++] = *p;
    }
    buffer[pos] = '\0';
}

char* takeBuffer() { return static_cast<char*>(std::malloc(KXLOG_LINE_MAX)); }

}  // namespace

void kxLog::BuildName(char* name, size_t size) const {
    kxCopyText(name, size, logName);
    if (std::strchr(name, '%') != nullptr) kxSubstEnvN('X', "%", "%", name, size, "");
    if (name[0] == '\0') {
        char module[256];
        kxModuleName(module, "n", nullptr);
        kxCopyText(name, size, module);
    }
    if (std::strlen(name) > kNameChars) name[kNameChars] = '\0';  // also when size is larger
}

int kxLog::FormatPrefix(char level, char* buffer) {
    bool leadingBreak = buffer[0] == '\n';
    std::tm now;
    kxLocalNow(&now);
    char stamp[16];
    if (std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &now) == 0) stamp[0] = '\0';

    char letter = level;
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    if (letter < 'A' || letter > 'Z') letter = '?';

    uint32_t ppid = 0, pid = 0, tid = 0;
    kxProcessInfo(&ppid, &pid, &tid, nullptr, nullptr, nullptr, nullptr, nullptr);
    char built[256];
    BuildName(built, sizeof built);
    char name[kNameChars + 1];
    kxCopyText(name, sizeof name, built);

    // Formatted in place: the leading break was read above, and the prefix
    // is bounded to its 128 characters whatever the buffer's size.
    const char* lf = leadingBreak ? "\n" : "";
    switch (prefixMode) {
    case 'P':
        std::snprintf(buffer, kPrefixSize, "%s%s %c %s:%04X %s", lf, stamp, letter, name, ppid, tag);
        break;
    case 'p':
        std::snprintf(buffer, kPrefixSize, "%s%s %c %s:%04X %s", lf, stamp, letter, name, pid, tag);
        break;
    case 't':
        std::snprintf(buffer, kPrefixSize, "%s%s %c %s:%04X%02X %s", lf, stamp, letter, name, pid,
                      tid, tag);
        break;
    default:
        std::snprintf(buffer, kPrefixSize, "%s%s %c %s: %s", lf, stamp, letter, name, tag);
        break;
    }
    return static_cast<int>(std::strlen(buffer));
}

void kxLog::BuildMessage(char* buffer, char level, const char* format, va_list args) {
    buffer[0] = '\0';
    if (format == nullptr) format = "";
    if (format[0] == '\n') {
        buffer[0] = '\n';
        buffer[1] = '\0';
        ++format;
    }
    size_t n = static_cast<size_t>(FormatPrefix(level, buffer));
    // A message too long for the buffer is cut at its end.
    std::vsnprintf(buffer + n, kLineChars + 1 - n, format, args);
    flatten(buffer);
}

int kxLog::PrintV(char level, const void* data, uint32_t offset, uint32_t length, const char* format,
                  va_list args) {
    char* buffer = takeBuffer();
    if (buffer == nullptr) return 1;
    BuildMessage(buffer, level, format, args);
    int result = WriteLine(level, buffer, data, offset, length);
    std::free(buffer);
    return result;
}

int kxLog::Print(char level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = PrintV(level, nullptr, 0, 0, format, args);
    va_end(args);
    return result;
}

int kxLog::PrintDump(char level, const void* data, uint32_t offset, uint32_t length, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = PrintV(level, data, offset, length, format, args);
    va_end(args);
    return result;
}

char* kxLog::PrintTo(char* buffer, char level, const char* format, ...) {
    if (buffer == nullptr) return nullptr;
    va_list args;
    va_start(args, format);
    BuildMessage(buffer, level, format, args);
    va_end(args);
    return WriteLine(level, buffer, nullptr, 0, 0) == 0 ? buffer : nullptr;
}

int kxLog::PrintText(char level, const char* text) {
    char* buffer = takeBuffer();
    if (buffer == nullptr) return 1;
    if (text == nullptr) text = "";
    buffer[0] = '\0';
    if (text[0] == '\n') {
        buffer[0] = '\n';
        buffer[1] = '\0';
        ++text;
    }
    size_t n = static_cast<size_t>(FormatPrefix(level, buffer));
    copyKeepingBreaks(buffer, n, text);
    int result = WriteLine(level, buffer, nullptr, 0, 0);
    std::free(buffer);
    return result;
}

int kxLog::PrintRaw(char level, const char* text) {
    char* buffer = takeBuffer();
    if (buffer == nullptr) return 1;
    copyKeepingBreaks(buffer, 0, text != nullptr ? text : "");
    int result = WriteLine(level, buffer, nullptr, 0, 0);
    std::free(buffer);
    return result;
}
