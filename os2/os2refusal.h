// SPDX-License-Identifier: Apache-2.0
// Diagnostics for the operator: why the platform refuses a pipe's directory
// or the system profile, and which process serves a pipe. The answers are
// found again after the fact, by the same rules the refusing calls apply,
// so they describe the system as it is when asked.
#ifndef OS2_OS2REFUSAL_H
#define OS2_OS2REFUSAL_H

#include <cstddef>

#include "os2def.h"

// Why the named pipe pipeName cannot be created: the first refused thing on
// the way from the pipe name through the named-object directory (the rules
// of os2RunDir) to the pipe's socket (those of DosCreateNPipe). *where gets
// the pipe name or host path at fault, *why an English reason with what to
// change. NO_ERROR when a reason was found; ERROR_FILE_NOT_FOUND when
// nothing on the way is refused now; ERROR_INVALID_PARAMETER for null
// arguments. Creates nothing.
APIRET os2PipeRefusal(PCSZ pipeName, char* where, size_t whereSize, char* why, size_t whySize);

// Why this process cannot use the served pipe pipeName as a client, judged
// with its effective ids as the connect is: the run directory's rule (that
// of os2ClientRunDir), then every directory on the way to the pipe's socket
// (it must be allowed to enter them), then the socket (it must be allowed
// to write to it). *where gets the path at fault, *why an English reason to
// read after "where: " that names its owner and group, who may use it and
// whom this process runs as. Returns
//   NO_ERROR              a refusal was found;
//   ERROR_FILE_NOT_FOUND  the socket or a directory on its way does not
//                         exist (*where names it): nobody serves the pipe;
//   ERROR_NO_DATA         nothing on the way refuses this process now;
//   ERROR_INVALID_PARAMETER for null arguments or a name that is no pipe's.
// Creates nothing.
APIRET os2PipeClientRefusal(PCSZ pipeName, char* where, size_t whereSize, char* why, size_t whySize);

// The group of the served pipe's socket by name (its number when the group
// has none) in group, and in *member whether this process belongs to it:
// a client refused at a service's socket is told which group lets it in.
// NO_ERROR; ERROR_FILE_NOT_FOUND when the socket cannot be looked at;
// ERROR_INVALID_PARAMETER for null arguments or a name that is no pipe's.
APIRET os2PipeSocketGroup(PCSZ pipeName, char* group, size_t groupSize, BOOL* member);

// The process that holds the liveness lock of the served pipe pipeName, as
// the kernel's lock table (/proc/locks) names it; 0 when nobody holds it or
// the table cannot tell (not readable, another pid namespace).
ULONG os2PipeHolder(PCSZ pipeName);

// Why the system profile cannot be written: *where the profile file, its
// lock file or the directory at fault, *why the system's reason (the error
// text of the failing step, or that the file does not parse), to read after
// "where: ". NO_ERROR when
// a reason was found; ERROR_FILE_NOT_FOUND when a write would pass every
// check now; the profile path's own error when there is no path. Creates
// nothing.
APIRET os2ProfileRefusal(char* where, size_t whereSize, char* why, size_t whySize);

#endif
