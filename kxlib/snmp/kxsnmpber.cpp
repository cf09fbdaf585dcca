// SPDX-License-Identifier: Apache-2.0
// The SNMP message in BER: object identifiers as text, the encoder and the
// strict decoder (kxsnmp.h).
// This file holds only operating-system-independent code.
#include "kxlib/snmp/kxsnmp.h"

#include <cstdio>
#include <cstring>

#include "kxlib/util/kxerror.h"

namespace {

// The universal SEQUENCE tag, used for the whole message, the binding list and each binding.
constexpr uint8_t kSequence = 0x30;

// A read position inside one element: [at, end).
struct Reader {
    const uint8_t* at;
    const uint8_t* end;
};

// Reads one tag and its definite length, at most four length bytes, and
// checks that the contents lie inside r. On success *inner covers the
// contents and r moves past the element.
bool ReadElement(Reader* r, uint8_t* tag, Reader* inner) {
    // A tag byte and at least one length byte must remain; even an empty element needs both, as in
    // 05 00.
    if (r->end - r->at < 2) return false;
    *tag = *r->at++;
    // Multi-byte tags (low five bits all set) belong to no SNMP type.
    if ((*tag & 0x1F) == 0x1F) return false;
    // Below 0x80 this byte is the length itself; otherwise its low seven bits count the length
    // bytes that follow, high byte first.
    size_t length = *r->at++;
    if (length & 0x80) {
        const size_t bytes = length & 0x7F;
        // 0x80 alone is the indefinite form, which SNMP does not allow.
        if (bytes == 0 || bytes > 4 || static_cast<size_t>(r->end - r->at) < bytes) return false;
        length = 0;
        // Example: 82 01 2C gives two length bytes, then 0x012C = 300.
        for (size_t i = 0; i < bytes; i++) length = (length << 8) | *r->at++;
    }
    // The contents must lie inside what remains of r, so a nested Reader never reaches past its
    // parent.
    if (length > static_cast<size_t>(r->end - r->at)) return false;
    inner->at = r->at;
    inner->end = r->at + length;
    r->at += length;
    return true;
}

// Fails on a tag other than want; r has moved past the element either way, and every caller gives
// up on failure.
bool ReadExpected(Reader* r, uint8_t want, Reader* inner) {
    uint8_t tag = 0;
    return ReadElement(r, &tag, inner) && tag == want;
}

// A two's complement integer of 1..8 bytes.
bool SignedOf(const Reader& c, int64_t* value) {
    // No contents is no integer, and more than eight bytes cannot fit an int64_t.
    const size_t n = static_cast<size_t>(c.end - c.at);
    if (n == 0 || n > 8) return false;
    // Starting from all ones when the first byte is negative sign-extends: FF alone gives -1, 00
    // 80 gives 128.
    uint64_t v = (c.at[0] & 0x80) ? ~uint64_t{0} : 0;
    for (size_t i = 0; i < n; i++) v = (v << 8) | c.at[i];
    *value = static_cast<int64_t>(v);
    return true;
}

// An unsigned integer of at most bits bits: positive in two's complement,
// so one leading zero byte more than the bits need is allowed.
bool UnsignedOf(const Reader& c, unsigned bits, uint64_t* value) {
    size_t n = static_cast<size_t>(c.end - c.at);
    const uint8_t* p = c.at;
    // A set top bit would make the value negative, which no unsigned type here allows.
    if (n == 0 || (p[0] & 0x80)) return false;
    // Leading zeros are dropped, keeping one byte for the value 0, so 00 80 00 00 00 leaves four
    // bytes and passes for 32 bits.
    while (n > 1 && p[0] == 0) {
        p++;
        n--;
    }
    // For 32 bits at most four significant bytes remain, so the value always fits the type.
    if (n > bits / 8) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) v = (v << 8) | p[i];
    *value = v;
    return true;
}

bool Int32Of(const Reader& c, int32_t* value) {
    int64_t v = 0;
    // Narrowed only after the range check, so 00 80 00 00 00 (2^31) is refused.
    if (!SignedOf(c, &v) || v < INT32_MIN || v > INT32_MAX) return false;
    *value = static_cast<int32_t>(v);
    return true;
}

