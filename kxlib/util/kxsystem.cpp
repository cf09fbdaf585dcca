// SPDX-License-Identifier: Apache-2.0
// This file holds only operating-system-independent code.
//
// Thin wrappers over the platform's console, tone, sleep, memory probe and
// process settings.
#include "kxlib/util/kxsystem.h"

#include <cstring>

#include "kxlib/util/kxerror.h"
#include "os2/os2system.h"
#include "os2/os2vio.h"

namespace {

const int32_t kVideoError = kRcError;
// The part of the mode record that is read, and the part that a size change
// hands back (up to and including the attribute field).
const USHORT kModeRecordRead = 34;
const USHORT kModeRecordSet = 14;

}  // namespace

int32_t kxGetConsoleSize(uint32_t* columns, uint32_t* rows) {
    if (columns) *columns = 0;
    if (rows) *rows = 0;
    VIOMODEINFO mode;
    memset(&mode, 0, sizeof mode);
    mode.cb = kModeRecordRead;
    // Video failures are not platform codes the mapping knows: always 299.
    if (VioGetMode(&mode, 0) != NO_ERROR) return kVideoError;
    if (columns) *columns = mode.col;
    if (rows) *rows = mode.row;
    return 0;
}

int32_t kxSetConsoleSize(uint32_t columns, uint32_t rows) {
    VIOMODEINFO mode;
    memset(&mode, 0, sizeof mode);
    mode.cb = kModeRecordRead;
    (void)VioGetMode(&mode, 0);  // only the fields not set below matter
    mode.col = static_cast<USHORT>(columns);
    mode.row = static_cast<USHORT>(rows);
    mode.vres = rows > 28 ? 480 : 400;
    mode.cb = kModeRecordSet;
    return VioSetMode(&mode, 0) != NO_ERROR ? kVideoError : 0;
}

uint32_t kxBeep(uint32_t frequency, uint32_t durationMs) { return DosBeep(frequency, durationMs); }

uint32_t kxSleep(uint32_t msec) { return DosSleep(msec); }

uint32_t kxReadableBytes(const void* start, uint32_t count, int32_t direction) {
    if (count == 0) return 0;
    return os2ReadableBytes(start, count, direction);
}

int32_t kxSetMaxFH(uint32_t count) { return kxMapSysRc(static_cast<int32_t>(DosSetMaxFH(count))); }

int32_t kxSetProcessCp(uint32_t cp) { return kxMapSysRc(static_cast<int32_t>(DosSetProcessCp(cp))); }

int32_t kxQueryCp(uint32_t n, uint32_t* array) {
    if (n == 0 || !array) return 1;
    ULONG bytes = 0;
    // The first element receives the count; the code pages follow it.
    (void)DosQueryCp((n - 1) * 4, array + 1, &bytes);
    array[0] = bytes / 4;
    return 0;
}

uint32_t kxDisableHardErrors(void) { return DosError(FERR_DISABLEHARDERR); }
