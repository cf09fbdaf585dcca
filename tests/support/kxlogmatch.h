// SPDX-License-Identifier: Apache-2.0
// Matching of log and dump lines whose time stamps and identifiers vary:
// a tiny pattern language instead of std::regex (whose GCC 12 headers warn
// under the sanitizer build). In a pattern "#" stands for one decimal digit;
// every other character stands for itself.
#ifndef TESTS_SUPPORT_KXLOGMATCH_H
#define TESTS_SUPPORT_KXLOGMATCH_H

#include <string>

namespace kxlogmatch {

// The time stamp of a log line, "%Y%m%d-%H%M%S".
inline const char* stamp() { return "########-######"; }

inline bool matchAt(const std::string& text, size_t at, const std::string& pattern) {
    if (text.size() < at + pattern.size()) return false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        char t = text[at + i];
        if (pattern[i] == '#' ? !(t >= '0' && t <= '9') : t != pattern[i]) return false;
    }
    return true;
}

// The whole text matches the pattern.
inline bool matches(const std::string& text, const std::string& pattern) {
    return text.size() == pattern.size() && matchAt(text, 0, pattern);
}

// The pattern occurs somewhere in the text.
inline bool contains(const std::string& text, const std::string& pattern) {
    for (size_t at = 0; at + pattern.size() <= text.size(); ++at)
        if (matchAt(text, at, pattern)) return true;
    return false;
}

}  // namespace kxlogmatch

#endif
