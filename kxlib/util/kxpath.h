// SPDX-License-Identifier: Apache-2.0
// Path helpers: building and splitting platform paths, named-pipe paths,
// directory chains and simple status queries.
//
// Texts keep the platform's form: "\" and "/" both separate, "\" is inserted,
// a colon ends the drive part; nothing here converts separators or case.
// This file holds only operating-system-independent code.
#ifndef KXLIB_UTIL_KXPATH_H
#define KXLIB_UTIL_KXPATH_H

#include <cstdint>

// Size of the library's path texts, terminator included (paths of at most
// 255 characters).
#define KX_PATH_SIZE 256

char kxPathSeparator(void);
int kxIsSeparator(int c);

// Joins parts (a null pointer ends the list) with exactly one separator
// between non-empty parts. first null: dest untouched. kxBuildPath treats dest
// as a KX_PATH_SIZE text and cuts a longer result there; kxBuildPathN cuts at
// destSize. Neither fails.
char* kxBuildPath(char* dest, const char* first, ...);
char* kxBuildPathN(char* dest, unsigned long destSize, const char* first, ...);

// Puts the parts of path selected by the letters d, p, n, e (always in that
// order) into dest. kxSplitPath treats dest as a KX_PATH_SIZE text and cuts a
// longer result there; kxSplitPathN cuts at destSize. Neither fails.
char* kxSplitPath(char* dest, const char* path, const char* selector);
char* kxSplitPathN(char* dest, unsigned long destSize, const char* path, const char* selector);

// Removes one trailing separator unless it follows a drive colon or is the
// whole path. Returns path.
char* kxStripSeparator(char* path);
// 1 for \PIPE\x, /pipe/x, \\server\PIPE\x (PIPE in any case), else 0.
int kxIsPipePath(const char* path);
// Creates every directory of the chain; returns the result of creating the
// last one (0 = created). A path longer than 255 characters is refused
// (non-zero) before anything is created: a cut path would name other
// directories.
int kxMakeDirs(const char* path);
// Makes path the current directory: 0, or 1 on failure (also for a path
// longer than 255 characters, which is refused rather than cut).
int kxChangeDir(const char* path);
// Non-zero for a directory and for the empty path; 0 when not or unreadable.
int kxIsDirectory(const char* path);
// Size (cut to 32 bits) and last write time; 0 when the status is unreadable.
uint32_t kxFileSize(const char* path);
uint32_t kxFileTime(const char* path);

#endif