bool OidOf(const Reader& c, kxSnmpOid* oid) {
    // Emptied first; a failure can leave the sub-identifiers read so far in place.
    oid->length = 0;
    const uint8_t* p = c.at;
    if (p == c.end) return false;
    bool first = true;
    while (p < c.end) {
        uint64_t v = 0;
        unsigned bytes = 0;
        for (;;) {
            if (p == c.end) return false;  // the last byte still said "more"
            const uint8_t b = *p++;
            // A leading 0x80 pads a sub-identifier, which BER forbids.
            if (bytes == 0 && b == 0x80) return false;
            // Each byte adds seven bits, high group first, and a set top bit says another byte
            // follows. Example: 82 2C gives 2*128 + 44 = 300.
            v = (v << 7) | (b & 0x7F);
            // Five bytes carry 35 bits, so the check on v refuses anything above 32 bits before a
            // sixth byte is read.
            if (++bytes > 5 || v > 0xFFFFFFFFu) return false;
            if (!(b & 0x80)) break;
        }
        if (first) {
            // The first sub-identifier holds the first two: 40 * x + y.
            const uint32_t x = v < 40 ? 0 : (v < 80 ? 1 : 2);
            if (!kxSnmpOidAppend(oid, x) || !kxSnmpOidAppend(oid, static_cast<uint32_t>(v - 40u * x))) return false;
            first = false;
        } else if (!kxSnmpOidAppend(oid, static_cast<uint32_t>(v))) {
            return false;
        }
    }
    return true;
}

void KeepBytes(const Reader& c, kxSnmpValue* value) {
    const size_t n = static_cast<size_t>(c.end - c.at);
    // Longer contents are kept cut with cut set; length is the count kept, not the count received.
    value->cut = n > KXSNMP_MAX_BYTES;
    value->length = static_cast<uint32_t>(value->cut ? KXSNMP_MAX_BYTES : n);
    std::memcpy(value->bytes, c.at, value->length);
}

bool ValueOf(uint8_t tag, const Reader& c, kxSnmpValue* value) {
    // The type is stored before the contents are checked, so it stays set even when false is
    // returned.
    value->type = tag;
    const size_t n = static_cast<size_t>(c.end - c.at);
    switch (tag) {
        case KXSNMP_INTEGER: {
            int32_t v = 0;
            if (!Int32Of(c, &v)) return false;
            value->integer = v;
            return true;
        }
        case KXSNMP_COUNTER32:
        case KXSNMP_GAUGE32:
        case KXSNMP_TIMETICKS:
            // These three share count with Counter64; only the width allowed differs.
            return UnsignedOf(c, 32, &value->count);
        case KXSNMP_COUNTER64:
            return UnsignedOf(c, 64, &value->count);
        case KXSNMP_OCTETS:
        case KXSNMP_OPAQUE:
            KeepBytes(c, value);
            return true;
        case KXSNMP_IPADDRESS:
            // An IpAddress must be exactly four bytes before it is copied.
            if (n != 4) return false;
            KeepBytes(c, value);
            return true;
        case KXSNMP_OID:
            return OidOf(c, &value->oid);
        case KXSNMP_NULL:
        case KXSNMP_NOSUCHOBJECT:
        case KXSNMP_NOSUCHINSTANCE:
        case KXSNMP_ENDOFMIBVIEW:
            // These carry no contents; any byte inside makes the binding malformed.
            return n == 0;
        default:
            // Any other tag, constructed ones included, fails the whole decode.
            return false;
    }
}

// The encoder writes front to back into a bounded buffer; a constructed
// element reserves the longest length form it may need (three bytes, the
// packet being at most 64 KiB) and moves its contents down once its
// length is known.
class Writer {
public:
    Writer(uint8_t* buffer, size_t size) : buf(buffer), size(size) {}
    // Once failed is set nothing fits any more, so later writes are dropped.
    bool Fits(size_t n) const { return !failed && size - used >= n; }
    size_t Used() const { return used; }
    bool Failed() const { return failed; }

