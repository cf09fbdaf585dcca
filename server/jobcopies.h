// SPDX-License-Identifier: Apache-2.0
// The port's job copies JOBnnnnn.TRC: each job's bytes as the client sent
// them, in the directory named like the port below TMP (switched on by
// making that directory). The copies are an audit trail, so none is ever
// lost without a word:
//   - job numbers go on across restarts: at start the numbering continues
//     after the newest copy in the directory, so that log lines and copies
//     keep matching (a server that began at 1 again replaced the copies of
//     the run before without a word);
//   - with copies kept, after 99999 the numbering wraps to 1, and the copy
//     it reaches is then the oldest one, never a newer one;
//   - NETJOB_COPY_KEEP (a number of copies; 0, the default, keeps all)
//     removes the oldest copies beyond it after each new one;
//   - a copy that cannot be written whole (a full disk, a file size limit)
//     costs one "W" line and is removed, never left short without a word;
//   - a connection that sends no byte gets no copy and counts nothing
//     towards NETJOB_COPY_KEEP: the copy is made with the job's first byte,
//     so empty connections cannot push the real jobs' copies out.
// Files are created, listed and removed through the platform's trusted
// walk (os2walk.h), like every file the server writes.
//
// This file holds only operating-system-independent code.
#ifndef SERVER_JOBCOPIES_H
#define SERVER_JOBCOPIES_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>

#include "server/textsizes.h"

// The highest number a copy's name holds in its five digits.
const uint32_t kCopyNumberMax = 99999;

// A copy found in the directory at start.
struct FoundCopy {
    uint32_t number;  // 1 to kCopyNumberMax
    int64_t mtimeNs;  // its last change
};

// The newest of n copies: the one changed last; among copies changed at
// the same time (a coarse clock, a restored backup), the one the numbering
// reached last, whose successor is not among them. 0 when n is 0.
uint32_t NewestCopy(const FoundCopy* copies, size_t n);

// The job number after last: with copies kept, 1 after kCopyNumberMax.
uint64_t NextJobNumber(bool copiesKept, uint64_t last);

// The number of a copy's file name (JOB00042.TRC gives 42), 0 for any
// other name.
uint32_t CopyNumberOf(const char* name);

struct JobCopies {
    const char* traceDir = nullptr;  // TMP, read at start
    const char* pipeName = nullptr;
    bool kept = false;  // the copy directory existed at start: numbers continue and wrap
    uint32_t keep = 0;  // NETJOB_COPY_KEEP; 0: all
    std::deque<uint32_t> oldestFirst;  // the copies kept, when keep is set
    // The current job's copy: wanted once its directory passed, made with
    // the job's first byte.
    bool wanted = false;
    FILE* file = nullptr;
    uint64_t job = 0;
    uint64_t written = 0;
    bool failed = false;
    char path[NETJOB_PATH_SIZE] = "";
};

// Reads NETJOB_COPY_KEEP and, when the port's copy directory exists, the
// copies in it. Returns the number the job numbering continues after (the
// newest copy's), 0 when there are none.
uint64_t JobCopiesStart(JobCopies* c, const char* traceDir, const char* pipeName);

// Readies the copy of job when the port's copy directory exists; true when
// the job is copied (once it has a byte). A directory the trust rule
// refuses gets a "W" line and no copy.
bool JobCopyOpen(JobCopies* c, uint64_t job);
// Appends a block; the first creates the copy ("D Trace" line; a file the
// trust rule refuses gets a "W" line and no copy). After a failed write
// the rest of the job is not copied.
void JobCopyWrite(JobCopies* c, const void* data, size_t length);
// Closes the copy: a copy not written whole is removed with one "W" line;
// a whole one counts towards NETJOB_COPY_KEEP, and the oldest beyond it go.
void JobCopyClose(JobCopies* c);

#endif
