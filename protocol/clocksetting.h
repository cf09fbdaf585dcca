// A clock (a time-out, an interval or a pause) set from the environment,
// and the one reader of such numbers that the server and its clients share,
// so that every setting takes the same text the same way.
//
// A setting is a whole number of the clock's unit written in digits alone:
// no sign, no blank, no other base. Unset or empty gives the default;
// anything else out of the clock's range is refused and keeps the default,
// so that a typo never turns a limit off or makes it endless.
//
// This file holds only operating-system-independent code.
#ifndef PROTOCOL_CLOCKSETTING_H
#define PROTOCOL_CLOCKSETTING_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kxlib/util/kxtext.h"

struct ClockSetting {
    const char* name;   // the environment variable
    const char* what;   // for the refusal: "the <what> is <n> <unit>"
    uint32_t fallback;  // the default
    uint32_t least;     // the range allowed
    uint32_t most;
    const char* unit;   // "s", or "ms" for a clock in milliseconds
};

// The number that text spells in digits alone, when it is one from least to
// most; false for anything else (empty, a sign, a blank, a digit too many).
inline bool ParseClockValue(const char* text, uint32_t least, uint32_t most, uint32_t* value) {
    if (text == nullptr || text[0] == '\0') return false;
    uint64_t n = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return false;
        n = n * 10 + static_cast<uint64_t>(*c - '0');
        if (n > most) return false;
    }
    if (n < least) return false;
    *value = static_cast<uint32_t>(n);
    return true;
}

// The clock's value from its variable. A value that is refused gives the
// default and the refusal's text in refusal ("Invalid NAME 'text' (least to
// most unit): the what is fallback unit", the caller's text shown escaped
// and cut), for the caller's error line; refusal is empty otherwise.
inline uint32_t ReadClockSetting(const ClockSetting& clock, char* refusal, size_t size) {
    if (refusal != nullptr && size > 0) refusal[0] = '\0';
    const char* text = getenv(clock.name);
    if (text == nullptr || text[0] == '\0') return clock.fallback;
    uint32_t value = 0;
    if (ParseClockValue(text, clock.least, clock.most, &value)) return value;
    if (refusal != nullptr && size > 0) {
        char shown[64];
        kxEscapeText(shown, sizeof shown, text, strlen(text), KXESC_ASCII);
        // A number without a unit (a port) has no blank before the unit either.
        const char* blank = clock.unit[0] != '\0' ? " " : "";
        snprintf(refusal, size, "Invalid %s '%s' (%lu to %lu%s%s): the %s is %lu%s%s", clock.name, shown,
                 static_cast<unsigned long>(clock.least), static_cast<unsigned long>(clock.most), blank, clock.unit,
                 clock.what, static_cast<unsigned long>(clock.fallback), blank, clock.unit);
    }
    return clock.fallback;
}

#endif
