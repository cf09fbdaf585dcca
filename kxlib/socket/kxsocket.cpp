// This file uses the BSD socket interface directly (through the primitives
// of kxsockprim.cpp): the socket object, its trace, and connection set-up and
// tear-down.
#include "kxlib/socket/kxsocket.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kxlib/log/kxfatal.h"
#include "kxlib/log/kxlog.h"
#include "kxlib/socket/kxsockint.h"
#include "kxlib/util/kxerror.h"
#include "kxlib/util/kxsystem.h"
#include "kxlib/util/kxtext.h"
#include "os2/os2sock.h"

namespace {

const char kDefaultTraceFile[] = "kxtcpip.trc";
const char kDefaultLocalUrl[] = "tcp://*:0";
// A refused or timed-out connect is tried again after this pause (in
// seconds of the object's time unit).
const uint32_t kRetryPauseSeconds = 2;
const int32_t kOpenLinger = 60;
// Happy Eyeballs (RFC 8305): the next address of a host is tried when the
// one before has not connected within this time. Real time: a test's time
// unit does not shorten it.
const uint64_t kStaggerMs = 250;
// The most addresses of one host that a connect tries.
const int32_t kMaxCandidates = 16;
// The longest single pass of a wait for the racing connects, so that a
// stop count is looked at even without a signal.
const uint64_t kConnectPassMs = 1000;

// The failures that end an attempt but not Open: the outages of the one
// classification (kxerror.h), after which the printer, its network or the
// name server may come back.
bool isRetryable(int32_t rc) { return kxRcOutage(rc); }

}  // namespace

kxSocket::kxSocket()
    : sock(-1),
      rxBuffer(nullptr),
      rxNext(nullptr),
      rxBufferSize(8192),
      rxCount(0),
      remoteEnd(),
      remotePort(0),
      localPort(0),
      localEnd(),
      mode(0),
      traceLevel(0),
      traceFile(),
      traceHeld(nullptr),
      traceHeldBytes(0),
      traceHeldSize(0),
      traceHold(0),
      traceMax(0),
      peerName(),
      interruptCounter(nullptr),
      interruptThreshold(1),
      interruptOnStop(false),
      sendShut(false),
      openObserver(nullptr),
      openObserverContext(nullptr),
      resolverText(),
      timeUnitMs(1000),
      connectTimeoutSeconds(0),
      pendingObserver(nullptr),
      pendingObserverContext(nullptr),
      pendingAfterSeconds(0),
      pendingTold(false),
      stallRule(false),
      attentionSeconds(0),
      stallObserver(nullptr),
      stallObserverContext(nullptr),
      stallNoticeSeconds(0),
      stallSince(0),
      stallGoneSince(0),
      stallAcked(0),
      stallAlive(false),
      stallTold(false),
      stallSegsIn(0),
      stallSegsOut(0),
      stallUnansweredSince(0) {
    rxBuffer = static_cast<uint8_t*>(std::malloc(rxBufferSize));
    rxNext = rxBuffer;
    kxCheck(rxBuffer == nullptr ? 1 : 0, 485, "kxtcpip", __TIMESTAMP__, "kxSocket::kxSocket()");

    const char* env = std::getenv("KXTCPIP_TRACE");
    if (env != nullptr) {
        // Read wider than 32 bits so that "-1" and "0xFFFFFFFF" both become
        // the all-ones level, as an unsigned 32-bit scan would give. The
        // file name is everything after the comma, blanks included: a name
        // taken up to its first blank would name another file.
        char* end = nullptr;
        const long long level = std::strtoll(env, &end, 0);
        if (end != env) {
            traceLevel = static_cast<uint32_t>(level);
            if (*end == ',' && !TakeTraceFile(end + 1, "KXTCPIP_TRACE")) traceLevel = 0;
        }
    }
    if (traceFile[0] == 0) kxCopyField(traceFile, kDefaultTraceFile);
}

bool kxSocket::TakeTraceFile(const char* name, const char* from) {
    const size_t length = std::strlen(name);
    if (length < sizeof traceFile) {
        kxCopyField(traceFile, name);
        return true;
    }
    // A cut name would be another file: no trace instead, said once.
    static bool said = false;
    if (!said && theLog != nullptr) {
        said = true;
        theLog->Print('E', "Trace file name from %s too long (%zu characters, at most %zu): no socket trace", from,
                      length, sizeof traceFile - 1);
    }
    return false;
}

