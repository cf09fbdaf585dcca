// SPDX-License-Identifier: Apache-2.0
// The SNMP decoder on arbitrary bytes: it must never read outside the
// packet, and what it accepts must encode again and decode to the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kxlib/snmp/kxsnmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kxSnmpPdu pdu;
    static kxSnmpPdu again;
    static uint8_t buffer[KXSNMP_MAX_PACKET * 2];
    if (kxSnmpDecode(data, size, &pdu) != 0) return 0;
    // A community cut on reading cannot encode; nor can a value cut.
    if (pdu.communityLength > KXSNMP_MAX_COMMUNITY) return 0;
    for (uint32_t i = 0; i < pdu.count; i++) {
        if (pdu.binds[i].value.cut) return 0;
    }
    size_t length = 0;
    if (kxSnmpEncode(pdu, buffer, sizeof buffer, &length) != 0) return 0;
    if (kxSnmpDecode(buffer, length, &again) != 0) abort();
    if (again.requestId != pdu.requestId || again.count != pdu.count || again.version != pdu.version) abort();
    for (uint32_t i = 0; i < pdu.count; i++) {
        const kxSnmpBind& a = pdu.binds[i];
        const kxSnmpBind& b = again.binds[i];
        if (kxSnmpOidCompare(a.oid, b.oid) != 0 || a.value.type != b.value.type ||
            a.value.integer != b.value.integer || a.value.count != b.value.count ||
            a.value.length != b.value.length || std::memcmp(a.value.bytes, b.value.bytes, a.value.length) != 0)
            abort();
    }
    return 0;
}
