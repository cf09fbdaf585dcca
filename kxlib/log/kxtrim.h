// SPDX-License-Identifier: Apache-2.0
// Log file trimming (keep the last bytes once a trigger size is reached) and
// archiving through a command.
//
// This file holds only operating-system-independent code.
#ifndef KXLIB_LOG_KXTRIM_H
#define KXLIB_LOG_KXTRIM_H

#include <cstdint>

// Cuts the file back to its last keep bytes once it has reached trigger
// (0: keep + keep / 4), moving them to the front inside the same file,
// untranslated, in 64 KB steps. Returns 0 when done or nothing to do (keep 0,
// smaller than trigger, or not larger than keep); 1 when the status cannot be
// read (also: no file yet) or the file cannot be had exclusively at once
// (another process holds it: unchanged); the result code of the failure
// (101..299, never 0 or 1) when a read, write, seek or the size change
// fails: the file is then never cut, so no byte that was not moved is lost,
// though some may have been moved to the front already.
int kxTrimFile(const char* path, uint32_t keep, uint32_t trigger);
// Age 0 or no command: kxTrimFile. Else, when the file is at least age
// seconds old or keep bytes large, runs the command as /bin/sh -c command sh
// <file's host path> and deletes the file when it ends with 0. Each $(NAME)
// in the command becomes a reference to $1 fit for the quoting around it
// ("$1" bare, $1 inside "...", '"$1"' inside '...'): the name never enters
// the command text, so it cannot add commands, and the command finds the
// file however it quotes $(NAME). A relative path is passed as ./path. A
// command of 4096 characters or more is refused (1, nothing run). Returns 0
// (nothing to do, or archived), 1 (status unreadable, or refused), or the
// command's non-zero status.
int kxArchiveFile(const char* path, uint32_t keep, uint32_t trigger, uint32_t age, const char* command);

#endif
