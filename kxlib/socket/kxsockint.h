// Small helpers shared by the socket sources only: the clock for time-outs
// and an ASCII comparison that ignores case. Not part of the public interface.
#ifndef KXLIB_SOCKET_KXSOCKINT_H
#define KXLIB_SOCKET_KXSOCKINT_H

#include <chrono>
#include <cstdint>

// Whole seconds of the monotonic clock. Time-outs are differences of two
// readings, so they count second boundaries crossed, as a calendar clock in
// seconds would, but a step of the calendar clock (NTP, a manual change)
// can neither cut a wait short nor stretch it. Never fails.
inline uint32_t kxSockSeconds() {
    using namespace std::chrono;
    return static_cast<uint32_t>(duration_cast<seconds>(steady_clock::now().time_since_epoch()).count());
}

// True when a and b hold the same text ignoring ASCII case. Null counts as
// empty.
inline bool kxSockSameNoCase(const char* a, const char* b) {
    if (a == nullptr) a = "";
    if (b == nullptr) b = "";
    for (;; ++a, ++b) {
        unsigned char ca = static_cast<unsigned char>(*a);
        unsigned char cb = static_cast<unsigned char>(*b);
        if (ca >= 'a' && ca <= 'z') ca = static_cast<unsigned char>(ca - 'a' + 'A');
        if (cb >= 'a' && cb <= 'z') cb = static_cast<unsigned char>(cb - 'a' + 'A');
        if (ca != cb) return false;
        if (ca == 0) return true;
    }
}

#endif
