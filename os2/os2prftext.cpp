// SPDX-License-Identifier: Apache-2.0
// The system profile's text form: parser and writer (see os2prftext.h).
#include "os2/os2prftext.h"

#include <cstring>
#include <unordered_map>
#include <unordered_set>

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes one field, text[*pos..end), into out, stopping before the first
// unescaped byte equal to stop (0: no stop byte). Raw blanks at the start
// and the end of the field are dropped; escaped ones are kept. False for a
// bad escape or a raw control byte. *pos ends at the stop byte or at end.
bool unescape(const char* text, size_t* pos, size_t end, char stop, std::string* out) {
    size_t i = *pos;
    while (i < end && isBlank(text[i])) i++;
    size_t keep = out->size();  // length up to the last byte that is no raw blank
    while (i < end) {
        unsigned char c = (unsigned char)text[i];
        if (stop && c == (unsigned char)stop) break;
        if (c != '\\') {
            // Tabs may be typed inside a value; other control bytes are
            // the mark of a damaged file.
            if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
            out->push_back((char)c);
            if (!isBlank((char)c)) keep = out->size();
            i++;
            continue;
        }
        if (i + 1 >= end) return false;
        char e = text[i + 1];
        i += 2;
        switch (e) {
            case '\\': case '=': case '[': case ']': case ';': case '#':
                out->push_back(e);
                break;
            case '0': out->push_back('\0'); break;
            case 'n': out->push_back('\n'); break;
            case 'r': out->push_back('\r'); break;
            case 't': out->push_back('\t'); break;
            case 'x': {
                if (i + 2 > end) return false;
                int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
                if (hi < 0 || lo < 0) return false;
                out->push_back((char)(hi * 16 + lo));
                i += 2;
                break;
            }
            default:
                return false;
        }
        keep = out->size();
    }
    out->resize(keep);
    *pos = i;
    return true;
}

// Escapes one field. key: also guard a leading comment character.
void escape(const std::string& in, bool key, std::string* out) {
    static const char hex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < in.size(); i++) {
        unsigned char c = (unsigned char)in[i];
        bool edge = (i == 0 || i + 1 == in.size());
        switch (c) {
            case '\\': case '=': case '[': case ']':
                out->push_back('\\');
                out->push_back((char)c);
                continue;
            case '\0': out->append("\\0"); continue;
            case '\n': out->append("\\n"); continue;
            case '\r': out->append("\\r"); continue;
            case '\t': out->append("\\t"); continue;
            default: break;
        }
        bool plain = c >= 0x20 && c < 0x7F;
        if (c == ' ' && edge) plain = false;              // would be trimmed
        if (key && i == 0 && (c == ';' || c == '#')) plain = false;  // a comment
        if (plain) {
            out->push_back((char)c);
        } else {
            out->append("\\x");
            out->push_back(hex[c >> 4]);
            out->push_back(hex[c & 15]);
        }
    }
}

// A name may not be empty and may not hold NUL: it is a C string above.
bool goodName(const std::string& s) { return !s.empty() && memchr(s.data(), 0, s.size()) == nullptr; }

// What the parser has seen so far, for look-ups in constant time: a file of
// many keys must not cost a search of all earlier keys per line.
struct ParseState {
    os2PrfApp* cur = nullptr;
    std::unordered_set<std::string>* curKeys = nullptr;
    std::unordered_map<std::string, size_t> appIndex;
    std::vector<std::unordered_set<std::string>> keys;  // per application
};

// Parses one line [b, e); b is past the leading blanks.
bool parseLine(const char* text, size_t b, size_t e, os2Profile* prof, ParseState* ps) {
    if (b == e || text[b] == '#' || text[b] == ';') return true;
    if (text[b] == '[') {
        size_t pos = b + 1;
        std::string name;
        if (!unescape(text, &pos, e, ']', &name)) return false;
        if (pos >= e || !goodName(name)) return false;
        for (pos++; pos < e; pos++)
            if (!isBlank(text[pos])) return false;
        auto found = ps->appIndex.find(name);
        size_t at;
        if (found != ps->appIndex.end()) {
            at = found->second;
        } else {
            at = prof->apps.size();
            ps->appIndex.emplace(name, at);
            prof->apps.push_back(os2PrfApp{name, {}});
            ps->keys.emplace_back();
        }
        // The vectors may have moved: point into them only now.
        ps->cur = &prof->apps[at];
        ps->curKeys = &ps->keys[at];
        return true;
    }
    if (!ps->cur) return false;
    size_t pos = b;
    std::string key, value;
    if (!unescape(text, &pos, e, '=', &key) || pos >= e || !goodName(key)) return false;
    pos++;
    if (!unescape(text, &pos, e, 0, &value)) return false;
    if (!ps->curKeys->insert(key).second) return false;  // which one would be meant?
    ps->cur->entries.push_back(os2PrfEntry{std::move(key), std::move(value)});
    return true;
}

}  // namespace

os2PrfApp* os2PrfFindApp(os2Profile* profile, const char* name) {
    for (os2PrfApp& a : profile->apps)
        if (a.name == name) return &a;
    return nullptr;
}

os2PrfEntry* os2PrfFindKey(os2PrfApp* app, const char* key) {
    for (os2PrfEntry& k : app->entries)
        if (k.key == key) return &k;
    return nullptr;
}

bool os2PrfParse(const char* text, size_t len, os2Profile* out, unsigned* badLine) {
    out->apps.clear();
    ParseState ps;
    size_t start = 0;
    unsigned line = 0;
    while (start < len) {
        line++;
        const char* nl = static_cast<const char*>(memchr(text + start, '\n', len - start));
        size_t end = nl ? (size_t)(nl - text) : len;
        size_t next = nl ? end + 1 : len;
        if (end > start && text[end - 1] == '\r') end--;
        size_t b = start;
        while (b < end && isBlank(text[b])) b++;
        if (!parseLine(text, b, end, out, &ps)) {
            if (badLine) *badLine = line;
            return false;
        }
        start = next;
    }
    return true;
}

std::string os2PrfFormat(const os2Profile& profile) {
    std::string out =
        "# System profile of NETJOB. [application] lines, then KEY=value lines.\n"
        "# Escapes: \\\\ \\= \\[ \\] \\0 \\n \\r \\t \\xHH; \";\\0\" is \";\" with its NUL.\n";
    for (const os2PrfApp& a : profile.apps) {
        out.push_back('[');
        escape(a.name, false, &out);
        out.append("]\n");
        for (const os2PrfEntry& k : a.entries) {
            escape(k.key, true, &out);
            out.push_back('=');
            escape(k.value, false, &out);
            out.push_back('\n');
        }
    }
    return out;
}
