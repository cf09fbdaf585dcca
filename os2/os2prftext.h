// SPDX-License-Identifier: Apache-2.0
// The system profile's text form: reading it into applications, keys and
// byte-exact values, and writing it back. Private to the profile service.
//
// The form, one item per line (LF; a CR before the LF is ignored):
//   # comment            (also ";" as the first character)
//   [APPLICATION]
//   KEY=value
// Applications and keys keep the order in which they were first written.
// Raw spaces and tabs at either end of a name or value are ignored, so a
// person may write "KEY = value"; every byte that a plain line cannot carry
// is escaped:
//   \\  \=  \[  \]  \0  \n  \r  \t  \xHH  (and \; \# as written by hand)
// The writer escapes a backslash, "=", "[", "]", every byte below 0x20 and
// from 0x7F on, a space at either end, and ";" or "#" at the start of a key.
// So the value ";" with its terminator, 2 bytes, is written ";\0".
#ifndef OS2_OS2PRFTEXT_H
#define OS2_OS2PRFTEXT_H

#include <cstddef>
#include <string>
#include <vector>

struct os2PrfEntry {
    std::string key;
    std::string value;
};

struct os2PrfApp {
    std::string name;
    std::vector<os2PrfEntry> entries;
};

struct os2Profile {
    std::vector<os2PrfApp> apps;
};

// Parses the whole text. False (with the 1-based number of the first bad
// line in *badLine) for a line that is none of the forms above, a bad
// escape, a key outside an application, an empty or NUL-holding name, or
// a key given twice in one application. An application given twice is
// one application.
bool os2PrfParse(const char* text, size_t len, os2Profile* out, unsigned* badLine);

// The text of a profile, with a short header comment; parses back to the
// same profile.
std::string os2PrfFormat(const os2Profile& profile);

// Lookups; null when absent.
os2PrfApp* os2PrfFindApp(os2Profile* profile, const char* name);
os2PrfEntry* os2PrfFindKey(os2PrfApp* app, const char* key);

#endif
