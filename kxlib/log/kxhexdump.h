// SPDX-License-Identifier: Apache-2.0
// Hex dumps: 16 bytes a line with address label, hex values and characters
// (78 characters with the line feed; 79 on disk through text translation),
// optionally behind a header whose $ codes expand to date, time and ids.
//
// Every function returns 0 when all was written, 1 on a short write or a
// named file that cannot be opened. Data that cannot be read to its end is
// dumped as far as it can be read, "?" marking the gap in the last line.
// This file holds only operating-system-independent code.
#ifndef KXLIB_LOG_KXHEXDUMP_H
#define KXLIB_LOG_KXHEXDUMP_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>

// One dump line, line feed included.
#define KXHEXDUMP_LINE 78
// One dump line as the file holds it, its line feed after a carriage return.
#define KXHEXDUMP_DISK_LINE 79
// Expanded and formatted headers, terminator included; longer ones are cut.
#define KXHEXDUMP_HEADER 256

int kxHexDump(int fd, const void* data, uint32_t offset, uint32_t length);
int kxHexDump(int fd, const void* data, uint32_t length);
int kxDumpStream(FILE* stream, const void* data, uint32_t offset, uint32_t length);
int kxDumpStream(FILE* stream, const void* data, uint32_t length);
// The file forms append to the file (created when missing; opened and closed
// per call) or, for an empty file name, write to standard output.
int kxDumpFile(const char* file, const void* data, uint32_t offset, uint32_t length);
int kxDumpFile(const char* file, const void* data, uint32_t length);
int kxDumpStdout(const void* data, uint32_t offset, uint32_t length);
int kxDumpStdout(const void* data, uint32_t length);

// The header forms. Called with arguments behind the header, the expanded
// header is a printf format for them. Called with the header alone (as the
// socket trace does with a header it has finished itself), the header is
// written verbatim and "%" in it is an ordinary character: C cannot count
// variadic arguments, so the forms without arguments are separate overloads,
// and the formatting forms are templates only so that overload resolution
// prefers the verbatim overloads for a call without arguments. An empty
// header writes no header. The descriptor forms return 1 at once when the
// header comes out short; the stream forms ignore the header's result.
int kxHexDumpF(int fd, const void* data, uint32_t offset, uint32_t length, const char* header);
int kxHexDumpF(int fd, const void* data, uint32_t length, const char* header);
int kxDumpStreamF(FILE* stream, const void* data, uint32_t offset, uint32_t length, const char* header);
int kxDumpStreamF(FILE* stream, const void* data, uint32_t length, const char* header);
int kxDumpFileF(const char* file, const void* data, uint32_t offset, uint32_t length, const char* header);
int kxDumpFileF(const char* file, const void* data, uint32_t length, const char* header);
int kxDumpStdoutF(const void* data, uint32_t offset, uint32_t length, const char* header);
int kxDumpStdoutF(const void* data, uint32_t length, const char* header);

// va_list cores of the formatting forms; args null means "no arguments":
// the header is written verbatim.
int kxHexDumpV(int fd, const void* data, uint32_t offset, uint32_t length, const char* header,
               va_list* args);
int kxDumpStreamV(FILE* stream, const void* data, uint32_t offset, uint32_t length,
                  const char* header, va_list* args);
int kxDumpFileV(const char* file, const void* data, uint32_t offset, uint32_t length,
                const char* header, va_list* args);

template <int = 0>
int kxHexDumpF(int fd, const void* data, uint32_t offset, uint32_t length, const char* header, ...)
    __attribute__((format(printf, 5, 6)));
template <int = 0>
int kxHexDumpF(int fd, const void* data, uint32_t length, const char* header, ...)
    __attribute__((format(printf, 4, 5)));
template <int = 0>
int kxDumpStreamF(FILE* stream, const void* data, uint32_t offset, uint32_t length, const char* header, ...)
    __attribute__((format(printf, 5, 6)));
template <int = 0>
int kxDumpStreamF(FILE* stream, const void* data, uint32_t length, const char* header, ...)
    __attribute__((format(printf, 4, 5)));
