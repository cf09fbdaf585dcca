// SPDX-License-Identifier: Apache-2.0
// The loopback printer's command line: its options, their usage text and
// their parse (tools/tooloptions.h walks the arguments).
//
// This file holds only operating-system-independent code.
#ifndef TOOLS_LOOPPRINTER_PRINTEROPTIONS_H
#define TOOLS_LOOPPRINTER_PRINTEROPTIONS_H

#include <string>

// What a PJL printer reports at the end of a job (EOJ).
enum PjlMode { PJL_OFF = 0, PJL_PRINT, PJL_CANCEL, PJL_STALE, PJL_SILENT, PJL_EARLY };

struct Options {
    std::string url = "tcp://127.0.0.1:9100";
    std::string dir = ".";
    std::string portFile;
    std::string answer;
    bool discard = false;
    bool stall = false;
    unsigned long jobs = 0;         // 0: no end
    unsigned long refuseFor = 0;    // seconds
    std::string refuseUntil;        // refuses until this file exists
    unsigned long resetAfter = 0;   // 0: never
    unsigned long statusFirst = 0;  // bytes of status sent before reading
    unsigned long rate = 0;         // bytes per second; 0: no limit
    unsigned long faultJobs = 0;    // 0: every job
    unsigned long pauseAfter = 0;   // bytes; 0: never
    unsigned long pauseMs = 0;      // 0: for ever
    std::string pauseUntil;         // the pause ends once this file exists
    unsigned long receiveBuffer = 0;  // 0: the host's
    PjlMode pjl = PJL_OFF;
    std::string pjlPages;  // the END's PAGES; empty: the form feeds
};

// 0 when the command line is good, else the exit code (0 for --help is
// reported through *done).
int ParseOptions(int argc, char** argv, Options* o, bool* done);

#endif
