// SPDX-License-Identifier: Apache-2.0
// The SNMP exchange with one agent: requests, their answers, the walk
// (kxsnmp.h). Datagrams go through the platform's service (os2dgram.h).
// This file holds only operating-system-independent code (the address
// structures' layout aside).
#include "kxlib/snmp/kxsnmp.h"

#include <cstring>
#include <random>

#include <netinet/in.h>

#include "kxlib/util/kxerror.h"
#include "kxlib/util/kxtext.h"
#include "os2/os2clock.h"
#include "os2/os2dgram.h"

namespace {

// The answer's community is the one asked with, byte for byte and whole
// (the decoder keeps a longer one cut, with its full length).
bool SameCommunity(const kxSnmpPdu& answer, const char* community) {
    const size_t length = std::strlen(community);
    return answer.communityLength == length && std::memcmp(answer.community, community, length) == 0;
}

}  // namespace

kxSnmpClient::kxSnmpClient()
    : fd(-1), version(KXSNMP_V1), community{}, timeoutMs(1000), nextRequestId(1), sent(0) {
    // A fresh random start keeps an answer meant for an earlier process (or
    // a forged one) from matching by chance.
    std::random_device seed;
    nextRequestId = static_cast<int32_t>(seed() & 0x3FFFFFFF) + 1;
}

kxSnmpClient::~kxSnmpClient() { Close(); }

int32_t kxSnmpClient::Open(const struct sockaddr_storage& agent, int32_t ver, const char* text, uint32_t ms) {
    Close();
    if ((ver != KXSNMP_V1 && ver != KXSNMP_V2C) || text == nullptr || std::strlen(text) > KXSNMP_MAX_COMMUNITY)
        return kRcInvalidArgument;
    version = ver;
    kxCopyField(community, text);
    timeoutMs = ms == 0 ? 1 : ms;
    sent = 0;
    const APIRET rc = os2DgramOpen(agent, &fd);
    return rc == 0 ? 0 : kxMapSysRc(static_cast<int32_t>(rc));
}

int32_t kxSnmpClient::Open(const struct sockaddr_storage& host, uint16_t port, int32_t ver, const char* text,
                           uint32_t ms) {
    struct sockaddr_storage agent = host;
    if (agent.ss_family == AF_INET6)
        reinterpret_cast<struct sockaddr_in6*>(&agent)->sin6_port = htons(port);
    else if (agent.ss_family == AF_INET)
        reinterpret_cast<struct sockaddr_in*>(&agent)->sin_port = htons(port);
    return Open(agent, ver, text, ms);
}

void kxSnmpClient::Close() {
    os2DgramClose(fd);
    fd = -1;
}

int32_t kxSnmpClient::Exchange(uint8_t type, const kxSnmpOid* oids, uint32_t count, uint64_t deadline,
                               kxSnmpPdu* answer) {
    if (fd < 0) return kRcBadHandle;
    kxSnmpPdu& request = requestPdu;
    request = kxSnmpPdu();
    request.version = version;
    kxCopyField(request.community, community);
    request.type = type;
    request.requestId = nextRequestId;
    nextRequestId = nextRequestId >= 0x7FFFFFFF ? 1 : nextRequestId + 1;
    request.count = count;
    for (uint32_t i = 0; i < count; i++) request.binds[i].oid = oids[i];
    size_t length = 0;
    const int32_t encoded = kxSnmpEncode(request, packet, sizeof packet, &length);
    if (encoded != 0) return encoded;
    const int32_t id = request.requestId;

    const uint64_t start = os2NowMs();
    uint64_t end = start + timeoutMs;
    if (deadline != 0 && deadline < end) end = deadline;
    // One retransmission halfway: a datagram lost on the way costs half the
    // time-out rather than the whole answer.
    uint64_t resendAt = start + (end - start) / 2;
    bool resent = false;
    bool sawGarbage = false;

    APIRET rc = os2DgramSend(fd, packet, length);
    if (rc != 0) return kxMapSysRc(static_cast<int32_t>(rc));
    sent++;
    for (;;) {
        const uint64_t now = os2NowMs();
        if (now >= end) return sawGarbage ? kRcProtocolError : kRcTimedOut;
        if (!resent && now >= resendAt) {
            // The same packet again, the same request id: either answer counts.
            if (os2DgramSend(fd, packet, length) == 0) sent++;
            resent = true;
        }
        const uint64_t waitUntil = resent ? end : resendAt;
        size_t got = 0;
        rc = os2DgramRecv(fd, reply, sizeof reply, &got, static_cast<uint32_t>(waitUntil - now));
        if (rc == ERROR_TIMEOUT) continue;
        if (rc != 0) return kxMapSysRc(static_cast<int32_t>(rc));
        // A cut datagram, a malformed one, another version, another
        // community, another request (a late answer to an earlier one) or a
        // request sent back: not the answer. Only the agent's address and
        // port reach the socket (os2dgram.h). The wait goes on to the end of
        // the time-out, no further.
        if (got > sizeof reply || kxSnmpDecode(reply, got, answer) != 0) {
            sawGarbage = true;
            continue;
        }
        if (answer->version != version || answer->requestId != id || answer->type != KXSNMP_PDU_RESPONSE ||
            !SameCommunity(*answer, community)) {
            sawGarbage = true;
            continue;
        }
        return 0;
    }
}

