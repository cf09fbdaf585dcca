// SPDX-License-Identifier: Apache-2.0
// The trust rule for every path the server writes or creates: the run
// directory and its objects, the log directory and files, the job copies,
// the socket trace and the monitoring files. One rule, in the spirit of
// OpenSSH's StrictModes: whoever can create, rename or remove entries on the
// way to a file could plant or intercept what we write there.
//
// Directories. Every directory on the way, after symbolic links are
// resolved, belongs to root or to the server's user (the effective uid) and
// is not writable by its group or others, with two exceptions:
//   - a sticky directory (such as /tmp), where nobody can rename or remove
//     another user's entry, may be a parent;
//   - a directory of root's may also be writable by a system group (gid
//     below 1000): Ubuntu's /var/log is root:syslog 0775.
// A symbolic link on the way is followed only when it belongs to root or
// to the server's user; its target is judged the same way.
//
// Files in a directory that others may write (sticky, or writable by a
// system group), called shared here: opened without following a link, used
// only when they are regular files of the server's user with one link
// (not a hard link to another file), created new with O_EXCL; otherwise
// refused. In a directory only root and the server's user can write, a file
// is whatever they made.
//
// A refusal comes with one line naming the path and what is wrong,
// os2TrustRefusal.
//
// The rule is applied by one walk through held directory descriptors
// (os2walk.h): the checks below answer whether a path passes now; a writer
// reaches its file through the calls that walk, judge and open in one go.
#ifndef OS2_OS2TRUST_H
#define OS2_OS2TRUST_H

#include <cstddef>

#include "os2def.h"

// Who relies on a directory's entries: its owner side creates objects in
// it (a server's pipes, semaphores, shared memory, a job copy); a client
// only connects to a pipe that a server made there. A client also trusts
// one other user (the server's) when the component's group is one the
// caller is in (effective or supplementary), which that group cannot write.
#define OS2_USE_OWNER 0
#define OS2_USE_CLIENT 1
// Root changing a file of a service's user in that user's own directory
// (the profile of the server's user: netjob -d as root). A directory of one
// other system user (uid below 1000) is accepted as well, and when the way
// ends in one, files there are judged as in a shared directory, where that
// user's own files are accepted too: that user can rename and replace
// anything in it, so nothing is followed and nothing is taken on trust.
#define OS2_USE_EDITOR 2

// The rule for a directory whose entries the caller relies on and which it
// keeps to itself (the run directory, the object directories): the
// directory itself may not be shared. hostDir must be absolute.
// Returns NO_ERROR; ERROR_ACCESS_DENIED when the rule refuses it;
// ERROR_PATH_NOT_FOUND when a component is missing or not a directory;
// ERROR_FILENAME_EXCED_RANGE for an overlong path. why (may be null)
// receives the reason, naming the component: "/srv/x is writable by its
// group (mode 0775)"; empty on success.
APIRET os2CheckDirTrust(const char* hostDir, int use, char* why, size_t whySize);

// The rule for a directory the server writes files into (log, job copies,
// trace, monitoring). A relative host path is taken from the current
// directory. The directory itself may be shared: *shared (may be null) is
// then 1, and files in it are judged one by one (os2WalkToFile). Results and
// why as os2CheckDirTrust.
APIRET os2CheckWriteDir(const char* hostDir, int* shared, char* why, size_t whySize);

// The same for a platform path (os2path.h): for a directory that the
// caller writes files into, such as a port's job-copy directory. A
// relative one is taken from the current directory. ERROR_PATH_NOT_FOUND
// when it does not exist; why as for os2CheckDirTrust.
APIRET os2CheckPrivateDir(const char* path, char* why, size_t whySize);

// Creates the missing directories of a platform path, each in a directory
// the walk holds and the rule has passed, mode 0755 whatever the umask (a
// directory we make must pass the rule itself). NO_ERROR;
// ERROR_ACCESS_DENIED when refused (os2TrustRefusal says why); a mapped
// errno when a directory cannot be made.
APIRET os2TrustMakeDirs(const char* path);

// This thread's last refusal by the rule as one line: the path and what is
// wrong ("/tmp/nj.trc is a symbolic link in /tmp, which others may write");
// empty when the last checked open or directory passed. Returns out.
char* os2TrustRefusal(char* out, size_t outSize);
// 1 when the last check of this thread was refused by the rule.
int os2TrustRefused(void);

#endif
