// SPDX-License-Identifier: Apache-2.0
// The runtime's environment: giving a variable of the process's own
// environment a value, as the platform runtime's putenv does. The layer's
// readers (KXRUNDIR, KXPROFILE, ...) see the value from then on.
#ifndef OS2_OS2ENV_H
#define OS2_OS2ENV_H

// Gives name the value unless it already has a non-empty one: an empty
// value counts as unset, as the layer's readers take it. Both texts are
// copied. Returns 0 (also when the variable is kept), or -1 with errno:
// EINVAL for a null value, or a name that is null, empty or holds "=";
// ENOMEM when there is no room. Not for use while other threads read or
// change the environment.
int os2SetEnvDefault(const char* name, const char* value);

#endif
