// SPDX-License-Identifier: Apache-2.0
// The socket library's error number in BSD numbering.
//
// The table is written with the host's symbolic names against the BSD
// numbers, never by equal numbers: the two numberings agree for most errno
// values up to 34 but not all (the host's EAGAIN is 11, which is EDEADLK in
// BSD; the host's EDEADLK is 35, which is EAGAIN in BSD), and all socket
// errors differ.
#include "os2/os2sock.h"

#include <cerrno>

namespace {

struct BsdRow {
    int hostErrno;
    int bsdErrno;
};

// BSD numbers without a host errno (EPROCLIM 67, EBADRPC 72 to
// EPROCUNAVAIL 76, EFTYPE 79, EAUTH 80, ENEEDAUTH 81) have no row. The host
// names EWOULDBLOCK and ENOTSUP are the same numbers as EAGAIN and
// EOPNOTSUPP here, so each appears once.
const BsdRow kBsdTable[] = {
    {EPERM, 1},
    {ENOENT, 2},
    {ESRCH, 3},
    {EINTR, 4},
    {EIO, 5},
    {ENXIO, 6},
    {E2BIG, 7},
    {ENOEXEC, 8},
    {EBADF, 9},
    {ECHILD, 10},
    {EDEADLK, 11},
    {ENOMEM, 12},
    {EACCES, 13},
    {EFAULT, 14},
    {ENOTBLK, 15},
    {EBUSY, 16},
    {EEXIST, 17},
    {EXDEV, 18},
    {ENODEV, 19},
    {ENOTDIR, 20},
    {EISDIR, 21},
    {EINVAL, 22},
    {ENFILE, 23},
    {EMFILE, 24},
    {ENOTTY, 25},
    {ETXTBSY, 26},
    {EFBIG, 27},
    {ENOSPC, 28},
    {ESPIPE, 29},
    {EROFS, 30},
    {EMLINK, 31},
    {EPIPE, 32},
    {EDOM, 33},
    {ERANGE, 34},
    {EAGAIN, 35},
    {EINPROGRESS, 36},
    {EALREADY, 37},
    {ENOTSOCK, 38},
    {EDESTADDRREQ, 39},
    {EMSGSIZE, 40},
    {EPROTOTYPE, 41},
    {ENOPROTOOPT, 42},
    {EPROTONOSUPPORT, 43},
    {ESOCKTNOSUPPORT, 44},
    {EOPNOTSUPP, 45},
    {EPFNOSUPPORT, 46},
    {EAFNOSUPPORT, 47},
    {EADDRINUSE, 48},
    {EADDRNOTAVAIL, 49},
    {ENETDOWN, 50},
    {ENETUNREACH, 51},
    {ENETRESET, 52},
    {ECONNABORTED, 53},
    {ECONNRESET, 54},
    {ENOBUFS, 55},
    {EISCONN, 56},
    {ENOTCONN, 57},
    {ESHUTDOWN, 58},
    {ETOOMANYREFS, 59},
    {ETIMEDOUT, 60},
    {ECONNREFUSED, 61},
    {ELOOP, 62},
    {ENAMETOOLONG, 63},
    {EHOSTDOWN, 64},
    {EHOSTUNREACH, 65},
    {ENOTEMPTY, 66},
    {EUSERS, 68},
    {EDQUOT, 69},
    {ESTALE, 70},
    {EREMOTE, 71},
    {ENOLCK, 77},
    {ENOSYS, 78},
};

}  // namespace

int os2BsdErrnoFromHost(int hostErrno) {
    for (const BsdRow& row : kBsdTable) {
        if (row.hostErrno == hostErrno) return row.bsdErrno;
    }
    return -1;
}

int os2HostErrnoFromBsd(int bsdErrno) {
    for (const BsdRow& row : kBsdTable) {
        if (row.bsdErrno == bsdErrno) return row.hostErrno;
    }
    return -1;
}

int os2SockErrnoFromHost(int hostErrno) {
    if (hostErrno == 0) return 0;
    int bsd = os2BsdErrnoFromHost(hostErrno);
    if (bsd < 0) return SOCEUNKNOWNBASE + hostErrno;
    return SOCEBASEERR + bsd;
}

int sock_errno(void) { return os2SockErrnoFromHost(errno); }
