// SPDX-License-Identifier: Apache-2.0
// sock_errno in BSD numbering: the table walked both ways, and the numbers
// where Linux and BSD disagree.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>

#include "os2/os2sock.h"

namespace {

// Walks BSD numbers 1 to 81 one by one. Each number outside noHost must give a host errno above 0
// that no other BSD number gave, must map back to itself, and must give 10000 plus itself as the
// sock errno. For example, host ECONNREFUSED is BSD 61 and sock errno 10061. The numbers 0 and 82
// lie outside the table and give -1.
TEST(Os2Sock, EveryBsdNumberRoundTrips) {
    // BSD numbers the host has no errno for.
    const std::set<int> noHost = {67, 72, 73, 74, 75, 76, 79, 80, 81};
    std::set<int> hosts;
    for (int bsd = 1; bsd <= 81; bsd++) {
        int host = os2HostErrnoFromBsd(bsd);
        if (noHost.count(bsd)) {
            EXPECT_EQ(-1, host) << "BSD " << bsd;
            continue;
        }
        // ASSERT stops the test at the first gap, because the round-trip checks below would mean
        // nothing with -1 as the host number.
        ASSERT_GT(host, 0) << "BSD " << bsd << " lacks its host errno";
        EXPECT_TRUE(hosts.insert(host).second) << "two BSD numbers for host " << host;
        EXPECT_EQ(bsd, os2BsdErrnoFromHost(host)) << "BSD " << bsd;
        EXPECT_EQ(10000 + bsd, os2SockErrnoFromHost(host));
    }
    EXPECT_EQ(-1, os2HostErrnoFromBsd(0));
    EXPECT_EQ(-1, os2HostErrnoFromBsd(82));
}

// Host errnos that map to no BSD number must come out of os2SockErrnoFromHost as SOCEUNKNOWNBASE
// plus the host number, so the caller still sees the original value.
TEST(Os2Sock, EveryHostErrnoRoundTripsOrStaysUnknown) {
    for (int host = 1; host < 134; host++) {
        int bsd = os2BsdErrnoFromHost(host);
        if (bsd < 0) {
            // Not a number any mapping holds: it is seen and recorded above.
            EXPECT_EQ(SOCEUNKNOWNBASE + host, os2SockErrnoFromHost(host));
        } else {
            EXPECT_EQ(host, os2HostErrnoFromBsd(bsd)) << "host " << host;
        }
    }
}

// Pairs of names that may share one host number, EAGAIN/EWOULDBLOCK and EOPNOTSUPP/ENOTSUP, must
// give the same sock errno. EPROTO has no BSD number, so it takes the unknown base.
TEST(Os2Sock, NumbersThatDifferBetweenTheHosts) {
    const struct {
        int hostErrno;
        int sockErrno;
    } cases[] = {
        {ECONNREFUSED, 10061}, {ETIMEDOUT, 10060}, {EAGAIN, 10035},     {EWOULDBLOCK, 10035},
        {ECONNRESET, 10054},   {EPIPE, 10032},     {EDEADLK, 10011},    {EINPROGRESS, 10036},
        {ENOTSOCK, 10038},     {EADDRINUSE, 10048}, {EHOSTUNREACH, 10065}, {ENOTCONN, 10057},
        {EOPNOTSUPP, 10045},   {ENOTSUP, 10045},   {ENAMETOOLONG, 10063}, {ENOSYS, 10078},
        {EINTR, 10004},        {EBADF, 10009},     {EPROTO, SOCEUNKNOWNBASE + EPROTO},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.sockErrno, os2SockErrnoFromHost(c.hostErrno)) << "host errno " << c.hostErrno;
    }
}

// An errno of 0 must give 0, not 10000. Reading the sock errno must leave errno as it was.
TEST(Os2Sock, SockErrnoReadsErrnoWithoutChangingIt) {
    errno = 0;
    EXPECT_EQ(0, sock_errno());
    errno = ECONNREFUSED;
    EXPECT_EQ(10061, sock_errno());
    EXPECT_EQ(ECONNREFUSED, errno);
}

}  // namespace
