// SPDX-License-Identifier: Apache-2.0
// A port's pipe name: how a name typed by a person (a bare port name such as
// PRT2, or a full pipe name such as \pipe\spool\prt2) becomes the name that
// the server serves, registers and logs, and that clients open. netjob,
// "netjob -d", pipesend and the CUPS backend all take names through this one
// rule, so a name one of them accepts is the name the others mean.
//
// The rule:
//   - a name without a backslash is a bare port name and gets the prefix
//     \PIPE\ (a "/" does not make a name full: "a/b" is \PIPE\A/B);
//   - the whole is upper-cased (pipes are the same in any case);
//   - at most kPipeNameMax characters, prefix included: the server keeps
//     names in fields of that size, and a cut name would be another port;
//   - it must lie below \PIPE\ and end in a port name (its last component
//     after a backslash), which names the port's log file;
//   - no "%": the log expands %NAME% references in its file names;
//   - no empty, "." or ".." component (either separator counts, as it does
//     for the pipe's socket path): it would leave the pipes' directory.
//
// This file holds only operating-system-independent code.
#ifndef PROTOCOL_PIPENAME_H
#define PROTOCOL_PIPENAME_H

#include <cstddef>
#include <cstring>

#include "kxlib/util/kxtext.h"
#include "os2/os2path.h"

// The ports' registry: every pipe a server serves is a key of this
// application of the system profile, so that print queues can find it.
const char kSpoolerPortApp[] = "PM_SPOOLER_PORT";

// A pipe name has at most this many characters; fields hold one more.
const size_t kPipeNameMax = 79;
const char kPipePrefix[] = "\\PIPE\\";
const size_t kPipePrefixLength = sizeof kPipePrefix - 1;

// What MakePipeName found, in the order it checks.
enum PipeNameCheck {
    PIPENAME_OK = 0,
    PIPENAME_TOO_LONG,         // longer than kPipeNameMax with the prefix
    PIPENAME_NOT_PIPE,         // a full name that does not begin with \PIPE\ .
    PIPENAME_NO_PORT,          // nothing after the last backslash
    PIPENAME_PERCENT_IN_PORT,  // a "%" in the port name
    PIPENAME_PERCENT,          // a "%" elsewhere in the pipe name
    PIPENAME_BAD_COMPONENT,    // an empty, "." or ".." component
};

struct PipeName {
    char full[kPipeNameMax + 1];  // \PIPE\..., upper-cased; "" when too long
    const char* port;             // its last component, inside full; "" before one is found
    size_t length;                // characters the full name has (or would have)
};

// Applies the rule to arg (null counts as empty). *out receives the full
// name whenever it fits, also for a refused name, so that a message can show
// it; out->length the length it has or would have.
inline PipeNameCheck MakePipeName(const char* arg, PipeName* out) {
    if (arg == nullptr) arg = "";
    const bool bare = strchr(arg, '\\') == nullptr;
    out->full[0] = '\0';
    out->length = strlen(arg) + (bare ? kPipePrefixLength : 0);
    out->port = "";
    if (out->length > kPipeNameMax) return PIPENAME_TOO_LONG;
    if (bare) kxCopyField(out->full, kPipePrefix);
    kxAppendText(out->full, sizeof out->full, arg);
    kxUpperText(out->full);
    if (strncmp(out->full, kPipePrefix, kPipePrefixLength) != 0) return PIPENAME_NOT_PIPE;
    out->port = strrchr(out->full, '\\') + 1;
    if (out->port[0] == '\0') return PIPENAME_NO_PORT;
    if (strchr(out->port, '%') != nullptr) return PIPENAME_PERCENT_IN_PORT;
    if (strchr(out->full, '%') != nullptr) return PIPENAME_PERCENT;
    if (!os2PipeComponentsValid(out->full + kPipePrefixLength)) return PIPENAME_BAD_COMPONENT;
    return PIPENAME_OK;
}

// Why a name was refused, in words that follow the name in a message.
inline const char* PipeNameProblem(PipeNameCheck check) {
    static_assert(kPipeNameMax == 79, "the text for PIPENAME_TOO_LONG names the longest pipe name");
    switch (check) {
    case PIPENAME_OK: return "";
    case PIPENAME_TOO_LONG: return "longer than 79 characters";
    case PIPENAME_NOT_PIPE: return "not a pipe name: it must begin with \\PIPE\\";
    case PIPENAME_NO_PORT: return "no port name after the last backslash";
    case PIPENAME_PERCENT_IN_PORT:
    case PIPENAME_PERCENT: return "a % is not allowed";
    default: return "an empty, \".\" or \"..\" component";
    }
}

#endif
