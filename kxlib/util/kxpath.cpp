// SPDX-License-Identifier: Apache-2.0
// This file holds only operating-system-independent code.
//
// Path texts are handled as the platform writes them (backslash or slash,
// optional drive); only the status and directory calls reach the platform
// layer, which turns the text into a host path.
#include "kxlib/util/kxpath.h"

#include <cstdarg>
#include <cstring>

#include "kxlib/util/kxtext.h"
#include "os2/os2file.h"

namespace {

size_t boundedLength(const char* text, size_t size) {
    size_t n = 0;
    while (n < size && text[n] != '\0') ++n;
    return n;
}

char* buildPath(char* dest, size_t destSize, const char* first, va_list parts) {
    if (!dest || !first || destSize == 0) return dest;
    if (first != dest) {
        kxCopyText(dest, destSize, first);
    } else if (boundedLength(dest, destSize) == destSize) {
        // Extending in place a text that already fills the field: keep what
        // fits rather than search beyond the field for its end.
        dest[destSize - 1] = '\0';
    }
    for (const char* part = va_arg(parts, const char*); part; part = va_arg(parts, const char*)) {
        size_t len = strlen(dest);
        if (len > 0 && !kxIsSeparator(static_cast<unsigned char>(dest[len - 1])))
            kxAppendText(dest, destSize, "\\");
        if (kxIsSeparator(static_cast<unsigned char>(part[0]))) ++part;
        kxAppendText(dest, destSize, part);
    }
    return dest;
}

// Appends path[from, to) to dest, cut at destSize.
void appendRange(char* dest, size_t destSize, const char* path, size_t from, size_t to) {
    size_t used = strlen(dest);
    if (to > from && used + 1 < destSize) kxCopyTextN(dest + used, destSize - used, path + from, to - from);
}

// Copies a caller's path into a 255-character work text. A longer path is
// refused (false): cut, it would name a different directory.
bool workCopy(char (&work)[KX_PATH_SIZE], const char* path) {
    if (!path || boundedLength(path, KX_PATH_SIZE) >= KX_PATH_SIZE) return false;
    kxCopyField(work, path);
    return true;
}

}  // namespace

char kxPathSeparator(void) { return '\\'; }

int kxIsSeparator(int c) { return (c == '\\' || c == '/') ? 1 : 0; }

char* kxBuildPath(char* dest, const char* first, ...) {
    va_list parts;
    va_start(parts, first);
    buildPath(dest, KX_PATH_SIZE, first, parts);
    va_end(parts);
    return dest;
}

char* kxBuildPathN(char* dest, unsigned long destSize, const char* first, ...) {
    va_list parts;
    va_start(parts, first);
    buildPath(dest, destSize, first, parts);
    va_end(parts);
    return dest;
}

char* kxSplitPathN(char* dest, unsigned long destSize, const char* path, const char* selector) {
    if (!dest || destSize == 0) return dest;
    dest[0] = '\0';
    if (!path || path[0] == '\0') return dest;
    if (!selector) selector = "";

    size_t len = strlen(path);
    size_t nameStart = 0;
    for (size_t i = 0; i < len; ++i)
        if (kxIsSeparator(static_cast<unsigned char>(path[i])) || path[i] == ':') nameStart = i + 1;
    // The extension starts at the first dot of the name: "a.tar.gz" has the
    // name "a" and the extension ".tar.gz".
    size_t extStart = len;
    for (size_t i = nameStart; i < len; ++i)
        if (path[i] == '.') {
            extStart = i;
            break;
        }
    size_t dirStart = 0;
    for (size_t i = 0; i < nameStart; ++i)
        if (path[i] == ':') dirStart = i + 1;

    if (strchr(selector, 'd')) appendRange(dest, destSize, path, 0, dirStart);
    if (strchr(selector, 'p')) appendRange(dest, destSize, path, dirStart, nameStart);
    if (strchr(selector, 'n')) appendRange(dest, destSize, path, nameStart, extStart);
    if (strchr(selector, 'e')) appendRange(dest, destSize, path, extStart, len);
    return dest;
}

char* kxSplitPath(char* dest, const char* path, const char* selector) {
    return kxSplitPathN(dest, KX_PATH_SIZE, path, selector);
}

char* kxStripSeparator(char* path) {
    if (!path) return path;
    size_t len = strlen(path);
    if (len > 1 && kxIsSeparator(static_cast<unsigned char>(path[len - 1])) && path[len - 2] != ':')
        path[len - 1] = '\0';
    return path;
}

int kxIsPipePath(const char* path) {
    if (!path) return 0;
    const char* p = path;
    if (kxIsSeparator(static_cast<unsigned char>(p[0])) && kxIsSeparator(static_cast<unsigned char>(p[1]))) {
        // A network share: pass the two separators and the server name's
        // first character (never beyond the end of a short text), then the
        // rest of the server name.
        p = (p[2] == '\0') ? p + 2 : p + 3;
        if (*p != '\0' && !kxIsSeparator(static_cast<unsigned char>(*p)))
            while (*p != '\0' && !kxIsSeparator(static_cast<unsigned char>(*p))) ++p;
    }
    if (!kxIsSeparator(static_cast<unsigned char>(p[0]))) return 0;
    static const char word[] = "PIPE";
    for (int i = 0; i < 4; ++i) {
        char c = p[1 + i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != word[i]) return 0;  // also stops at the terminator
    }
    return kxIsSeparator(static_cast<unsigned char>(p[5]));
}

int kxMakeDirs(const char* path) {
    char work[KX_PATH_SIZE];
    if (!workCopy(work, path) || work[0] == '\0') return -1;
    for (size_t i = 1; work[i] != '\0'; ++i) {
        char c = work[i];
        if (!kxIsSeparator(static_cast<unsigned char>(c))) continue;
        char prev = work[i - 1];
        if (prev == ':' || kxIsSeparator(static_cast<unsigned char>(prev))) continue;
        work[i] = '\0';
        (void)os2MkDir(work);  // most of the chain usually exists already
        work[i] = c;
    }
    return os2MkDir(work);
}

int kxChangeDir(const char* path) {
    char work[KX_PATH_SIZE];
    if (!workCopy(work, path)) return 1;
    kxStripSeparator(work);
    if (os2ChDir(work) != 0) return 1;
    if (work[0] != '\0' && work[1] == ':') {
        char drive = work[0];
        if (drive >= 'a' && drive <= 'z') drive = static_cast<char>(drive - 'a' + 'A');
        if (os2ChDrive(drive - 'A' + 1) != 0) return 1;
    }
    return 0;
}

int kxIsDirectory(const char* path) {
    if (!path || path[0] == '\0') return 1;  // the current directory
    os2FileStatus st;
    if (os2Stat(path, &st) != 0) return 0;
    return st.isDirectory ? 1 : 0;
}

uint32_t kxFileSize(const char* path) {
    os2FileStatus st;
    if (!path || os2Stat(path, &st) != 0) return 0;
    return static_cast<uint32_t>(st.size);
}

uint32_t kxFileTime(const char* path) {
    os2FileStatus st;
    if (!path || os2Stat(path, &st) != 0) return 0;
    return static_cast<uint32_t>(st.mtime);
}
