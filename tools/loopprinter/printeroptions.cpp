// SPDX-License-Identifier: Apache-2.0
// This file holds only operating-system-independent code.
//
// The loopback printer's command line.
#include "tools/loopprinter/printeroptions.h"

#include <climits>
#include <cstdio>

#include "tools/tooloptions.h"

// The help text handed to WalkOptions. TakeSwitch and TakeValue do the actual parsing, so any
// option added there needs its line here too.
static const char usageText[] =
    "usage: loopprinter [options] [URL]\n"
    "\n"
    "Listens on URL (default tcp://127.0.0.1:9100) and stores each print job\n"
    "that arrives in DIR/job00001.prn, job00002.prn, ... After the sender's\n"
    "half-close it answers and closes the connection. The port is 1 to 65535;\n"
    "with port 0 the printer picks a free port itself. Writes \"listening\n"
    "HOST:PORT\" and one line per job on standard output.\n"
    "\n"
    "  --dir DIR            directory for the job files, created when missing\n"
    "                       (default: .)\n"
    "  --discard            count the bytes of each job, store nothing\n"
    "  --answer TEXT        answer TEXT after the half-close (default: none)\n"
    "  --answer-size N      answer N bytes of a repeating pattern instead\n"
    "  --port-file FILE     also write the port number to FILE\n"
    "  --jobs N             end after N jobs\n"
    "  --refuse-for SECONDS do not listen during the first SECONDS\n"
    "  --refuse-until FILE  do not listen until FILE exists (the printer is\n"
    "                       switched on), or --refuse-for if that comes first\n"
    "  --stall              read the job, then never answer nor close\n"
    "  --reset-after BYTES  reset the connection once BYTES of a job arrived\n"
    "  --status-first BYTES send BYTES of status lines before reading the job\n"
    "  --rate BYTES         read at most BYTES per second\n"
    "  --pause-after BYTES  stop reading once BYTES of a job arrived (out of\n"
    "                       paper); its connection stays open\n"
    "  --pause-ms MS        read on after MS milliseconds (default: never)\n"
    "  --pause-until FILE   read on once FILE exists (someone added paper),\n"
    "                       or after --pause-ms if that comes first\n"
    "  --receive-buffer BYTES  the connections' receive buffer: a small one\n"
    "                       closes the window soon after a pause begins\n"
    "  --fault-jobs N       --stall, --reset-after, --status-first, --rate and\n"
    "                       --pause-after apply to the first N jobs only\n"
    "  --pjl                a PJL printer: answers @PJL ECHO and, while job\n"
    "                       status is on (@PJL USTATUS JOB=ON), reports each\n"
    "                       job's START at @PJL JOB and END with NAME and PAGES\n"
    "                       (the form feeds in the job's data) at @PJL EOJ\n"
    "  --pjl-cancel         as --pjl, but the job is cancelled: CANCELED with\n"
    "                       its NAME instead of END\n"
    "  --pjl-stale          as --pjl, but the END names another job\n"
    "  --pjl-silent         as --pjl, but no END ever comes\n"
    "  --pjl-pages N        as --pjl, but the END says PAGES=N whatever the job\n"
    "  --pjl-early-end      as --pjl, but the END comes when the job pauses\n"
    "                       (--pause-after), before the job's end was read\n"
    "  --help               this text\n";

// The options without a value; false for any other word.
static bool TakeSwitch(const std::string& a, Options* o) {
    // Each switch sets one field. All the --pjl variants write the same pjl field, so when several
    // are given, the last one on the command line wins.
    if (a == "--discard") {
        o->discard = true;
    } else if (a == "--stall") {
        o->stall = true;
    } else if (a == "--pjl") {
        // PJL_PRINT is the plain mode: at EOJ the printer reports END with NAME and PAGES.
        o->pjl = PJL_PRINT;
    } else if (a == "--pjl-cancel") {
        o->pjl = PJL_CANCEL;
    } else if (a == "--pjl-stale") {
        o->pjl = PJL_STALE;
    } else if (a == "--pjl-silent") {
        o->pjl = PJL_SILENT;
    } else if (a == "--pjl-early-end") {
        o->pjl = PJL_EARLY;
    } else {
        return false;
    }
    return true;
}

