// SPDX-License-Identifier: Apache-2.0
// The name by which a pipe's files are known (its job-copy directory below
// TMP, its monitoring file and label): made from the whole pipe name, so
// that two pipes never share one, and equal to the port name for the usual
// \PIPE\PORT.
//
// This file holds only operating-system-independent code.
#ifndef SERVER_PIPEFILE_H
#define SERVER_PIPEFILE_H

#include <cstddef>
#include <cstring>

#include "os2/os2path.h"

// The part of pipeName below \PIPE\ (any case, either separator; a bare
// port name is taken whole), for a label: "SPOOL\PRT2" for \PIPE\SPOOL\PRT2.
inline const char* PipeBelowPrefix(const char* pipeName) {
    return os2IsPipeName(pipeName) ? pipeName + 6 : pipeName;
}

// One file name per pipe: the part below \PIPE\ with every byte other than
// a letter, digit, "-", "_" or "." written as %XX (upper-case hex). A pipe
// name never holds "%" (the server refuses it), so no two pipe names give
// the same file name: PRT2 stays PRT2, \PIPE\SPOOL\PRT2 is SPOOL%5CPRT2,
// A/B is A%2FB and A_B stays A_B. false (out empty) when it does not fit
// into outSize, or the result would be empty, "." or "..".
inline bool PipeFileName(const char* pipeName, char* out, size_t outSize) {
    static const char hex[] = "0123456789ABCDEF";
    if (out == nullptr || outSize == 0) return false;
    out[0] = '\0';
    if (pipeName == nullptr) return false;
    size_t n = 0;
    for (const char* p = PipeBelowPrefix(pipeName); *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.';
        const size_t need = plain ? 1 : 3;
        if (n + need >= outSize) {
            out[0] = '\0';
            return false;
        }
        if (plain) {
            out[n++] = static_cast<char>(c);
        } else {
            out[n++] = '%';
            out[n++] = hex[c >> 4];
            out[n++] = hex[c & 15];
        }
    }
    out[n] = '\0';
    if (n == 0 || strcmp(out, ".") == 0 || strcmp(out, "..") == 0) {
        out[0] = '\0';
        return false;
    }
    return true;
}

#endif
