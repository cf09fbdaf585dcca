// SPDX-License-Identifier: Apache-2.0
// Test support: a real failing read system call. The kernel's seccomp filter
// makes every read() of exactly `count` bytes in the calling process fail
// with an errno of the test's choosing, so that code which reads in blocks
// of a known size meets the failure where a disk would give it. For forked
// children only (testenv::runForked): the filter cannot be taken back.
#ifndef TESTS_SUPPORT_FAILREADS_H
#define TESTS_SUPPORT_FAILREADS_H

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cstddef>
#include <cstdint>

namespace testenv {

// True when the filter is in place. The count is compared with the low 32
// bits of read's third argument, which lie first on a little-endian machine
// only; elsewhere nothing is installed and the result is false.
inline bool failReadsOf(uint32_t count, int err) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_read, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, count, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(err) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
#else
    (void)count;
    (void)err;
    return false;
#endif
}

}  // namespace testenv

#endif
