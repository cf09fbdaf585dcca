// SPDX-License-Identifier: Apache-2.0
// What the printer itself says is wrong: the error bits its agent reports
// (hrPrinterDetectedErrorState of the Host Resources MIB, an octet string
// whose first bit is the high bit of its first byte) turned into the
// printer-state-reason keywords that IPP and CUPS use, each with the
// severity CUPS gives such a reason. One table, shared by the server (the
// log, the metrics, the status line's "printer=" field) and the CUPS
// backend ("STATE: +media-empty-error"), so that all name a reason alike.
//
// A set of reasons is a bit mask over the table's rows; as text it is the
// keywords in table order, separated by commas, each once ("media-empty,
// door-open"), or "none" for the empty set.
//
// This file holds only operating-system-independent code.
#ifndef PROTOCOL_PRINTERREASONS_H
#define PROTOCOL_PRINTERREASONS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

enum PrinterSeverity { PRINTER_REPORT = 0, PRINTER_WARNING, PRINTER_ERROR };

struct PrinterReason {
    uint32_t bit;         // the error bit, 0 the first
    const char* keyword;  // the IPP keyword
    PrinterSeverity severity;
    const char* meaning;  // for the log's lines
};

// Indexed by bit; PrinterReasonTableIsInOrder() checks that in the tests.
// An empty input tray and no paper are both "media-empty" to IPP; the
// service and maintenance bits have no IPP keyword of their own and get
// the nearest words.
inline const PrinterReason kPrinterReasons[] = {
    {0, "media-low", PRINTER_REPORT, "paper is low"},
    {1, "media-empty", PRINTER_ERROR, "out of paper"},
    {2, "toner-low", PRINTER_REPORT, "toner is low"},
    {3, "toner-empty", PRINTER_ERROR, "out of toner"},
    {4, "door-open", PRINTER_ERROR, "a door is open"},
    {5, "media-jam", PRINTER_ERROR, "paper is jammed"},
    {6, "offline", PRINTER_ERROR, "the printer is offline"},
    {7, "service-needed", PRINTER_WARNING, "service is requested"},
    {8, "input-tray-missing", PRINTER_ERROR, "an input tray is missing"},
    {9, "output-tray-missing", PRINTER_ERROR, "an output tray is missing"},
    {10, "marker-supply-missing", PRINTER_ERROR, "a marker supply is missing"},
    {11, "output-area-almost-full", PRINTER_REPORT, "the output area is almost full"},
    {12, "output-area-full", PRINTER_ERROR, "the output area is full"},
    {13, "media-empty", PRINTER_ERROR, "an input tray is empty"},
    {14, "maintenance-overdue", PRINTER_WARNING, "preventive maintenance is overdue"},
};
const uint32_t kPrinterReasonCount = sizeof(kPrinterReasons) / sizeof(kPrinterReasons[0]);
// The longest reasons text, every keyword once, with its terminator.
const size_t kPrinterReasonsTextMax = 320;

inline bool PrinterReasonTableIsInOrder() {
    for (uint32_t i = 0; i < kPrinterReasonCount; ++i)
        if (kPrinterReasons[i].bit != i) return false;
    return true;
}

inline const char* PrinterSeverityName(PrinterSeverity s) {
    return s == PRINTER_ERROR ? "error" : (s == PRINTER_WARNING ? "warning" : "report");
}

// The reasons of an error-state octet string of length bytes: bit i of the
// mask is row i. Bits beyond the table (later MIB revisions) are ignored.
inline uint32_t PrinterReasonsOfBits(const uint8_t* bytes, uint32_t length) {
    uint32_t mask = 0;
    for (uint32_t bit = 0; bit < kPrinterReasonCount && bit / 8 < length; ++bit) {
        if (bytes[bit / 8] & (0x80u >> (bit % 8))) mask |= 1u << bit;
    }
    return mask;
}

// The keywords of mask as text, each keyword once ("none" for no reason);
// cut at a keyword's boundary when size is too small, always terminated.
inline void FormatPrinterReasons(uint32_t mask, char* text, size_t size) {
    if (size == 0) return;
    text[0] = '\0';
    if (mask == 0) {
        if (size > 4) memcpy(text, "none", 5);
        return;
    }
    size_t used = 0;
    for (uint32_t i = 0; i < kPrinterReasonCount; ++i) {
        if (!(mask & (1u << i))) continue;
        bool earlier = false;  // the keyword of an earlier row already shown
        for (uint32_t j = 0; j < i && !earlier; ++j)
            earlier = (mask & (1u << j)) && strcmp(kPrinterReasons[j].keyword, kPrinterReasons[i].keyword) == 0;
        if (earlier) continue;
        const size_t n = strlen(kPrinterReasons[i].keyword);
        if (used + (used > 0 ? 1 : 0) + n + 1 > size) return;
        if (used > 0) text[used++] = ',';
        memcpy(text + used, kPrinterReasons[i].keyword, n + 1);
        used += n;
    }
}

