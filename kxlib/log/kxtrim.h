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
// smaller than trigger, or not larger than keep), 1 when the status cannot be
// read, the file cannot be had exclusively at once (another process holds
// it: unchanged), or a step fails (then the file is not cut short).
int kxTrimFile(const char* path, uint32_t keep, uint32_t trigger);
// Age 0 or no command: kxTrimFile. Else, when the file is at least age
// seconds old or keep bytes large, runs the command through /bin/sh -c and
// deletes the file when it ends with 0. Each $(NAME) in the command is
// replaced by the file's host path quoted for the shell, so a file name
// cannot add commands; a command that would not fit 4095 characters after
// that is refused (1, nothing run). Returns 0 (nothing to do, or archived),
// 1 (status unreadable, or refused), or the command's non-zero status.
int kxArchiveFile(const char* path, uint32_t keep, uint32_t trigger, uint32_t age, const char* command);

#endif
