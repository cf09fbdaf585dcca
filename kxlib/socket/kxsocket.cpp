// SPDX-License-Identifier: Apache-2.0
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
      stallTold(false),
      stallLast(),
      stallBreak(false),
      stallAttention(false),
      sendTaken(0),
      stallSegsIn(0),
      stallSegsOut(0),
      stallUnansweredSince(0) {
    rxBuffer = static_cast<uint8_t*>(std::malloc(rxBufferSize));
    rxNext = rxBuffer;
    kxCheck(rxBuffer == nullptr ? 1 : 0, 485, "kxtcpip", __TIMESTAMP__, "kxSocket::kxSocket()");
    TakeTraceSetting();
}

void kxSocket::TakeTraceSetting() {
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

// One connect attempt's race over its candidates: the connects started and
// still pending, the next candidate to start and when, the winner, and the
// codes of those that failed.
struct kxSocket::ConnectRace {
    struct Racer {
        int32_t fd;
        int32_t index;
    };
    Racer racers[kMaxCandidates];
    int32_t racing = 0;
    int32_t next = 0;
    int32_t winner = -1;
    int32_t winnerIndex = -1;
    int32_t lastRc = 0;   // the code of the last candidate that failed
    int32_t retryRc = 0;  // the last of them that is worth another attempt
    uint64_t nextStart = 0;

    void NoteFailure(int32_t code) {
        lastRc = code;
        if (isRetryable(code)) retryRc = code;
    }
};

bool kxSocket::StartConnects(ConnectRace* race, uint32_t proto, const struct sockaddr_storage* list, int32_t count,
                             int32_t* rc) {
    const int32_t inProgress = kxMapSysRc(os2SockErrnoFromHost(EINPROGRESS));
    uint64_t now = kxSockMs();
    while (race->next < count && (race->racing == 0 || now >= race->nextStart)) {
        const int32_t index = race->next++;
        remoteEnd = list[index];
        int32_t r = CreateBound(proto, list[index].ss_family, false);
        if (r == 0) r = SockConnectTo(list[index]);
        if (r == 0) {
            race->winner = sock;
            race->winnerIndex = index;
            sock = -1;
            return false;
        }
        if (r == inProgress && sock >= 0) {
            race->racers[race->racing].fd = sock;
            race->racers[race->racing].index = index;
            ++race->racing;
            sock = -1;
            race->nextStart = kxSockMs() + kStaggerMs;
            return false;
        }
        race->NoteFailure(r);
        // The last candidate's own failure of its set-up (a bind, an
        // option) keeps its socket for the caller to inspect, as a single
        // attempt always did.
        if (race->next >= count && race->racing == 0 && race->retryRc == 0) {
            *rc = r;
            return true;
        }
        SockClose();
        now = kxSockMs();
    }
    return false;
}

uint64_t kxSocket::RaceWaitMs(const ConnectRace& race, int32_t count, uint64_t now, uint64_t deadline,
                              uint64_t attemptStart) {
    uint64_t wait = kConnectPassMs;
    if (race.next < count) wait = kxSockMsLeft(race.nextStart, now);
    if (deadline > now && deadline - now < wait) wait = deadline - now;
    // An owner hears once per Open of an attempt that has had no answer for
    // a while, before the attempt ends.
    if (pendingObserver != nullptr && !pendingTold) {
        const uint64_t pendingAt = attemptStart + Ms(pendingAfterSeconds);
        if (now >= pendingAt) {
            pendingTold = true;
            pendingObserver(pendingObserverContext, now - attemptStart);
        } else if (pendingAt - now < wait) {
            wait = pendingAt - now;
        }
    }
    return wait;
}

int32_t kxSocket::PollRacers(ConnectRace* race, uint64_t waitMs) {
    struct pollfd entries[kMaxCandidates];
    for (int32_t i = 0; i < race->racing; ++i) {
        entries[i].fd = race->racers[i].fd;
        entries[i].events = POLLOUT;
        entries[i].revents = 0;
    }
    const int result = poll(entries, static_cast<nfds_t>(race->racing), static_cast<int>(waitMs));
    if (result < 0) {
        const int32_t err = sock_errno();
        // A signal is ridden out when a stop counter decides (ConnectAny
        // looks at it before each pass); without one it ends the wait.
        if (err == os2SockErrnoFromHost(EINTR) && Interruptible()) return 0;
        return err == os2SockErrnoFromHost(EINTR) ? kRcInterrupted : kxMapSysRc(err);
    }
    for (int32_t i = 0; i < race->racing && race->winner < 0; ++i) {
        if (entries[i].revents == 0) continue;
        // Trace entries carry the socket they are about.
        sock = race->racers[i].fd;
        const int32_t err = SockError();
        if (traceLevel >= 2) Trace(nullptr, 0, "SockConnect rc=%d\n", err);
        if (err == 0) {
            race->winner = race->racers[i].fd;
            race->winnerIndex = race->racers[i].index;
        } else {
            race->NoteFailure(kxMapSysRc(err));
            SockClose();
        }
        sock = -1;
        race->racers[i] = race->racers[race->racing - 1];
        entries[i] = entries[race->racing - 1];
        --race->racing;
        --i;
    }
    return 0;
}

int32_t kxSocket::EndRace(ConnectRace* race, const struct sockaddr_storage* list, int32_t rc) {
    // The others are closed: only the winner's connection stays.
    for (int32_t i = 0; i < race->racing; ++i) {
        sock = race->racers[i].fd;
        SockClose();
    }
    sock = -1;
    if (race->winner >= 0) {
        sock = race->winner;
        remoteEnd = list[race->winnerIndex];
        // The object's socket blocks, as the transfers expect.
        return SockSetBlocking(1);
    }
    if (rc != 0) return rc;
    return race->retryRc != 0 ? race->retryRc : race->lastRc;
}

int32_t kxSocket::ConnectAny(uint32_t proto, const struct sockaddr_storage* list, int32_t count, uint64_t deadline) {
    // Connects are started without blocking, one after another: the next
    // when the one before has neither connected nor failed within the
    // stagger, or at once when it failed. The first to connect wins.
    ConnectRace race;
    int32_t rc = 0;
    const uint64_t attemptStart = kxSockMs();
    sock = -1;  // Open closed any socket before
    for (;;) {
        if (Interrupted()) {
            rc = kRcInterrupted;
            break;
        }
        if (StartConnects(&race, proto, list, count, &rc)) return rc;
        if (race.winner >= 0) break;
        if (race.racing == 0) {
            if (race.next >= count) break;
            continue;
        }
        // The host ends a connect that nobody answers after its own time;
        // an attempt ends sooner once its deadline has passed.
        const uint64_t now = kxSockMs();
        if (now >= deadline && race.next >= count) {
            race.lastRc = race.retryRc = kRcTimedOut;
            break;
        }
        rc = PollRacers(&race, RaceWaitMs(race, count, now, deadline, attemptStart));
        if (rc != 0 || race.winner >= 0) break;
        // Every started connect failed: the next address at once.
        if (race.racing == 0) race.nextStart = 0;
    }
    return EndRace(&race, list, rc);
}

int32_t kxSocket::TakeOpenSettings(const char* modeText, const char* localUrl, uint32_t* proto) {
    int32_t rc = ParseMode(modeText);
    if (rc != 0) {
        if (traceLevel >= 1) Trace(nullptr, 0, "Open rc=%d '%s'\n", rc, modeText);
        return rc;
    }
    if (localUrl == nullptr || localUrl[0] == 0) localUrl = kDefaultLocalUrl;
    int32_t found = 0;
    rc = ResolvAddresses(localUrl, proto, &localPort, &localEnd, 1, &found, nullptr);
    if (rc != 0 && traceLevel >= 1) Trace(nullptr, 0, "Open rc=%d '%s'\n", rc, localUrl);
    return rc;
}

int32_t kxSocket::OpenAttempt(const char* remoteUrl, uint32_t* proto, uint64_t deadline, bool* noRetry) {
    *noRetry = false;
    struct sockaddr_storage candidates[kMaxCandidates];
    int32_t count = 0;
    // The name is looked up for every attempt: a name server that cannot
    // answer now is an outage like a refused connect.
    int32_t rc = ResolvAddresses(remoteUrl, proto, &remotePort, candidates, kMaxCandidates, &count, peerName);
    // Port 0 (none in the URL and none from a service) reaches no peer: a
    // connect to it is refused and would be retried for the whole time-out.
    if (rc == 0 && remotePort == 0) rc = kRcInvalidArgument;
    if (rc != 0) {
        if (traceLevel >= 1) Trace(nullptr, 0, "Open rc=%d '%s'\n", rc, remoteUrl);
        // Only a look-up that the resolver failed is retried; a URL without
        // a known scheme or port never resolves.
        if (rc != kRcNotFound || resolverText[0] == 0) *noRetry = true;
        return rc;
    }
    // "Any address" as a peer is this host, as it always was over IPv4.
    // "*" resolves alone, so only a first candidate can have no family.
    if (candidates[0].ss_family == AF_UNSPEC) {
        candidates[0].ss_family = AF_INET;
        reinterpret_cast<struct sockaddr_in*>(&candidates[0])->sin_addr.s_addr = htonl(INADDR_ANY);
    }
    remoteEnd = candidates[0];
    // A stop before or during an attempt ends it with 114 (ConnectAny looks
    // first). One attempt may take the whole pause of a retry even when
    // Open's own time is shorter: a time-out of 0 still makes one attempt.
    // The connect time-out ends an attempt sooner.
    const uint64_t attemptStart = kxSockMs();
    const uint64_t floor = attemptStart + Ms(kRetryPauseSeconds);
    uint64_t attemptEnd = deadline > floor ? deadline : floor;
    if (connectTimeoutSeconds != 0 && attemptStart + Ms(connectTimeoutSeconds) < attemptEnd)
        attemptEnd = attemptStart + Ms(connectTimeoutSeconds);
    return ConnectAny(*proto, candidates, count, attemptEnd);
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

    uint32_t proto = 0;
    int32_t rc = TakeOpenSettings(modeText, localUrl, &proto);
    if (rc != 0) return rc;
    const uint64_t deadline = kxSockMs() + Ms(timeout);
    pendingTold = false;
    ResetStall();
    for (;;) {
        bool noRetry = false;
        rc = OpenAttempt(remoteUrl, &proto, deadline, &noRetry);
        if (noRetry) return rc;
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
