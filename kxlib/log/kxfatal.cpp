// SPDX-License-Identifier: Apache-2.0
// This file holds only operating-system-independent code.
//
// The fatal exits: one line through the log, then the end of the process.
#include "kxlib/log/kxfatal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "kxlib/log/kxlog.h"
#include "kxlib/util/kxprocess.h"

void kxFatalThroughLog(int32_t exitCode, const char* message) { kxFatal(exitCode, "%s", message ? message : ""); }

void kxFatal(int32_t exitCode, const char* format, ...) {
    char text[512];
    text[0] = '\0';
    if (format) {
        va_list args;
        va_start(args, format);
        // vsnprintf cuts a longer message at 511 characters.
        vsnprintf(text, sizeof text, format, args);
        va_end(args);
    }
    // The log's own failure must not keep the process alive: its result is
    // not looked at, the exit follows regardless.
    if (theLog) theLog->Print('E', "%s", text);
    exit(exitCode);
}

void kxCheck(uint32_t condition, uint32_t line, const char* file, const char* timestamp,
             const char* function) {
    if (condition == 0) return;
    char module[256];
    kxModuleName(module, "dpne", __builtin_return_address(0));
    // The time stamp reads like "Fri Jun 30 20:44:04 2000": the weekday and
    // its blank are dropped. A shorter or missing stamp gives an empty text
    // instead of a pointer beyond its end.
    const char* stamp = "";
    if (timestamp) {
        size_t n = 0;
        while (n < 4 && timestamp[n] != '\0') ++n;
        stamp = timestamp + n;
    }
    kxFatal(254, "Err=%u %s %s[%u] %s %s\a\n", condition, function ? function : "",
            file ? file : "", line, stamp, module);
}
