// The system profile: applications, keys and byte-exact values in one text
// file that a person can read and edit.
//
// The file is $KXPROFILE; when unset /var/lib/netjob/OS2SYS.INI as root, else
// ${XDG_STATE_HOME:-$HOME/.local/state}/netjob/OS2SYS.INI. Every write takes
// an exclusive lock, writes a temporary file, fsyncs it and renames it over
// the profile. A damaged file makes queries and writes fail; it is never
// emptied or overwritten by a partial write.
#ifndef OS2_OS2PRF_H
#define OS2_OS2PRF_H

#include "os2def.h"

#define HINI_PROFILE ((HINI)0)
#define HINI_USERPROFILE ((HINI)-1)
#define HINI_SYSTEMPROFILE ((HINI)-2)

// With key null: the key names of app, each followed by NUL, the list ended
// by an empty name, cut at *bufLen. Otherwise the value of key, cut at
// *bufLen. *bufLen receives the number of bytes stored. FALSE when the
// entry does not exist or the profile cannot be read.
BOOL PrfQueryProfileData(HINI hini, PCSZ app, PCSZ key, PVOID buf, PULONG bufLen);
// Writes (replaces) the value of key; data null deletes the key. FALSE on
// failure.
BOOL PrfWriteProfileData(HINI hini, PCSZ app, PCSZ key, const void* data, ULONG len);

// Host path of the system profile (for diagnostics and tools).
APIRET os2ProfilePath(char* out, size_t outSize);

#endif