kxSocket::~kxSocket() {
    Close(0);
    FlushTrace();
    std::free(traceHeld);
    std::free(rxBuffer);
}

int32_t kxSocket::ParseMode(const char* text) {
    if (kxSockSameNoCase(text, "KXEOF")) {
        mode = KXMODE_EOF;
        return 0;
    }
    if (kxSockSameNoCase(text, "KXTCP")) {
        mode = KXMODE_TCP;
        return 0;
    }
    if (kxSockSameNoCase(text, "KXNUL")) {
        mode = KXMODE_NUL;
        return 0;
    }
    long long value = -1;
    if (text == nullptr || std::sscanf(text, "%lli", &value) != 1) return kRcInvalidArgument;
    // Checked on the wide value so that 4294967296 cannot wrap to 0.
    if (value < 0 || value > 255) return kRcInvalidArgument;
    mode = static_cast<uint32_t>(value);
    return 0;
}

uint32_t kxSocket::Ipv4Of(const struct sockaddr_storage& address) {
    if (address.ss_family != AF_INET) return 0;
    return ntohl(reinterpret_cast<const struct sockaddr_in*>(&address)->sin_addr.s_addr);
}

int32_t kxSocket::CreateBound(uint32_t proto, int family, bool blocking) {
    // The local end follows the family of the address to reach: any
    // address of that family, or the local URL's own address when it has
    // that family.
    struct sockaddr_storage local;
    std::memset(&local, 0, sizeof local);
    if (localEnd.ss_family == AF_UNSPEC) {
        local.ss_family = static_cast<sa_family_t>(family);
        kxSockSetPort(&local, localPort);
    } else if (localEnd.ss_family == family) {
        local = localEnd;
    } else {
        return kxMapSysRc(os2SockErrnoFromHost(EAFNOSUPPORT));
    }
    int32_t rc = SockCreate(proto, family);
    if (rc == 0) rc = SockSetBlocking(blocking ? 1 : 0);
    if (rc == 0) rc = SockSetLinger(kOpenLinger);
    if (rc == 0) rc = SockSetReuseAddr(1);
    if (rc == 0) rc = SockBindTo(local);
    return rc;
}

