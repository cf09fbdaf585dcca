// SPDX-License-Identifier: Apache-2.0
// The SNMP client: the decoder against a table of packets (well formed,
// hostile and subtly wrong), the encoder against a packet written out by
// hand, and the exchange against a peer of the test's own on loopback that
// answers as a faulty agent would.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kxlib/snmp/kxsnmp.h"
#include "kxlib/util/kxtext.h"

namespace {

// BER pieces for the table: a tag and contents, the length worked out.
std::string Tlv(uint8_t tag, const std::string& contents) {
    // Builds one BER element: the tag byte, then the length, then the contents. Lengths below 0x80
    // take one byte. Lengths up to 0xFF take 0x81 and one byte. Longer ones take 0x82 and two
    // big-endian bytes, so 300 bytes of contents give 0x82 0x01 0x2C. Only the one- and two-byte
    // long forms are produced.
    std::string out(1, static_cast<char>(tag));
    const size_t n = contents.size();
    if (n < 0x80) {
        out += static_cast<char>(n);
    } else if (n <= 0xFF) {
        out += '\x81';
        out += static_cast<char>(n);
    } else {
        out += '\x82';
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n & 0xFF);
    }
    return out + contents;
}
// Each int is narrowed to one byte, so 0xFF and -1 both give the byte 0xFF. Rows can therefore
// write raw packet bytes in hexadecimal.
std::string Bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s += static_cast<char>(v);
    return s;
}
// The contents go in as given, with no minimal-form check. Rows can build empty, padded or
// over-wide integers on purpose.
std::string Int(std::initializer_list<int> b) { return Tlv(0x02, Bytes(b)); }
// 1.3.6.1.2.1.1.3.0 (sysUpTime.0)
const std::string kUpTimeOid = Tlv(0x06, Bytes({0x2B, 6, 1, 2, 1, 1, 3, 0}));

// One variable binding: a sequence holding the object identifier element and then the value
// element.
std::string Bind(const std::string& oid, const std::string& value) { return Tlv(0x30, oid + value); }
// A whole message: the version, the community "public", and a PDU. The PDU holds request id 42,
// error status 0, error index 0 and the binding list. The default PDU tag 0xA2 is a response.
// Version 1 on the wire is v2c, which is why successful rows expect pdu.version 1.
std::string Message(const std::string& binds, int version = 1, uint8_t pdu = 0xA2) {
    return Tlv(0x30, Int({version}) + Tlv(0x04, "public") +
                         Tlv(pdu, Int({42}) + Int({0}) + Int({0}) + Tlv(0x30, binds)));
}
// The common row shape: a response with the single binding sysUpTime.0 carrying the given value.
std::string One(const std::string& value) { return Message(Bind(kUpTimeOid, value)); }

// Trailing fields have defaults, so refusal rows give only name, packet and rc. Success rows add
// type, and then number, isNumber, length and cut as they need them.
struct PacketCase {
    const char* name;  // the agent behaviour the row stands for
    std::string packet;
    int32_t rc;
    uint8_t type = 0;        // checked when rc is 0
    int64_t number = 0;      // checked when the value is a number
    bool isNumber = false;
    uint32_t length = 0;     // string values: bytes kept
    bool cut = false;
};

