// SPDX-License-Identifier: Apache-2.0
// The library's file open: mode letters, share letters, retry while the file
// is in use, and text translation unless "b" is given.
//
// This file holds only operating-system-independent code.
#ifndef KXLIB_UTIL_KXFILE_H
#define KXLIB_UTIL_KXFILE_H

#include <cstdio>
#include <cstdint>

// Mode: first letter r, w, a or c; "+" read/write; "b" untranslated.
// Share: "" or n..., r, w, rw/wr. Unknown first letter of either: 36.
// Retries every 500 ms while the file is in use (another open's share mode
// refuses it, or the host reports it busy), until timeout seconds have
// passed (timeout 0: one attempt and one wait); a refused permission, a
// missing file or directory fail at once. Returns 0 or the error number
// (errno) of the last attempt; *fd is -1 on failure. A created file gets
// read and write permission (0666 less the umask). An open that may write
// never follows a symbolic link as the last component (ELOOP), and must
// pass the platform's trust rule (os2trust.h): a refused one fails with
// EACCES at once, and os2TrustRefusal names the path and what is wrong.
int kxOpenFd(int* fd, const char* path, const char* mode, const char* share, uint32_t timeout);
// As kxOpenFd, then a stream on the descriptor (stream mode from r w a b +,
// c becomes w). With k in mode, for a file opened again and again (a log):
// its directory's walk by the trust rule is kept and taken up by the next
// open with k in the same directory, which walks again only when the path
// changes (os2file.h, OS2_O_KEEPDIR). A failed attachment is reported on standard error; 36.
int kxOpen(FILE** stream, const char* path, const char* mode, const char* share, uint32_t timeout);

#endif