int32_t kxSocket::ConnectAny(uint32_t proto, const struct sockaddr_storage* list, int32_t count, uint64_t deadline) {
    // Connects are started without blocking, one after another: the next
    // when the one before has neither connected nor failed within the
    // stagger, or at once when it failed. The first to connect wins.
    struct Racer {
        int32_t fd;
        int32_t index;
    };
    Racer racers[kMaxCandidates];
    int32_t racing = 0;
    int32_t next = 0;
    int32_t winner = -1;
    int32_t winnerIndex = -1;
    int32_t rc = 0;
    int32_t lastRc = 0;   // the code of the last candidate that failed
    int32_t retryRc = 0;  // the last of them that is worth another attempt
    uint64_t nextStart = 0;
    const auto noteFailure = [&lastRc, &retryRc](int32_t code) {
        lastRc = code;
        if (isRetryable(code)) retryRc = code;
    };
    const int32_t inProgress = kxMapSysRc(os2SockErrnoFromHost(EINPROGRESS));
    const uint64_t attemptStart = kxSockMs();
    sock = -1;  // Open closed any socket before

    for (;;) {
        if (Interrupted()) {
            rc = kRcInterrupted;
            break;
        }
        uint64_t now = kxSockMs();
        bool keepFailed = false;
        while (next < count && (racing == 0 || now >= nextStart)) {
            const int32_t index = next++;
            remoteEnd = list[index];
            int32_t r = CreateBound(proto, list[index].ss_family, false);
            if (r == 0) r = SockConnectTo(list[index]);
            if (r == 0) {
                winner = sock;
                winnerIndex = index;
                sock = -1;
                break;
            }
            if (r == inProgress && sock >= 0) {
                racers[racing].fd = sock;
                racers[racing].index = index;
                ++racing;
                sock = -1;
                nextStart = kxSockMs() + kStaggerMs;
                break;
            }
            noteFailure(r);
            // The last candidate's own failure of its set-up (a bind, an
            // option) keeps its socket for the caller to inspect, as a
            // single attempt always did.
            if (next >= count && racing == 0 && retryRc == 0) {
                rc = r;
                keepFailed = true;
                break;
            }
            SockClose();
            now = kxSockMs();
        }
        if (keepFailed) return rc;
        if (winner >= 0) break;
        if (racing == 0) {
            if (next >= count) break;
            continue;
        }
        // The host ends a connect that nobody answers after its own time;
        // an attempt ends sooner once its deadline has passed.
        now = kxSockMs();
        if (now >= deadline && next >= count) {
            lastRc = retryRc = kRcTimedOut;
            break;
        }
        uint64_t wait = kConnectPassMs;
        if (next < count) wait = kxSockMsLeft(nextStart, now);
        if (deadline > now && deadline - now < wait) wait = deadline - now;
        // An owner hears once per Open of an attempt that has had no answer
        // for a while, before the attempt ends.
        if (pendingObserver != nullptr && !pendingTold) {
            const uint64_t pendingAt = attemptStart + Ms(pendingAfterSeconds);
            if (now >= pendingAt) {
                pendingTold = true;
                pendingObserver(pendingObserverContext, now - attemptStart);
            } else if (pendingAt - now < wait) {
                wait = pendingAt - now;
            }
        }
        struct pollfd entries[kMaxCandidates];
        for (int32_t i = 0; i < racing; ++i) {
            entries[i].fd = racers[i].fd;
            entries[i].events = POLLOUT;
            entries[i].revents = 0;
        }
        const int result = poll(entries, static_cast<nfds_t>(racing), static_cast<int>(wait));
        if (result < 0) {
            const int32_t err = sock_errno();
            // A signal is ridden out when a stop counter decides (Interrupted
            // above); without one it ends the wait.
            if (err == os2SockErrnoFromHost(EINTR) && Interruptible()) continue;
            rc = err == os2SockErrnoFromHost(EINTR) ? kRcInterrupted : kxMapSysRc(err);
            break;
        }
        for (int32_t i = 0; i < racing && winner < 0; ++i) {
            if (entries[i].revents == 0) continue;
            // Trace entries carry the socket they are about.
            sock = racers[i].fd;
            const int32_t err = SockError();
            if (traceLevel >= 2) Trace(nullptr, 0, "SockConnect rc=%d\n", err);
            if (err == 0) {
                winner = racers[i].fd;
                winnerIndex = racers[i].index;
            } else {
                noteFailure(kxMapSysRc(err));
                SockClose();
            }
            sock = -1;
            racers[i] = racers[racing - 1];
            entries[i] = entries[racing - 1];
            --racing;
            --i;
        }
        if (winner >= 0) break;
        // Every started connect failed: the next address at once.
        if (racing == 0) nextStart = 0;
    }

    // The others are closed: only the winner's connection stays.
    for (int32_t i = 0; i < racing; ++i) {
        sock = racers[i].fd;
        SockClose();
    }
    sock = -1;
    if (winner >= 0) {
        sock = winner;
        remoteEnd = list[winnerIndex];
        // The object's socket blocks, as the transfers expect.
        return SockSetBlocking(1);
    }
    if (rc != 0) return rc;
    return retryRc != 0 ? retryRc : lastRc;
}

