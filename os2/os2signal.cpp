// Stop signals: handlers installed without SA_RESTART, and the layer's own
// count of the stops that have arrived.
#include "os2/os2signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace {

// Written only from the trampoline (the stop handlers block each other, so
// no increment is lost), read by the waits of the layer.
volatile sig_atomic_t gStopCount = 0;
// Written by the main flow between waits, read by the waits.
volatile sig_atomic_t gStopThreshold = 1;

// The caller's handler per signal. A lock-free atomic pointer may be read in
// a handler and written by os2Signal inside one (a handler that installs
// itself again).
std::atomic<os2SigHandler> gHandlers[NSIG];
static_assert(ATOMIC_POINTER_LOCK_FREE == 2, "handler table must be lock-free");

volatile sig_atomic_t gLastStop = 0;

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
        gLastStop = sig;
        gStopCount = gStopCount + 1;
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

int os2LastStopSignal(void) { return gLastStop; }

int os2Signal(int sig, os2SigHandler handler) {
    if (sig <= 0 || sig >= NSIG) return -1;
    struct sigaction sa;
    sigemptyset(&sa.sa_mask);
    // The stop handlers share their message and count: while one runs, the
    // others wait, so two stops never interleave inside the handler's body.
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

int os2StopSignalled(void) { return gStopCount >= gStopThreshold; }

int os2StopCount(void) { return gStopCount; }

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
