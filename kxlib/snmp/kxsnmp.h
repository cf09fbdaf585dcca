// SPDX-License-Identifier: Apache-2.0
// kxSnmp: a small SNMP client of our own, v1 and v2c with a community
// string, GET and GETNEXT and a bounded walk, over UDP to one agent of
// either family. The BER encoder and the strict decoder are pure functions
// of bytes (for the table tests and the fuzzer); the exchange sends through
// the platform's datagram service (os2/os2dgram.h) and never waits longer
// than the time-out it was given.
//
// The decoder takes nothing on trust: every length must lie inside the
// packet and inside the element around it, lengths are definite and at
// most four bytes, numbers must fit their type, an object identifier at most
// KXSNMP_MAX_SUBIDS sub-identifiers, a packet at most KXSNMP_MAX_BINDS
// variable bindings, and nothing may follow the message. Strings longer than
// a value holds are kept cut and marked so.
//
// An answer is taken only when it matches its request: the agent's address
// and port (the socket is connected to them), the version, the community,
// the request id, and a response PDU; anything else is no answer.
//
// Results are library codes (kxerror.h): 0, 115 for bad arguments, 140 when
// the agent gave no usable answer in time, 166 when the agent's host said
// nothing listens there, 114 when a stop signal ended the wait, 200 for a
// malformed packet (or an agent that answered only with such), 201 when a
// request or answer does not fit, 116 when the agent reported an error for
// the request (genErr and the like; the status is kept).
// This file holds only operating-system-independent code.
#ifndef KXLIB_SNMP_KXSNMP_H
#define KXLIB_SNMP_KXSNMP_H

#include <cstddef>
#include <cstdint>

#include <sys/socket.h>

// Sub-identifiers of one object identifier: the Printer MIB's deepest
// columns need 14; agents' own trees go deeper, and the protocol allows 128.
#define KXSNMP_MAX_SUBIDS 64
// Bytes of one string value: the Printer MIB's texts are at most 255.
#define KXSNMP_MAX_BYTES 255
// Variable bindings of one request or answer.
#define KXSNMP_MAX_BINDS 8
// Largest datagram taken from the agent (an answer that size is malformed).
#define KXSNMP_MAX_PACKET 4096
// Community strings longer than this are refused (115).
#define KXSNMP_MAX_COMMUNITY 63

enum : int32_t { KXSNMP_V1 = 0, KXSNMP_V2C = 1 };

// Tags of values and PDUs as they appear on the wire.
enum : uint8_t {
    KXSNMP_INTEGER = 0x02,
    KXSNMP_OCTETS = 0x04,
    KXSNMP_NULL = 0x05,
    KXSNMP_OID = 0x06,
    KXSNMP_IPADDRESS = 0x40,
    KXSNMP_COUNTER32 = 0x41,
    KXSNMP_GAUGE32 = 0x42,
    KXSNMP_TIMETICKS = 0x43,
    KXSNMP_OPAQUE = 0x44,
    KXSNMP_COUNTER64 = 0x46,
    KXSNMP_NOSUCHOBJECT = 0x80,
    KXSNMP_NOSUCHINSTANCE = 0x81,
    KXSNMP_ENDOFMIBVIEW = 0x82,

    KXSNMP_PDU_GET = 0xA0,
    KXSNMP_PDU_GETNEXT = 0xA1,
    KXSNMP_PDU_RESPONSE = 0xA2,
};

// error-status values that the client acts on.
enum : int32_t { KXSNMP_TOOBIG = 1, KXSNMP_NOSUCHNAME = 2, KXSNMP_GENERR = 5 };

struct kxSnmpOid {
    uint32_t length = 0;
    uint32_t sub[KXSNMP_MAX_SUBIDS] = {};
};

struct kxSnmpValue {
    uint8_t type = KXSNMP_NULL;
    // Integer: the signed number. Counter32, Gauge32, TimeTicks, Counter64:
    // the unsigned number (a Counter64 above the signed range is kept in
    // count alone).
    int64_t integer = 0;
    uint64_t count = 0;
    // Octet string, Opaque, IpAddress: the bytes, cut at KXSNMP_MAX_BYTES
    // (then cut is set and length is what was kept).
    uint32_t length = 0;
    bool cut = false;
    uint8_t bytes[KXSNMP_MAX_BYTES] = {};
    // Object identifier values.
    kxSnmpOid oid;
};

struct kxSnmpBind {
    kxSnmpOid oid;
    kxSnmpValue value;
};

struct kxSnmpPdu {
    int32_t version = KXSNMP_V1;
    uint32_t communityLength = 0;  // cut at KXSNMP_MAX_COMMUNITY
    char community[KXSNMP_MAX_COMMUNITY + 1] = {};
    uint8_t type = KXSNMP_PDU_GET;
    int32_t requestId = 0;
    int32_t errorStatus = 0;
    int32_t errorIndex = 0;
    uint32_t count = 0;
    kxSnmpBind binds[KXSNMP_MAX_BINDS];
};

