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

// Host path of a platform file path. Pipe paths are mapped as os2ObjectPath
// with the prefix "PIPE". Returns NO_ERROR, ERROR_FILENAME_EXCED_RANGE when
// out is too small, ERROR_PATH_NOT_FOUND for a refused object name,
// ERROR_INVALID_PARAMETER for a null argument. "D:" alone is ".".
APIRET os2HostPath(const char* path, char* out, size_t outSize);

// 1 when path names a local named pipe (\PIPE\... or /pipe/..., any case).
int os2IsPipeName(const char* path);

// The named-object directory: $KXRUNDIR; else /run/netjob as root; else
// $XDG_RUNTIME_DIR/netjob; else /tmp/netjob-UID. Created on first use (0700,
// 0755 for /run/netjob; the missing parents of $KXRUNDIR 0755). Refused
// (ERROR_ACCESS_DENIED) when it is a symbolic link, or when someone the
// caller does not trust could create entries in it:
//   - a default location must belong to the caller (it sits at a predictable
//     path where another user could have planted it);
//   - a directory named by KXRUNDIR must not be writable by others, and must
//     belong to the caller or to a group the caller is in (effective or
//     supplementary) without being writable by that group. So a server user
//     in group lp can own KXRUNDIR (mode 0750, group lp) and the spooler's
//     user lp may use its pipes.
// ERROR_PATH_NOT_FOUND when it is not a directory.
APIRET os2RunDir(char* out, size_t outSize);

// Host path of a named object: name is the full platform name such as
// "\PIPE\SPOOL\PRT2" and prefix its first component ("PIPE", "SEM32",
// "SHAREMEM"), compared without case. The rest is upper-cased and placed
// below $KXRUNDIR/<prefix>/. Empty, "." or ".." components, or a name without
// the prefix, give ERROR_PATH_NOT_FOUND; nothing is created here except the
// run directory itself.
APIRET os2ObjectPath(const char* name, const char* prefix, char* out, size_t outSize);

// Creates the missing parent directories of a host path (mode 0755 below the
// run directory unless said otherwise). Returns NO_ERROR or a mapped errno.
APIRET os2MakeParentDirs(const char* hostPath, unsigned mode);

#endif
