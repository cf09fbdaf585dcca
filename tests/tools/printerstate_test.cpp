// SPDX-License-Identifier: Apache-2.0
// What the clients make of the printer's own word: CUPS hears of each
// reason once when it appears and once when it clears, with the severity
// CUPS uses, and gets the supplies as marker attributes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/printerstate.h"

namespace {

// What one call writes.
template <class F>
std::string Captured(F write) {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    write(out);
    fclose(out);
    std::string s(text, size);
    free(text);
    return s;
}

JobStatus Line(const char* text) {
    JobStatus s;
    EXPECT_TRUE(ParseStatusLine(text, &s)) << text;
    return s;
}

TEST(PrinterState, ReasonsAreSetAndClearedOnceEach) {
    PrinterStateShown shown;
    const struct {
        const char* line;
        const char* cups;  // what CUPS is told
    } steps[] = {
        {"WAITING job=1 step=open rc=166 text='' since=1 printer=media-empty\n", "STATE: +media-empty-error\n"},
        {"WAITING job=1 step=open rc=166 text='' since=3 printer=media-empty\n", ""},
        {"WAITING job=1 step=open rc=166 text='' since=5 printer=media-empty,toner-low\n",
         "STATE: +toner-low-report\n"},
        {"WAITING job=1 step=open rc=166 text='' since=7\n", ""},  // no word from the printer: nothing changes
        {"DELIVERED job=1 read=1 acked=1 answer=0'' printer=toner-low,service-needed,tray-on-fire\n",
         "STATE: -media-empty-error\nSTATE: +service-needed-warning\nSTATE: +tray-on-fire-report\n"},
        {"DELIVERED job=2 read=1 acked=1 answer=0'' printer=none\n",
         "STATE: -toner-low-report\nSTATE: -service-needed-warning\nSTATE: -tray-on-fire-report\n"},
    };
    for (const auto& step : steps) {
        const JobStatus s = Line(step.line);
        EXPECT_EQ(step.cups, Captured([&](FILE* out) { ShowPrinterReasons(out, &shown, s); })) << step.line;
    }
    ShowPrinterReasons(stderr, &shown, Line("DELIVERED job=3 read=1 acked=1 answer=0'' printer=door-open\n"));
    EXPECT_EQ("STATE: -door-open-error\n", Captured([&](FILE* out) { ClearPrinterReasons(out, &shown); }));
    EXPECT_EQ("", Captured([&](FILE* out) { ClearPrinterReasons(out, &shown); }));
}

TEST(PrinterState, SuppliesBecomeMarkerAttributes) {
    const JobStatus s = Line(
        "DELIVERED job=1 read=1 acked=1 answer=0'' printer=none supply=toner,25,#000000,'Black Toner' "
        "supply=opc,-3,none,'Drum'\n");
    EXPECT_EQ("ATTR: marker-colors=#000000,none marker-levels=25,-3 marker-names='\"Black Toner\",\"Drum\"' "
              "marker-types=toner,opc\n",
              Captured([&](FILE* out) { ShowSupplies(out, s); }));
    EXPECT_EQ("", Captured([&](FILE* out) { ShowSupplies(out, Line("DELIVERED job=1 read=1 acked=1 answer=0''\n")); }));
}

}  // namespace
