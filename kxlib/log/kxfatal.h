// SPDX-License-Identifier: Apache-2.0
// The library's fatal exits for a broken invariant of the program: one "E"
// line through the log, then the process ends. Nothing else in the library
// ends the process (see kxlib/util/kxerror.h for the error policy).
// This file holds only operating-system-independent code.
#ifndef KXLIB_LOG_KXFATAL_H
#define KXLIB_LOG_KXFATAL_H

#include <cstdint>

#include "kxlib/util/kxerror.h"

// Logs one "E" line through theLog and ends the process with exitCode, also
// when the log cannot be written. Message cut at 511 characters.
[[noreturn]] void kxFatal(int32_t exitCode, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// Returns when condition is 0; else logs "Err=..." with the calling module's
// path and ends the process with 254.
void kxCheck(uint32_t condition, uint32_t line, const char* file, const char* timestamp,
             const char* function);
// The handler that kxlib/util's fatal exits go through (kxSetFatalHandler):
// every log object installs it when it is made, so that a broken invariant
// below the log is logged like any other.
[[noreturn]] void kxFatalThroughLog(int32_t exitCode, const char* message);

#endif