// Object identifiers. Parse takes dotted decimal ("1.3.6.1.2.1.1.1.0", a
// leading dot allowed): false for anything else, an empty text, a number
// beyond 32 bits or more than KXSNMP_MAX_SUBIDS of them. Format writes
// dotted decimal, cut to size, always terminated.
bool kxSnmpOidParse(const char* text, kxSnmpOid* oid);
void kxSnmpOidFormat(const kxSnmpOid& oid, char* text, size_t size);
// Negative, 0 or positive as a sorts before, equal to or after b in the
// agents' order (sub-identifier by sub-identifier, a prefix first).
int kxSnmpOidCompare(const kxSnmpOid& a, const kxSnmpOid& b);
// True when root is a proper prefix of oid (oid lies in root's subtree).
bool kxSnmpOidWithin(const kxSnmpOid& oid, const kxSnmpOid& root);
// oid extended by one sub-identifier: false when it would be too long.
bool kxSnmpOidAppend(kxSnmpOid* oid, uint32_t sub);

// A value's number when it has one: Integer, Counter32, Gauge32, TimeTicks,
// and Counter64 within the signed range. An agent that answers with a
// Counter32 where the MIB says Integer (or the reverse) is read all the
// same; Opaque, strings and the exceptions are not numbers (false).
bool kxSnmpNumber(const kxSnmpValue& value, int64_t* number);

// The BER form of pdu (version, community, type, request id, error status
// and index, and the bindings with their values): 0 with *length set, 115
// for a community too long or more than KXSNMP_MAX_BINDS bindings, 201 when
// it does not fit size bytes.
int32_t kxSnmpEncode(const kxSnmpPdu& pdu, uint8_t* buffer, size_t size, size_t* length);
// Reads one message of size bytes: 0, 200 malformed, 201 more bindings
// than KXSNMP_MAX_BINDS. *pdu is filled as far as it was read.
int32_t kxSnmpDecode(const uint8_t* data, size_t size, kxSnmpPdu* pdu);

class kxSnmpClient {
public:
    kxSnmpClient();
    ~kxSnmpClient();
    kxSnmpClient(const kxSnmpClient&) = delete;
    kxSnmpClient& operator=(const kxSnmpClient&) = delete;

    // Opens a datagram socket to agent (its port in it) for requests of
    // the version with the community; each request waits at most
    // timeoutMs for its answer (0 counts as 1). 0, 115, or the code of the
    // socket's creation. A socket still held is closed first.
    int32_t Open(const struct sockaddr_storage& agent, int32_t version, const char* community, uint32_t timeoutMs);
    // The same for the agent at port of host's address (whatever port host holds).
    int32_t Open(const struct sockaddr_storage& host, uint16_t port, int32_t version, const char* community,
                 uint32_t timeoutMs);
    void Close();

    // GET of count objects (1..KXSNMP_MAX_BINDS), answers in binds in the
    // order asked. An object the agent lacks comes back as noSuchObject or
    // noSuchInstance (a v1 agent's noSuchName is turned into noSuchObject
    // and the others asked again); an answer too big for the agent is asked
    // again one object at a time. 0 or a code (header).
    int32_t Get(const kxSnmpOid* oids, uint32_t count, kxSnmpBind* binds);
    // GETNEXT as Get; the end of the agent's objects is endOfMibView (also
    // for a v1 agent's noSuchName).
    int32_t GetNext(const kxSnmpOid* oids, uint32_t count, kxSnmpBind* binds);

    // Walks root's subtree with GETNEXT, handing each binding to visit
    // (which returns false to stop early: 0). Ends with 0 at the subtree's
    // end or the agent's, 201 after maxCount bindings when more may follow,
    // 140 when timeMs have passed since the walk began (or the agent fell
    // silent), 200 when the agent answers with an object that does not come
    // after the one asked (an agent that would loop), or the code of a
    // request. *visited (may be null) counts the bindings handed over.
    typedef bool (*Visitor)(void* context, const kxSnmpBind& bind);
    int32_t Walk(const kxSnmpOid& root, uint32_t maxCount, uint32_t timeMs, Visitor visit, void* context,
                 uint32_t* visited);

    // Requests sent since Open (retransmissions included), for the tests
    // and diagnostics.
    uint32_t Sent() const { return sent; }

private:
    // One request and its answer, bounded by timeoutMs (or less when
    // deadline, a kxSnmp clock reading, comes sooner): 0 with *answer the
    // agent's response to this request, or a code.
    int32_t Exchange(uint8_t type, const kxSnmpOid* oids, uint32_t count, uint64_t deadline, kxSnmpPdu* answer);
    // GET or GETNEXT with the v1 and tooBig handling of Get.
    int32_t Request(uint8_t type, const kxSnmpOid* oids, uint32_t count, uint64_t deadline, kxSnmpBind* binds);

    int fd;
    int32_t version;
    char community[KXSNMP_MAX_COMMUNITY + 1];
    uint32_t timeoutMs;
    int32_t nextRequestId;
    uint32_t sent;
    uint8_t packet[KXSNMP_MAX_PACKET];
    uint8_t reply[KXSNMP_MAX_PACKET];
    // The request being built and the answer being read (large: kept here
    // rather than on the stack). A tooBig answer is not read again once
    // the objects are asked one at a time, so Request may reuse it then.
    kxSnmpPdu requestPdu;
    kxSnmpPdu answerPdu;
};

#endif
