// SPDX-License-Identifier: Apache-2.0
// This file uses the BSD socket interface directly (through the primitives
// of kxsockprim.cpp): framed messages with a hexadecimal length and a 16-bit
// CRC, the CRC itself and the hexadecimal parser of the frames.
#include "kxlib/socket/kxsocket.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "kxlib/socket/kxsockint.h"
#include "kxlib/util/kxerror.h"

namespace {

const char kHexDigits[] = "0123456789ABCDEF";
const int32_t kHeaderSize = 9;
const int32_t kCrcSize = 4;

// The CRC-16/XMODEM table (polynomial 0x1021, not reflected).
constexpr std::array<uint16_t, 256> makeCrcTable() {
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned reg = i << 8;
        for (int bit = 0; bit < 8; ++bit) reg = (reg & 0x8000u) ? (reg << 1) ^ 0x1021u : reg << 1;
        table[i] = static_cast<uint16_t>(reg & 0xFFFFu);
    }
    return table;
}
constexpr std::array<uint16_t, 256> kCrcTable = makeCrcTable();
static_assert(kCrcTable[1] == 0x1021, "CRC table");

void putHex(uint8_t* out, uint32_t value, int digits) {
    for (int i = 0; i < digits; ++i) out[i] = static_cast<uint8_t>(kHexDigits[(value >> (4 * (digits - 1 - i))) & 0xFu]);
}

}  // namespace

uint16_t kxSocket::Crc16Byte(uint8_t byte, uint16_t reg) {
    // The byte enters at the low end of the register (the augmented form),
    // so this is not the CRC-16/XMODEM of the bytes: run over the bytes and
    // two zero bytes it gives that. Peers of the frame depend on this form.
    return static_cast<uint16_t>((reg << 8) ^ kCrcTable[reg >> 8] ^ byte);
}

uint16_t kxSocket::Crc16(const void* data, uint32_t count, uint16_t start) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint16_t reg = start;
    for (uint32_t i = 0; i < count; ++i) reg = static_cast<uint16_t>((reg << 8) ^ kCrcTable[reg >> 8] ^ p[i]);
    return reg;
}

int32_t kxSocket::ParseHex(const char* text, uint32_t* value, int32_t n) {
    *value = 0;
    for (int32_t i = 0; i < n; ++i) {
        char c = text[i];
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint32_t>(c - '0');
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<uint32_t>(c - 'A' + 10);
        else
            return i + 1;
        *value = *value * 16 + digit;
    }
    return 0;
}

int32_t kxSocket::SendTcp(const void* data, int32_t length, uint32_t timeout) {
    // Six hex digits carry at most 16,777,215; a longer message would go out
    // with a wrong length and desynchronise the peer.
    if (length < 0 || length > KXTCP_MAX_LENGTH) return kRcInvalidArgument;
    size_t size = static_cast<size_t>(length);
    const size_t headerSize = kHeaderSize;
    uint8_t* frame = static_cast<uint8_t*>(std::malloc(size + 16));
    if (frame == nullptr) return kRcNoMemory;
    frame[0] = 0x01;
    frame[1] = 0xF0;
    putHex(frame + 2, static_cast<uint32_t>(length), 6);
    frame[8] = 0x02;
    if (size > 0) std::memcpy(frame + headerSize, data, size);
    putHex(frame + headerSize + size, Crc16(frame, static_cast<uint32_t>(headerSize + size), 0), 4);
    int32_t rc = SockSend(frame, length + kHeaderSize + kCrcSize, timeout);
    std::free(frame);
    return rc;
}

int32_t kxSocket::RecvTcp(void* buffer, int32_t max, int32_t* length, uint32_t timeout) {
    *length = 0;
    const uint64_t start = kxSockMs();
    const uint64_t timeoutMs = Ms(timeout);
    uint8_t header[kHeaderSize];
    int32_t got = 0;
    int32_t rc = RecvDataMs(header, kHeaderSize, &got, timeoutMs);
    if (rc != 0) return rc;

    uint32_t dataLength = 0;
    if (got != kHeaderSize || header[0] != 0x01 || header[1] != 0xF0 ||
        ParseHex(reinterpret_cast<const char*>(header + 2), &dataLength, 6) != 0 || header[8] != 0x02)
        return kRcProtocolError;
    uint16_t crc = Crc16(header, kHeaderSize, 0);
    if (max < 0 || dataLength > static_cast<uint32_t>(max)) return kRcBufferOverflow;

    // Reaching the time-out is enough here, unlike the socket waits.
    uint64_t elapsed = kxSockMs() - start;
    if (elapsed >= timeoutMs) return kRcTimedOut;
    rc = RecvDataMs(buffer, static_cast<int32_t>(dataLength), &got, timeoutMs - elapsed);
    if (rc != 0 || got != static_cast<int32_t>(dataLength)) return kRcProtocolError;
    elapsed = kxSockMs() - start;
    if (elapsed >= timeoutMs) return kRcTimedOut;
    crc = Crc16(buffer, dataLength, crc);

    rc = RecvDataMs(header, kCrcSize, &got, timeoutMs - elapsed);
    uint32_t received = 0;
    if (rc != 0 || got != kCrcSize ||
        ParseHex(reinterpret_cast<const char*>(header), &received, kCrcSize) != 0)
        return kRcProtocolError;
    if (received != crc) return kRcChecksumError;
    *length = static_cast<int32_t>(dataLength);
    return 0;
}
