// SPDX-License-Identifier: Apache-2.0
// libFuzzer target: URL splitting, resolution and the strict printer URL
// check of the socket object on arbitrary text. The host is only resolved
// when it is "*", a dotted address or an IPv6 literal, so that the fuzzer
// never floods the name service with lookups; schemes still go through the
// service and protocol databases.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kxlib/socket/kxsocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();  // up to the first NUL, as a C text would be

    // SplitURL on a copy: every part must lie inside the copy.
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back(0);
    char *scheme, *host, *port, *rest;
    kxSocket::SplitURL(copy.data(), &scheme, &host, &port, &rest);
    const char* begin = copy.data();
    const char* end = begin + copy.size();
    for (const char* part : {scheme, host, port, rest})
        if (part[0] != 0 && (part < begin || part >= end)) std::abort();
    struct in6_addr literal;
    bool lookupSafe = std::strcmp(host, "*") == 0 || inet_addr(host) != INADDR_NONE ||
                      inet_pton(AF_INET6, host, &literal) == 1;

    static kxSocket* sock = [] {
        kxSocket* s = new kxSocket();
        s->SetTrace(0, "");
        return s;
    }();
    uint32_t proto = 0, addr = 0, portNo = 0;
    char hostOut[80 + 1];
    hostOut[80] = 'G';
    std::vector<char> restOut(text.size() + 1);
    int32_t rc = sock->ResolvURL(text.c_str(), &proto, lookupSafe ? &addr : nullptr, &portNo, hostOut, restOut.data());
    if (rc != 0 && rc != 115 && rc != 124) std::abort();
    if (hostOut[80] != 'G') std::abort();
    if (rc == 0 && std::strlen(hostOut) > 79) std::abort();

    // A URL the strict check accepts is one the library reads the same way:
    // scheme tcp, a port from 1 to 65535, no rest.
    if (kxSocket::CheckTcpUrl(text.c_str()) == 0) {
        char hostOnly[80 + 1];
        int32_t strictRc = sock->ResolvURL(text.c_str(), &proto, nullptr, &portNo, hostOnly, restOut.data());
        if (strictRc != 0 || proto != 6 || portNo == 0 || portNo > 65535 || restOut[0] != 0) std::abort();
    }
    if (lookupSafe) {
        struct sockaddr_storage list[4];
        int32_t count = -1;
        int32_t allRc = sock->ResolvAddresses(text.c_str(), &proto, &portNo, list, 4, &count, hostOut);
        if (allRc != 0 && allRc != 115 && allRc != 124) std::abort();
        if ((allRc == 0) != (count >= 1 && count <= 4)) std::abort();
        char shown[64];
        for (int32_t i = 0; i < count; ++i) kxSocket::FormatEndPoint(list[i], shown, sizeof shown);
    }
    return 0;
}