TEST(KxSnmpDecode, TableOfPackets) {
    const std::string longText(300, 'x');
    // Nine bindings with NULL values inside one response; the row below expects 201, more bindings
    // than the decoder keeps.
    const std::string nineBinds = [] {
        std::string b;
        for (int i = 0; i < 9; i++) b += Bind(kUpTimeOid, Tlv(0x05, ""));
        return Message(b);
    }();
    // 0x2B packs the first two sub-identifiers 1 and 3 (40*1+3). Adding KXSNMP_MAX_SUBIDS
    // single-byte sub-identifiers of 1 gives KXSNMP_MAX_SUBIDS + 2 in all, two beyond the limit.
    std::string deepOid = Bytes({0x2B});
    for (int i = 0; i < KXSNMP_MAX_SUBIDS; i++) deepOid += '\x01';
    // Worked values for these rows. 0xFF 0x38 is two's complement -200. 0x01 0x00 is 256. The
    // Gauge32 row needs a leading zero byte so 0xFFFFFFFF does not read as negative. 0x01 followed
    // by four zero bytes is 2^32, valid only for Counter64. The substr(0, 20) row keeps an outer
    // length that promises more than twenty bytes.
    const PacketCase cases[] = {
        {"integer value", One(Int({7})), 0, KXSNMP_INTEGER, 7, true},
        {"negative integer", One(Int({0xFF, 0x38})), 0, KXSNMP_INTEGER, -200, true},
        {"Counter32 where an integer is expected reads as a number", One(Tlv(0x41, Bytes({0x01, 0x00}))), 0,
         KXSNMP_COUNTER32, 256, true},
        {"Gauge32 at its top with the sign byte", One(Tlv(0x42, Bytes({0, 0xFF, 0xFF, 0xFF, 0xFF}))), 0,
         KXSNMP_GAUGE32, 4294967295LL, true},
        {"Counter64 beyond 32 bits", One(Tlv(0x46, Bytes({0x01, 0, 0, 0, 0}))), 0, KXSNMP_COUNTER64,
         4294967296LL, true},
        {"Opaque is kept as bytes, not a number", One(Tlv(0x44, Bytes({0x9F, 0x78, 0x04, 0x42, 0xF6, 0, 0}))), 0,
         KXSNMP_OPAQUE, 0, false, 7},
        {"over-long text is kept cut", One(Tlv(0x04, longText)), 0, KXSNMP_OCTETS, 0, false, KXSNMP_MAX_BYTES, true},
        {"noSuchObject", One(Tlv(0x80, "")), 0, KXSNMP_NOSUCHOBJECT},
        {"noSuchInstance", One(Tlv(0x81, "")), 0, KXSNMP_NOSUCHINSTANCE},
        {"endOfMibView", One(Tlv(0x82, "")), 0, KXSNMP_ENDOFMIBVIEW},
        {"object identifier value", One(kUpTimeOid), 0, KXSNMP_OID},
        {"Counter32 wider than 32 bits", One(Tlv(0x41, Bytes({0x01, 0, 0, 0, 0}))), 200},
        {"negative Counter32", One(Tlv(0x41, Bytes({0x80}))), 200},
        {"integer beyond 32 bits", One(Int({0x01, 0, 0, 0, 0})), 200},
        {"empty integer", One(Tlv(0x02, "")), 200},
        {"exception with contents", One(Tlv(0x82, "x")), 200},
        {"IpAddress of three bytes", One(Tlv(0x40, Bytes({127, 0, 1}))), 200},
        {"unknown value type", One(Tlv(0x47, Bytes({1}))), 200},
        {"object identifier padded with 0x80", One(Tlv(0x06, Bytes({0x2B, 0x80, 0x01}))), 200},
        {"object identifier ends inside a sub-identifier", One(Tlv(0x06, Bytes({0x2B, 0x86}))), 200},
        {"sub-identifier beyond 32 bits", One(Tlv(0x06, Bytes({0x2B, 0x90, 0x80, 0x80, 0x80, 0x00}))), 200},
        {"object identifier deeper than kept", Message(Bind(Tlv(0x06, deepOid), Tlv(0x05, ""))), 200},
        {"more bindings than kept", nineBinds, 201},
        {"message length beyond the packet", One(Int({7})).substr(0, 20), 200},
        {"byte after the message", One(Int({7})) + std::string(1, '\0'), 200},
        {"binding longer than its list",
         Tlv(0x30, Int({1}) + Tlv(0x04, "public") +
                       Tlv(0xA2, Int({42}) + Int({0}) + Int({0}) + Bytes({0x30, 0x03, 0x30, 0x7F, 0x06}))),
         200},
        {"indefinite length", Bytes({0x30, 0x80, 0x02, 0x01, 0x01, 0x00, 0x00}), 200},
        {"five length bytes", Bytes({0x30, 0x85, 0, 0, 0, 0, 3, 0x02, 0x01, 0x01}), 200},
        {"length of 4 GiB", Bytes({0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}), 200},
        {"not a sequence", Int({1}), 200},
        {"trap PDU", Message(Bind(kUpTimeOid, Int({1})), 0, 0xA4), 200},
        {"empty packet", "", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kxSnmpPdu pdu;
        const auto* data = reinterpret_cast<const uint8_t*>(c.packet.data());
        // ASSERT stops the whole test at the first row that returns another code. SCOPED_TRACE
        // above names that row in the failure.
        ASSERT_EQ(c.rc, kxSnmpDecode(data, c.packet.size(), &pdu));
        // Refused rows end here; the checks below apply only to packets that decoded.
        if (c.rc != 0) continue;
        EXPECT_EQ(1, pdu.version);
        EXPECT_STREQ("public", pdu.community);
        EXPECT_EQ(42, pdu.requestId);
        // Every successful row is built with One, so exactly one binding must come back.
        ASSERT_EQ(1u, pdu.count);
        const kxSnmpValue& v = pdu.binds[0].value;
        EXPECT_EQ(c.type, v.type);
        int64_t number = 0;
        // kxSnmpNumber must say false for non-numeric types, so the Opaque row is held to false.
        EXPECT_EQ(c.isNumber, kxSnmpNumber(v, &number));
        if (c.isNumber) {
            EXPECT_EQ(c.number, number);
        }
        // A length of 0 means the row makes no claim about string length. Only the Opaque and
        // over-long text rows set length and cut.
        if (c.length != 0) {
            EXPECT_EQ(c.length, v.length);
            EXPECT_EQ(c.cut, v.cut);
        }
    }
}

// Every cut of a good answer short of its end is refused: the decoder
// never reads a length as if the bytes were there.
TEST(KxSnmpDecode, EveryShortenedAnswerIsRefused) {
    // Two bindings: a text value and a Counter32 of 0x1234. Prefixes therefore end inside either
    // binding and inside either value.
    const std::string good =
        Message(Bind(kUpTimeOid, Tlv(0x04, "HP LaserJet")) + Bind(kUpTimeOid, Tlv(0x41, Bytes({0x12, 0x34}))));
    kxSnmpPdu pdu;
    // The whole packet must decode first, so each refusal below comes from the cut alone.
    ASSERT_EQ(0, kxSnmpDecode(reinterpret_cast<const uint8_t*>(good.data()), good.size(), &pdu));
    // Every proper prefix is tried, from the empty packet up to one byte short of the end.
    for (size_t n = 0; n < good.size(); n++) {
        std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(n));
        EXPECT_NE(0, kxSnmpDecode(cut.data(), cut.size(), &pdu)) << "cut at " << n;
    }
}

