// SPDX-License-Identifier: Apache-2.0
// Process and module services: identities, command line, module file names,
// thread priority, signals to processes, detached program start.
//
// This file holds only operating-system-independent code.
#ifndef KXLIB_UTIL_KXPROCESS_H
#define KXLIB_UTIL_KXPROCESS_H

#include <cstdint>

// Runtime signal numbers taken by kxSignalProcess.
#define KX_SIGTERM 4
#define KX_SIGINT 6
#define KX_SIGBREAK 10

// Every output optional (null). exePath: a 256-byte buffer (empty when the
// query fails). prtyClass: 'B', 'N', 'T', 'H' or '?'. Cannot fail.
void kxProcessInfo(uint32_t* ppid, uint32_t* pid, uint32_t* tid, char** cmdLine, char** env,
                   char* exePath, int32_t* prtyClass, int32_t* prtyLevel);
// result: 256 bytes. address 0: the executable; else the module holding it.
// parts: letters d p n e as kxSplitPath (null or empty: the whole path). An
// address in no module gives an empty text. The parts are taken from the
// whole path, however long; the result is cut at 255 characters.
char* kxModuleName(char* result, const char* parts, const void* address);
// The argument text of the process, leading white space skipped. result
// null: a pointer into the process's command-line block. Otherwise at most
// size - 1 characters, NUL-padded to size bytes (size 0: nothing written).
char* kxArguments(char* result, uint32_t size);
// Class 1/'B', 2/'N', 3/'H' (foreground server), 4/'T' (time critical), any
// case; delta clamped to -31..31. 115 for another class, else 0 whatever the
// platform answered.
int32_t kxSetPriority(int32_t prtyClass, int32_t delta);
// KX_SIGTERM, KX_SIGINT or KX_SIGBREAK to the process pid: the mapped code.
// 115 for another signal, and for pid 0 or a pid beyond the signed range
// (which the host would read as a process group or every process).
int32_t kxSignalProcess(uint32_t pid, int32_t signal);
// Starts program detached with the argument text (split at blanks by the
// platform; no shell). *pid receives the new process id, 0 on failure.
// Returns the mapped code; 115 for a missing program, 127 without memory.
int32_t kxExecPgm(uint32_t* pid, const char* program, const char* arguments);
// The argument block kxExecPgm hands over: program, NUL, arguments, and NULs
// up to strlen(program) + strlen(arguments) + 4 bytes (stored in *size).
// Heap memory (free()); null for a null program or without memory.
char* kxMakeArgBlock(const char* program, const char* arguments, uint32_t* size);
// Releases a module file for replacement (nothing to do on this host); name
// null or empty: the executable. Always 0; a name of 256 characters or more
// is skipped rather than cut.
int32_t kxReplaceModule(const char* name);
int32_t kxReplaceModuleAt(const void* address);

#endif
