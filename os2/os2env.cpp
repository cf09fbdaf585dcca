// SPDX-License-Identifier: Apache-2.0
// The runtime's environment on the host's: setenv copies both texts, so
// the caller's may go away.
#include "os2/os2env.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

int os2SetEnvDefault(const char* name, const char* value) {
    if (name == nullptr || name[0] == '\0' || std::strchr(name, '=') != nullptr || value == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const char* current = getenv(name);
    if (current != nullptr && current[0] != '\0') return 0;
    return setenv(name, value, 1) == 0 ? 0 : -1;
}