    void Byte(uint8_t b) {
        if (!Fits(1)) {
            failed = true;
            return;
        }
        buf[used++] = b;
    }
    // Short form below 0x80, otherwise 0x81 or 0x82 followed by the length high byte first.
    void Length(size_t n) {
        if (n < 0x80) {
            Byte(static_cast<uint8_t>(n));
        } else if (n <= 0xFF) {
            Byte(0x81);
            Byte(static_cast<uint8_t>(n));
        } else {
            Byte(0x82);
            Byte(static_cast<uint8_t>(n >> 8));
            Byte(static_cast<uint8_t>(n));
        }
    }
    void Bytes(uint8_t tag, const void* data, size_t n) {
        Byte(tag);
        Length(n);
        // Tag and length are already out when the contents do not fit; failed makes the encode
        // report overflow.
        if (!Fits(n)) {
            failed = true;
            return;
        }
        if (n > 0) std::memcpy(buf + used, data, n);
        used += n;
    }
    void Signed(uint8_t tag, int64_t value) {
        uint64_t v = static_cast<uint64_t>(value);  // the two's complement bytes
        uint8_t b[8];
        const size_t n = 8;
        for (int i = 7; i >= 0; i--) {
            b[i] = static_cast<uint8_t>(v & 0xFF);
            v >>= 8;
        }
        size_t skip = 0;
        // Bytes that only repeat the sign are skipped: a 00 before a byte with its top bit clear,
        // an FF before one with it set. Example: 128 keeps 00 80, -1 keeps FF, 0 keeps one 00.
        while (n - skip > 1 && ((b[skip] == 0x00 && !(b[skip + 1] & 0x80)) || (b[skip] == 0xFF && (b[skip + 1] & 0x80))))
            skip++;
        Bytes(tag, b + skip, n - skip);
    }
    void Unsigned(uint8_t tag, uint64_t v) {
        uint8_t b[9];
        // The extra zero in front keeps a value with its top bit set positive: 0xFFFFFFFF goes out
        // as 00 FF FF FF FF, which UnsignedOf accepts as 32 bits.
        b[0] = 0;
        for (int i = 8; i >= 1; i--) {
            b[i] = static_cast<uint8_t>(v & 0xFF);
            v >>= 8;
        }
        size_t skip = 0;
        while (skip < 8 && b[skip] == 0 && !(b[skip + 1] & 0x80)) skip++;
        Bytes(tag, b + skip, 9 - skip);
    }
    void Oid(uint8_t tag, const kxSnmpOid& oid) {
        uint8_t b[KXSNMP_MAX_SUBIDS * 5];
        size_t n = 0;
        auto put = [&](uint32_t v) {
            uint8_t t[5];
            int k = 0;
            do {
                // Seven-bit groups are gathered low first, then written high first with the
                // continuation bit on all but the last.
                t[k++] = static_cast<uint8_t>(v & 0x7F);
                v >>= 7;
            } while (v != 0);
            while (k > 0) {
                --k;
                b[n++] = static_cast<uint8_t>(t[k] | (k > 0 ? 0x80 : 0));
            }
        };
        // An identifier shorter than two sub-identifiers is sent as 0.0.
        const uint32_t x = oid.length > 0 ? oid.sub[0] : 0;
        const uint32_t y = oid.length > 1 ? oid.sub[1] : 0;
        // Example: 1.3.6 gives 40*1 + 3 = 43, then 6, as bytes 2B 06.
        put(40u * x + y);
        for (uint32_t i = 2; i < oid.length; i++) put(oid.sub[i]);
        Bytes(tag, b, n);
    }
    // Starts a constructed element; Close gives it its length.
    size_t Open(uint8_t tag) {
        Byte(tag);
        // at marks the three reserved length bytes; Close needs it to find the contents.
        const size_t at = used;
        for (int i = 0; i < 3; i++) Byte(0);
        return at;
    }
    void Close(size_t at) {
        if (failed) return;
        // Contents are everything after the reserved bytes, elements already closed inside
        // included, so inner elements must close before outer ones.
        const size_t contents = used - (at + 3);
        if (contents > 0xFFFF) {
            failed = true;
            return;
        }
        // Example: 200 bytes of contents need 81 C8, two bytes, so the contents move down one byte
        // and used shrinks by one.
        const size_t form = contents < 0x80 ? 1 : (contents <= 0xFF ? 2 : 3);
        std::memmove(buf + at + form, buf + at + 3, contents);
        used = at;
        Length(contents);
        used += contents;
    }

private:
    uint8_t* buf;
    size_t size;
    // Bytes written so far; Fits keeps it at most size.
    size_t used = 0;
    // Set by the first write that does not fit and never cleared.
    bool failed = false;
};

