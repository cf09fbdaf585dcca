// This file holds only operating-system-independent code.
//
// The spooler port registry: the served pipe as a key of the application
// PM_SPOOLER_PORT in the system profile (value ";" with its terminator), so
// that a print queue can be attached to it, and the listing for "-l".
#include <cstdio>
#include <cstring>

#include "kxlib/log/kxlog.h"
#include "kxlib/util/kxtext.h"
#include "os2/os2prf.h"
#include "server/netjob.h"
#include "server/operator.h"

static const char spoolerApp[] = "PM_SPOOLER_PORT";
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
    char keys[512];
    ULONG keysLength = sizeof keys;
    if (!PrfQueryProfileData(HINI_SYSTEMPROFILE, spoolerApp, nullptr, keys, &keysLength)) {
        theLog->Print('E', "Error: QueryProfileData\n");
        return 1;
    }
    if (keysLength > sizeof keys) keysLength = sizeof keys;

    // Each name ends with its terminator and an empty name ends the list.
    // A list cut by the buffer may end inside a name: that name is not
    // listed, since a query with a cut name would ask for another key.
    ULONG pos = 0;
    while (pos < keysLength && keys[pos] != '\0') {
        const char* key = keys + pos;
        const void* end = memchr(key, '\0', keysLength - pos);
        if (!end) break;
        const ULONG keyLength = static_cast<ULONG>(static_cast<const char*>(end) - key);

        char value[257];
        ULONG valueLength = sizeof value - 1;
        if (!PrfQueryProfileData(HINI_SYSTEMPROFILE, spoolerApp, key, value, &valueLength)) {
            theLog->Print('E', "Error: QueryProfileData\n");
            return 1;
        }
        if (valueLength > sizeof value - 1) valueLength = sizeof value - 1;
        value[valueLength] = '\0';
        printf("%s  '%s'  '%s'\n", spoolerApp, key, value);
        pos += keyLength + 1;
    }
    return 0;
}
