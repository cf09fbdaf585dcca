// SPDX-License-Identifier: Apache-2.0
// libFuzzer target: the reader of a PJL printer's job status fed with
// arbitrary bytes, once whole and once in pieces whose sizes come from the
// input's first bytes. The reader must never hold more than one message,
// must see the same thing however the bytes are cut, and every name it
// hands out must be a terminated text of its field.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "server/pjl.h"

namespace {

const char kName[] = "NETJOB PRT2 17 20261217-064500";
const char kCookie[] = "NETJOB-17-0000BEEF";

void Check(const PjlReader& r) {
    if (r.length > PJL_MESSAGE_MAX || r.eventCount > PJL_EVENT_QUEUE || r.eventFirst >= PJL_EVENT_QUEUE) std::abort();
    const PjlOutcome now = PjlDecide(&r, false);
    const PjlOutcome over = PjlDecide(&r, true);
    if (now != PJL_OUTCOME_WAITING && now != over) std::abort();
    if (over == PJL_OUTCOME_WAITING) std::abort();
    uint32_t pages = 0;
    if (PjlPages(&r, &pages) && now != PJL_OUTCOME_CONFIRMED) std::abort();
}

bool SameSummary(const PjlReader& a, const PjlReader& b) {
    return a.echoSeen == b.echoSeen && a.startSeen == b.startSeen && a.final == b.final && a.hasPages == b.hasPages &&
           a.pages == b.pages && a.otherJobs == b.otherJobs && a.staleEchoes == b.staleEchoes &&
           a.messages == b.messages && a.otherMessages == b.otherMessages && a.malformed == b.malformed &&
           a.overlong == b.overlong && a.eventsLost == b.eventsLost && a.skipped == b.skipped;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 1 << 20) return 0;
    // The first byte seeds the piece sizes; the rest is what the printer sent.
    uint32_t seed = data[0];
    const uint8_t* input = data + 1;
    const size_t n = size - 1;

    static PjlReader whole;
    static PjlReader pieces;
    PjlReaderInit(&whole, kName, kCookie);
    PjlReaderInit(&pieces, kName, kCookie);
    PjlFeed(&whole, input, n);
    Check(whole);

    size_t at = 0;
    while (at < n) {
        seed = seed * 1103515245u + 12345u;
        size_t piece = 1 + (seed >> 16) % 97;
        if (piece > n - at) piece = n - at;
        PjlFeed(&pieces, input + at, piece);
        Check(pieces);
        at += piece;
    }
    if (!SameSummary(whole, pieces)) std::abort();

    PjlEvent a;
    PjlEvent b;
    for (;;) {
        const bool hasA = PjlNextEvent(&whole, &a);
        const bool hasB = PjlNextEvent(&pieces, &b);
        if (hasA != hasB) std::abort();
        if (!hasA) break;
        if (memchr(a.name, '\0', sizeof a.name) == nullptr) std::abort();
        if (a.kind != b.kind || a.ours != b.ours || a.hasPages != b.hasPages || a.pages != b.pages ||
            strcmp(a.name, b.name) != 0)
            std::abort();
    }
    return 0;
}
