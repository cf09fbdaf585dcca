// libFuzzer target: URL splitting and resolution of the socket object on
// arbitrary text. The host is only resolved when it is "*" or a dotted
// address, so that the fuzzer never floods the name service with lookups;
// schemes still go through the service and protocol databases.
#include <arpa/inet.h>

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
    bool lookupSafe = std::strcmp(host, "*") == 0 || inet_addr(host) != INADDR_NONE;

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
    return 0;
}
