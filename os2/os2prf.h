// SPDX-License-Identifier: Apache-2.0
// The system profile: applications, keys and byte-exact values in one text
// file that a person can read and edit.
//
// The file is $KXPROFILE; when unset /var/lib/netjob/OS2SYS.INI as root, else
// ${XDG_STATE_HOME:-$HOME/.local/state}/netjob/OS2SYS.INI. Every write
// reaches the profile's directory by the walk through held directory
// descriptors and the trust rule that every written path passes (os2walk.h,
// os2trust.h; missing directories are made 0755 on the way), then takes an
// exclusive lock on "<profile>.lock", writes a temporary file, fsyncs it and
// renames it over the profile, each step in the directory held. Root may
// also change the profile of a service's user in that user's own directory
// (OS2_USE_EDITOR). A damaged file makes queries and writes fail; it is
// never emptied or overwritten by a partial write.
#ifndef OS2_OS2PRF_H
#define OS2_OS2PRF_H

#include <cstddef>
#include <string>

#include "os2def.h"

#define HINI_PROFILE ((HINI)0)
#define HINI_USERPROFILE ((HINI)-1)
#define HINI_SYSTEMPROFILE ((HINI)-2)

// With key null: the key names of app, each followed by NUL, the list ended
// by an empty name, cut at *bufLen (app null: the application names in the
// same form). Otherwise the value of key, cut at *bufLen. *bufLen receives
// the number of bytes stored; with buf null, the full size. FALSE when the
// entry does not exist or the profile cannot be read or does not parse.
// The three HINI_ handles name the same one profile.
BOOL PrfQueryProfileData(HINI hini, PCSZ app, PCSZ key, PVOID buf, PULONG bufLen);
// Writes (replaces) the value of key, keeping its place; a new key goes to
// the end of its application. data null deletes the key (the application
// goes with its last key); key null deletes the application. FALSE on
// failure (bad arguments, a name over 1024 or a value over 65535 bytes, a
// profile that cannot be read or does not parse, a failed write, a way or
// file the trust rule refuses: os2ProfileWriteRefusal); the file is then as
// it was. The file format is described in os2prftext.h.
BOOL PrfWriteProfileData(HINI hini, PCSZ app, PCSZ key, const void* data, ULONG len);

// Removes key from app under the writers' lock, in one step with the check
// that it is there (the application goes with its last key). NO_ERROR when
// it was removed; ERROR_FILE_NOT_FOUND when there was no such key (or no
// profile: then nothing is created); ERROR_READ_FAULT for a profile that
// cannot be read or does not parse; ERROR_ACCESS_DENIED when the lock
// cannot be had or the trust rule refuses the way or a file there
// (os2ProfileWriteRefusal says why); ERROR_WRITE_FAULT when the new file could not be written
// (the file is then as it was); ERROR_INVALID_PARAMETER for bad arguments.
APIRET os2PrfDeleteKey(HINI hini, PCSZ app, PCSZ key);

// The whole key list of app (app null: the application names), however
// long, in the form PrfQueryProfileData gives: each name followed by NUL,
// the list ended by an empty name. It is taken from one reading of the
// file, so it is never a mix of two versions nor cut inside a name.
// NO_ERROR; ERROR_FILE_NOT_FOUND when app is not there (also when there is
// no profile yet): no keys; ERROR_READ_FAULT for a profile that cannot be
// read or does not parse (or no profile path); ERROR_INVALID_PARAMETER for
// bad arguments. *list is emptied on failure.
APIRET os2PrfQueryKeys(HINI hini, PCSZ app, std::string* list);

// Host path of the system profile (for diagnostics and tools).
APIRET os2ProfilePath(char* out, size_t outSize);

// The profile is read only when it is a regular file: it is opened without
// waiting (a FIFO in its place would hang the reader) and anything else is
// refused at once. Why this thread's last read of the profile failed, as
// one line that names the path ("/x/OS2SYS.INI is no regular file (a
// FIFO)", "/x/OS2SYS.INI: Permission denied"); empty after a read that
// worked (a missing profile is an empty one). Returns out.
char* os2ProfileReadError(char* out, size_t outSize);

// Why this thread's last write of the profile was refused by the trust rule:
// one line that names the path and what is wrong ("/srv/nj is a symbolic
// link of user x (uid 61000), not of root"); empty when the last write was
// not refused by it. Nothing was written then. Returns out.
char* os2ProfileWriteRefusal(char* out, size_t outSize);

#endif
