// SPDX-License-Identifier: Apache-2.0
// libFuzzer target: a printer's bytes as the log and the trace show them.
// Whatever the bytes, neither the escaped text (kxEscapeText, as the End
// line has it) nor the trace's character column (the hex dump) may carry a
// control a terminal acts on: no byte below 0x20 (the log's line breaks
// aside), no DEL, no C1 control (U+0080..U+009F) in UTF-8 or as a byte of
// its own. The escaped text must read back as exactly the bytes it shows.
// The input's first byte picks the flags and the output's size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kxlib/log/kxhexdump.h"
#include "kxlib/util/kxtext.h"
#include "escapedtext.h"

namespace {

// Ends the run when the text holds a control a terminal acts on; breaks
// (CR, LF) pass where allowed.
void CheckShowable(const unsigned char* text, size_t n, bool breaksAllowed) {
    for (size_t i = 0; i < n;) {
        const unsigned char c = text[i];
        if (c >= 0x80) {
            const size_t len = kxUtf8Length(text + i, n - i);
            if (kxUtf8IsC1(text + i, n - i) || (len == 0 && c <= 0x9F)) abort();
            i += len != 0 ? len : 1;
            continue;
        }
        if ((c < 0x20 && !(breaksAllowed && (c == '\r' || c == '\n'))) || c == 0x7F) abort();
        ++i;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int flags = (data[0] & 1) != 0 ? KXESC_KEEP_BREAKS : 0;
    const size_t outSize = 1 + (data[0] >> 1) * 33;  // 1 to 4192 bytes
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t n = size - 1;

    std::string out(outSize, '\0');
    const size_t shown = kxEscapeText(&out[0], out.size(), text, n, flags);
    const size_t length = std::strlen(out.c_str());
    if (shown > n || length >= out.size()) abort();
    CheckShowable(reinterpret_cast<const unsigned char*>(out.data()), length, flags == KXESC_KEEP_BREAKS);
    if (Unescape(out.c_str()) != std::string(text, shown)) abort();

    // The trace's lines: the character column is the last 16 places.
    kxHexDumpCursor cursor;
    kxHexDumpBegin(&cursor, data + 1, 0, static_cast<uint32_t>(n));
    char lines[78 * 64];
    for (size_t got; (got = kxHexDumpNext(&cursor, lines, sizeof lines, false)) != 0;) {
        for (size_t at = 0; at + 78 <= got; at += 78)
            CheckShowable(reinterpret_cast<const unsigned char*>(lines + at + 61), 16, false);
    }
    return 0;
}
