// SPDX-License-Identifier: Apache-2.0
// The platform runtime's file services: opens with share modes, text and
// binary descriptor modes, streams, status queries, directories, commands.
//
// Failures set errno (host numbers) and return -1, as the runtime does.
//
// Share modes are emulated between processes (and between opens of one
// process) with open-file-description locks (fcntl F_OFD_SETLK) on four
// bytes far beyond any real file size: "uses read", "uses write", "denies
// read", "denies write". An open holds a shared lock on the bytes of the
// accesses it uses and denies, then asks the kernel whether another open
// holds the opposite byte (F_OFD_GETLK); if one does, the open is refused.
// So "deny write" refuses other writers, "deny read/write" refuses everyone,
// a write open is refused while another open denies writing, and two opens
// that only agree (two readers that both deny writing) coexist. A refusal
// sets errno to EBUSY (the platform's sharing violation), never EACCES,
// which stays the host's permission refusal: a caller can wait for the one
// and give up on the other at once. A file to be emptied (OS2_O_TRUNC) is
// emptied only after its share check passed. Only
// regular files take part; pipes and devices ignore share modes. A
// write-only open is made read-write on the host when the file permits (a
// shared lock needs read access); os2Read refuses it with EBADF.
//
// Text mode: a "\n" written becomes "\r\n" on disk; "\r\n" reads back as "\n".
#ifndef OS2_OS2FILE_H
#define OS2_OS2FILE_H

#include <cstdio>
#include <cstdint>
#include "os2def.h"

// Open flags (our own values; combine with |).
#define OS2_O_RDONLY 0x0000
#define OS2_O_WRONLY 0x0001
#define OS2_O_RDWR 0x0002
#define OS2_O_APPEND 0x0008
#define OS2_O_CREAT 0x0100
#define OS2_O_TRUNC 0x0200
#define OS2_O_EXCL 0x0400
// A symbolic link as the last component is not followed: the open fails
// with ELOOP. For files that a program writes (logs, traces), where a link
// planted by another user would redirect the data over another file.
#define OS2_O_NOFOLLOW 0x0800
// The file and its directory must pass the trust rule (os2trust.h) before
// anything is written: a refused open fails with EACCES and
// os2TrustRefusal names the path and what is wrong. For every file a
// server writes or creates.
#define OS2_O_TRUSTED 0x1000
// With OS2_O_TRUSTED, for a file opened again and again (a log): its
// directory is walked and judged once and held; the next such open in the
// same directory uses the held one (os2WalkToFileKept).
#define OS2_O_KEEPDIR 0x10000
#define OS2_O_TEXT 0x4000
#define OS2_O_BINARY 0x8000

// Share flags.
#define OS2_SH_DENYRW 0x10
#define OS2_SH_DENYWR 0x20
#define OS2_SH_DENYRD 0x30
#define OS2_SH_DENYNO 0x40

// Opens a platform path (see os2path.h). A pipe path connects to the pipe's
// socket (ENOENT or ECONNREFUSED when no server listens); writes into it never
// raise SIGPIPE. pmode: 0600-style permission bits for a created file.
// Descriptors are close-on-exec. Returns the descriptor or -1: EINVAL for
// unknown flags or share values, EISDIR for a directory, EBUSY for a
// sharing refusal, otherwise the host's errno (EACCES: no permission).
int os2SOpen(const char* path, int oflag, int shflag, int pmode);

// Sets a descriptor's translation (OS2_O_TEXT or OS2_O_BINARY); returns the
// previous one, or -1 for an unknown descriptor. Descriptors not opened by
// os2SOpen (0, 1, 2...) count as binary.
int os2SetMode(int fd, int mode);

// Reads/writes with the descriptor's translation. os2Write returns the
// number of caller bytes written (a "\n" that became "\r\n" counts as 1).
long os2Write(int fd, const void* buf, unsigned long n);
long os2Read(int fd, void* buf, unsigned long n);
long long os2Seek(int fd, long long offset, int whence);
int os2ChSize(int fd, long long size);
int os2Close(int fd);  // also drops the share locks
// Drops the layer's record (translation, pipe kind) of a descriptor that was
// closed by other means, so that a later descriptor with the same number is
// not taken for it. Never fails.
void os2FdForget(int fd);

// A stream on a descriptor from os2SOpen, writing and reading through the
// descriptor's translation. Closing the stream closes the descriptor.
FILE* os2FdOpen(int fd, const char* mode);
// The descriptor behind a stream from os2FdOpen (fileno() for others).
int os2StreamFd(FILE* stream);

struct os2FileStatus {
    uint64_t size;
    int64_t mtime;   // last write, seconds since 1970
    int64_t ctime;   // creation (birth time where the file system has it)
    int isDirectory;
};
// Status of a platform path or a descriptor: 0, or -1 with errno.
int os2Stat(const char* path, os2FileStatus* st);
int os2FStat(int fd, os2FileStatus* st);
// 0 or -1 with errno. os2MkDir and os2Remove refuse pipe paths (EACCES);
// os2Remove deletes files only, never directories.
int os2MkDir(const char* path);
int os2ChDir(const char* path);
int os2ChDrive(int drive);  // the host has one drive: always 0
int os2Remove(const char* path);
// Removes a file the server wrote (a log after its archive command): its
// directory reached and judged as for a trusted open (OS2_O_TRUSTED), the
// name removed in the directory the walk holds; in a directory others may
// write, only a regular file of the server's user with one link. 0, or -1
// with errno (EACCES when the rule refuses: os2TrustRefusal says why).
int os2RemoveWritten(const char* path);

// Runs a command line through /bin/sh -c and waits; returns its exit status
// (-1 when it cannot be started, 128 + the signal number when a signal ended
// it). A null command asks whether the shell exists (1) or not (0).
int os2System(const char* command);
// As os2System, with arg as the command's first positional parameter:
// /bin/sh -c command sh arg. The command refers to it as "$1"; arg is never
// parsed as shell text, whatever it holds.
int os2SystemArg(const char* command, const char* arg);

#endif