void WriteValue(Writer* w, const kxSnmpValue& v) {
    switch (v.type) {
        case KXSNMP_INTEGER:
            w->Signed(v.type, v.integer);
            break;
        case KXSNMP_COUNTER32:
        case KXSNMP_GAUGE32:
        case KXSNMP_TIMETICKS:
        case KXSNMP_COUNTER64:
            w->Unsigned(v.type, v.count);
            break;
        case KXSNMP_OCTETS:
        case KXSNMP_OPAQUE:
        case KXSNMP_IPADDRESS:
            // The length is clamped as on decoding, so the copy never reads past bytes.
            w->Bytes(v.type, v.bytes, v.length > KXSNMP_MAX_BYTES ? KXSNMP_MAX_BYTES : v.length);
            break;
        case KXSNMP_OID:
            w->Oid(v.type, v.oid);
            break;
        // Any type not listed above also goes out with empty contents.
        default:
            // Null and the exceptions carry no contents.
            w->Bytes(v.type, nullptr, 0);
            break;
    }
}

}  // namespace

bool kxSnmpOidAppend(kxSnmpOid* oid, uint32_t sub) {
    // A full identifier refuses the new sub-identifier and keeps those it has.
    if (oid->length >= KXSNMP_MAX_SUBIDS) return false;
    oid->sub[oid->length++] = sub;
    return true;
}

bool kxSnmpOidParse(const char* text, kxSnmpOid* oid) {
    oid->length = 0;
    if (text == nullptr) return false;
    const char* p = text;
    // One leading dot is accepted, so .1.3.6 and 1.3.6 parse alike; an empty text or a lone dot
    // fails.
    if (*p == '.') p++;
    if (*p == 0) return false;
    for (;;) {
        // Each component must start with a digit, which refuses two dots in a row and a trailing
        // dot as in 1.3.
        if (*p < '0' || *p > '9') return false;
        uint64_t v = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + static_cast<uint64_t>(*p++ - '0');
            // Checked after each digit, so v stays below 0xFFFFFFFF * 10 + 9 and cannot overflow.
            if (v > 0xFFFFFFFFu) return false;
        }
        if (!kxSnmpOidAppend(oid, static_cast<uint32_t>(v))) return false;
        if (*p == 0) return true;
        if (*p++ != '.') return false;
    }
}

void kxSnmpOidFormat(const kxSnmpOid& oid, char* text, size_t size) {
    if (size == 0) return;
    // An empty identifier gives an empty string.
    text[0] = 0;
    size_t used = 0;
    for (uint32_t i = 0; i < oid.length; i++) {
        const int n = std::snprintf(text + used, size - used, i == 0 ? "%u" : ".%u", oid.sub[i]);
        // snprintf returns the length it wanted; one at or above the room left means the piece was
        // cut, and output stops there.
        if (n < 0 || static_cast<size_t>(n) >= size - used) return;  // cut, still terminated
        used += static_cast<size_t>(n);
    }
}

int kxSnmpOidCompare(const kxSnmpOid& a, const kxSnmpOid& b) {
    // A prefix sorts before every longer identifier it begins, so 1.3 comes before 1.3.6.
    const uint32_t n = a.length < b.length ? a.length : b.length;
    for (uint32_t i = 0; i < n; i++) {
        if (a.sub[i] != b.sub[i]) return a.sub[i] < b.sub[i] ? -1 : 1;
    }
    if (a.length == b.length) return 0;
    return a.length < b.length ? -1 : 1;
}

bool kxSnmpOidWithin(const kxSnmpOid& oid, const kxSnmpOid& root) {
    // The root itself is not within: oid must be strictly longer and share every root
    // sub-identifier.
    if (oid.length <= root.length) return false;
    for (uint32_t i = 0; i < root.length; i++) {
        if (oid.sub[i] != root.sub[i]) return false;
    }
    return true;
}

bool kxSnmpNumber(const kxSnmpValue& value, int64_t* number) {
    switch (value.type) {
        case KXSNMP_INTEGER:
            *number = value.integer;
            return true;
        case KXSNMP_COUNTER32:
        case KXSNMP_GAUGE32:
        case KXSNMP_TIMETICKS:
        case KXSNMP_COUNTER64:
            // A Counter64 above INT64_MAX has no int64_t form and is refused rather than wrapped.
            if (value.count > static_cast<uint64_t>(INT64_MAX)) return false;
            *number = static_cast<int64_t>(value.count);
            return true;
        default:
            return false;
    }
}