int32_t kxSocket::Open(const char* modeText, const char* localUrl, const char* remoteUrl, uint32_t timeout) {
    peerName[0] = 0;
    rxCount = 0;
    rxNext = rxBuffer;
    if (modeText == nullptr) modeText = "";
    if (remoteUrl == nullptr) remoteUrl = "";
    if (traceLevel >= 1)
        Trace(nullptr, 0, "Open %s %s->%s tm=%d\n", modeText, localUrl ? localUrl : "", remoteUrl,
              static_cast<int>(timeout));

    // A socket left by an earlier failed Open (the job pump opens again
    // without closing) would otherwise be overwritten and lost.
    SockClose();

    int32_t rc = ParseMode(modeText);
    if (rc != 0) {
        if (traceLevel >= 1) Trace(nullptr, 0, "Open rc=%d '%s'\n", rc, modeText);
        return rc;
    }
    if (localUrl == nullptr || localUrl[0] == 0) localUrl = kDefaultLocalUrl;
    uint32_t proto = 0;
    int32_t found = 0;
    rc = ResolvAddresses(localUrl, &proto, &localPort, &localEnd, 1, &found, nullptr);
    if (rc != 0) {
        if (traceLevel >= 1) Trace(nullptr, 0, "Open rc=%d '%s'\n", rc, localUrl);
        return rc;
    }
    struct sockaddr_storage candidates[kMaxCandidates];
    int32_t count = 0;
    const uint64_t deadline = kxSockMs() + Ms(timeout);
    pendingTold = false;
    ResetStall();
    for (;;) {
        // The name is looked up for every attempt: a name server that
        // cannot answer now is an outage like a refused connect.
        rc = ResolvAddresses(remoteUrl, &proto, &remotePort, candidates, kMaxCandidates, &count, peerName);
        // Port 0 (none in the URL and none from a service) reaches no peer:
        // a connect to it is refused and would be retried for the whole
        // time-out.
        if (rc == 0 && remotePort == 0) rc = kRcInvalidArgument;
        if (rc != 0) {
            if (traceLevel >= 1) Trace(nullptr, 0, "Open rc=%d '%s'\n", rc, remoteUrl);
            // Only a look-up that the resolver failed is retried; a URL
            // without a known scheme or port never resolves.
            if (rc != kRcNotFound || resolverText[0] == 0) return rc;
        } else {
            // "Any address" as a peer is this host, as it always was over
            // IPv4. "*" resolves alone, so only a first candidate can have
            // no family.
            if (candidates[0].ss_family == AF_UNSPEC) {
                candidates[0].ss_family = AF_INET;
                reinterpret_cast<struct sockaddr_in*>(&candidates[0])->sin_addr.s_addr = htonl(INADDR_ANY);
            }
            remoteEnd = candidates[0];
            // A stop before or during an attempt ends it with 114
            // (ConnectAny looks first). One attempt may take the whole pause
            // of a retry even when Open's own time is shorter: a time-out of
            // 0 still makes one attempt. The connect time-out ends an
            // attempt sooner.
            const uint64_t attemptStart = kxSockMs();
            const uint64_t floor = attemptStart + Ms(kRetryPauseSeconds);
            uint64_t attemptEnd = deadline > floor ? deadline : floor;
            if (connectTimeoutSeconds != 0 && attemptStart + Ms(connectTimeoutSeconds) < attemptEnd)
                attemptEnd = attemptStart + Ms(connectTimeoutSeconds);
            rc = ConnectAny(proto, candidates, count, attemptEnd);
        }
        if (!isRetryable(rc)) break;
        if (openObserver != nullptr && !openObserver(openObserverContext, rc, FailureText(rc))) break;
        const uint64_t pause = Ms(kRetryPauseSeconds);
        kxSleep(static_cast<uint32_t>(pause < UINT32_MAX ? pause : UINT32_MAX));  // a signal cuts the pause short
        // A stop must not wait for the rest of a long retry time-out. A
        // retried attempt left no socket to close.
        if (Interrupted()) {
            rc = kRcInterrupted;
            break;
        }
        if (kxSockMs() > deadline) break;
    }

    if (traceLevel >= 1) Trace(nullptr, 0, "Open rc=%d %s\n", rc, kxErrorText(rc));
    return rc;
}

