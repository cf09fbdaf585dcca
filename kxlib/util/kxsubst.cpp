// SPDX-License-Identifier: Apache-2.0
// This file holds only operating-system-independent code.
//
// One scanning engine for the three substitution functions; they differ only
// in how a name finds its value. The result is built in a heap work buffer
// and copied back; it is cut where it would outgrow the work buffer or the
// caller's buffer, so an expansion never writes beyond either.
#include "kxlib/util/kxsubst.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kxlib/util/kxprocess.h"
#include "kxlib/util/kxtext.h"

namespace {

// The result under construction. Bytes beyond cap - 1 are dropped; the
// terminator always fits.
struct Output {
    char* buf;
    size_t cap;
    size_t len;

    bool full() const { return len + 1 >= cap; }
    void put(const char* s, size_t n) {
        while (n > 0 && !full()) {
            buf[len++] = *s++;
            --n;
        }
    }
    void put(char c) { put(&c, 1); }
};

// Looks up a name; when it has a value, writes the value to out and returns
// true. A name without a value returns false and writes nothing.
typedef bool (*Lookup)(void* ctx, const char* name, Output& out);

bool isNameChar(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Finds needle (length m > 0) in hay[from, n); n when absent.
size_t findText(const char* hay, size_t from, size_t n, const char* needle, size_t m) {
    for (size_t i = from; i + m <= n; ++i)
        if (memcmp(hay + i, needle, m) == 0) return i;
    return n;
}

// The delimiters of one substitution and how its names find their values.
struct References {
    const char* open;
    size_t olen;
    const char* close;  // may be empty: a name then ends at its first non-name character
    size_t clen;
    bool upperNames;
    Lookup lookup;
    void* ctx;
};

// Puts the value of the name (nameLen bytes at name) out; false for an
// empty name, one without a value, or no memory for the look-up.
bool putValue(const References& r, const char* name, size_t nameLen, Output& out) {
    if (nameLen == 0) return false;
    char* copy = static_cast<char*>(malloc(nameLen + 1));
    if (!copy) return false;
    kxCopyTextN(copy, nameLen + 1, name, nameLen);
    if (r.upperNames) kxUpperText(copy);
    const bool replaced = r.lookup(r.ctx, copy, out);
    free(copy);
    return replaced;
}

// Takes the reference whose opening delimiter starts at text[i]: a doubled
// delimiter, the value of a name, or the text as written. The index after
// what it took.
size_t takeReference(const References& r, const char* text, size_t i, size_t n, Output& out) {
    size_t nameStart = i + r.olen;
    if (nameStart + r.olen <= n && memcmp(text + nameStart, r.open, r.olen) == 0) {
        out.put(r.open, r.olen);  // a doubled delimiter stands for itself
        return nameStart + r.olen;
    }
    size_t nameEnd;
    if (r.clen > 0) {
        nameEnd = findText(text, nameStart, n, r.close, r.clen);
        if (nameEnd == n) {
            out.put(text + i, n - i);  // unterminated: the rest stays
            return n;
        }
    } else {
        nameEnd = nameStart;
        while (nameEnd < n && isNameChar(static_cast<unsigned char>(text[nameEnd]))) ++nameEnd;
    }
    if (!putValue(r, text + nameStart, nameEnd - nameStart, out)) {
        // Left as written, up to and including the character at which the
        // name ended.
        size_t stop = nameEnd < n ? nameEnd + 1 : n;
        out.put(text + i, stop - i);
        return stop;
    }
    if (r.clen > 0) return nameEnd + r.clen;
    if (nameEnd < n) {
        // The character that ended the name follows the value unexamined:
        // it starts neither a reference nor a quote.
        out.put(text[nameEnd]);
        return nameEnd + 1;
    }
    return n;
}

char* substitute(int mode, const char* open, const char* close, char* text, size_t textSize,
                 bool upperNames, Lookup lookup, void* ctx) {
    if (!text || textSize == 0) return text;
    size_t olen = open ? strlen(open) : 0;
    if (olen == 0) return text;
    const References refs{open, olen, close, close ? strlen(close) : 0, upperNames, lookup, ctx};
    bool quotes = (mode == 't' || mode == 'T');

    char* work = static_cast<char*>(malloc(KX_SUBST_BUFFER));
    if (!work) return text;
    Output out{work, textSize < KX_SUBST_BUFFER ? textSize : KX_SUBST_BUFFER, 0};

    // Scan no further than the caller's buffer, terminated or not.
    size_t n = 0;
    while (n < textSize && text[n] != '\0') ++n;

    size_t i = 0;
    while (i < n && !out.full()) {
        char c = text[i];
        if (quotes && (c == '"' || c == '\'')) {
            // A quoted stretch is copied as it stands; unclosed, it runs to
            // the end of the text.
            size_t end = i + 1;
            while (end < n && text[end] != c) ++end;
            if (end < n) ++end;
            out.put(text + i, end - i);
            i = end;
            continue;
        }
        if (c != open[0] || i + olen > n || memcmp(text + i, open, olen) != 0) {
            out.put(c);
            ++i;
            continue;
        }
        i = takeReference(refs, text, i, n, out);
    }

    out.buf[out.len] = '\0';
    memcpy(text, work, out.len + 1);
    free(work);
    return text;
}

// Environment: the upper-cased name exactly, else a variable whose name
// matches without regard to case. Names are found in the process's
// environment block (the variables present at start); the value is always
// read live, so that a variable removed since then is not brought back.
struct EnvCtx {
    const char* dflt;
};

// Length of the entry's name when it equals name without regard to case.
size_t sameNameNoCase(const char* entry, const char* name) {
    size_t k = 0;
    for (; name[k] != '\0'; ++k) {
        char a = entry[k];
        if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
        char b = name[k];
        if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
        if (a != b) return 0;  // also stops at the entry's end
    }
    return entry[k] == '=' ? k : 0;
}

const char* findEnv(const char* name) {
    const char* v = getenv(name);
    if (v) return v;
    char* block = nullptr;
    kxProcessInfo(nullptr, nullptr, nullptr, nullptr, &block, nullptr, nullptr, nullptr);
    for (const char* e = block; e && *e; e += strlen(e) + 1) {
        size_t len = sameNameNoCase(e, name);
        if (len == 0) continue;
        char* exact = static_cast<char*>(malloc(len + 1));
        if (!exact) return nullptr;
        kxCopyTextN(exact, len + 1, e, len);
        v = getenv(exact);
        free(exact);
        if (v) return v;
    }
    return nullptr;
}

bool envLookup(void* ctx, const char* name, Output& out) {
    const char* v = findEnv(name);
    if (!v) v = static_cast<EnvCtx*>(ctx)->dflt;
    if (!v) return false;
    out.put(v, strlen(v));
    return true;
}

struct PairsCtx {
    va_list pairs;
};

bool pairsLookup(void* ctx, const char* name, Output& out) {
    va_list ap;
    va_copy(ap, static_cast<PairsCtx*>(ctx)->pairs);
    const char* value = nullptr;
    for (const char* key = va_arg(ap, const char*); key; key = va_arg(ap, const char*)) {
        const char* v = va_arg(ap, const char*);
        if (strcmp(key, name) == 0) {
            value = v;
            break;  // the first pair decides, even with a null value
        }
    }
    va_end(ap);
    if (!value) return false;
    out.put(value, strlen(value));
    return true;
}

struct FormatCtx {
    const char* name;
    const char* format;
    va_list args;
};

bool formatLookup(void* ctx, const char* name, Output& out) {
    FormatCtx* f = static_cast<FormatCtx*>(ctx);
    if (!f->name || !f->format || strcmp(f->name, name) != 0) return false;
    // Every occurrence is formatted afresh from the same arguments, straight
    // into the room that is left (vsnprintf cuts it there).
    va_list ap;
    va_copy(ap, f->args);
    size_t room = out.cap - out.len;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int w = vsnprintf(out.buf + out.len, room, f->format, ap);
#pragma GCC diagnostic pop
    va_end(ap);
    if (w > 0) out.len += (static_cast<size_t>(w) < room) ? static_cast<size_t>(w) : room - 1;
    return true;
}

bool upperMode(int mode) { return mode >= 'A' && mode <= 'Z'; }

}  // namespace

char* kxSubstEnvN(int mode, const char* open, const char* close, char* text, size_t textSize,
                  const char* dflt) {
    EnvCtx ctx{dflt};
    return substitute(mode, open, close, text, textSize, true, envLookup, &ctx);
}

char* kxSubstEnv(int mode, const char* open, const char* close, char* text, const char* dflt) {
    return kxSubstEnvN(mode, open, close, text, KX_SUBST_BUFFER, dflt);
}

char* kxSubstPairsN(int mode, const char* open, const char* close, char* text, size_t textSize, ...) {
    PairsCtx ctx;
    va_start(ctx.pairs, textSize);
    substitute(mode, open, close, text, textSize, upperMode(mode), pairsLookup, &ctx);
    va_end(ctx.pairs);
    return text;
}

char* kxSubstPairs(int mode, const char* open, const char* close, char* text, ...) {
    PairsCtx ctx;
    va_start(ctx.pairs, text);
    substitute(mode, open, close, text, KX_SUBST_BUFFER, upperMode(mode), pairsLookup, &ctx);
    va_end(ctx.pairs);
    return text;
}

char* kxSubstFormat(int mode, const char* open, const char* close, char* text, const char* name,
                    const char* format, ...) {
    FormatCtx ctx;
    ctx.name = name;
    ctx.format = format;
    va_start(ctx.args, format);
    substitute(mode, open, close, text, KX_SUBST_BUFFER, upperMode(mode), formatLookup, &ctx);
    va_end(ctx.args);
    return text;
}
