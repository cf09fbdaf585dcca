// SPDX-License-Identifier: Apache-2.0
// Replacing a small file whole, so that a reader sees either the old or the
// new content and never a torn one (files other programs poll, such as a
// monitoring collector's).
#ifndef OS2_OS2REPLACE_H
#define OS2_OS2REPLACE_H

#include "os2def.h"

// Writes length bytes of data to a temporary file beside path (the same
// name with a random suffix, so it never matches a reader's "*.ext"
// pattern), gives it mode, and renames it over path: the rename is the one
// step readers can see. Not synced to disk: a file rewritten this often is
// worth less than the time a sync costs each write. path is a platform path
// (os2path.h), checked by the trust rule (os2trust.h) first:
// ERROR_ACCESS_DENIED when refused, os2TrustRefusal says why. NO_ERROR, or
// a mapped errno of the step that failed (the
// temporary file is then removed and path is as it was);
// ERROR_INVALID_PARAMETER for a null path or data.
APIRET os2ReplaceFile(const char* path, const void* data, ULONG length, unsigned mode);

#endif
