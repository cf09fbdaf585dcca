// Hex dumps: 16 bytes a line with address label, hex values and characters
// (78 characters with the line feed; 79 on disk through text translation),
// optionally behind a header whose $ codes expand to date, time and ids.
//
// Every function returns 0 when all was written, 1 on a short write or a
// named file that cannot be opened.
// This file holds only operating-system-independent code.
#ifndef KXLIB_LOG_KXHEXDUMP_H
#define KXLIB_LOG_KXHEXDUMP_H

#include <cstdint>
#include <cstdio>

int kxHexDump(int fd, const void* data, uint32_t offset, uint32_t length);
int kxHexDump(int fd, const void* data, uint32_t length);
int kxHexDumpF(int fd, const void* data, uint32_t offset, uint32_t length, const char* header, ...);
int kxHexDumpF(int fd, const void* data, uint32_t length, const char* header, ...);
int kxDumpStream(FILE* stream, const void* data, uint32_t offset, uint32_t length);
int kxDumpStream(FILE* stream, const void* data, uint32_t length);
int kxDumpStreamF(FILE* stream, const void* data, uint32_t offset, uint32_t length, const char* header, ...);
int kxDumpStreamF(FILE* stream, const void* data, uint32_t length, const char* header, ...);
int kxDumpFile(const char* file, const void* data, uint32_t offset, uint32_t length);
int kxDumpFile(const char* file, const void* data, uint32_t length);
int kxDumpFileF(const char* file, const void* data, uint32_t offset, uint32_t length, const char* header, ...);
int kxDumpFileF(const char* file, const void* data, uint32_t length, const char* header, ...);
int kxDumpStdout(const void* data, uint32_t offset, uint32_t length);
int kxDumpStdout(const void* data, uint32_t length);
int kxDumpStdoutF(const void* data, uint32_t offset, uint32_t length, const char* header, ...);
int kxDumpStdoutF(const void* data, uint32_t length, const char* header, ...);

// Expands $D $T $D[fmt] $T[fmt] $P $p $t into output (256 bytes). Returns 0.
int kxExpandHeader(const char* pattern, char* output);
// Bounded form used by the above.
int kxExpandHeaderN(const char* pattern, char* output, unsigned long outputSize);

#endif