TEST(KxSnmpEncode, GetRequestMatchesTheWireFormWrittenOutByHand) {
    kxSnmpPdu pdu;
    pdu.version = KXSNMP_V1;
    // snprintf keeps the text within the community field and terminated.
    std::snprintf(pdu.community, sizeof pdu.community, "public");
    pdu.type = KXSNMP_PDU_GET;
    pdu.requestId = 1;
    pdu.count = 1;
    ASSERT_TRUE(kxSnmpOidParse("1.3.6.1.2.1.1.1.0", &pdu.binds[0].oid));
    // GET sysDescr.0, v1, "public", request id 1, as a capture shows it.
    const std::string want = Bytes({0x30, 0x26, 0x02, 0x01, 0x00, 0x04, 0x06, 'p', 'u', 'b', 'l', 'i', 'c', 0xA0,
                                    0x19, 0x02, 0x01, 0x01, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x30, 0x0E, 0x30,
                                    0x0C, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x01, 0x00, 0x05, 0x00});
    // 128 bytes is well above the 40-byte packet, so this encode is not limited by room.
    uint8_t buffer[128];
    size_t length = 0;
    ASSERT_EQ(0, kxSnmpEncode(pdu, buffer, sizeof buffer, &length));
    // The hand-written bytes show the parts. 0x30 0x26 is a 38-byte message. The version byte is 0
    // because v1 is sent as 0. 0xA0 is a GetRequest of 25 bytes. Its one binding is eight bytes of
    // identifier plus the two-byte NULL 0x05 0x00.
    EXPECT_EQ(want, std::string(reinterpret_cast<char*>(buffer), length));
    // A buffer one byte short is refused whole, never overrun.
    EXPECT_EQ(201, kxSnmpEncode(pdu, buffer, want.size() - 1, &length));
}

