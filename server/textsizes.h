// SPDX-License-Identifier: Apache-2.0
// The sizes of the server's working texts: the fixed-size fields that hold
// a pipe name, port name, printer URL or stop text, and the paths composed
// from them. Every such field is only ever filled by a bounded copy (its
// last byte stays the terminator).
#ifndef SERVER_TEXTSIZES_H
#define SERVER_TEXTSIZES_H

// Sizes of the server's working texts, terminator included.
#define NETJOB_NAME_SIZE 80   // pipe name, port name, printer URL, stop text
#define NETJOB_PATH_SIZE 256  // composed paths (log files, trace files)

#endif
