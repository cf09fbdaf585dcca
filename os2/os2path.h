// SPDX-License-Identifier: Apache-2.0
// Platform paths on the host file system, and the named-object directory.
//
// Platform paths use "\" (and "/") as separators, may start with a drive
// letter and colon, name the null device NUL, and name pipes, semaphores and
// shared memory under \PIPE\, \SEM32\ and \SHAREMEM\. Only this layer turns
// them into host paths:
//   - "\" and "/" both become "/";
//   - a leading drive "X:" is dropped (one drive): "D:\LOGS" is "/LOGS",
//     "D:name.txt" is "name.txt" in the current directory;
//   - NUL (any case; also \DEV\NUL) is /dev/null;
//   - \PIPE\A\B is the Unix-domain socket $KXRUNDIR/PIPE/A/B (upper-cased).
#ifndef OS2_OS2PATH_H
#define OS2_OS2PATH_H

#include "os2def.h"
#include "os2trust.h"

// Host path of a platform file path. Pipe paths are mapped as
// os2ClientObjectPath with the prefix "PIPE" (an open of a pipe path is a
// client's). Returns NO_ERROR, ERROR_FILENAME_EXCED_RANGE when
// out is too small, ERROR_PATH_NOT_FOUND for a refused object name,
// ERROR_INVALID_PARAMETER for a null argument. "D:" alone is ".".
APIRET os2HostPath(const char* path, char* out, size_t outSize);

// 1 when path names a local named pipe (\PIPE\... or /pipe/..., any case).
int os2IsPipeName(const char* path);
// 1 when every component of rest (a pipe name below its \PIPE\ prefix;
// "\" and "/" both separate) is a real name: none empty, "." or "..", which
// would leave the pipes' directory. The one rule for the pipe name's
// components: the name rule of the port (protocol/pipename.h) and the
// refusal texts take it from here.
int os2PipeComponentsValid(const char* rest);

// The named-object directory: $KXRUNDIR; else /run/netjob as root; else
// $XDG_RUNTIME_DIR/netjob; else /tmp/netjob-UID. Created on first use by the
// owner side (0700, 0755 for /run/netjob; the missing parents of $KXRUNDIR
// 0755), never by a client. It must pass the trust rule (os2trust.h) and
// be private; a default
// location (no KXRUNDIR) lies at a predictable path that another user could
// have created first, so it must be root's or the caller's own also for a
// client. ERROR_ACCESS_DENIED when refused (os2RunDirRefusal says why),
// ERROR_PATH_NOT_FOUND when it is missing (client) or not a directory.
APIRET os2RunDir(char* out, size_t outSize);
APIRET os2ClientRunDir(char* out, size_t outSize);

// The reason of this thread's last refusal of the run directory or of a
// directory in it, naming the path ("run directory /x refused: /x is
// writable by others"); empty when there was none. Returns out.
char* os2RunDirRefusal(char* out, size_t outSize);

// Host path of a named object: name is the full platform name such as
// "\PIPE\SPOOL\PRT2" and prefix its first component ("PIPE", "SEM32",
// "SHAREMEM"), compared without case. The rest is upper-cased and placed
// below $KXRUNDIR/<prefix>/. Empty, "." or ".." components, or a name without
// the prefix, give ERROR_PATH_NOT_FOUND and create nothing. Otherwise the
// owner side creates the run directory and the directories from <prefix>
// down to the object's parent (0755 less the umask) and checks the object's
// directory with os2CheckDirTrust; the client form creates nothing and
// checks with OS2_USE_CLIENT.
APIRET os2ObjectPath(const char* name, const char* prefix, char* out, size_t outSize);
APIRET os2ClientObjectPath(const char* name, const char* prefix, char* out, size_t outSize);
// The host path the object's name stands for, for a message: composed as
// above, but nothing is checked or created, so it also names a path whose
// directories are missing or refused. ERROR_PATH_NOT_FOUND for a bad name.
// The run directory's path as the settings name it (KXRUNDIR, else the
// default above); fromEnv 1 when KXRUNDIR named it. Checks and makes nothing.
APIRET os2RunDirName(char* out, size_t outSize, int* fromEnv);
APIRET os2ObjectPathText(const char* name, const char* prefix, char* out, size_t outSize);

// $KXRUNDIR/<prefix> (prefix upper-cased), created and checked as the owner
// side's object directories are.
APIRET os2ObjectDir(const char* prefix, char* out, size_t outSize);

#endif
