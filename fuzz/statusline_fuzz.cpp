// SPDX-License-Identifier: Apache-2.0
// libFuzzer target: the client protocol's status lines, reader and writer
// together. The input's first byte picks the part:
//   - arbitrary bytes as a line: the reader must come to an end without
//     harm, and a line it accepts must keep its promises (no more bytes
//     acknowledged than read, DELIVERED only with every byte acknowledged,
//     a reason or step the verdict has, no more answer shown than kept);
//   - a verdict or WAITING line the writer makes from values taken from the
//     input (arbitrary numbers, code texts and printer answers): the reader
//     must accept it and read back the same values, the texts as far as the
//     line shows them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "protocol/statusline.h"
#include "escapedtext.h"

namespace {

// Takes values from the input front to back; zeros once it is used up.
struct Input {
    const uint8_t* p;
    size_t left;

    uint8_t Byte() {
        if (left == 0) return 0;
        --left;
        return *p++;
    }
    uint64_t Number() {
        // A length byte first, so that small and huge numbers both come up.
        const unsigned bytes = Byte() % 9;
        uint64_t v = 0;
        for (unsigned i = 0; i < bytes; ++i) v = (v << 8) | Byte();
        return v;
    }
    // Up to max bytes, as many as the next byte says.
    std::string Bytes(size_t max) {
        size_t n = static_cast<size_t>(Byte()) * 8 + Byte() % 8;
        if (n > max) n = max;
        if (n > left) n = left;
        std::string s(reinterpret_cast<const char*>(p), n);
        p += n;
        left -= n;
        return s;
    }
};

bool IsPrefix(const std::string& part, const std::string& whole) {
    return part.size() <= whole.size() && whole.compare(0, part.size(), part) == 0;
}

void Check(bool ok) {
    if (!ok) std::abort();
}

// A line from outside: parsed without harm, and an accepted one keeps the
// reader's promises.
void ReadAnyLine(Input in) {
    const std::string line(reinterpret_cast<const char*>(in.p), in.left);
    JobStatus s;
    if (!ParseStatusLine(line.c_str(), &s)) return;
    Check(line.size() <= kStatusLineMax && !line.empty() && line.back() == '\n');
    Check(s.acked <= s.read);
    Check(s.answerShown <= s.answerLength);
    Check(Unescape(s.answer).size() == s.answerShown);
    if (s.waiting) {
        Check(VerdictOf(s.end) == VERDICT_UNDELIVERED && std::strcmp(JobEndOf(s.end).name, s.name) == 0);
    } else if (s.verdict == VERDICT_DELIVERED) {
        Check(s.acked == s.read && s.end == JOBEND_DELIVERED);
    } else {
        Check(VerdictOf(s.end) == s.verdict && std::strcmp(JobEndOf(s.end).name, s.name) == 0);
        Check(!s.hasPages);
    }
}

// The code text a line shows for rc and text, as the writer takes it.
std::string CodeText(int32_t rc, const std::string* text) {
    if (text != nullptr) return *text;
    return rc != 0 ? kxErrorText(rc) : "";
}

void WriteAndReadVerdict(Input in) {
    JobOutcome o;
    o.job = in.Number();
    o.read = in.Number();
    o.end = static_cast<JobEnd>(in.Byte() % JOBEND_COUNT);
    const uint8_t flags = in.Byte();
    // A DELIVERED line says every byte was acknowledged; the others may
    // say any part.
    const uint64_t acked = in.Number();
    o.acked = VerdictOf(o.end) == VERDICT_DELIVERED || acked > o.read ? o.read : acked;
    o.rc = static_cast<int32_t>(static_cast<uint32_t>(in.Number()));
    // A code text as a C string (the writer takes it so), or the code's own.
    std::string text = in.Bytes(600);
    text.resize(strlen(text.c_str()));
    o.text = (flags & 1) ? text.c_str() : nullptr;
    o.hasPages = VerdictOf(o.end) == VERDICT_DELIVERED && (flags & 2) != 0;
    o.pages = in.Number();
    const std::string answer = in.Bytes(2100);
    o.answer = (flags & 4) ? nullptr : answer.data();
    o.answerLength = static_cast<int32_t>(answer.size());

    char line[kStatusLineMax + 1];
    const size_t n = FormatJobStatus(line, sizeof line, o);
    Check(n > 0 && n <= kStatusLineMax && n == strlen(line));
    JobStatus s;
    Check(ParseStatusLine(line, &s));
    Check(!s.waiting && s.verdict == VerdictOf(o.end) && s.end == o.end);
    Check(s.job == o.job && s.read == o.read && s.acked == o.acked);
    // A count above kJobPagesMax is never written.
    const bool pagesShown = o.hasPages && o.pages <= kJobPagesMax;
    Check(s.hasPages == pagesShown && (!pagesShown || s.pages == o.pages));
    const uint64_t kept = o.answer != nullptr ? answer.size() : 0;
    Check(s.answerLength == kept);
    const std::string shown = Unescape(s.answer);
    Check(shown.size() == s.answerShown && IsPrefix(shown, answer));
    if (VerdictOf(o.end) != VERDICT_DELIVERED) {
        Check(s.rc == o.rc);
        Check(IsPrefix(Unescape(s.text), CodeText(o.rc, o.text != nullptr ? &text : nullptr)));
    }
}

void WriteAndReadWaiting(Input in) {
    static const JobEnd kSteps[] = {JOBEND_OPEN, JOBEND_READ, JOBEND_SEND, JOBEND_ANSWER, JOBEND_STOP};
    const uint64_t job = in.Number();
    const JobEnd step = kSteps[in.Byte() % (sizeof kSteps / sizeof kSteps[0])];
    const int32_t rc = static_cast<int32_t>(static_cast<uint32_t>(in.Number()));
    const uint64_t since = in.Number();
    const bool own = (in.Byte() & 1) != 0;
    std::string text = in.Bytes(600);
    text.resize(strlen(text.c_str()));

    char line[kStatusLineMax + 1];
    const size_t n = FormatWaiting(line, sizeof line, job, step, rc, own ? text.c_str() : nullptr, since);
    Check(n > 0 && n == strlen(line));
    JobStatus s;
    Check(ParseStatusLine(line, &s));
    Check(s.waiting && s.end == step && s.job == job && s.rc == rc && s.since == since);
    Check(IsPrefix(Unescape(s.text), CodeText(rc, own ? &text : nullptr)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 << 16) return 0;
    Input in{data + 1, size - 1};
    switch (data[0] % 3) {
        case 0: ReadAnyLine(in); break;
        case 1: WriteAndReadVerdict(in); break;
        default: WriteAndReadWaiting(in); break;
    }
    return 0;
}
