// SPDX-License-Identifier: Apache-2.0
// The client's side of a print job on a named pipe, beyond plain writes:
// waiting for room with a time-out, ending the job while the connection
// stays open, and reading the server's status lines.
//
// A client connects with os2SOpen (a pipe path), writes the job, ends it
// with os2PipeEndJob (the server reads the end of the data) and then reads
// the status line with os2PipeReadLine. A client that only writes and closes
// keeps working as before; these calls add nothing the server requires.
#ifndef OS2_OS2PIPECLIENT_H
#define OS2_OS2PIPECLIENT_H

#include <cstddef>

// Writes up to n bytes of buf, unchanged (no text translation), into a pipe
// connection from os2SOpen, waiting at most timeoutMs milliseconds in all for
// the server to take them (a negative time-out waits without limit; a signal
// does not shorten the wait). Returns the number of bytes written: n, or
// fewer when the time ran out (errno ETIMEDOUT). -1 with errno when nothing
// could be written: EPIPE or ECONNRESET when the server has gone. Never
// raises SIGPIPE.
long os2PipeWrite(int fd, const void* buf, unsigned long n, int timeoutMs);

// Asks for a send buffer of bytes on a pipe connection from os2SOpen, so
// that a client writing faster than the server reads leaves whole blocks
// waiting for it: the server then takes a large block with each read
// instead of what a default buffer (some 200 KB) holds. The system grants
// at most its limit for ordinary processes (net.core.wmem_max). Returns the
// size in force afterwards, as the host reports it (Linux counts its own
// overhead, twice the size asked), or -1 with errno (ENOTSOCK for a
// descriptor that is no connection).
int os2PipeSendBuffer(int fd, int bytes);

// Ends the job: shuts down the sending direction, so that the server reads
// the end of the data, and keeps the connection open for the server's
// answer. 0, or -1 with errno (ENOTCONN when the server has already gone,
// ENOTSOCK for a descriptor that is no pipe connection).
int os2PipeEndJob(int fd);

// Reads one line, up to and including its "\n", into buf (size bytes, always
// terminated). *len holds the bytes of the line read so far: 0 on the first
// call; after a time-out the caller may call again with the same buf and
// *len to go on waiting. Waits at most timeoutMs milliseconds (a negative
// time-out waits without limit). Returns
//    1  a whole line: buf ends in "\n", *len its length (what the server
//       sent after the "\n" stays in the connection for the next call: the
//       server may send interim lines before its last);
//    0  the server closed or dropped the connection before a whole line came
//       (*len says how many bytes of a line did come);
//   -1  with errno: ETIMEDOUT (the time ran out; nothing is lost), EMSGSIZE
//       (size-1 bytes came without a "\n"), EINVAL (size 0 or *len past the
//       buffer), or the host's error.
int os2PipeReadLine(int fd, char* buf, size_t size, size_t* len, int timeoutMs);

#endif
