// SPDX-License-Identifier: Apache-2.0
// Datagram exchanges with one peer: a UDP socket of either family,
// connected to the peer so that the host drops datagrams from anyone else
// and reports a peer without a listener (ICMP port unreachable) as a
// refusal, one send, and receives bounded by a time-out in milliseconds.
// For request and answer protocols (the printer's SNMP agent); the stream
// sockets of the print port are kxSocket's.
//
// Failures return socket error numbers (os2sock.h: 10000 plus the BSD
// number of the host errno), ERROR_TIMEOUT when no datagram came in time,
// or ERROR_INTERRUPT once the stop signals have reached their threshold
// (os2signal.h); a signal before that is ridden out.
#ifndef OS2_OS2DGRAM_H
#define OS2_OS2DGRAM_H

#include <cstddef>
#include <cstdint>

#include <sys/socket.h>

#include "os2def.h"

// A socket of the peer's family connected to it: 0 with *fd set, or the
// error (no socket left open).
APIRET os2DgramOpen(const struct sockaddr_storage& peer, int* fd);
// Sends one datagram of length bytes: 0 or the error (a refusal reported
// for an earlier datagram included).
APIRET os2DgramSend(int fd, const void* data, size_t length);
// Waits up to timeoutMs for one datagram from the peer (its address and
// port; any other is dropped) and copies at most max bytes of it into
// buffer: 0 with *length the datagram's whole size (larger than max
// when it was cut), ERROR_TIMEOUT, ERROR_INTERRUPT, or the error (10061
// when the peer's host said nothing listens there).
APIRET os2DgramRecv(int fd, void* buffer, size_t max, size_t* length, uint32_t timeoutMs);
// Closes fd (a negative fd is ignored).
void os2DgramClose(int fd);

#endif
