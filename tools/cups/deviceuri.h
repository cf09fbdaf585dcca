// SPDX-License-Identifier: Apache-2.0
// This file holds only operating-system-independent code.
//
// The CUPS backend's device URIs: netjob:/PIPE/NAME[?options] for the
// port's pipe \PIPE\NAME, read strictly, and device discovery, which
// lists one URI per pipe port registered in the system profile.
#ifndef TOOLS_CUPS_DEVICEURI_H
#define TOOLS_CUPS_DEVICEURI_H

#include <cstddef>

#include "protocol/pipename.h"
#include "tools/cups/backendpolicy.h"

// A field for a pipe name: a longer name can never be a port the server
// serves.
const size_t kNameSize = kPipeNameMax + 1;

// Turns a device URI netjob:/PIPE/NAME[/NAME...][?options] into the pipe
// name \PIPE\NAME[\NAME...] in upper case and the options. Returns false,
// with pipeName empty and why filled, for any other scheme or form (an
// authority "//", a relative path, percent escapes, empty or dot
// components, a name longer than kPipeNameMax, a fragment, an unknown option).
bool PipeNameFromUri(const char* uri, char (&pipeName)[kNameSize], UnconfirmedPolicy* policy, char* why,
                     size_t whySize);

// Device discovery: one "direct" line per pipe port of PM_SPOOLER_PORT on
// standard output. A profile that does not exist yet or cannot be read
// lists nothing. Always CUPS_BACKEND_OK.
int ListDevices();

#endif
