// SPDX-License-Identifier: Apache-2.0
// What the printer itself reports, as the status lines' printer= and
// supply= fields carry it, shown by the clients: the CUPS backend's
// "STATE: +media-empty-error" when a reason appears and "STATE: -..." when
// it clears, its supplies as "ATTR: marker-..." lines; and one text for
// pipesend's messages.
//
// This file holds only operating-system-independent code.
#ifndef TOOLS_PRINTERSTATE_H
#define TOOLS_PRINTERSTATE_H

#include <cstdio>
#include <cstring>

#include "protocol/printerreasons.h"
#include "protocol/statusline.h"

// The reasons CUPS was told of, so that each is set once and cleared once.
struct PrinterStateShown {
    char reasons[kPrinterReasonsTextMax] = "";  // comma-separated, as the line had them
};

namespace printerstate_detail {

// The severity suffix CUPS gives a keyword; a keyword of a later server
// that the table lacks is a report.
inline const char* Suffix(const char* keyword, size_t length) {
    const PrinterReason* row = PrinterReasonByKeyword(keyword, length);
    return PrinterSeverityName(row != nullptr ? row->severity : PRINTER_REPORT);
}

// True when list (comma-separated) holds keyword.
inline bool Holds(const char* list, const char* keyword, size_t length) {
    for (const char* p = list; *p != '\0';) {
        const char* end = strchr(p, ',');
        const size_t n = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
        if (n == length && strncmp(p, keyword, n) == 0) return true;
        if (end == nullptr) break;
        p = end + 1;
    }
    return false;
}

// Writes "STATE: <sign>keyword-severity" for each keyword of from that to lacks.
inline void Diff(FILE* out, const char* from, const char* to, char sign) {
    for (const char* p = from; *p != '\0';) {
        const char* end = strchr(p, ',');
        const size_t n = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
        if (n > 0 && !(n == 4 && strncmp(p, "none", 4) == 0) && !Holds(to, p, n))
            fprintf(out, "STATE: %c%.*s-%s\n", sign, static_cast<int>(n), p, Suffix(p, n));
        if (end == nullptr) break;
        p = end + 1;
    }
}

}  // namespace printerstate_detail

// Brings CUPS's reasons in line with what the line s says; a line without
// a printer= field changes nothing.
inline void ShowPrinterReasons(FILE* out, PrinterStateShown* shown, const JobStatus& s) {
    if (!s.hasPrinter) return;
    const char* now = strcmp(s.printer, "none") == 0 ? "" : s.printer;
    printerstate_detail::Diff(out, shown->reasons, now, '-');
    printerstate_detail::Diff(out, now, shown->reasons, '+');
    kxCopyField(shown->reasons, now);
}

// Clears every reason CUPS was told of (the job is over and nothing more
// will say whether they hold).
inline void ClearPrinterReasons(FILE* out, PrinterStateShown* shown) {
    printerstate_detail::Diff(out, shown->reasons, "", '-');
    shown->reasons[0] = '\0';
}

// The supplies of s as CUPS's marker attributes; nothing without supplies.
inline void ShowSupplies(FILE* out, const JobStatus& s) {
    if (s.supplyCount == 0) return;
    fprintf(out, "ATTR: marker-colors=");
    for (uint32_t i = 0; i < s.supplyCount; ++i) fprintf(out, "%s%s", i ? "," : "", s.supplies[i].color);
    fprintf(out, " marker-levels=");
    for (uint32_t i = 0; i < s.supplyCount; ++i) fprintf(out, "%s%d", i ? "," : "", static_cast<int>(s.supplies[i].level));
    // Names may hold blanks: each in double quotes, the list in single
    // ones. The server sends names without quotes or backslashes.
    fprintf(out, " marker-names='");
    for (uint32_t i = 0; i < s.supplyCount; ++i) fprintf(out, "%s\"%s\"", i ? "," : "", s.supplies[i].name);
    fprintf(out, "' marker-types=");
    for (uint32_t i = 0; i < s.supplyCount; ++i) fprintf(out, "%s%s", i ? "," : "", s.supplies[i].type);
    fprintf(out, "\n");
}

#endif