// Values of every type survive the encoder and the decoder, at the
// boundaries where a sign byte or a longer length form begins.
TEST(KxSnmpEncode, ValuesRoundTripAtTheirBoundaries) {
    kxSnmpPdu pdu;
    pdu.version = KXSNMP_V2C;
    std::snprintf(pdu.community, sizeof pdu.community, "c");
    pdu.type = KXSNMP_PDU_RESPONSE;
    // 0x7FFFFFFF is the largest positive 32-bit id. It needs four content bytes and no sign byte.
    pdu.requestId = 0x7FFFFFFF;
    // Signed types use integer and unsigned types use count. The rows sit at encoding edges. 127
    // fits one byte, while 128 needs 0x00 0x80. -129 needs 0xFF 0x7F. Counter32 0x80 needs a zero
    // sign byte. 0xFFFFFFFF and ~0 need five and nine bytes.
    const struct {
        uint8_t type;
        int64_t integer;
        uint64_t count;
    } rows[] = {
        {KXSNMP_INTEGER, -2147483648LL, 0}, {KXSNMP_INTEGER, 127, 0},          {KXSNMP_INTEGER, 128, 0},
        {KXSNMP_INTEGER, -129, 0},          {KXSNMP_COUNTER32, 0, 0x80},       {KXSNMP_GAUGE32, 0, 0xFFFFFFFFu},
        {KXSNMP_COUNTER64, 0, ~0ULL},       {KXSNMP_OCTETS, 0, 200},            {KXSNMP_ENDOFMIBVIEW, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.type));
        pdu.count = 1;
        // The last sub-identifier, 4294967295, takes five base-128 bytes. The parse result is not
        // checked here; a bad parse would show in the compare below.
        kxSnmpOidParse("1.3.6.1.4.1.99999.4294967295", &pdu.binds[0].oid);
        kxSnmpValue& v = pdu.binds[0].value;
        // Resetting the value keeps fields from the previous row out. Without it, the endOfMibView
        // row would inherit the 200 bytes of the octets row before it.
        v = kxSnmpValue();
        v.type = r.type;
        v.integer = r.integer;
        v.count = r.count;
        // Octet rows clear count so the compare below checks only length and bytes. Byte i holds
        // i, which stays within a byte because length is 200.
        if (r.type == KXSNMP_OCTETS) {
            v.count = 0;
            v.length = 200;  // a two-byte length form inside
            for (uint32_t i = 0; i < v.length; i++) v.bytes[i] = static_cast<uint8_t>(i);
        }
        uint8_t buffer[KXSNMP_MAX_PACKET];
        size_t length = 0;
        ASSERT_EQ(0, kxSnmpEncode(pdu, buffer, sizeof buffer, &length));
        kxSnmpPdu back;
        ASSERT_EQ(0, kxSnmpDecode(buffer, length, &back));
        EXPECT_EQ(0x7FFFFFFF, back.requestId);
        ASSERT_EQ(1u, back.count);
        // kxSnmpOidCompare returns 0 only for equal identifiers.
        EXPECT_EQ(0, kxSnmpOidCompare(pdu.binds[0].oid, back.binds[0].oid));
        EXPECT_EQ(v.type, back.binds[0].value.type);
        EXPECT_EQ(v.integer, back.binds[0].value.integer);
        EXPECT_EQ(v.count, back.binds[0].value.count);
        EXPECT_EQ(v.length, back.binds[0].value.length);
        // For rows without string contents the length is 0, so memcmp compares nothing.
        EXPECT_EQ(0, std::memcmp(v.bytes, back.binds[0].value.bytes, v.length));
    }
}

TEST(KxSnmpOid, TextOrderAndSubtree) {
    kxSnmpOid a, b;
    // A leading dot is accepted; the formatter writes the identifier without it.
    EXPECT_TRUE(kxSnmpOidParse(".1.3.6.1.2.1.43.11.1.1.9.1.1", &a));
    char text[64];
    kxSnmpOidFormat(a, text, sizeof text);
    EXPECT_STREQ("1.3.6.1.2.1.43.11.1.1.9.1.1", text);
    kxSnmpOidFormat(a, text, 8);  // cut, terminated
    EXPECT_STREQ("1.3.6.1", text);
    // Refused texts: empty, a lone dot, an empty sub-identifier, a trailing dot, a non-digit, 2^32
    // (one past 32 bits), and a sign.
    for (const char* bad : {"", ".", "1..2", "1.2.", "1.x", "1.4294967296", "-1"})
        EXPECT_FALSE(kxSnmpOidParse(bad, &b)) << bad;

    // The order rows show sub-identifiers compare as numbers, so 10 sorts after 9. A strict prefix
    // sorts first. The first row shows an identifier is not within its own subtree.
    const struct {
        const char* a;
        const char* b;
        int order;
        bool within;  // a lies in b's subtree
    } rows[] = {
        {"1.3.6.1.2", "1.3.6.1.2", 0, false},   {"1.3.6.1.2.1", "1.3.6.1.2", 1, true},
        {"1.3.6.1.10", "1.3.6.1.9", 1, false},  {"1.3.6.1.9.5", "1.3.6.1.10", -1, false},
        {"1.3.6", "1.3.6.1", -1, false},
    };
    for (const auto& r : rows) {
        ASSERT_TRUE(kxSnmpOidParse(r.a, &a) && kxSnmpOidParse(r.b, &b));
        const int c = kxSnmpOidCompare(a, b);
        // (c > 0) - (c < 0) maps any sign to -1, 0 or 1, so the compare may return any magnitude.
        EXPECT_EQ(r.order, (c > 0) - (c < 0)) << r.a << " vs " << r.b;
        EXPECT_EQ(r.within, kxSnmpOidWithin(a, b)) << r.a << " in " << r.b;
    }
}