int32_t kxSnmpEncode(const kxSnmpPdu& pdu, uint8_t* buffer, size_t size, size_t* length) {
    *length = 0;
    if (pdu.count > KXSNMP_MAX_BINDS) return kRcInvalidArgument;
    const size_t communityLength = std::strlen(pdu.community);
    if (communityLength > KXSNMP_MAX_COMMUNITY) return kRcInvalidArgument;
    Writer w(buffer, size);
    // Message, PDU, binding list and each binding nest and close innermost first, so each outer
    // length counts the inner ones after they shrank.
    const size_t message = w.Open(kSequence);
    w.Signed(KXSNMP_INTEGER, pdu.version);
    w.Bytes(KXSNMP_OCTETS, pdu.community, communityLength);
    const size_t body = w.Open(pdu.type);
    w.Signed(KXSNMP_INTEGER, pdu.requestId);
    w.Signed(KXSNMP_INTEGER, pdu.errorStatus);
    w.Signed(KXSNMP_INTEGER, pdu.errorIndex);
    const size_t list = w.Open(kSequence);
    for (uint32_t i = 0; i < pdu.count; i++) {
        const size_t bind = w.Open(kSequence);
        w.Oid(KXSNMP_OID, pdu.binds[i].oid);
        WriteValue(&w, pdu.binds[i].value);
        w.Close(bind);
    }
    w.Close(list);
    w.Close(body);
    w.Close(message);
    // One check covers every write, since failed stays set after any write that did not fit.
    if (w.Failed()) return kRcBufferOverflow;
    *length = w.Used();
    return 0;
}

int32_t kxSnmpDecode(const uint8_t* data, size_t size, kxSnmpPdu* pdu) {
    // count rises only after a binding decodes, so on failure it tells how many complete bindings
    // were filled.
    pdu->count = 0;
    if (data == nullptr) return kRcProtocolError;
    Reader packet = {data, data + size};
    Reader message = {nullptr, nullptr};
    // The packet must be exactly one SEQUENCE, with no bytes after it.
    if (!ReadExpected(&packet, kSequence, &message) || packet.at != packet.end) return kRcProtocolError;

    Reader c = {nullptr, nullptr};
    if (!ReadExpected(&message, KXSNMP_INTEGER, &c) || !Int32Of(c, &pdu->version)) return kRcProtocolError;
    if (!ReadExpected(&message, KXSNMP_OCTETS, &c)) return kRcProtocolError;
    const size_t communityLength = static_cast<size_t>(c.end - c.at);
    // The full length is kept even when the copy is cut, so a caller can tell a longer community
    // from a matching prefix.
    pdu->communityLength = static_cast<uint32_t>(communityLength);
    const size_t kept = communityLength > KXSNMP_MAX_COMMUNITY ? KXSNMP_MAX_COMMUNITY : communityLength;
    std::memcpy(pdu->community, c.at, kept);
    pdu->community[kept] = 0;

    Reader body = {nullptr, nullptr};
    // The PDU tag is taken as read and checked below; the PDU must be the message's last element.
    if (!ReadElement(&message, &pdu->type, &body) || message.at != message.end) return kRcProtocolError;
    // Only the request and response PDUs of v1 and v2c share this layout.
    if (pdu->type < KXSNMP_PDU_GET || pdu->type > 0xA3) return kRcProtocolError;
    if (!ReadExpected(&body, KXSNMP_INTEGER, &c) || !Int32Of(c, &pdu->requestId)) return kRcProtocolError;
    if (!ReadExpected(&body, KXSNMP_INTEGER, &c) || !Int32Of(c, &pdu->errorStatus)) return kRcProtocolError;
    if (!ReadExpected(&body, KXSNMP_INTEGER, &c) || !Int32Of(c, &pdu->errorIndex)) return kRcProtocolError;
    Reader list = {nullptr, nullptr};
    if (!ReadExpected(&body, kSequence, &list) || body.at != body.end) return kRcProtocolError;

    while (list.at != list.end) {
        // More bindings than the array holds are refused as overflow, not cut.
        if (pdu->count >= KXSNMP_MAX_BINDS) return kRcBufferOverflow;
        kxSnmpBind& bind = pdu->binds[pdu->count];
        // Each binding is reset before filling, so no field of an earlier decode survives.
        bind = kxSnmpBind();
        Reader pair = {nullptr, nullptr};
        if (!ReadExpected(&list, kSequence, &pair)) return kRcProtocolError;
        if (!ReadExpected(&pair, KXSNMP_OID, &c) || !OidOf(c, &bind.oid)) return kRcProtocolError;
        uint8_t tag = 0;
        // The value must be the pair's last element; anything after it makes the binding
        // malformed.
        if (!ReadElement(&pair, &tag, &c) || pair.at != pair.end) return kRcProtocolError;
        if (!ValueOf(tag, c, &bind.value)) return kRcProtocolError;
        pdu->count++;
    }
    return 0;
}
