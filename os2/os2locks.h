// SPDX-License-Identifier: Apache-2.0
// The kernel's table of file locks (/proc/locks), read in one place: who
// holds a flock on a given file. The pipe probe asks whether a pipe is
// served, the diagnostics ask which process serves it; both by the same
// rule. Reading the table takes no lock.
#ifndef OS2_OS2LOCKS_H
#define OS2_OS2LOCKS_H

#include <sys/types.h>

// 1 when a flock is held (not waited for) on the file with device dev and
// inode ino, *pid receiving the holder's process id as the table shows it
// (0 when it lies in another pid namespace); 0 when none is; -1 when the
// table cannot be read, or cannot tell (see below). A lock on the same
// device and inode counts first. Stacked file systems (an overlay) show the
// device of the layer below instead of the one stat gives, so failing that,
// the one flock on a file of that inode on another device counts; several
// of them on different devices cannot be told apart (-1). The kernel gives
// a long table in pieces that may miss a line when other locks come and go
// between them; such a table is read again (a few times) before a lock
// counts as not held.
int os2FlockHolder(dev_t dev, ino_t ino, long* pid);

// The same rule on the text of a table: for the tests.
int os2FlockHolderIn(const char* table, dev_t dev, ino_t ino, long* pid);

#endif