int32_t kxSnmpClient::Request(uint8_t type, const kxSnmpOid* oids, uint32_t count, uint64_t deadline,
                              kxSnmpBind* binds) {
    if (count == 0 || count > KXSNMP_MAX_BINDS || oids == nullptr || binds == nullptr) return kRcInvalidArgument;
    const uint64_t end = deadline != 0 ? deadline : os2NowMs() + timeoutMs;
    // Which of the objects asked are still to be asked: a v1 agent names
    // one object it lacks per answer, and the rest are asked again.
    uint32_t pending[KXSNMP_MAX_BINDS];
    uint32_t pendingCount = count;
    for (uint32_t i = 0; i < count; i++) {
        pending[i] = i;
        binds[i] = kxSnmpBind();
        binds[i].oid = oids[i];
    }
    kxSnmpPdu& answer = answerPdu;
    while (pendingCount > 0) {
        kxSnmpOid ask[KXSNMP_MAX_BINDS];
        for (uint32_t i = 0; i < pendingCount; i++) ask[i] = oids[pending[i]];
        const int32_t rc = Exchange(type, ask, pendingCount, end, &answer);
        if (rc != 0) return rc;
        if (answer.errorStatus == KXSNMP_TOOBIG) {
            if (pendingCount == 1) return kRcBufferOverflow;
            for (uint32_t i = 0; i < pendingCount; i++) {
                const int32_t one = Request(type, &oids[pending[i]], 1, end, &binds[pending[i]]);
                if (one != 0) return one;
            }
            return 0;
        }
        if (answer.errorStatus == KXSNMP_NOSUCHNAME && answer.errorIndex >= 1 &&
            static_cast<uint32_t>(answer.errorIndex) <= pendingCount) {
            const uint32_t gone = static_cast<uint32_t>(answer.errorIndex) - 1;
            binds[pending[gone]].value = kxSnmpValue();
            binds[pending[gone]].value.type = type == KXSNMP_PDU_GET ? KXSNMP_NOSUCHOBJECT : KXSNMP_ENDOFMIBVIEW;
            std::memmove(&pending[gone], &pending[gone + 1], (pendingCount - gone - 1) * sizeof pending[0]);
            pendingCount--;
            continue;
        }
        if (answer.errorStatus != 0) return kRcIoError;
        // An answer must carry one binding per object asked, in order.
        if (answer.count != pendingCount) return kRcProtocolError;
        for (uint32_t i = 0; i < pendingCount; i++) binds[pending[i]] = answer.binds[i];
        return 0;
    }
    return 0;
}

int32_t kxSnmpClient::Get(const kxSnmpOid* oids, uint32_t count, kxSnmpBind* binds) {
    return Request(KXSNMP_PDU_GET, oids, count, 0, binds);
}

int32_t kxSnmpClient::GetNext(const kxSnmpOid* oids, uint32_t count, kxSnmpBind* binds) {
    return Request(KXSNMP_PDU_GETNEXT, oids, count, 0, binds);
}

int32_t kxSnmpClient::Walk(const kxSnmpOid& root, uint32_t maxCount, uint32_t timeMs, Visitor visit, void* context,
                           uint32_t* visited) {
    if (visited != nullptr) *visited = 0;
    if (visit == nullptr) return kRcInvalidArgument;
    const uint64_t end = os2NowMs() + (timeMs == 0 ? 1 : timeMs);
    kxSnmpOid at = root;
    uint32_t seen = 0;
    for (;;) {
        if (os2NowMs() >= end) return kRcTimedOut;
        kxSnmpBind bind;
        const int32_t rc = Request(KXSNMP_PDU_GETNEXT, &at, 1, end, &bind);
        if (rc != 0) return rc;
        const uint8_t t = bind.value.type;
        if (t == KXSNMP_ENDOFMIBVIEW || t == KXSNMP_NOSUCHOBJECT || t == KXSNMP_NOSUCHINSTANCE) return 0;
        if (!kxSnmpOidWithin(bind.oid, root)) return 0;
        // The next object must come after the one asked; an agent that
        // answers with the same or an earlier one would never end the walk.
        if (kxSnmpOidCompare(bind.oid, at) <= 0) return kRcProtocolError;
        if (seen >= maxCount) return kRcBufferOverflow;
        seen++;
        if (visited != nullptr) *visited = seen;
        if (!visit(context, bind)) return 0;
        at = bind.oid;
    }
}
