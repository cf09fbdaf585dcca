// SPDX-License-Identifier: Apache-2.0
// Stop signals: handlers installed without SA_RESTART, and the layer's own
// record of the stops that have arrived (their count, the first of them in
// order, the last), which the program's main flow hears of through its
// stop notice.
#include "os2/os2signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace {

// Raised only by the trampoline, read by the waits of the layer. Lock-free
// atomics may be written in a handler and read by the code it interrupted
// (or by another thread).
std::atomic<int> gStopCount{0};
static_assert(ATOMIC_INT_LOCK_FREE == 2, "the stop state must be lock-free");
// Written by the main flow between waits, read by the waits.
volatile sig_atomic_t gStopThreshold = 1;

// The caller's handler per signal. A lock-free atomic pointer may be read in
// a handler and written by os2Signal inside one (a handler that installs
// itself again).
std::atomic<os2SigHandler> gHandlers[NSIG];
static_assert(ATOMIC_POINTER_LOCK_FREE == 2, "handler table must be lock-free");

std::atomic<int> gLastStop{0};
// The first stops in the order they came: slot n holds the stop that raised
// the count from n to n + 1, written once and never again, so a reader never
// sees a slot change under it. 0 while its stop is counted but not stored.
std::atomic<int> gKept[OS2_STOPS_KEPT];

// The program's stop notice, and the stop count when it last ran. Used
// outside signal context only.
std::atomic<os2StopNotice> gNotice{nullptr};
std::atomic<int> gNoticed{0};
std::atomic<bool> gInNotice{false};

// Runs the program's notice when stops came since it last ran. A notice that
// looks at the stop state itself (or writes through a wait that does) must
// not run again inside itself; a stop that comes meanwhile is heard at the
// next look.
void noticeStops() {
    const os2StopNotice notice = gNotice.load(std::memory_order_relaxed);
    if (notice == nullptr) return;
    const int count = gStopCount.load();
    if (count == gNoticed.load(std::memory_order_relaxed)) return;
    if (gInNotice.exchange(true)) return;
    gNoticed.store(count, std::memory_order_relaxed);
    notice();
    gInNotice.store(false);
}

bool isStopSignal(int sig) {
    for (int i = 0; i < os2StopSignalCount; ++i)
        if (os2StopSignals[i] == sig) return true;
    return false;
}

// Runs in signal context: only async-signal-safe work. The count is raised
// before the caller's handler runs, so a wait that the signal interrupted
// already sees the stop when it returns.
void trampoline(int sig) {
    int savedErrno = errno;
    if (isStopSignal(sig)) {
        gLastStop.store(sig);
        // A burst beyond the table is counted only: the slots are never
        // written twice, and no index leaves the table.
        const int n = gStopCount.fetch_add(1);
        if (n >= 0 && n < OS2_STOPS_KEPT) gKept[n].store(sig);
    }
    os2SigHandler h = gHandlers[sig].load(std::memory_order_relaxed);
    if (h != nullptr && h != SIG_DFL && h != SIG_IGN) h(sig);
    errno = savedErrno;
}

}  // namespace

const int os2StopSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};
const int os2StopSignalCount = sizeof os2StopSignals / sizeof os2StopSignals[0];

void os2AddStopSignals(sigset_t* set) {
    for (int i = 0; i < os2StopSignalCount; ++i) sigaddset(set, os2StopSignals[i]);
}

int os2LastStopSignal(void) { return gLastStop.load(); }

int os2TakeStopSignal(int* taken) {
    if (taken == nullptr) return 0;
    const int next = *taken;
    if (next < 0 || next >= OS2_STOPS_KEPT || next >= gStopCount.load()) return 0;
    const int sig = gKept[next].load();
    if (sig == 0) return 0;  // its handler, on another thread, has not stored it yet
    *taken = next + 1;
    return sig;
}

int os2StopsUnkept(void) {
    const int count = gStopCount.load();
    return count > OS2_STOPS_KEPT ? count - OS2_STOPS_KEPT : 0;
}

void os2SetStopNotice(os2StopNotice notice) {
    // Stops that came before the notice was set are its first news.
    gNoticed.store(0, std::memory_order_relaxed);
    gNotice.store(notice, std::memory_order_relaxed);
}

int os2Signal(int sig, os2SigHandler handler) {
    if (sig <= 0 || sig >= NSIG) return -1;
    struct sigaction sa;
    sigemptyset(&sa.sa_mask);
    // The stop handlers share the layer's record: while one runs, the others
    // wait, so two stops never interleave inside a handler's body.
    os2AddStopSignals(&sa.sa_mask);
    // No SA_RESTART: a blocking call that a stop interrupts must return.
    sa.sa_flags = 0;
    if (handler == SIG_DFL || handler == SIG_IGN) {
        sa.sa_handler = handler;
        gHandlers[sig].store(nullptr, std::memory_order_relaxed);
    } else {
        sa.sa_handler = trampoline;
        gHandlers[sig].store(handler, std::memory_order_relaxed);
    }
    if (sigaction(sig, &sa, nullptr) != 0) {
        gHandlers[sig].store(nullptr, std::memory_order_relaxed);
        return -1;
    }
    return 0;
}

int os2StopSignalled(void) {
    noticeStops();
    return gStopCount.load() >= gStopThreshold;
}

int os2StopCount(void) {
    noticeStops();
    return gStopCount.load();
}

void os2SetStopThreshold(int stops) { gStopThreshold = stops < 1 ? 1 : stops; }

void os2ProtectStdHandles(void) {
    struct sigaction sa;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sa.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &sa, nullptr);
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // open() takes the lowest free number, which is this one.
        int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) close(opened);
    }
}
