// Path helpers: building and splitting platform paths, named-pipe paths,
// directory chains and simple status queries.
//
// Texts keep the platform's form: "\" and "/" both separate, "\" is inserted,
// a colon ends the drive part; nothing here converts separators or case.
// This file holds only operating-system-independent code.
#ifndef KXLIB_UTIL_KXPATH_H
#define KXLIB_UTIL_KXPATH_H

#include <cstdint>

char kxPathSeparator(void);
int kxIsSeparator(int c);

// Joins parts (a null pointer ends the list) with exactly one separator
// between non-empty parts. first null: dest untouched. dest must be large
// enough (callers pass 256-byte texts); kxBuildPathN bounds the result.
char* kxBuildPath(char* dest, const char* first, ...);
char* kxBuildPathN(char* dest, unsigned long destSize, const char* first, ...);

// Appends the parts of path selected by the letters d, p, n, e (always in
// that order). dest must hold the path; kxSplitPathN bounds it.
char* kxSplitPath(char* dest, const char* path, const char* selector);
char* kxSplitPathN(char* dest, unsigned long destSize, const char* path, const char* selector);

char* kxStripSeparator(char* path);
int kxIsPipePath(const char* path);
int kxMakeDirs(const char* path);   // 0 when the last directory was created
int kxChangeDir(const char* path);  // 0 or 1
int kxIsDirectory(const char* path);
uint32_t kxFileSize(const char* path);
uint32_t kxFileTime(const char* path);

#endif
