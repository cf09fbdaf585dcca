// SPDX-License-Identifier: Apache-2.0
// Text substitution: delimited names in a text replaced by values, in place.
//
// Mode "t"/"T": quotes protect their contents; an upper-case mode letter
// upper-cases names (kxSubstPairs, kxSubstFormat); kxSubstEnv always does.
// The result is bounded by the 65536-byte work buffer and by textSize where
// a variant takes it; an expansion that does not fit is cut there.
// This file holds only operating-system-independent code.
#ifndef KXLIB_UTIL_KXSUBST_H
#define KXLIB_UTIL_KXSUBST_H

#include <cstddef>

#define KX_SUBST_BUFFER 65536

// The text buffer is assumed to hold KX_SUBST_BUFFER bytes unless the N
// variant gives its size.
char* kxSubstEnv(int mode, const char* open, const char* close, char* text, const char* dflt);
char* kxSubstEnvN(int mode, const char* open, const char* close, char* text, size_t textSize,
                  const char* dflt);
// Pairs: name, value, ..., a null name ends the list.
char* kxSubstPairs(int mode, const char* open, const char* close, char* text, ...);
char* kxSubstPairsN(int mode, const char* open, const char* close, char* text, size_t textSize, ...);
char* kxSubstFormat(int mode, const char* open, const char* close, char* text, const char* name,
                    const char* format, ...) __attribute__((format(printf, 6, 7)));

#endif
