// SPDX-License-Identifier: Apache-2.0
// This file uses the BSD socket interface directly (through the primitives
// of kxsockprim.cpp): data transfer of the socket object in the modes KXEOF
// and terminator byte, and the exact-count receive through its buffer.
#include "kxlib/socket/kxsocket.h"

#include <cstdlib>
#include <cstring>

#include "kxlib/socket/kxsockint.h"
#include "kxlib/util/kxerror.h"

// Picks the transfer by mode: KXEOF and KXTCP have their own sends, and any other mode value is
// taken as a terminator byte that SendEtx appends.
int32_t kxSocket::Send(const void* data, int32_t length, uint32_t timeout, int32_t endFlag) {
    sendTaken = 0;
    if (traceLevel >= 1)
        Trace(data, length, "Send 0x%X len=%d tm=%d\n", mode, length, static_cast<int>(timeout));
    int32_t rc;
    if (mode == KXMODE_EOF)
        rc = SendEof(data, length, timeout, endFlag);
    else if (mode == KXMODE_TCP)
        rc = SendTcp(data, length, timeout);
    else
        rc = SendEtx(data, length, timeout);
    if (traceLevel >= 1) Trace(nullptr, 0, "Send rc=%d\n", rc);
    return rc;
}

// Dispatches by mode as Send does; the closing trace dumps *length bytes of the buffer, whatever
// the call returned.
int32_t kxSocket::Recv(void* buffer, int32_t max, int32_t* length, uint32_t timeout) {
    if (traceLevel >= 1) Trace(nullptr, 0, "Recv 0x%X max=%d tm=%d\n", mode, max, static_cast<int>(timeout));
    int32_t rc;
    if (mode == KXMODE_EOF)
        rc = RecvEof(buffer, max, length, timeout);
    else if (mode == KXMODE_TCP)
        rc = RecvTcp(buffer, max, length, timeout);
    else
        rc = RecvEtx(buffer, max, length, timeout);
    if (traceLevel >= 1) Trace(buffer, *length, "Recv rc=%d len=%d\n", rc, *length);
    return rc;
}

// A zero or negative length sends nothing, so a call with only endFlag set just shuts down the
// sending side; endFlag 0 leaves the connection open for more sends.
int32_t kxSocket::SendEof(const void* data, int32_t length, uint32_t timeout, int32_t endFlag) {
    if (length > 0) {
        int32_t rc = SockSend(data, length, timeout);
        if (rc != 0) return rc;
    }
    if (endFlag == 0) return 0;
    return SockShutdown('s');
}

int32_t kxSocket::RecvEof(void* buffer, int32_t max, int32_t* length, uint32_t timeout) {
    *length = 0;
    // A zero max returns at once with nothing read; a negative one is refused.
    if (max <= 0) return max == 0 ? 0 : kRcInvalidArgument;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    // One deadline covers the whole receive; under the stall rule WaitForAnswer moves it forward
    // to now plus the time-out while the peer still holds unacknowledged bytes.
    uint64_t deadline = kxSockMs() + Ms(timeout);
    // Cleared so that an observer's request to break, left from an earlier look, does not end this
    // wait on its first pass.
    stallBreak = false;
    for (;;) {
        int32_t count = 0;
        // Under the stall rule the wait looks at the connection as a send
        // does: the answer after the half-close waits for a peer that still
        // reads the job, and the time-out counts once it has read it all.
        if (stallRule) {
            // Returns 0 only when data can be read; a stall decision, a stop, a break asked by the
            // observer or the deadline ends the receive with its code.
            const int32_t waited = WaitForAnswer(&deadline, Ms(timeout));
            if (waited != 0) return waited;
        }
        const uint64_t now = kxSockMs();
        // Each read gets only the time left and fills from the end of what is held. For example,
        // with max 100, a read of 40 and then one of 60 ends with *length 100 and rc 0.
        int32_t rc = RecvMs(out + *length, max - *length, &count, kxSockMsLeft(deadline, now));
        if (rc != 0) return rc;
        *length += count;
        if (*length >= max) return 0;
        // Checked after each read, so a peer that trickles bytes cannot keep the receive going
        // past the deadline.
        if (kxSockMs() > deadline) return kRcTimedOut;
    }
}

// Reads and drops data until a read fails or the deadline passes; *count is added to, never set,
// so the caller starts it.
int32_t kxSocket::RecvDiscard(uint32_t timeout, uint64_t* count) {
    if (traceLevel >= 2) Trace(nullptr, 0, "RecvDiscard tm=%d\n", static_cast<int>(timeout));
    // The receive buffer serves as scratch: whatever it held is dropped too.
    rxCount = 0;
    rxNext = rxBuffer;
    const uint64_t deadline = kxSockMs() + Ms(timeout);
    int32_t rc;
    for (;;) {
        int32_t got = 0;
        const uint64_t now = kxSockMs();
        rc = RecvMs(rxBuffer, static_cast<int32_t>(rxBufferSize), &got, kxSockMsLeft(deadline, now));
        if (rc != 0) break;
        if (count != nullptr) *count += static_cast<uint64_t>(got);
        if (kxSockMs() > deadline) {
            rc = kRcTimedOut;
            break;
        }
    }
    if (traceLevel >= 2) Trace(nullptr, 0, "RecvDiscard rc=%d\n", rc);
    return rc;
}

