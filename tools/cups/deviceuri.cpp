// SPDX-License-Identifier: Apache-2.0
// This file holds only operating-system-independent code.
#include "tools/cups/deviceuri.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "kxlib/util/kxtext.h"
#include "os2/os2prf.h"

namespace {

const char kScheme[] = "netjob";

// Characters allowed in one component of a pipe name taken from a URI. They
// need no escaping in a URI nor in CUPS's quoted discovery fields, and keep a
// URI from smuggling in a query, a fragment, user information or a path step.
bool IsNameChar(char c) {
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= 'a' && c <= 'z') return true;
    if (c >= '0' && c <= '9') return true;
    return c == '-' || c == '_' || c == '.' || c == '$' || c == '!' || c == '+' || c == '~';
}

bool SameTextNoCase(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; i++) {
        char ca = a[i], cb = b[i];
        if (ca >= 'a' && ca <= 'z') ca = char(ca - 'a' + 'A');
        if (cb >= 'a' && cb <= 'z') cb = char(cb - 'a' + 'A');
        if (ca != cb) return false;
        if (ca == '\0') return true;
    }
    return true;
}

// A name that a URI can carry as it is: every character but the separator
// sep from IsNameChar.
bool UriSafe(const char* name, char sep) {
    for (const char* p = name; *p; p++) {
        if (*p != sep && !IsNameChar(*p)) return false;
    }
    return true;
}

// The options after "?" in a device URI: name=value pairs joined by "&".
// The only one is unconfirmed=auto|retry|ok. False, with why filled, for
// anything else: an option the backend does not know might be a typo of one
// that decides whether a job is printed twice or lost, so it is never
// ignored.
bool ParseUriOptions(const char* query, UnconfirmedPolicy* policy, char* why, size_t whySize) {
    const char* hint = "the one option is unconfirmed=auto|retry|ok";
    bool seen = false;
    for (;;) {
        const size_t len = std::strcspn(query, "&");
        const int shownLen = len > 60 ? 60 : int(len);
        if (len == 0) {
            std::snprintf(why, whySize, "an empty option; %s", hint);
            return false;
        }
        const char* eq = static_cast<const char*>(std::memchr(query, '=', len));
        const size_t nameLen = eq ? size_t(eq - query) : len;
        if (nameLen != 11 || std::strncmp(query, "unconfirmed", 11) != 0) {
            std::snprintf(why, whySize, "unknown option '%.*s'; %s", shownLen, query, hint);
            return false;
        }
        if (seen) {
            std::snprintf(why, whySize, "unconfirmed= given twice; %s", hint);
            return false;
        }
        seen = true;
        const char* value = eq ? eq + 1 : query + len;
        const size_t valueLen = size_t(query + len - value);
        bool known = false;
        for (const auto& p : kUnconfirmedPolicies) {
            if (eq && valueLen == std::strlen(p.name) && SameTextNoCase(value, p.name, valueLen)) {
                *policy = p.policy;
                known = true;
            }
        }
        if (!known) {
            std::snprintf(why, whySize, "bad value in '%.*s'; %s", shownLen, query, hint);
            return false;
        }
        if (query[len] == '\0') return true;
        query += len + 1;
    }
}

// The URI of a registered key such as \PIPE\PRT2, and in pipe the name the
// key stands for; or false for a key that is not a pipe port this backend
// can name safely.
bool UriFromPipeName(const char* key, char (&uri)[kNameSize + sizeof(kScheme)], PipeName* pipe) {
    uri[0] = '\0';
    if (!SameTextNoCase(key, kPipePrefix, kPipePrefixLength) || MakePipeName(key, pipe) != PIPENAME_OK ||
        !UriSafe(pipe->full, '\\'))
        return false;
    char path[kNameSize];
    kxCopyField(path, pipe->full);
    for (char* p = path; *p; p++) {
        if (*p == '\\') *p = '/';
    }
    std::snprintf(uri, sizeof(uri), "%s:%s", kScheme, path);
    return true;
}

}  // namespace

bool PipeNameFromUri(const char* uri, char (&pipeName)[kNameSize], UnconfirmedPolicy* policy, char* why,
                     size_t whySize) {
    pipeName[0] = '\0';
    *policy = UNCONFIRMED_AUTO;
    std::snprintf(why, whySize, "expected netjob:/PIPE/<port>, for example netjob:/PIPE/PRT2 or "
                                "netjob:/PIPE/PRT2?unconfirmed=ok");
    if (!uri) return false;
    size_t schemeLen = sizeof(kScheme) - 1;
    if (!SameTextNoCase(uri, kScheme, schemeLen) || uri[schemeLen] != ':') return false;
    const char* whole = uri + schemeLen + 1;
    const char* query = std::strchr(whole, '?');
    const size_t pathLen = query ? size_t(query - whole) : std::strlen(whole);
    if (pathLen >= kNameSize) return false;
    char name[kNameSize];
    std::memcpy(name, whole, pathLen);
    name[pathLen] = '\0';
    if (!UriSafe(name, '/')) return false;
    for (char* p = name; *p; p++) {
        if (*p == '/') *p = '\\';
    }
    PipeName pipe;
    if (name[0] != '\\' || MakePipeName(name, &pipe) != PIPENAME_OK) return false;
    if (query && !ParseUriOptions(query + 1, policy, why, whySize)) return false;
    kxCopyField(pipeName, pipe.full);
    return true;
}

// A profile that cannot be read lists nothing: no port is registered that
// a queue could use.
int ListDevices() {
    std::string keys;
    if (os2PrfQueryKeys(HINI_SYSTEMPROFILE, kSpoolerPortApp, &keys) != NO_ERROR) {
        std::fprintf(stderr, "DEBUG: no %s entries in the system profile\n", kSpoolerPortApp);
        return CUPS_BACKEND_OK;
    }
    // The list is whole and ends with an empty name.
    const char* p = keys.data();
    const char* end = keys.data() + keys.size();
    while (p < end && *p) {
        char uri[kNameSize + sizeof(kScheme)];
        PipeName pipe;
        if (UriFromPipeName(p, uri, &pipe)) {
            // Backslashes are escapes inside CUPS's quoted fields; doubled,
            // the port shows under its own name \PIPE\PRT2.
            char shown[2 * kNameSize];
            size_t n = 0;
            for (const char* q = pipe.full; *q && n + 2 < sizeof(shown); q++) {
                if (*q == '\\') shown[n++] = '\\';
                shown[n++] = *q;
            }
            shown[n] = '\0';
            std::printf("direct %s \"Unknown\" \"NETJOB port %s\"\n", uri, shown);
        } else {
            std::fprintf(stderr, "DEBUG: skipping port entry that is no NETJOB pipe\n");
        }
        p += std::strlen(p) + 1;
    }
    std::fflush(stdout);
    return CUPS_BACKEND_OK;
}