int32_t kxSocket::Listen(const char* modeText, const char* localUrl, int32_t queueLength) {
    peerName[0] = 0;
    rxCount = 0;
    rxNext = rxBuffer;
    if (modeText == nullptr) modeText = "";
    if (traceLevel >= 1)
        Trace(nullptr, 0, "Listen %s %s Q=%d\n", modeText, localUrl ? localUrl : "", static_cast<int>(queueLength));

    SockClose();

    int32_t rc = ParseMode(modeText);
    if (rc != 0) {
        if (traceLevel >= 1) Trace(nullptr, 0, "Listen rc=%d '%s'\n", rc, modeText);
        return rc;
    }
    // Unlike Open, a listener has no default end point.
    uint32_t proto = 0;
    int32_t found = 0;
    rc = (localUrl == nullptr || localUrl[0] == 0)
             ? kRcInvalidArgument
             : ResolvAddresses(localUrl, &proto, &localPort, &localEnd, 1, &found, nullptr);
    if (rc != 0) {
        if (traceLevel >= 1) Trace(nullptr, 0, "Listen rc=%d '%s'\n", rc, localUrl ? localUrl : "");
        return rc;
    }
    // Any address without a family is any IPv4 address, as described.
    rc = CreateBound(proto, localEnd.ss_family == AF_INET6 ? AF_INET6 : AF_INET, true);
    if (rc == 0) rc = SockListen(queueLength);
    return rc;
}

int32_t kxSocket::Accept(kxSocket** newSocket, int32_t resolve, uint32_t timeout) {
    if (newSocket == nullptr) return kRcInvalidArgument;
    *newSocket = nullptr;
    rxCount = 0;
    rxNext = rxBuffer;

    int32_t rc = SockSelect("rwx", timeout);
    if (rc != 0) return rc;
    int32_t fd = -1;
    char name[128];
    rc = SockAccept(&fd, resolve, name, static_cast<int32_t>(sizeof name));
    if (rc != 0) return rc;

    kxSocket* accepted = new (std::nothrow) kxSocket();
    if (accepted == nullptr) {
        // Nobody would own the connection: do not leave it open.
        ::close(fd);
        return kRcNoMemory;
    }
    accepted->sock = fd;
    accepted->mode = mode;
    accepted->traceLevel = traceLevel;
    accepted->interruptCounter = interruptCounter;
    accepted->interruptThreshold = interruptThreshold;
    accepted->interruptOnStop = interruptOnStop;
    accepted->timeUnitMs = timeUnitMs;
    std::memcpy(accepted->traceFile, traceFile, sizeof traceFile);
    kxCopyField(accepted->peerName, name);
    *newSocket = accepted;
    return 0;
}

void kxSocket::SetInterrupt(const volatile sig_atomic_t* counter, int32_t threshold) {
    interruptCounter = counter;
    interruptThreshold = threshold;
    interruptOnStop = false;
}

void kxSocket::SetStopInterrupt() {
    interruptCounter = nullptr;
    interruptOnStop = true;
}

void kxSocket::SetConnectTimeout(uint32_t seconds) { connectTimeoutSeconds = seconds; }

void kxSocket::SetPendingObserver(PendingObserver observer, void* context, uint32_t afterSeconds) {
    pendingObserver = observer;
    pendingObserverContext = context;
    pendingAfterSeconds = afterSeconds;
}

void kxSocket::SetTimeUnit(uint32_t milliseconds) { timeUnitMs = milliseconds != 0 ? milliseconds : 1; }

void kxSocket::SetOpenObserver(OpenObserver observer, void* context) {
    openObserver = observer;
    openObserverContext = context;
}

const char* kxSocket::FailureText(int32_t rc) const {
    if (rc == kRcNotFound && resolverText[0] != 0) return resolverText;
    return kxErrorText(rc);
}

void kxSocket::Adopt(int32_t fd) {
    SockClose();
    ResetStall();
    sock = fd;
    rxCount = 0;
    rxNext = rxBuffer;
}

int32_t kxSocket::Close(int32_t lingerSeconds) {
    if (traceLevel >= 2) Trace(nullptr, 0, "Close tm=%u\n", static_cast<unsigned>(lingerSeconds));
    // Without a socket this fails; the close below then does nothing.
    SockSetLinger(lingerSeconds);
    int32_t rc = SockClose();
    if (traceLevel >= 2) Trace(nullptr, 0, "Close rc=%u\n", static_cast<unsigned>(rc));
    return rc;
}

int32_t kxSocket::Close() {
    if (traceLevel >= 2) Trace(nullptr, 0, "Close(void)\n");
    int32_t rc = SockClose();
    if (traceLevel >= 2) Trace(nullptr, 0, "Close rc=%u\n", static_cast<unsigned>(rc));
    return rc;
}
