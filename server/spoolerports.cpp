// This file holds only operating-system-independent code.
//
// The spooler port registry: the served pipe as a key of the application
// PM_SPOOLER_PORT in the system profile (value ";" with its terminator), so
// that a print queue can be attached to it, the listing for "-l", and the
// removal of an entry for "-d".
#include <cstdio>
#include <cstring>
#include <string>

#include "kxlib/log/kxlog.h"
#include "kxlib/util/kxtext.h"
#include "os2/os2pipeprobe.h"
#include "os2/os2prf.h"
#include "protocol/pipename.h"
#include "server/netjob.h"
#include "server/operator.h"

static const char* const spoolerApp = kSpoolerPortApp;
static const char portValue[] = ";";  // stored with its terminator: 2 bytes

int RegisterSpoolerPort(const char* pipeName) {
    char key[NETJOB_NAME_SIZE];
    kxCopyField(key, pipeName);
    kxUpperText(key);

    char value[80];
    ULONG valueLength = sizeof value;
    if (PrfQueryProfileData(HINI_SYSTEMPROFILE, spoolerApp, key, value, &valueLength) &&
        valueLength == sizeof portValue && memcmp(value, portValue, sizeof portValue) == 0) {
        return 0;
    }

    theLog->Print('N', "New: %s", key);
    if (!PrfWriteProfileData(HINI_SYSTEMPROFILE, spoolerApp, key, portValue, sizeof portValue)) {
        theLog->Print('E', "Error creating spooler port");
        SpoolerPortHint();
        return 1;
    }
    return 0;
}

int ListSpoolerPorts(void) {
    std::string list;
    const APIRET listRc = os2PrfQueryKeys(HINI_SYSTEMPROFILE, spoolerApp, &list);
    if (listRc != NO_ERROR) {
        // A profile that does not exist yet, or one without the application,
        // is an empty registry.
        if (listRc == ERROR_FILE_NOT_FOUND) return 0;
        char why[512];
        if (os2ProfileReadError(why, sizeof why)[0] != '\0') theLog->Print('E', "Profile refused: %s", why);
        theLog->Print('E', "Error: QueryProfileData\n");
        return 1;
    }
    const char* keys = list.data();
    const ULONG keysLength = static_cast<ULONG>(list.size());

    // Each name ends with its terminator and an empty name ends the list.
    // Names and values are shown escaped: control bytes, bytes from 0x7F
    // on and the quote as \xHH, a backslash doubled, so that no byte of a
    // profile reaches the terminal raw and the fields read back exactly.
    static char shownKey[4 * 1024 + 1];
    static char shownValue[4 * 256 + 1];
    ULONG pos = 0;
    int result = 0;
    while (pos < keysLength && keys[pos] != '\0') {
        const char* key = keys + pos;
        const ULONG keyLength = static_cast<ULONG>(strlen(key));

        char value[257];
        ULONG valueLength = sizeof value - 1;
        if (!PrfQueryProfileData(HINI_SYSTEMPROFILE, spoolerApp, key, value, &valueLength)) {
            theLog->Print('E', "Error: QueryProfileData\n");
            result = 1;
            break;
        }
        if (valueLength > sizeof value - 1) valueLength = sizeof value - 1;
        value[valueLength] = '\0';
        kxEscapeText(shownKey, sizeof shownKey, key, keyLength, KXESC_ASCII);
        kxEscapeText(shownValue, sizeof shownValue, value, strlen(value), KXESC_ASCII);
        printf("%s  '%s'  '%s'\n", spoolerApp, shownKey, shownValue);
        pos += keyLength + 1;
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
    if (!name || check == PIPENAME_TOO_LONG || check == PIPENAME_NOT_PIPE || check == PIPENAME_NO_PORT) {
        theLog->Print('E', "Invalid Pipename %.40s", name ? name : "");
        return 2;
    }
    const char* key = pipe.full;
    const APIRET rc = os2PrfDeleteKey(HINI_SYSTEMPROFILE, spoolerApp, key);
    if (rc == ERROR_FILE_NOT_FOUND) {
        theLog->Print('E', "Not registered: %s", key);
        return 1;
    }
    if (rc != NO_ERROR) {
        char profile[256] = "";
        os2ProfilePath(profile, sizeof profile);
        theLog->Print('E', "Error removing spooler port %s from %s (rc=%d)", key, profile, static_cast<int>(rc));
        return 1;
    }
    // The entry is gone either way; a server still running keeps its pipe
    // (and registers the port again at its next start).
    if (os2NPipeServed(key) == 1) theLog->Print('N', "Removed: %s (a running netjob still serves it)", key);
    else theLog->Print('N', "Removed: %s", key);
    return 0;
}
