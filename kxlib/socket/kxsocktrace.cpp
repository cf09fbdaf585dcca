// SPDX-License-Identifier: Apache-2.0
// This file holds only operating-system-independent code.
//
// The socket object's hex-dump trace: the entry header, the dump of the
// data, and the hold that gathers entries in memory so that bulk traffic
// costs one file append per block of trace instead of one open, a header
// write and a write per line for every entry.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kxlib/log/kxhexdump.h"
#include "kxlib/log/kxlog.h"
#include "kxlib/log/kxtrim.h"
#include "kxlib/socket/kxsocket.h"
#include "kxlib/util/kxfile.h"
#include "kxlib/util/kxtext.h"
#include "os2/os2file.h"
#include "os2/os2trust.h"

namespace {

// The entry header as formatted before its $ codes are expanded.
const char kTracePrefix[] = "$D-$T $p$t ";
const size_t kTraceHeaderSize = 268;
// Room for the entries of an object that writes each at once: a large
// entry goes out in pieces of this size.
const size_t kEntryRoom = 65536;

// A trace file that the trust rule refuses gets nothing, and the log says
// so once.
void ReportRefused(const char* traceFile) {
    static bool said = false;
    if (!said && theLog != nullptr) {
        said = true;
        char why[512];
        theLog->Print('E', "Trace file %s refused: %s; no socket trace", traceFile, os2TrustRefusal(why, sizeof why));
    }
}

}  // namespace

void kxSocket::SetTrace(uint32_t level, const char* name) {
    FlushTrace();
    traceLevel = TakeTraceFile(name != nullptr ? name : "", "SetTrace") ? level : 0;
}

void kxSocket::Trace(const void* data, int32_t len, const char* format, ...) {
    if (traceLevel == 0) return;

    char header[kTraceHeaderSize];
    int used = std::snprintf(header, sizeof header, "%s%4d ", kTracePrefix, static_cast<int>(sock));
    if (used < 0) return;
    va_list args;
    va_start(args, format);
    int wanted = std::vsnprintf(header + used, sizeof header - static_cast<size_t>(used), format, args);
    va_end(args);
    if (wanted >= 0 && static_cast<size_t>(used + wanted) >= sizeof header) {
        // Cut: keep the entry on its own line so the next one stays readable.
        header[sizeof header - 2] = '\n';
        header[sizeof header - 1] = 0;
    }

    // The $ codes are expanded here, in the prefix only, and the finished
    // header is taken verbatim: a "%" or "$" in a URL or file name of the
    // message is an ordinary character.
    char prefix[256];
    kxExpandHeaderN(kTracePrefix, prefix, sizeof prefix);
    char entry[kTraceHeaderSize + sizeof prefix];
    kxCopyField(entry, prefix);
    kxAppendText(entry, sizeof entry, header + (sizeof kTracePrefix - 1));

    const void* dumpData = len > 0 ? data : nullptr;
    uint32_t dumpLength = len > 0 ? static_cast<uint32_t>(len) : 0;
    if (traceFile[0] != 0 && HoldEntry(entry, dumpData, dumpLength)) {
        if (traceHold == 0) FlushTrace();
        return;
    }
    // Standard output, or no memory for the hold: written at once, after
    // whatever is held, so that the entries keep their order.
    FlushTrace();
    if (kxDumpFileF(traceFile, dumpData, dumpLength, "%s", entry) != 0 && os2TrustRefused()) ReportRefused(traceFile);
}

bool kxSocket::HoldEntry(const char* header, const void* data, uint32_t length) {
    const size_t room = traceHold > kEntryRoom ? traceHold : kEntryRoom;
    if (traceHeldSize != room) {
        WriteHeld();
        std::free(traceHeld);
        traceHeld = static_cast<char*>(std::malloc(room));
        traceHeldSize = traceHeld != nullptr ? room : 0;
        if (traceHeld == nullptr) return false;
    }
    // The file holds CR LF line ends (text translation), the header's
    // included.
    const size_t headerLength = std::strlen(header);
    if (traceHeldSize - traceHeldBytes < 2 * headerLength) WriteHeld();
    for (size_t i = 0; i < headerLength; ++i) {
        if (header[i] == '\n') traceHeld[traceHeldBytes++] = '\r';
        traceHeld[traceHeldBytes++] = header[i];
    }
    kxHexDumpCursor cursor;
    kxHexDumpBegin(&cursor, data, 0, length);
    for (;;) {
        traceHeldBytes += kxHexDumpNext(&cursor, traceHeld + traceHeldBytes, traceHeldSize - traceHeldBytes, true);
        if (cursor.done >= cursor.length) break;
        WriteHeld();
    }
    return true;
}

void kxSocket::WriteHeld() {
    if (traceHeldBytes == 0) return;
    // The bytes are translated already: appended untranslated.
    int fd = -1;
    if (kxOpenFd(&fd, traceFile, "ab", "n", 0) == 0) {
        os2Write(fd, traceHeld, traceHeldBytes);
        os2Close(fd);
        if (traceMax != 0) {
            // Cut back as a log is: its newest ten thirteenths stay.
            const uint32_t keep = static_cast<uint32_t>(static_cast<uint64_t>(traceMax) * 10 / 13);
            kxTrimFile(traceFile, keep, traceMax);
        }
    } else if (os2TrustRefused()) {
        ReportRefused(traceFile);
    }
    traceHeldBytes = 0;
}

void kxSocket::HoldTrace(uint32_t bytes) {
    FlushTrace();
    traceHold = bytes;
}

void kxSocket::FlushTrace() { WriteHeld(); }

void kxSocket::SetTraceLimit(uint32_t maxBytes) {
    FlushTrace();
    traceMax = maxBytes;
}
