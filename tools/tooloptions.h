// SPDX-License-Identifier: Apache-2.0
// The command-line options of the tools (loopprinter, pipesend): one walk
// over the arguments and one reader of numbers, so that the tools take
// --help, a bad option and a number the same way.
//
// A number is written in digits alone, as the settings are: no sign, no
// blank, no other base; a value beyond the option's range is refused.
//
// This file holds only operating-system-independent code.
#ifndef TOOLS_TOOLOPTIONS_H
#define TOOLS_TOOLOPTIONS_H

#include <cstdio>
#include <string>

// The number that text spells in digits alone, when it is at most most;
// false for anything else (none, empty, a sign, a blank, a digit too many).
inline bool ParseOptionNumber(const char* text, unsigned long long most, unsigned long long* value) {
    if (text == nullptr || text[0] == '\0') return false;
    unsigned long long n = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return false;
        const unsigned long long digit = static_cast<unsigned long long>(*c - '0');
        if (digit > most || n > (most - digit) / 10) return false;
        n = n * 10 + digit;
    }
    *value = n;
    return true;
}

// What a tool's taker made of one argument.
enum OptionTaken {
    OPTION_SWITCH,   // an option without a value
    OPTION_VALUE,    // an option and the argument after it, its value
    OPTION_NAME,     // a name (a URL, a pipe, a file), not an option
    OPTION_UNKNOWN,  // no option of the tool: the walk says "bad option"
    OPTION_REFUSED,  // the taker has said why (a bad value): the walk ends
};

// Walks the arguments: --help or -h writes usage to standard output and
// ends the walk with 0; every other argument goes to
// take(argument, next) (next: the argument after it, or null), which says
// what it was. An unknown one writes "<tool>: bad option X" and the usage
// to standard error. Returns -1 when every argument was taken, else the
// exit code (0 after --help, 2 for a bad command line).
template <typename Take>
int WalkOptions(int argc, char** argv, const char* tool, const char* usage, Take take) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* next = (i + 1 < argc) ? argv[i + 1] : nullptr;
        if (a == "--help" || a == "-h") {
            fputs(usage, stdout);
            return 0;
        }
        switch (take(a, next)) {
        case OPTION_VALUE:
            ++i;
            break;
        case OPTION_SWITCH:
        case OPTION_NAME:
            break;
        case OPTION_UNKNOWN:
            fprintf(stderr, "%s: bad option %s\n\n%s", tool, a.c_str(), usage);
            return 2;
        case OPTION_REFUSED:
            return 2;
        }
    }
    return -1;
}

#endif