// A datagram the fake agent sends from another port of its address, as a
// forger on the agent's host would (FromElsewhere marks it).
const std::string kElsewhere("\0elsewhere\0", 11);
// The marker is built with an explicit length so its NUL bytes are kept. An encoded message begins
// with 0x30, so no real answer can start with the marker. Serve strips it and sends the rest from
// the second socket.
std::string FromElsewhere(const std::string& datagram) { return kElsewhere + datagram; }

// A UDP peer on loopback that answers each request as the test says: zero
// or more datagrams, each made from the decoded request.
class FakeAgent {
public:
    using Script = std::function<std::vector<std::string>(const kxSnmpPdu& request, int index)>;
    // The port in the zeroed address is 0, so the system picks one for each socket. Both sockets
    // get loopback addresses of the family. The socket calls' results are not checked.
    FakeAgent(int family, Script script) : family_(family), script_(std::move(script)) {
        fd_ = socket(family, SOCK_DGRAM, 0);
        sockaddr_storage a{};
        a.ss_family = static_cast<sa_family_t>(family);
        if (family == AF_INET6)
            reinterpret_cast<sockaddr_in6*>(&a)->sin6_addr = in6addr_loopback;
        else
            reinterpret_cast<sockaddr_in*>(&a)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The length must match the family's address struct for bind and getsockname.
        socklen_t len = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
        // address_ gets the port the system chose; clients in the tests send to it.
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &len);
        other_ = socket(family, SOCK_DGRAM, 0);
        // other_ shares the agent's address on another port, so forged answers come from the right
        // host but the wrong port.
        bind(other_, reinterpret_cast<sockaddr*>(&a), len);
        // A 20 ms receive time-out makes recvfrom return regularly so Serve can see stop_.
        timeval tv{0, 20000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // The thread starts last, after every member Serve reads is set.
        thread_ = std::thread([this] { Serve(); });
    }
    // stop_ is seen within one receive time-out, so join returns soon. The sockets are closed only
    // after the thread has stopped using them.
    ~FakeAgent() {
        stop_ = true;
        thread_.join();
        close(fd_);
        close(other_);
    }
    const sockaddr_storage& address() const { return address_; }
    // requests_ is atomic because Serve writes it on its own thread while the test may read it.
    int requests() const { return requests_; }

private:
    // Time-outs and errors give n <= 0 and only loop back to check stop_. Undecodable requests are
    // dropped before the script runs. The script's index therefore counts decoded requests from 0.
    // Each datagram goes back to the address the request came from.
    void Serve() {
        while (!stop_) {
            uint8_t buf[KXSNMP_MAX_PACKET];
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            kxSnmpPdu request;
            if (kxSnmpDecode(buf, static_cast<size_t>(n), &request) != 0) continue;
            for (const std::string& d : script_(request, requests_++)) {
                // compare(0, size, marker) is 0 only when the datagram starts with the whole
                // marker.
                if (d.compare(0, kElsewhere.size(), kElsewhere) == 0)
                    sendto(other_, d.data() + kElsewhere.size(), d.size() - kElsewhere.size(), 0,
                           reinterpret_cast<sockaddr*>(&from), len);
                else
                    sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        }
    }
    int family_;
    Script script_;
    int fd_;
    int other_;
    sockaddr_storage address_{};
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// The agent's answer to request: its bindings with values from valueOf,
// as another request id or version when told.
std::string Answer(const kxSnmpPdu& request, const std::function<kxSnmpValue(const kxSnmpOid&)>& valueOf,
                   int32_t idDelta = 0, int32_t version = -1, int32_t errorStatus = 0, int32_t errorIndex = 0) {
    // Copying the request keeps its community and binding identifiers. An idDelta of -1 gives the
    // id of the request before it, as a late answer would carry. A version of -1 keeps the
    // request's version.
    kxSnmpPdu a = request;
    a.type = KXSNMP_PDU_RESPONSE;
    a.requestId += idDelta;
    if (version >= 0) a.version = version;
    a.errorStatus = errorStatus;
    a.errorIndex = errorIndex;
    // Each binding's value is replaced by what valueOf gives for its identifier.
    for (uint32_t i = 0; i < a.count; i++) a.binds[i].value = valueOf(a.binds[i].oid);
    uint8_t buf[KXSNMP_MAX_PACKET];
    size_t n = 0;
    kxSnmpEncode(a, buf, sizeof buf, &n);
    return std::string(reinterpret_cast<char*>(buf), n);
}

// The request as one asked with another community.
kxSnmpPdu WithCommunity(const kxSnmpPdu& request, const char* community) {
    // Both the text and communityLength change, so the encoder writes the new community.
    kxSnmpPdu p = request;
    kxCopyField(p.community, community);
    p.communityLength = static_cast<uint32_t>(strlen(community));
    return p;
}

kxSnmpValue Integer(int64_t v) {
    kxSnmpValue x;
    x.type = KXSNMP_INTEGER;
    x.integer = v;
    return x;
}

// Elapsed milliseconds on the steady clock, which wall-clock changes do not move.
long long MsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// The faults an agent or the path to it shows, as the client meets them:
// each row says what the client must make of it, within its time-out.
TEST(KxSnmpClient, FaultyAgentsAreReadRightWithinTheTimeOut) {
    const auto value5 = [](const kxSnmpOid&) { return Integer(5); };
    // A sequence that claims 0xFFFF bytes, followed by a single byte, so it never decodes.
    const std::string garbage = Bytes({0x30, 0x82, 0xFF, 0xFF, 0x02});
    // Row codes as the client must report them: 0 with the number 5, 200 when no datagram was an
    // answer, 140 for silence, and 116 for genErr.
    const struct {
        const char* name;
        int family;
        FakeAgent::Script script;
        int32_t rc;
        int64_t number;  // the first binding's number when rc is 0
    } rows[] = {
        {"good answer over IPv4", AF_INET, [&](const kxSnmpPdu& r, int) { return std::vector<std::string>{Answer(r, value5)}; }, 0, 5},
        {"good answer over IPv6", AF_INET6, [&](const kxSnmpPdu& r, int) { return std::vector<std::string>{Answer(r, value5)}; }, 0, 5},
        {"late answer to another request first", AF_INET,
         [&](const kxSnmpPdu& r, int) {
             // A decoy answer with the id one below the one asked, sent before the real answer.
             // Its value 9 would show if it were taken.
             return std::vector<std::string>{Answer(r, [](const kxSnmpOid&) { return Integer(9); }, -1),
                                             Answer(r, value5)};
         },
         0, 5},
        {"answer of another version first", AF_INET,
         [&](const kxSnmpPdu& r, int) {
             // A decoy with version 0, a v1 answer to the v2c request.
             return std::vector<std::string>{Answer(r, [](const kxSnmpOid&) { return Integer(9); }, 0, 0),
                                             Answer(r, value5)};
         },
         0, 5},
        {"answer with another community first", AF_INET,
         [&](const kxSnmpPdu& r, int) {
             // "publicity" and "publ" share a prefix with "public". A compare that stopped at the
             // shorter length would take them, and their 9 would show.
             return std::vector<std::string>{
                 Answer(WithCommunity(r, "private"), [](const kxSnmpOid&) { return Integer(9); }),
                 Answer(WithCommunity(r, "publicity"), [](const kxSnmpOid&) { return Integer(9); }),
                 Answer(WithCommunity(r, "publ"), [](const kxSnmpOid&) { return Integer(9); }),
                 Answer(r, value5)};
         },
         0, 5},
        {"only answers with another community", AF_INET6,
         [&](const kxSnmpPdu& r, int) {
             // Only wrong-community answers come back, so the client must end with 200 rather than
             // take one.
             return std::vector<std::string>{
                 Answer(WithCommunity(r, "private"), [](const kxSnmpOid&) { return Integer(9); })};
         },
         200, 0},
        {"forged answer from another port first", AF_INET,
         [&](const kxSnmpPdu& r, int) {
             // The decoy comes from the agent's host but from another port and must be passed
             // over.
             return std::vector<std::string>{
                 FromElsewhere(Answer(r, [](const kxSnmpOid&) { return Integer(9); })), Answer(r, value5)};
         },
         0, 5},
        {"garbage, then the answer", AF_INET,
         [&](const kxSnmpPdu& r, int) { return std::vector<std::string>{garbage, Answer(r, value5)}; }, 0, 5},
        {"only garbage", AF_INET, [&](const kxSnmpPdu&, int) { return std::vector<std::string>{garbage, garbage}; },
         200, 0},
        {"silent", AF_INET, [](const kxSnmpPdu&, int) { return std::vector<std::string>{}; }, 140, 0},
        {"first request lost, the resent one answered", AF_INET,
         [&](const kxSnmpPdu& r, int i) { return i == 0 ? std::vector<std::string>{} : std::vector<std::string>{Answer(r, value5)}; },
         0, 5},
        {"genErr", AF_INET6,
         [&](const kxSnmpPdu& r, int) { return std::vector<std::string>{Answer(r, value5, 0, -1, KXSNMP_GENERR, 1)}; },
         116, 0},
        {"answer with fewer bindings than asked", AF_INET,
         [&](const kxSnmpPdu& r, int) {
             // The answer carries one binding to a two-binding request and must be refused.
             kxSnmpPdu shorter = r;
             shorter.count = 1;
             return std::vector<std::string>{Answer(shorter, value5)};
         },
         200, 0},
    };
    // Each row gets a fresh agent, so the script's request index starts at 0, and a fresh client.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeAgent agent(row.family, row.script);
        kxSnmpClient client;
        // The last argument is the time-out in milliseconds that the elapsed-time bound below
        // uses.
        ASSERT_EQ(0, client.Open(agent.address(), KXSNMP_V2C, "public", 400));
        kxSnmpOid oids[2];
        kxSnmpOidParse("1.3.6.1.2.1.25.3.5.1.1.1", &oids[0]);
        kxSnmpOidParse("1.3.6.1.2.1.25.3.5.1.2.1", &oids[1]);
        kxSnmpBind binds[2];
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(row.rc, client.Get(oids, 2, binds));
        // The time-out and a loaded machine's slack, never more.
        EXPECT_LT(MsSince(t0), 400 + 1500) << "waited beyond the time-out";
        int64_t n = 0;
        if (row.rc == 0) {
            EXPECT_TRUE(kxSnmpNumber(binds[0].value, &n));
            EXPECT_EQ(row.number, n);
            // The second binding must come back in the second place with the second identifier
            // asked.
            EXPECT_EQ(0, kxSnmpOidCompare(oids[1], binds[1].oid));
        }
    }
}

// A v1 agent names one missing object per answer; the client asks again
// without it. An answer too big for the agent is asked one object at a
// time. Both leave each object's answer in its own place.
TEST(KxSnmpClient, NoSuchNameAndTooBigAreAskedAgain) {
    // With byLast the values are the column times 100 plus the identifier length. oids[0] has 13
    // sub-identifiers and column 1, giving 113. oids[1] has 12 and column 1, giving 112. oids[2]
    // has 12 and column 2, giving 212.
    kxSnmpOid oids[3];
    kxSnmpOidParse("1.3.6.1.2.1.43.10.2.1.4.1.1", &oids[0]);
    kxSnmpOidParse("1.3.6.1.2.1.25.3.5.1.1.1", &oids[1]);
    kxSnmpOidParse("1.3.6.1.2.1.25.3.5.1.2.1", &oids[2]);
    // Each object's own value: its column and its length.
    const auto byLast = [](const kxSnmpOid& o) { return Integer(o.sub[o.length - 2] * 100 + o.length); };
    {
        // Only the first, three-binding request gets noSuchName with index 1, naming the first
        // binding. The retry with two bindings is answered.
        FakeAgent agent(AF_INET, [&](const kxSnmpPdu& r, int) {
            // The agent lacks the life count, asked first.
            if (r.count == 3) return std::vector<std::string>{Answer(r, byLast, 0, -1, KXSNMP_NOSUCHNAME, 1)};
            return std::vector<std::string>{Answer(r, byLast)};
        });
        kxSnmpClient client;
        ASSERT_EQ(0, client.Open(agent.address(), KXSNMP_V1, "public", 400));
        kxSnmpBind binds[3];
        ASSERT_EQ(0, client.Get(oids, 3, binds));
        EXPECT_EQ(KXSNMP_NOSUCHOBJECT, binds[0].value.type);
        // 112 and 212 show the retry's answers went back to places 1 and 2, not 0 and 1.
        EXPECT_EQ(112, binds[1].value.integer);
        EXPECT_EQ(212, binds[2].value.integer);
        EXPECT_EQ(0, kxSnmpOidCompare(oids[2], binds[2].oid));
    }
    {
        // Any request of more than one binding gets tooBig; single bindings are answered.
        FakeAgent agent(AF_INET, [&](const kxSnmpPdu& r, int) {
            if (r.count > 1) return std::vector<std::string>{Answer(r, byLast, 0, -1, KXSNMP_TOOBIG, 0)};
            return std::vector<std::string>{Answer(r, byLast)};
        });
        kxSnmpClient client;
        ASSERT_EQ(0, client.Open(agent.address(), KXSNMP_V2C, "public", 400));
        kxSnmpBind binds[3];
        ASSERT_EQ(0, client.Get(oids, 3, binds));
        EXPECT_EQ(113, binds[0].value.integer);
        EXPECT_EQ(212, binds[2].value.integer);
        EXPECT_EQ(0, kxSnmpOidCompare(oids[1], binds[1].oid));
        // Four sends: the three-binding request, then one request for each object.
        EXPECT_EQ(4u, client.Sent());
    }
    {
        // Too big even alone: the client gives up rather than loop.
        FakeAgent agent(AF_INET, [&](const kxSnmpPdu& r, int) {
            // Every request gets tooBig, single ones included.
            return std::vector<std::string>{Answer(r, byLast, 0, -1, KXSNMP_TOOBIG, 0)};
        });
        kxSnmpClient client;
        ASSERT_EQ(0, client.Open(agent.address(), KXSNMP_V2C, "public", 400));
        kxSnmpBind binds[3];
        EXPECT_EQ(201, client.Get(oids, 3, binds));
        // Two sends: the three-binding request and the first single one, after which the client
        // stops with 201.
        EXPECT_EQ(2u, client.Sent());
    }
}

// The walk ends at its subtree, at the agent's end, after its count, at its
// time, and at an agent that answers with an object that does not come
// after the one asked (which would loop for ever).
TEST(KxSnmpClient, WalkIsBoundedBySubtreeCountTimeAndOrder) {
    kxSnmpOid root;
    kxSnmpOidParse("1.3.6.1.2.1.43.11.1.1.9", &root);
    // An agent whose column has rows 1..rows below root, then the next column.
    const auto column = [](uint32_t rows, bool loop, bool slow) {
        return [=](const kxSnmpPdu& r, int) {
            if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(60));
            kxSnmpPdu a = r;
            kxSnmpOid& o = a.binds[0].oid;
            const uint32_t depth = 11;  // root's length
            uint32_t next = o.length > depth + 1 ? o.sub[depth + 1] + 1 : 1;
            if (loop && next > 2) next = 2;
            o.length = depth;
            if (next <= rows) {
                kxSnmpOidAppend(&o, 1);
                kxSnmpOidAppend(&o, next);
            } else {
                o.sub[depth - 1]++;  // the next column
                kxSnmpOidAppend(&o, 1);
                kxSnmpOidAppend(&o, 1);
            }
            // The value is next * 10, so the first row visited gives 10.
            return std::vector<std::string>{Answer(a, [&](const kxSnmpOid&) { return Integer(next * 10); })};
        };
    };
    const struct {
        const char* name;
        FakeAgent::Script script;
        uint32_t maxCount;
        uint32_t timeMs;
        int32_t rc;
        uint32_t visited;
    } rows[] = {
        {"subtree of four rows", column(4, false, false), 100, 20000, 0, 4},
        {"more rows than the count", column(50, false, false), 10, 20000, 201, 10},
        {"agent that loops", column(50, true, false), 100, 20000, 200, 2},
        {"slow agent outlasts the walk's time", column(50, false, true), 100, 250, 140, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeAgent agent(AF_INET6, row.script);
        kxSnmpClient client;
        // 2000 ms is each request's time-out; row.timeMs bounds the walk as a whole.
        ASSERT_EQ(0, client.Open(agent.address(), KXSNMP_V2C, "public", 2000));
        std::vector<int64_t> seen;
        uint32_t visited = 0;
        const auto t0 = std::chrono::steady_clock::now();
        const int32_t rc = client.Walk(
            root, row.maxCount, row.timeMs,
            [](void* ctx, const kxSnmpBind& b) {
                static_cast<std::vector<int64_t>*>(ctx)->push_back(b.value.integer);
                return true;
            },
            &seen, &visited);
        EXPECT_EQ(row.rc, rc);
        EXPECT_LT(MsSince(t0), static_cast<long long>(row.timeMs) + 1500);
        // Time-out rows make no claim on how many rows were seen before time ran out.
        if (row.rc != 140) {
            EXPECT_EQ(row.visited, visited);
            ASSERT_EQ(row.visited, seen.size());
            if (!seen.empty()) {
                EXPECT_EQ(10, seen[0]);
            }
        }
    }
}

TEST(KxSnmpClient, AgentHostWithoutListenerIsARefusal) {
    // A port that was bound a moment ago and is closed now.
    int probe = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_storage a{};
    auto* in = reinterpret_cast<sockaddr_in*>(&a);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sockaddr_in);
    bind(probe, reinterpret_cast<sockaddr*>(&a), len);
    getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    close(probe);
    kxSnmpClient client;
    ASSERT_EQ(0, client.Open(a, KXSNMP_V2C, "public", 2000));
    kxSnmpOid oid;
    kxSnmpOidParse("1.3.6.1.2.1.1.3.0", &oid);
    kxSnmpBind bind;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(166, client.Get(&oid, 1, &bind));
    EXPECT_LT(MsSince(t0), 1000) << "a refusal should not wait for the time-out";
    // A community one byte longer than KXSNMP_MAX_COMMUNITY is refused with 115, as is version 3.
    std::string tooLong(KXSNMP_MAX_COMMUNITY + 1, 'c');
    EXPECT_EQ(115, client.Open(a, KXSNMP_V2C, tooLong.c_str(), 100));
    EXPECT_EQ(115, client.Open(a, 3, "public", 100));
}

}  // namespace