// The row of a keyword, or null: for readers of a "printer=" field.
inline const PrinterReason* PrinterReasonByKeyword(const char* keyword, size_t length) {
    for (uint32_t i = 0; i < kPrinterReasonCount; ++i) {
        if (strlen(kPrinterReasons[i].keyword) == length && strncmp(kPrinterReasons[i].keyword, keyword, length) == 0)
            return &kPrinterReasons[i];
    }
    return nullptr;
}

// ---------------------------------------------------------------- supplies

// The printer's marker supplies (toner, ink, drums, waste boxes) as its
// agent lists them, in the form CUPS backends report them ("ATTR:
// marker-names=... marker-levels=... marker-types=... marker-colors=...").
const uint32_t kPrinterSuppliesMax = 8;
const size_t kSupplyNameMax = 48;  // descriptions are cut to this, terminator included

// marker-levels: a percentage, or one of these for a level the printer does
// not give as a number.
const int32_t kSupplyLevelUnknown = -1;
const int32_t kSupplyLevelSomeLeft = -3;

struct PrinterSupply {
    char name[kSupplyNameMax] = "";  // the description as the agent sent it (cut)
    char type[24] = "other";         // the marker-types keyword
    char color[8] = "none";          // "#RRGGBB" or "none"
    // Its row in the printer's supplies table (the last number of the row's
    // index), which tells two supplies of one name apart; 0 when unknown.
    uint32_t index = 0;
    int32_t level = kSupplyLevelUnknown;  // percent 0..100, or the values above
    // The agent's own numbers, for the metrics: level and maximum capacity
    // (negative: -1 other, -2 unknown, -3 some remaining).
    int32_t rawLevel = -2;
    int32_t rawMax = -2;
};

// The marker-types keyword of the Printer MIB's supply type number.
inline const char* SupplyTypeKeyword(int32_t mibType) {
    static const char* const kTypes[] = {
        "other", "other", "unknown", "toner", "waste-toner", "ink", "ink-cartridge", "ink-ribbon", "waste-ink",
        "opc", "developer", "fuser-oil", "solid-wax", "ribbon-wax", "waste-wax", "fuser", "corona-wire",
        "fuser-oil-wick", "cleaner-unit", "fuser-cleaning-pad", "transfer-unit", "toner-cartridge", "fuser-oiler",
        "water", "waste-water", "glue-water-additive", "waste-paper", "binding-supply", "banding-supply",
        "stitching-wire", "shrink-wrap", "paper-wrap", "staples", "inserts", "covers"};
    const int32_t n = static_cast<int32_t>(sizeof kTypes / sizeof kTypes[0]);
    return mibType >= 1 && mibType < n ? kTypes[mibType] : "other";
}

// The "#RRGGBB" of a colorant's name as agents give it ("black", "Cyan"),
// "none" for names without a plain color.
inline const char* ColorantColor(const char* name, size_t length) {
    static const struct {
        const char* name;
        const char* color;
    } kColors[] = {{"black", "#000000"},   {"cyan", "#00FFFF"},  {"magenta", "#FF00FF"}, {"yellow", "#FFFF00"},
                   {"red", "#FF0000"},     {"green", "#00FF00"}, {"blue", "#0000FF"},    {"white", "#FFFFFF"},
                   {"gray", "#808080"},    {"grey", "#808080"}};
    for (const auto& c : kColors) {
        if (strlen(c.name) != length) continue;
        bool same = true;
        for (size_t i = 0; i < length && same; ++i) {
            char a = name[i];
            if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
            same = a == c.name[i];
        }
        if (same) return c.color;
    }
    return "none";
}

// The marker-levels value of an agent's level and maximum capacity.
inline int32_t SupplyPercent(int32_t level, int32_t max) {
    if (level == -3) return kSupplyLevelSomeLeft;
    if (level < 0 || max <= 0) return kSupplyLevelUnknown;
    const int64_t percent = static_cast<int64_t>(level) * 100 / max;
    return percent > 100 ? 100 : static_cast<int32_t>(percent);
}

#endif
