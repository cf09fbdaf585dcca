// SPDX-License-Identifier: Apache-2.0
// Console mode: the controlling terminal's size, and whether the console is
// a terminal or the systemd journal.
#ifndef OS2_OS2VIO_H
#define OS2_OS2VIO_H

#include "os2def.h"

#pragma pack(push, 1)
struct VIOMODEINFO {
    USHORT cb;
    UCHAR fbType;
    UCHAR color;
    USHORT col;
    USHORT row;
    USHORT hres;
    USHORT vres;
    UCHAR fmt_ID;
    UCHAR attrib;
    ULONG buf_addr;
    ULONG buf_length;
    ULONG full_length;
    ULONG partial_length;
    PVOID ext_data_addr_dummy;  // keeps our record at least 34 bytes
};
#pragma pack(pop)
typedef VIOMODEINFO* PVIOMODEINFO;

// TIOCGWINSZ on the controlling terminal (standard output, else /dev/tty).
// Fills the record up to its length field cb. Without a terminal, or one
// that reports 0 columns or rows: ERROR_INVALID_HANDLE. A record too short
// to hold columns and rows: ERROR_INVALID_PARAMETER. hvio must be 0.
APIRET VioGetMode(PVIOMODEINFO mode, HVIO hvio);
// TIOCSWINSZ with the record's columns and rows, then the xterm resize
// sequence "ESC [ 8 ; rows ; cols t" to the terminal. Failures as
// VioGetMode; 0 columns or rows: ERROR_INVALID_PARAMETER.
APIRET VioSetMode(PVIOMODEINFO mode, HVIO hvio);

// 1 when standard output is a stream of the systemd journal: systemd sets
// JOURNAL_STREAM to "device:inode" (decimal) of the stream it connects, and
// those are standard output's. A child whose output was redirected inherits
// the variable, so only the comparison decides. 0 otherwise, also when the
// variable is missing or does not parse. Looked up at every call (a getenv
// and an fstat); async-signal-safe it is not.
int os2StdoutIsJournal(void);

// 1 when standard output is a terminal (isatty), 0 otherwise: a pipe, a
// file, the journal, or no standard output at all. Looked up at every call.
int os2StdoutIsTerminal(void);

#endif
