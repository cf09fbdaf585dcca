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

// Every output optional (null). exePath: a 256-byte buffer.
void kxProcessInfo(uint32_t* ppid, uint32_t* pid, uint32_t* tid, char** cmdLine, char** env,
                   char* exePath, int32_t* prtyClass, int32_t* prtyLevel);
// result: 256 bytes. address 0: the executable; else the module holding it.
char* kxModuleName(char* result, const char* parts, const void* address);
char* kxArguments(char* result, uint32_t size);
int32_t kxSetPriority(int32_t prtyClass, int32_t delta);
int32_t kxSignalProcess(uint32_t pid, int32_t signal);
int32_t kxExecPgm(uint32_t* pid, const char* program, const char* arguments);
int32_t kxReplaceModule(const char* name);
int32_t kxReplaceModuleAt(const void* address);

#endif