int32_t kxSocket::SendEtx(const void* data, int32_t length, uint32_t timeout) {
    if (length < 0) return kRcInvalidArgument;
    size_t size = static_cast<size_t>(length);
    // One byte longer than the message, so that message and terminator leave in a single send; a
    // zero length sends the terminator alone.
    uint8_t* message = static_cast<uint8_t*>(std::malloc(size + 1));
    if (message == nullptr) return kRcNoMemory;
    if (size > 0) std::memcpy(message, data, size);
    message[size] = static_cast<uint8_t>(mode & 0xFFu);
    // length + 1 does not fit a 32-bit count for the very largest length.
    int32_t rc = length == INT32_MAX ? kRcMessageTooLong : SockSend(message, length + 1, timeout);
    std::free(message);
    return rc;
}

// Only called with the buffer empty; rxCount is left unchanged when the read fails.
int32_t kxSocket::RefillRx(uint64_t deadline) {
    rxNext = rxBuffer;
    int32_t count = 0;
    const uint64_t now = kxSockMs();
    int32_t rc = RecvMs(rxBuffer, static_cast<int32_t>(rxBufferSize), &count, kxSockMsLeft(deadline, now));
    if (rc != 0) return rc;
    rxCount = static_cast<uint32_t>(count);
    return 0;
}

// Copies up to the terminator, which is consumed but not stored; bytes after it stay buffered for
// the next call.
int32_t kxSocket::RecvEtx(void* buffer, int32_t max, int32_t* length, uint32_t timeout) {
    const uint8_t terminator = static_cast<uint8_t>(mode & 0xFFu);
    *length = 0;
    if (traceLevel >= 1) Trace(nullptr, 0, "RecvEtx max=%d tm=%d\n", max, static_cast<int>(timeout));
    if (max < 0) return kRcInvalidArgument;

    uint8_t* out = static_cast<uint8_t*>(buffer);
    const uint64_t deadline = kxSockMs() + Ms(timeout);
    uint32_t room = static_cast<uint32_t>(max);
    int32_t rc = 0;
    while (rc == 0) {
        if (rxCount == 0 && (rc = RefillRx(deadline)) != 0) {
            // The peer closing inside a message cuts it: that is no clean
            // end of the stream.
            if (rc == -1 && *length > 0) rc = kRcProtocolError;
            break;
        }
        if (rxCount > 0) {
            // For example, with "AB", the terminator and "CD" buffered and room 10, n is 5 and
            // memchr cuts it to 2: "AB" is copied, the terminator dropped, and "CD" kept.
            uint32_t n = rxCount < room ? rxCount : room;
            const void* found = std::memchr(rxNext, terminator, n);
            if (found != nullptr) n = static_cast<uint32_t>(static_cast<const uint8_t*>(found) - rxNext);
            if (n > 0) std::memcpy(out + *length, rxNext, n);
            rxCount -= n;
            room -= n;
            rxNext += n;
            *length += static_cast<int32_t>(n);
            // Also ends the message when room ran out exactly at a terminator. With room 2 and
            // "AB" plus the terminator buffered, the result is rc 0 and not an overflow.
            if (rxCount > 0 && *rxNext == terminator) {
                ++rxNext;
                --rxCount;
                break;
            }
            // With max 0, a buffered terminator gives an empty message; any other byte gives an
            // overflow.
            if (room == 0) rc = kRcBufferOverflow;
        }
        if (rc == 0 && kxSockMs() > deadline) rc = kRcTimedOut;
    }
    if (traceLevel >= 1) Trace(buffer, *length, "RecvEtx rc=%d len=%d\n", rc, *length);
    return rc;
}

int32_t kxSocket::RecvData(void* buffer, int32_t count, int32_t* length, uint32_t timeout) {
    return RecvDataMs(buffer, count, length, Ms(timeout));
}

// Serves buffered bytes before reading, so data left by RecvEtx is not lost. It stops only when
// count bytes are held, a read fails or the deadline passes, and *length tells how many arrived.
int32_t kxSocket::RecvDataMs(void* buffer, int32_t count, int32_t* length, uint64_t timeoutMs) {
    *length = 0;
    if (traceLevel >= 2) Trace(nullptr, 0, "RecvData max=%d tm=%d\n", count, ShownSeconds(timeoutMs));
    if (count < 0) return kRcInvalidArgument;

    uint8_t* out = static_cast<uint8_t*>(buffer);
    const uint64_t deadline = kxSockMs() + timeoutMs;
    uint32_t wanted = static_cast<uint32_t>(count);
    int32_t rc = 0;
    while (rc == 0) {
        if (rxCount == 0 && (rc = RefillRx(deadline)) != 0) break;
        if (rxCount > 0) {
            uint32_t n = rxCount < wanted ? rxCount : wanted;
            if (n > 0) std::memcpy(out + *length, rxNext, n);
            rxCount -= n;
            wanted -= n;
            rxNext += n;
            *length += static_cast<int32_t>(n);
        }
        if (wanted == 0) break;
        if (kxSockMs() > deadline) rc = kRcTimedOut;
    }
    if (traceLevel >= 2) Trace(buffer, *length, "RecvData rc=%d len=%d\n", rc, *length);
    return rc;
}
