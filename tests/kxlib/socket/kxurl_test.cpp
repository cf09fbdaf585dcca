// SPDX-License-Identifier: Apache-2.0
// URL and address resolution of the socket object. The service and protocol
// names come from the host's databases (/etc/services, /etc/protocols from
// Debian's netbase, which the test scripts install).
#include <cstring>
#include <string>
#include <vector>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "kxlib/socket/kxsocket.h"
#include "kxlib/util/kxerror.h"
#include "kxsocktest.h"

namespace {

using socktest::Hermetic;

class KxResolvUrl : public Hermetic {};

struct UrlCase {
    const char* fault;  // what a failure of this row would reveal
    const char* url;
    int32_t rc;
    uint32_t proto;
    uint32_t addr;
    uint32_t port;
    const char* host;
    const char* rest;
};

const UrlCase kUrlCases[] = {
    {"any address, any port", "tcp://*:0", 0, 6, 0, 0, "*", ""},
    {"scheme compared with case", "TCP://10.1.2.3:9100", 0, 6, 0x0A010203, 9100, "10.1.2.3", ""},
    {"missing port not 0", "tcp://10.1.2.3", 0, 6, 0x0A010203, 0, "10.1.2.3", ""},
    {"udp protocol number", "udp://*:515", 0, 17, 0, 515, "*", ""},
    {"mixed-case udp", "uDp://*:1", 0, 17, 0, 1, "*", ""},
    {"'*' scheme not protocol 0", "*://127.0.0.1:7", 0, 0, 0x7F000001, 7, "127.0.0.1", ""},
    {"leading white space not skipped", " \t\r\n tcp://*:1", 0, 6, 0, 1, "*", ""},
    {"text without :// accepted", "10.1.2.3:9100", 115, 0, 0, 0, "", ""},
    {"empty scheme accepted", "://10.1.2.3:9100", 115, 0, 0, 0, "", ""},
    {"empty host accepted", "tcp://:9100", 115, 0, 0, 0, "", ""},
    {"letters taken as a port", "tcp://*:abc", 115, 0, 0, 0, "", ""},
    {"digits before letters lost", "tcp://*:12ab", 0, 6, 0, 12, "*", ""},
    {"highest port refused", "tcp://10.1.2.3:65535", 0, 6, 0x0A010203, 65535, "10.1.2.3", ""},
    {"one above the highest port wrapped to 0", "tcp://10.1.2.3:65536", 115, 0, 0, 0, "", ""},
    {"typo port wrapped to another service (32891)", "tcp://10.1.2.3:98427", 115, 0, 0, 0, "", ""},
    {"negative port wrapped to 65535", "tcp://10.1.2.3:-1", 115, 0, 0, 0, "", ""},
    {"port of 2^32 wrapped to 0", "tcp://10.1.2.3:4294967296", 115, 0, 0, 0, "", ""},
    {"port beyond 64 bits taken", "tcp://*:99999999999999999999999", 115, 0, 0, 0, "", ""},
    {"service port replaced a refused port", "ftp://*:70000", 115, 0, 0, 0, "", ""},
    {"rest not split off", "tcp://10.1.2.3:9100/queue", 0, 6, 0x0A010203, 9100, "10.1.2.3", "queue"},
    {"rest without port", "tcp://10.1.2.3/a/b", 0, 6, 0x0A010203, 0, "10.1.2.3", "a/b"},
    {"service without port: its port", "ftp://*", 0, 6, 0, 21, "*", ""},
    {"service with port 0: its port", "ftp://*:0", 0, 6, 0, 21, "*", ""},
    {"service with port: the URL's port", "ftp://*:2121", 0, 6, 0, 2121, "*", ""},
    {"protocol database not consulted", "icmp://*", 0, 1, 0, 0, "*", ""},
    {"host name not looked up", "tcp://localhost:80", 0, 6, 0x7F000001, 80, "localhost", ""},
    {"unknown scheme accepted", "nosuchscheme://*:1", 124, 0, 0, 1, "*", ""},
    {"unknown host accepted", "tcp://no-such-host-label-that-is-far-too-long-for-any-dns-name-"
                              "0123456789abcdef:1",
     124, 6, 0, 1, "no-such-host-label-that-is-far-too-long-for-any-dns-name-0123456789abcdef", ""},
};

TEST_F(KxResolvUrl, Table) {
    for (const UrlCase& c : kUrlCases) {
        SCOPED_TRACE(std::string(c.fault) + ": " + c.url);
        kxSocket s;
        uint32_t proto = 99, addr = 99, port = 99;
        char host[80] = "";
        std::vector<char> rest(std::strlen(c.url) + 1, 0);
        int32_t rc = s.ResolvURL(c.url, &proto, &addr, &port, host, rest.data());
        EXPECT_EQ(rc, c.rc);
        if (rc == 0) {
            EXPECT_EQ(proto, c.proto);
            EXPECT_EQ(addr, c.addr);
            EXPECT_EQ(port, c.port);
            EXPECT_STREQ(host, c.host);
            EXPECT_STREQ(rest.data(), c.rest);
        } else if (rc == 124) {
            EXPECT_EQ(port, c.port);
            EXPECT_STREQ(host, c.host);
        }
    }
}

TEST_F(KxResolvUrl, OutputsAreOptional) {
    kxSocket s;
    EXPECT_EQ(s.ResolvURL("tcp://10.1.2.3:9100/queue", nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    uint32_t port = 0;
    EXPECT_EQ(s.ResolvURL("ftp://*", nullptr, nullptr, &port, nullptr, nullptr), 0);
    EXPECT_EQ(port, 21u);
    // Without an address output the host is never looked at.
    uint32_t proto = 0;
    EXPECT_EQ(s.ResolvURL("udp://no-such-host-label-that-is-far-too-long-for-any-dns-name-0123456789:1", &proto,
                          nullptr, nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(proto, 17u);
}

// A host the resolver cannot find is told in the resolver's own words, not
// as the text of code 124 ("No such file or directory"); the words last only
// until the next look-up, and other codes keep their own texts.
TEST_F(KxResolvUrl, FailureTextIsTheResolversReason) {
    kxSocket s;
    uint32_t addr = 0;
    ASSERT_EQ(s.ResolvURL("tcp://no-such-host.invalid:9100", nullptr, &addr, nullptr, nullptr, nullptr), 124);
    const std::string why = s.FailureText(124);
    // Which of the two depends on whether this machine can reach a resolver.
    EXPECT_TRUE(why == "Name or service not known" || why == "Temporary failure in name resolution") << why;
    EXPECT_STREQ(s.FailureText(166), kxErrorText(166));

    ASSERT_EQ(s.ResolvURL("nosuchscheme://*:1", nullptr, &addr, nullptr, nullptr, nullptr), 124);
    EXPECT_STREQ(s.FailureText(124), kxErrorText(124));
}

// The dotted conversion reports failure as all ones, so this address goes on
// to the name lookup; the host's lookup may or may not know it.
TEST_F(KxResolvUrl, AllOnesAddressIsLookedUpByName) {
    kxSocket s;
    uint32_t addr = 0;
    int32_t rc = s.ResolvURL("tcp://255.255.255.255:1", nullptr, &addr, nullptr, nullptr, nullptr);
    if (rc == 0)
        EXPECT_EQ(addr, 0xFFFFFFFFu);
    else
        EXPECT_EQ(rc, 124);
}

TEST_F(KxResolvUrl, CallersTextIsUnchanged) {
    const char original[] = "  tcp://10.1.2.3:9100/queue/x";
    char text[sizeof original];
    std::memcpy(text, original, sizeof original);
    kxSocket s;
    char host[80];
    char rest[sizeof original];
    ASSERT_EQ(s.ResolvURL(text, nullptr, nullptr, nullptr, host, rest), 0);
    EXPECT_EQ(std::memcmp(text, original, sizeof original), 0);
    EXPECT_STREQ(rest, "queue/x");
}

// Scheme and host count with their first 79 characters; longer ones are cut
// there and never written beyond the 80-character buffers (the sanitizer
// build sees any overrun).
TEST_F(KxResolvUrl, LongHostsAndSchemesAreCut) {
    for (size_t length : {79u, 80u, 5000u}) {
        SCOPED_TRACE(length);
        std::string longHost(length, 'h');
        kxSocket s;
        struct {
            char host[80];
            char guard[16];
        } out;
        std::memset(&out, 'G', sizeof out);
        uint32_t addr = 0, port = 0;
        EXPECT_EQ(s.ResolvURL(("tcp://" + longHost + ":7").c_str(), nullptr, &addr, &port, out.host, nullptr), 124);
        EXPECT_EQ(std::string(out.host), longHost.substr(0, 79));
        EXPECT_EQ(port, 7u);
        for (char g : out.guard) EXPECT_EQ(g, 'G');

        std::string longScheme(length, 's');
        EXPECT_EQ(s.ResolvURL((longScheme + "://*:7").c_str(), nullptr, &addr, nullptr, nullptr, nullptr), 124);
        // A scheme cut to 79 characters is still looked up: "udp" padded
        // with blanks stays unknown rather than matching by prefix.
        EXPECT_EQ(s.ResolvURL(("udp" + std::string(length, ' ') + "://*").c_str(), nullptr, nullptr, nullptr,
                              nullptr, nullptr),
                  124);
    }
}

struct SplitCase {
    const char* text;
    const char* scheme;
    const char* host;
    const char* port;
    const char* rest;
};

TEST(KxSplitUrl, Parts) {
    const SplitCase cases[] = {
        {"tcp://h:1/r", "tcp", "h", "1", "r"},
        {" \ttcp://h", "tcp", "h", "", ""},
        {"h:1", "", "h", "1", ""},
        {"  h/rest/more", "", "h", "", "rest/more"},
        {"s://:9/", "s", "", "9", ""},
        {"", "", "", "", ""},
        {"a://b://c", "a", "b", "", "/c"},
        {"tcp://[2001:db8::1]:9100/q", "tcp", "2001:db8::1", "9100", "q"},
        {"tcp://[::1]", "tcp", "::1", "", ""},
        {"tcp://[::1]x:9", "tcp", "", "9", ""},
        {"tcp://[::1:9", "tcp", "[", ":1:9", ""},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = c.text;
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back(0);
        char *scheme, *host, *port, *rest;
        EXPECT_EQ(kxSocket::SplitURL(buf.data(), &scheme, &host, &port, &rest), 0);
        EXPECT_STREQ(scheme, c.scheme);
        EXPECT_STREQ(host, c.host);
        EXPECT_STREQ(port, c.port);
        EXPECT_STREQ(rest, c.rest);
    }
}

}  // namespace

namespace {

std::string shown(const struct sockaddr_storage& a) {
    char text[80];
    kxSocket::FormatEndPoint(a, text, sizeof text);
    return text;
}

}  // namespace

// Both families come back, each with the URL's port, in bracket form for
// IPv6; the IPv4 interface of ResolvURL knows no IPv6 address.
TEST_F(KxResolvUrl, AddressesOfBothFamilies) {
    struct {
        const char* url;
        int32_t rc;
        const char* first;
        const char* host;
    } cases[] = {
        {"tcp://[2001:db8::1]:9100", 0, "[2001:db8::1]:9100", "2001:db8::1"},
        {"TCP://[::1]:7", 0, "[::1]:7", "::1"},
        {"tcp://10.1.2.3:9100", 0, "10.1.2.3:9100", "10.1.2.3"},
        {"tcp://127.1:80", 0, "127.0.0.1:80", "127.1"},
        {"tcp://*:0", 0, "*:0", "*"},
        {"tcp://[zz::1]:9100", 124, "", "zz::1"},
        {"tcp://[::1]x:9100", 115, "", ""},
        {"tcp://2001:db8::1:9100", 115, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        kxSocket s;
        struct sockaddr_storage list[4];
        int32_t count = -1;
        uint32_t proto = 0, port = 0;
        char host[80] = "";
        ASSERT_EQ(s.ResolvAddresses(c.url, &proto, &port, list, 4, &count, host), c.rc);
        EXPECT_STREQ(host, c.host);
        if (c.rc != 0) {
            EXPECT_EQ(count, 0);
            continue;
        }
        ASSERT_EQ(count, 1);
        EXPECT_EQ(proto, 6u);
        EXPECT_EQ(shown(list[0]), c.first);
    }
    kxSocket s;
    uint32_t addr = 0;
    EXPECT_EQ(s.ResolvURL("tcp://[::1]:9100", nullptr, &addr, nullptr, nullptr, nullptr), 124);
}

// The print server's strict form: tcp://HOST:PORT and nothing else. Each
// refused row is a URL that was once served (another port, another
// protocol, or a part silently dropped).
TEST(KxCheckTcpUrl, Table) {
    struct {
        const char* url;
        int32_t rc;
    } cases[] = {
        {"tcp://printer:9100", 0},
        {"TCP://printer.example.org:1", 0},
        {"tcp://10.1.2.3:65535", 0},
        {"tcp://[2001:db8::1]:9100", 0},
        {"tcp://[::ffff:10.1.2.3]:9100", 0},
        {"tcp://my_printer-2:09100", 0},
        {"tcp://h:9100junk", 115},
        {"tcp://h:91O0", 115},
        {"tcp://h:9100/path", 115},
        {"tcp://h:9100/", 115},
        {"tcp://h:9100?q=1", 115},
        {"tcp://h:9100#top", 115},
        {"tcp://user@h:9100", 115},
        {"tcp://user:pw@h:9100", 115},
        {"udp://h:9100", 115},
        {"http://h:9100", 115},
        {"*://h:9100", 115},
        {"ftp://h", 115},
        {"tcp://h", 115},
        {"tcp://h:", 115},
        {"tcp://h:0", 115},
        {"tcp://h:65536", 115},
        {"tcp://h:-1", 115},
        {"tcp://h:+9100", 115},
        {"tcp://h: 9100", 115},
        {"tcp://:9100", 115},
        {"tcp://*:9100", 115},
        {" tcp://h:9100", 115},
        {"tcp://h:9100 ", 115},
        {"tcp:/h:9100", 115},
        {"h:9100", 115},
        {"tcp://2001:db8::1:9100", 115},
        {"tcp://[2001:db8::1:9100", 115},
        {"tcp://[printer]:9100", 115},
        {"tcp://[]:9100", 115},
        {"tcp://[::1]x:9100", 115},
        {"tcp://h\\x:9100", 115},
        {"tcp://h%41:9100", 115},
        {"", 115},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(kxSocket::CheckTcpUrl(c.url), c.rc);
    }
    EXPECT_EQ(kxSocket::CheckTcpUrl(nullptr), 115);
}