// The options that take a word or a number; false when a is none of them
// or its value is missing or out of range, which makes it a bad option.
static bool TakeValue(const std::string& a, const char* next, Options* o) {
    // n takes the parsed number. When a branch's parse or range test fails, the chain goes on
    // comparing a against the later names, finds no match and returns false, so a bad value counts
    // as a bad option.
    unsigned long long n = 0;
    // Word options only require next to be non-null: an empty --dir, --port-file or --answer is
    // accepted, while --refuse-until and --pause-until also refuse an empty word.
    if (a == "--dir" && next) {
        o->dir = next;
    } else if (a == "--port-file" && next) {
        o->portFile = next;
    } else if (a == "--answer" && next) {
        o->answer = next;
    } else if (a == "--answer-size" && ParseOptionNumber(next, ULONG_MAX, &n)) {
        o->answer.clear();
        // Replaces any earlier --answer, and a later --answer replaces this pattern. k % 26 cycles
        // through the letters: --answer-size 28 gives "ABCDEFGHIJKLMNOPQRSTUVWXYZAB".
        for (unsigned long k = 0; k < n; ++k) o->answer += static_cast<char>('A' + k % 26);
    } else if (a == "--jobs" && ParseOptionNumber(next, ULONG_MAX, &n)) {
        o->jobs = n;
    } else if (a == "--refuse-for" && ParseOptionNumber(next, ULONG_MAX, &n)) {
        o->refuseFor = n;
    } else if (a == "--refuse-until" && next && *next) {
        o->refuseUntil = next;
    } else if (a == "--reset-after" && ParseOptionNumber(next, ULONG_MAX, &n) && n > 0) {
        o->resetAfter = n;
    } else if (a == "--status-first" && ParseOptionNumber(next, ULONG_MAX, &n) && n > 0 && n <= 0x7FFFFFFFul) {
        o->statusFirst = n;
    } else if (a == "--rate" && ParseOptionNumber(next, ULONG_MAX, &n) && n > 0) {
        o->rate = n;
    } else if (a == "--pause-after" && ParseOptionNumber(next, ULONG_MAX, &n) && n > 0) {
        o->pauseAfter = n;
    } else if (a == "--pause-ms" && ParseOptionNumber(next, ULONG_MAX, &n) && n <= 86400000ul) {
        o->pauseMs = n;
    } else if (a == "--pause-until" && next && *next) {
        o->pauseUntil = next;
    } else if (a == "--receive-buffer" && ParseOptionNumber(next, ULONG_MAX, &n) && n > 0 && n <= 0x7FFFFFFFul) {
        o->receiveBuffer = n;
    } else if (a == "--pjl-pages" && ParseOptionNumber(next, ULONG_MAX, &n)) {
        // Kept as text, so PjlPrinter's PagesOf returns it instead of the counted form feeds. It
        // switches PJL on only when it is off, so a fault mode chosen before it stays:
        // "--pjl-cancel --pjl-pages 3" remains PJL_CANCEL.
        o->pjlPages = std::to_string(n);
        if (o->pjl == PJL_OFF) o->pjl = PJL_PRINT;
    } else if (a == "--fault-jobs" && ParseOptionNumber(next, ULONG_MAX, &n)) {
        o->faultJobs = n;
    } else {
        return false;
    }
    return true;
}

int ParseOptions(int argc, char** argv, Options* o, bool* done) {
    const int walked = WalkOptions(argc, argv, "loopprinter", usageText, [o](const std::string& a, const char* next) {
        // Each word is first tried as a switch, then as an option with a value. TakeValue's false
        // covers both an unknown name and a bad value, so both reach OPTION_UNKNOWN unless the
        // word is a URL.
        if (TakeSwitch(a, o)) return OPTION_SWITCH;
        if (TakeValue(a, next, o)) return OPTION_VALUE;
        // Any word not starting with '-' is the URL, and a later one replaces an earlier one. An
        // empty word is unknown.
        if (!a.empty() && a[0] != '-') {
            o->url = a;
            return OPTION_NAME;
        }
        return OPTION_UNKNOWN;
    });
    *done = walked == 0;
    // A negative result from WalkOptions becomes 0 with *done false, so the printer goes on. A
    // result of 0 sets *done, the --help case the header names. A positive result is returned as
    // the exit code.
    return walked < 0 ? 0 : walked;
}
