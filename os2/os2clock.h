// SPDX-License-Identifier: Apache-2.0
// The monotonic clock of every wait, time-out and interval: its readings in
// milliseconds and the time since an earlier reading. A step of the
// calendar clock (NTP, a manual change) can neither cut a wait short nor
// stretch it. Never fails.
#ifndef OS2_OS2CLOCK_H
#define OS2_OS2CLOCK_H

#include <chrono>
#include <cstdint>

typedef std::chrono::steady_clock os2Clock;

// Milliseconds of the monotonic clock since its own arbitrary start: for
// deadlines kept as numbers (a reading plus a time-out).
inline uint64_t os2NowMs() {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(os2Clock::now().time_since_epoch());
    return static_cast<uint64_t>(now.count());
}

// Milliseconds since start (a reading of os2Clock), never negative.
inline uint64_t os2MsSince(os2Clock::time_point start) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(os2Clock::now() - start);
    return ms.count() > 0 ? static_cast<uint64_t>(ms.count()) : 0;
}

#endif
