// Stop signals: handlers installed without SA_RESTART, and the layer's own
// note that a stop has arrived.
#include "os2/os2signal.h"

#include <atomic>
#include <cerrno>
#include <csignal>

namespace {

// Written only from the trampoline, read by the waits of the layer.
volatile sig_atomic_t gStopSignalled = 0;

// The caller's handler per signal. A lock-free atomic pointer may be read in
// a handler and written by os2Signal inside one (a handler that installs
// itself again).
std::atomic<os2SigHandler> gHandlers[NSIG];
static_assert(ATOMIC_POINTER_LOCK_FREE == 2, "handler table must be lock-free");

bool isStopSignal(int sig) { return sig == SIGINT || sig == SIGTERM || sig == SIGQUIT; }

// Runs in signal context: only async-signal-safe work. The flag is set
// before the caller's handler runs, so a wait that the signal interrupted
// already sees the stop when it returns.
void trampoline(int sig) {
    int savedErrno = errno;
    if (isStopSignal(sig)) gStopSignalled = 1;
    os2SigHandler h = gHandlers[sig].load(std::memory_order_relaxed);
    if (h != nullptr && h != SIG_DFL && h != SIG_IGN) h(sig);
    errno = savedErrno;
}

}  // namespace

int os2Signal(int sig, os2SigHandler handler) {
    if (sig <= 0 || sig >= NSIG) return -1;
    struct sigaction sa;
    sigemptyset(&sa.sa_mask);
    // The stop handlers share their message and flag: while one runs, the
    // others wait, so two stops never interleave inside the handler's body.
    sigaddset(&sa.sa_mask, SIGINT);
    sigaddset(&sa.sa_mask, SIGTERM);
    sigaddset(&sa.sa_mask, SIGQUIT);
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

int os2StopSignalled(void) { return gStopSignalled != 0; }
