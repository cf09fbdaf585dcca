// This file uses the BSD socket interface directly (through the primitives
// of kxsockprim.cpp): the socket object, its trace, and connection set-up and
// tear-down.
#include "kxlib/socket/kxsocket.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <unistd.h>

#include "kxlib/log/kxfatal.h"
#include "kxlib/log/kxhexdump.h"
#include "kxlib/log/kxlog.h"
#include "kxlib/socket/kxsockint.h"
#include "kxlib/util/kxerror.h"
#include "kxlib/util/kxsystem.h"
#include "kxlib/util/kxtext.h"
#include "os2/os2trust.h"

namespace {

const char kDefaultTraceFile[] = "kxtcpip.trc";
const char kDefaultLocalUrl[] = "tcp://*:0";
// The entry header as formatted before its $ codes are expanded.
const char kTracePrefix[] = "$D-$T $p$t ";
const size_t kTraceHeaderSize = 268;
// A refused or timed-out connect is tried again after this pause.
const uint32_t kRetryPauseMs = 2000;
const int32_t kOpenLinger = 60;

}  // namespace

kxSocket::kxSocket()
    : sock(-1),
      rxBuffer(nullptr),
      rxNext(nullptr),
      rxBufferSize(8192),
      rxCount(0),
      remoteAddr(0),
      remotePort(0),
      localPort(0),
      localAddr(0),
      mode(0),
      traceLevel(0),
      traceFile(),
      peerName(),
      interruptCounter(nullptr),
      interruptThreshold(1),
      interruptOnStop(false),
      sendShut(false),
      openObserver(nullptr),
      openObserverContext(nullptr),
      resolverText() {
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
    std::free(rxBuffer);
}

void kxSocket::SetTrace(uint32_t level, const char* name) {
    traceLevel = level;
    if (name != nullptr && std::strlen(name) >= sizeof traceFile) {
        if (!TakeTraceFile(name, "SetTrace")) traceLevel = 0;
        return;
    }
    std::memset(traceFile, 0, sizeof traceFile);
    kxCopyField(traceFile, name);
}

void kxSocket::Trace(const void* data, int32_t len, const char* format, ...) {
    if (traceLevel == 0) return;

    char header[kTraceHeaderSize];
    int used = std::snprintf(header, sizeof header, "%s%4d ", kTracePrefix, static_cast<int>(sock));
    if (used < 0) return;
    va_list args;
    va_start(args, format);
    int wanted = std::vsnprintf(header + used, sizeof header - static_cast<size_t>(used), format, args);
    va_end(args);
    if (wanted >= 0 && static_cast<size_t>(used + wanted) >= sizeof header) {
        // Cut: keep the entry on its own line so the next one stays readable.
        header[sizeof header - 2] = '\n';
        header[sizeof header - 1] = 0;
    }

    // The $ codes are expanded here, in the prefix only, and the finished
    // header goes through "%s": a "%" or "$" in a URL or file name of the
    // message is an ordinary character.
    char prefix[256];
    kxExpandHeaderN(kTracePrefix, prefix, sizeof prefix);
    char entry[kTraceHeaderSize + sizeof prefix];
    kxCopyField(entry, prefix);
    kxAppendText(entry, sizeof entry, header + (sizeof kTracePrefix - 1));

    const void* dumpData = len > 0 ? data : nullptr;
    uint32_t dumpLength = len > 0 ? static_cast<uint32_t>(len) : 0;
    if (kxDumpFileF(traceFile, dumpData, dumpLength, "%s", entry) != 0 && os2TrustRefused()) {
        // The file or its directory is refused by the trust rule: nothing
        // is written there, and the log says so once.
        static bool said = false;
        if (!said && theLog != nullptr) {
            said = true;
            char why[512];
            theLog->Print('E', "Trace file %s refused: %s; no socket trace", traceFile,
                          os2TrustRefusal(why, sizeof why));
        }
    }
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
    if (text == nullptr || std::sscanf(text, "%lli", &value) != 1) return 115;
    // Checked on the wide value so that 4294967296 cannot wrap to 0.
    if (value < 0 || value > 255) return 115;
    mode = static_cast<uint32_t>(value);
    return 0;
}

int32_t kxSocket::CreateBound(uint32_t proto) {
    int32_t rc = SockCreate(proto);
    if (rc == 0) rc = SockSetBlocking(1);
    if (rc == 0) rc = SockSetLinger(kOpenLinger);
    if (rc == 0) rc = SockSetReuseAddr(1);
    if (rc == 0) rc = SockBind(localPort, localAddr);
    return rc;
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
    rc = ResolvURL(localUrl, &proto, &localAddr, &localPort, nullptr, nullptr);
    if (rc != 0) {
        if (traceLevel >= 1) Trace(nullptr, 0, "Open rc=%d '%s'\n", rc, localUrl);
        return rc;
    }
    rc = ResolvURL(remoteUrl, &proto, &remoteAddr, &remotePort, peerName, nullptr);
    // Port 0 (none in the URL and none from a service) reaches no peer: a
    // connect to it is refused and would be retried for the whole time-out.
    if (rc == 0 && remotePort == 0) rc = 115;
    if (rc != 0) {
        if (traceLevel >= 1) Trace(nullptr, 0, "Open rc=%d '%s'\n", rc, remoteUrl);
        // A host that cannot be found is an outage like a refused connect.
        if (rc == 124 && openObserver != nullptr) openObserver(openObserverContext, rc, FailureText(rc));
        return rc;
    }

    uint32_t start = kxSockSeconds();
    for (;;) {
        // A stop must not wait for the rest of a long retry time-out; a
        // stop during the connect itself ends it with 114 too.
        if (Interrupted()) {
            rc = 114;
            break;
        }
        rc = CreateBound(proto);
        if (rc == 0) rc = SockConnect(remotePort, remoteAddr);
        if (rc != 166 && rc != 140) break;
        if (openObserver != nullptr) openObserver(openObserverContext, rc, FailureText(rc));
        kxSleep(kRetryPauseMs);  // a signal cuts the pause short
        SockClose();
        if (Interrupted()) {
            rc = 114;
            break;
        }
        if (kxSockSeconds() - start > timeout) break;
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
    rc = (localUrl == nullptr || localUrl[0] == 0) ? 115
                                                   : ResolvURL(localUrl, &proto, &localAddr, &localPort, nullptr, nullptr);
    if (rc != 0) {
        if (traceLevel >= 1) Trace(nullptr, 0, "Listen rc=%d '%s'\n", rc, localUrl ? localUrl : "");
        return rc;
    }
    rc = CreateBound(proto);
    if (rc == 0) rc = SockListen(queueLength);
    return rc;
}

int32_t kxSocket::Accept(kxSocket** newSocket, int32_t resolve, uint32_t timeout) {
    if (newSocket == nullptr) return 115;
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
        return 127;
    }
    accepted->sock = fd;
    accepted->mode = mode;
    accepted->traceLevel = traceLevel;
    accepted->interruptCounter = interruptCounter;
    accepted->interruptThreshold = interruptThreshold;
    accepted->interruptOnStop = interruptOnStop;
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

void kxSocket::SetOpenObserver(OpenObserver observer, void* context) {
    openObserver = observer;
    openObserverContext = context;
}

const char* kxSocket::FailureText(int32_t rc) const {
    if (rc == 124 && resolverText[0] != 0) return resolverText;
    return kxErrorText(rc);
}

void kxSocket::Adopt(int32_t fd) {
    SockClose();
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
