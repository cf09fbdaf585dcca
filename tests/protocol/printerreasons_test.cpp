// SPDX-License-Identifier: Apache-2.0
// The printer's error bits and their IPP keywords: the table walked whole,
// the bit order of the agent's octet string, and the reasons as text.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "protocol/printerreasons.h"

namespace {

TEST(PrinterReasons, EveryBitHasAKeywordOfItsOwnShape) {
    ASSERT_TRUE(PrinterReasonTableIsInOrder());
    // The bits the Host Resources MIB defines, up to overdue maintenance.
    ASSERT_EQ(15u, kPrinterReasonCount);
    for (uint32_t i = 0; i < kPrinterReasonCount; ++i) {
        const PrinterReason& r = kPrinterReasons[i];
        SCOPED_TRACE(r.keyword);
        // A keyword CUPS can take after "STATE: +" with a severity suffix.
        ASSERT_GT(strlen(r.keyword), 0u);
        for (const char* c = r.keyword; *c; ++c) EXPECT_TRUE((*c >= 'a' && *c <= 'z') || *c == '-');
        EXPECT_GT(strlen(r.meaning), 0u);
        // The bit alone, where the agent sets it: high bit first.
        uint8_t bytes[2] = {0, 0};
        bytes[i / 8] = static_cast<uint8_t>(0x80u >> (i % 8));
        const uint32_t mask = PrinterReasonsOfBits(bytes, 2);
        EXPECT_EQ(1u << i, mask);
        char text[kPrinterReasonsTextMax];
        FormatPrinterReasons(mask, text, sizeof text);
        EXPECT_STREQ(r.keyword, text);
        const PrinterReason* back = PrinterReasonByKeyword(text, strlen(text));
        ASSERT_NE(nullptr, back);
        EXPECT_STREQ(r.keyword, back->keyword);
        // A state that stops printing is an error; one that only warns of
        // what is coming ("low", "almost") must not stop a CUPS queue.
        const std::string k = r.keyword;
        const bool warnsOnly = k.find("low") != std::string::npos || k.find("almost") != std::string::npos;
        if (warnsOnly) {
            EXPECT_EQ(PRINTER_REPORT, r.severity);
        }
        const bool stops = k.find("empty") != std::string::npos || k.find("jam") != std::string::npos ||
                           k.find("open") != std::string::npos || k.find("missing") != std::string::npos ||
                           k == "offline" || k == "output-area-full";
        if (stops) {
            EXPECT_EQ(PRINTER_ERROR, r.severity);
        }
    }
}

TEST(PrinterReasons, OctetStringsAsAgentsSendThem) {
    const struct {
        const char* name;
        std::string bytes;
        const char* text;
    } rows[] = {
        {"no error, one byte", std::string(1, '\0'), "none"},
        {"no paper", std::string(1, '\x40'), "media-empty"},
        {"no paper and door open", std::string(1, '\x48'), "media-empty,door-open"},
        {"empty input tray is media-empty too, shown once", std::string("\x40\x04", 2), "media-empty"},
        {"overdue maintenance, the last known bit", std::string("\x00\x02", 2), "maintenance-overdue"},
        {"bits of a later revision are ignored", std::string("\x00\x01\xFF", 3), "none"},
        {"an empty string is no error", std::string(), "none"},
        {"service requested, the last bit of the first byte", std::string(1, '\x01'), "service-needed"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        char text[kPrinterReasonsTextMax];
        FormatPrinterReasons(
            PrinterReasonsOfBits(reinterpret_cast<const uint8_t*>(row.bytes.data()), static_cast<uint32_t>(row.bytes.size())),
            text, sizeof text);
        EXPECT_STREQ(row.text, text);
    }
    // Every reason at once fits the text; a short buffer is cut at a
    // keyword's boundary.
    char all[kPrinterReasonsTextMax];
    FormatPrinterReasons((1u << kPrinterReasonCount) - 1, all, sizeof all);
    std::set<std::string> seen;
    for (char* k = strtok(all, ","); k; k = strtok(nullptr, ",")) EXPECT_TRUE(seen.insert(k).second) << k;
    EXPECT_EQ(kPrinterReasonCount - 1, seen.size());
    char small[20];
    FormatPrinterReasons((1u << 1) | (1u << 4) | (1u << 5), small, sizeof small);
    EXPECT_STREQ("media-empty", small);
    EXPECT_EQ(nullptr, PrinterReasonByKeyword("media", 5));
}

}  // namespace
