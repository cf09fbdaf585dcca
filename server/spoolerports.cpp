// SPDX-License-Identifier: Apache-2.0
// This file holds only operating-system-independent code.
//
// The spooler port registry: the served pipe as a key of the application
// PM_SPOOLER_PORT in the system profile (value ";" with its terminator), so
// that a print queue can be attached to it, the listing for "-l", and the
// removal of an entry for "-d".
#include "server/spoolerports.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kxlib/log/kxlog.h"
#include "kxlib/util/kxtext.h"
#include "os2/os2pipeprobe.h"
#include "os2/os2prf.h"
#include "protocol/pipename.h"
#include "server/textsizes.h"
#include "server/operatorhelp.h"

static const char portValue[] = ";";  // stored with its terminator: 2 bytes

// pipeName is the key as it stands: the naming rule upper-cased it.
int RegisterSpoolerPort(const char* pipeName) {
    char value[80];
    ULONG valueLength = sizeof value;
    if (PrfQueryProfileData(HINI_SYSTEMPROFILE, kSpoolerPortApp, pipeName, value, &valueLength) &&
        valueLength == sizeof portValue && memcmp(value, portValue, sizeof portValue) == 0) {
        return 0;
    }

    theLog->Print('N', "New: %s", pipeName);
    if (!PrfWriteProfileData(HINI_SYSTEMPROFILE, kSpoolerPortApp, pipeName, portValue, sizeof portValue)) {
        theLog->Print('E', "Error creating spooler port");
        SpoolerPortHint();
        return 1;
    }
    return 0;
}

// The lines of a profile that could not be read: why, when the profile
// says, then the failed query.
static void LogProfileReadFailed() {
    char why[512];
    if (os2ProfileReadError(why, sizeof why)[0] != '\0') theLog->Print('E', "Profile refused: %s", why);
    theLog->Print('E', "Error: QueryProfileData\n");
}

int ListSpoolerPorts(void) {
    std::string list;
    const APIRET listRc = os2PrfQueryKeys(HINI_SYSTEMPROFILE, kSpoolerPortApp, &list);
    if (listRc != NO_ERROR) {
        // A profile that does not exist yet, or one without the application,
        // is an empty registry.
        if (listRc == ERROR_FILE_NOT_FOUND) return 0;
        LogProfileReadFailed();
        return 1;
    }
    const char* keys = list.data();
    const ULONG keysLength = static_cast<ULONG>(list.size());

    // Each name ends with its terminator and an empty name ends the list.
    // Keys and values are shown as the registry holds them, a value up to
    // its terminator; only what must not reach a terminal or breaks the
    // quoted fields is escaped as \xHH: control bytes, DEL, bytes from 0x80
    // on and the quote. A backslash stays single, so that the usual line
    // is PM_SPOOLER_PORT  '\PIPE\PRT2'  ';' as scripts expect it.
    const int shownForm = KXESC_ASCII | KXESC_PLAIN_BACKSLASH;
    std::vector<char> shownKey;
    std::vector<char> value;
    std::vector<char> shownValue;
    ULONG pos = 0;
    int result = 0;
    while (pos < keysLength && keys[pos] != '\0') {
        const char* key = keys + pos;
        const size_t keyLength = strlen(key);

        // The value whole, however long: its size first.
        ULONG valueLength = 0;
        bool read = PrfQueryProfileData(HINI_SYSTEMPROFILE, kSpoolerPortApp, key, nullptr, &valueLength);
        if (read) {
            value.assign(valueLength + 1, '\0');
            read = PrfQueryProfileData(HINI_SYSTEMPROFILE, kSpoolerPortApp, key, value.data(), &valueLength);
        }
        if (!read) {
            LogProfileReadFailed();
            result = 1;
            break;
        }
        if (valueLength >= value.size()) valueLength = static_cast<ULONG>(value.size() - 1);
        value[valueLength] = '\0';
        const size_t shownLength = strlen(value.data());
        shownKey.assign(4 * keyLength + 1, '\0');
        shownValue.assign(4 * shownLength + 1, '\0');
        kxEscapeText(shownKey.data(), shownKey.size(), key, keyLength, shownForm);
        kxEscapeText(shownValue.data(), shownValue.size(), value.data(), shownLength, shownForm);
        printf("%s  '%s'  '%s'\n", kSpoolerPortApp, shownKey.data(), shownValue.data());
        pos += static_cast<ULONG>(keyLength) + 1;
    }
    return result;
}

int RemoveSpoolerPort(const char* name) {
    // The key as registering makes it, by the ports' naming rule. A name
    // that does not fit is refused, never cut: cut, it would name another
    // port. A name the server would refuse for its "%" or its components
    // may still be in an older or hand-made profile, and can be removed.
    PipeName pipe;
    const PipeNameCheck check = MakePipeName(name, &pipe);
    if (check == PIPENAME_TOO_LONG || check == PIPENAME_NOT_PIPE || check == PIPENAME_NO_PORT) {
        theLog->Print('E', "Invalid Pipename %.40s", name);
        return 2;
    }
    const char* key = pipe.full;
    const APIRET rc = os2PrfDeleteKey(HINI_SYSTEMPROFILE, kSpoolerPortApp, key);
    if (rc == ERROR_FILE_NOT_FOUND) {
        theLog->Print('E', "Not registered: %s", key);
        return 1;
    }
    if (rc != NO_ERROR) {
        char profile[256] = "";
        os2ProfilePath(profile, sizeof profile);
        theLog->Print('E', "Error removing spooler port %s from %s (rc=%d)", key, profile, static_cast<int>(rc));
        char why[512];
        if (os2ProfileWriteRefusal(why, sizeof why)[0] != '\0') theLog->Print('E', "Profile %s refused: %s", profile, why);
        return 1;
    }
    // The entry is gone either way; a server still running keeps its pipe
    // (and registers the port again at its next start).
    if (os2NPipeServed(key) == 1) theLog->Print('N', "Removed: %s (a running netjob still serves it)", key);
    else theLog->Print('N', "Removed: %s", key);
    return 0;
}
