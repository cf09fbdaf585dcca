// SPDX-License-Identifier: Apache-2.0
// A number set from the environment (a port, a size, a count, a clock) and
// the one reader of such numbers that the server and its clients share, so
// that every setting takes the same text the same way; the reader of
// clocks, which hands out durations, stands on it.
//
// A setting is a whole number of its unit written in digits alone: no
// sign, no blank, no other base. Unset or empty gives the default; anything
// else out of the setting's range is refused and keeps the default, so that
// a typo never turns a limit off or makes it endless.
//
// This file holds only operating-system-independent code.
#ifndef PROTOCOL_NUMBERSETTING_H
#define PROTOCOL_NUMBERSETTING_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kxlib/util/kxtext.h"

struct NumberSetting {
    const char* name;   // the environment variable
    const char* what;   // for the refusal: "the <what> is <n> <unit>"
    uint32_t fallback;  // the default
    uint32_t least;     // the range allowed
    uint32_t most;
    // Named in the refusal; "" for a plain number. A clock's unit is "s" or
    // "ms": the clock reader turns the number into a duration by it.
    const char* unit;
};

// The number that text spells in digits alone, when it is one from least to
// most; false for anything else (empty, a sign, a blank, a digit too many).
inline bool ParseSettingNumber(const char* text, uint32_t least, uint32_t most, uint32_t* value) {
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

// The setting's value from its variable. A value that is refused gives the
// default and the refusal's text in refusal ("Invalid NAME 'text' (least to
// most unit): the what is fallback unit", the caller's text shown escaped
// and cut), for the caller's error line; refusal is empty otherwise.
inline uint32_t ReadNumberSetting(const NumberSetting& setting, char* refusal, size_t size) {
    if (refusal != nullptr && size > 0) refusal[0] = '\0';
    const char* text = getenv(setting.name);
    if (text == nullptr || text[0] == '\0') return setting.fallback;
    uint32_t value = 0;
    if (ParseSettingNumber(text, setting.least, setting.most, &value)) return value;
    if (refusal != nullptr && size > 0) {
        char shown[64];
        kxEscapeText(shown, sizeof shown, text, strlen(text), KXESC_ASCII);
        // A number without a unit (a port) has no blank before the unit either.
        const char* blank = setting.unit[0] != '\0' ? " " : "";
        snprintf(refusal, size, "Invalid %s '%s' (%lu to %lu%s%s): the %s is %lu%s%s", setting.name, shown,
                 static_cast<unsigned long>(setting.least), static_cast<unsigned long>(setting.most), blank,
                 setting.unit, setting.what, static_cast<unsigned long>(setting.fallback), blank, setting.unit);
    }
    return setting.fallback;
}

// Whether a setting is a clock, and in which unit.
inline bool IsSecondsClock(const NumberSetting& clock) { return strcmp(clock.unit, "s") == 0; }
inline bool IsClockSetting(const NumberSetting& clock) {
    return IsSecondsClock(clock) || strcmp(clock.unit, "ms") == 0;
}

// A clock (a time-out, an interval or a pause) from its variable, as a
// duration: its number in its unit ("s" or "ms"). Refused as
// ReadNumberSetting refuses.
inline std::chrono::milliseconds ReadClockSetting(const NumberSetting& clock, char* refusal, size_t size) {
    const uint32_t n = ReadNumberSetting(clock, refusal, size);
    if (IsSecondsClock(clock)) return std::chrono::seconds(n);
    return std::chrono::milliseconds(n);
}

#endif
