// Log file trimming (keep the last bytes once a trigger size is reached) and
// archiving through a command.
//
// This file holds only operating-system-independent code.
#ifndef KXLIB_LOG_KXTRIM_H
#define KXLIB_LOG_KXTRIM_H

#include <cstdint>

int kxTrimFile(const char* path, uint32_t keep, uint32_t trigger);
// The command's $(NAME) is replaced by the path quoted for the shell, so a
// file name cannot add commands.
int kxArchiveFile(const char* path, uint32_t keep, uint32_t trigger, uint32_t age, const char* command);

#endif