template <int = 0>
int kxDumpFileF(const char* file, const void* data, uint32_t offset, uint32_t length, const char* header, ...)
    __attribute__((format(printf, 5, 6)));
template <int = 0>
int kxDumpFileF(const char* file, const void* data, uint32_t length, const char* header, ...)
    __attribute__((format(printf, 4, 5)));
template <int = 0>
int kxDumpStdoutF(const void* data, uint32_t offset, uint32_t length, const char* header, ...)
    __attribute__((format(printf, 4, 5)));
template <int = 0>
int kxDumpStdoutF(const void* data, uint32_t length, const char* header, ...)
    __attribute__((format(printf, 3, 4)));

// A dump made piece by piece into the caller's memory, for a writer that
// collects a trace in a buffer of its own and writes it in large blocks:
// kxHexDumpBegin looks once how much of the data can be read (as the forms
// above do), then each kxHexDumpNext formats as many whole lines as fit
// into out (size bytes) and returns their length, 0 once the dump is done.
// The lines are those kxHexDump writes, with CR LF line ends when crLf is
// set (as on disk) or LF alone. Nothing is written before the first line.
struct kxHexDumpCursor {
    const unsigned char* bytes;
    uint32_t length;  // the bytes that can be read
    uint32_t done;
    uint32_t label;
    char fill;        // '?' when the data could not be read to its end
};
void kxHexDumpBegin(kxHexDumpCursor* cursor, const void* data, uint32_t offset, uint32_t length);
size_t kxHexDumpNext(kxHexDumpCursor* cursor, char* out, size_t size, bool crLf);

// Expands $D $T $D[fmt] $T[fmt] $P $p $t into output (256 bytes). Returns 0.
// A bracketed format holds at most 131 characters, each date or time code
// yields at most 255, and the output is cut at 255; nothing is overrun.
int kxExpandHeader(const char* pattern, char* output);
// Bounded form used by the above.
int kxExpandHeaderN(const char* pattern, char* output, unsigned long outputSize);


// ---- template bodies of the formatting forms ----
// Each form only gathers its arguments behind header and hands them to its
// va_list core (offset 0 for the forms without one).
#define KXHEXDUMP_FORWARD(call)        \
    va_list ap;                         \
    va_start(ap, header);               \
    int rc = call;                      \
    va_end(ap);                         \
    return rc

template <int>
int kxHexDumpF(int fd, const void* data, uint32_t offset, uint32_t length, const char* header, ...) {
    KXHEXDUMP_FORWARD(kxHexDumpV(fd, data, offset, length, header, &ap));
}
template <int>
int kxHexDumpF(int fd, const void* data, uint32_t length, const char* header, ...) {
    KXHEXDUMP_FORWARD(kxHexDumpV(fd, data, 0, length, header, &ap));
}
template <int>
int kxDumpStreamF(FILE* stream, const void* data, uint32_t offset, uint32_t length, const char* header, ...) {
    KXHEXDUMP_FORWARD(kxDumpStreamV(stream, data, offset, length, header, &ap));
}
template <int>
int kxDumpStreamF(FILE* stream, const void* data, uint32_t length, const char* header, ...) {
    KXHEXDUMP_FORWARD(kxDumpStreamV(stream, data, 0, length, header, &ap));
}
template <int>
int kxDumpFileF(const char* file, const void* data, uint32_t offset, uint32_t length, const char* header, ...) {
    KXHEXDUMP_FORWARD(kxDumpFileV(file, data, offset, length, header, &ap));
}
template <int>
int kxDumpFileF(const char* file, const void* data, uint32_t length, const char* header, ...) {
    KXHEXDUMP_FORWARD(kxDumpFileV(file, data, 0, length, header, &ap));
}
template <int>
int kxDumpStdoutF(const void* data, uint32_t offset, uint32_t length, const char* header, ...) {
    KXHEXDUMP_FORWARD(kxDumpStreamV(stdout, data, offset, length, header, &ap));
}
template <int>
int kxDumpStdoutF(const void* data, uint32_t length, const char* header, ...) {
    KXHEXDUMP_FORWARD(kxDumpStreamV(stdout, data, 0, length, header, &ap));
}

#undef KXHEXDUMP_FORWARD

#endif
