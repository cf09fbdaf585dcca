// SPDX-License-Identifier: Apache-2.0
// For the fuzz targets: the bytes an escaped text of the log and the status
// line stands for ("\\" and "\xHH"), so that a target can check that what
// it escaped reads back exactly. Trusts its input to be well formed: the
// targets pass only text the escaper or the status-line reader made.
#ifndef FUZZ_ESCAPEDTEXT_H
#define FUZZ_ESCAPEDTEXT_H

#include <cstdlib>
#include <string>

inline std::string Unescape(const char* text) {
    std::string out;
    for (const char* c = text; *c != '\0';) {
        if (c[0] == '\\' && c[1] == '\\') {
            out += '\\';
            c += 2;
        } else if (c[0] == '\\' && c[1] == 'x') {
            out += static_cast<char>(std::strtoul(std::string(c + 2, 2).c_str(), nullptr, 16));
            c += 4;
        } else {
            out += *c++;
        }
    }
    return out;
}

#endif
