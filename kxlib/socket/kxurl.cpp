// SPDX-License-Identifier: Apache-2.0
// This file uses the BSD socket interface directly (the host, service and
// protocol databases): URL and address resolution of the socket object.
#include "kxlib/socket/kxsocket.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "kxlib/socket/kxsockint.h"
#include "kxlib/util/kxerror.h"
#include "kxlib/util/kxtext.h"

namespace {

// What absent parts of a split URL point to. Never written.
char emptyText[1] = "";

bool isUrlSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Scheme and host count with at most this many characters (79).
const size_t kPartSize = 80;

// The largest port a TCP or UDP end point can have.
const unsigned long kMaxPort = 65535;

// Reads the port text as "%u" reads it (leading white space and a sign
// allowed, the digits up to the first other character count) but refuses a
// value that is no port: taken modulo 2^16, 98427 would reach port 32891
// and -1 port 65535, so a typo would send the data to another service.
// 0 stays allowed: on a local end it means any port.
bool readPort(const char* text, uint32_t* port) {
    char* end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(text, &end, 10);
    if (end == text || errno == ERANGE || value > kMaxPort) return false;
    *port = static_cast<uint32_t>(value);
    return true;
}

// Looks a service name up for any protocol. On success sets *servicePort
// (host order) and copies its protocol name into protoName.
bool findService(const char* name, uint32_t* servicePort, char (&protoName)[kPartSize]) {
    struct servent entry;
    struct servent* found = nullptr;
    char work[4096];
    // The reentrant form keeps no database open and shares no static entry
    // with other threads.
    if (getservbyname_r(name, nullptr, &entry, work, sizeof work, &found) != 0 || found == nullptr) return false;
    *servicePort = ntohs(static_cast<uint16_t>(found->s_port));
    kxCopyField(protoName, found->s_proto);
    return true;
}

bool findProtocol(const char* name, uint32_t* number) {
    struct protoent entry;
    struct protoent* found = nullptr;
    char work[4096];
    if (getprotobyname_r(name, &entry, work, sizeof work, &found) != 0 || found == nullptr) return false;
    *number = static_cast<uint32_t>(found->p_proto);
    return true;
}

// The resolver's reason for a failed look-up, in its own words.
void noteResolverFailure(char (&text)[128], int gaiRc) {
    if (gaiRc == EAI_SYSTEM) {
        const int err = errno;
        kxCopyField(text, err != 0 ? std::strerror(err) : gai_strerror(gaiRc));
    } else {
        kxCopyField(text, gai_strerror(gaiRc));
    }
}

// The addresses of a host name or numeric address of the given family
// (AF_UNSPEC: both) in the resolver's order, each a stream end point
// without port. Returns how many were stored (at most max), 0 after
// noting the resolver's reason in why.
int32_t findHosts(const char* name, int family, struct sockaddr_storage* list, int32_t max, char (&why)[128]) {
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = family;
    // One entry per address, not one per socket type.
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    const int gaiRc = getaddrinfo(name, nullptr, &hints, &found);
    if (gaiRc != 0 || found == nullptr) {
        noteResolverFailure(why, gaiRc != 0 ? gaiRc : EAI_NONAME);
        return 0;
    }
    int32_t count = 0;
    for (struct addrinfo* ai = found; ai != nullptr && count < max; ai = ai->ai_next) {
        if (ai->ai_addr == nullptr || ai->ai_addrlen > sizeof(struct sockaddr_storage)) continue;
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        bool seen = false;
        for (int32_t i = 0; i < count && !seen; ++i)
            seen = std::memcmp(&list[i], ai->ai_addr, ai->ai_addrlen) == 0;
        if (seen) continue;
        std::memset(&list[count], 0, sizeof list[count]);
        std::memcpy(&list[count], ai->ai_addr, ai->ai_addrlen);
        ++count;
    }
    freeaddrinfo(found);
    if (count == 0) noteResolverFailure(why, EAI_NONAME);
    return count;
}

// The end points of a URL's host, without port: "*" gives one of family
// AF_UNSPEC (any address of the family the peer needs); an IPv4 address in
// any form inet_addr takes (the short and hexadecimal ones too) gives that
// one; all other text goes to the resolver for the family (AF_UNSPEC:
// both). inet_addr's failure result is all ones, so 255.255.255.255 goes on
// to the resolver. Returns how many were stored (1 to max, max at least 1),
// 0 after noting the resolver's reason in why.
int32_t resolveHost(const char* name, int family, struct sockaddr_storage* list, int32_t max, char (&why)[128]) {
    if (std::strcmp(name, "*") == 0) {
        std::memset(&list[0], 0, sizeof list[0]);
        list[0].ss_family = AF_UNSPEC;
        return 1;
    }
    const uint32_t address = inet_addr(name);
    if (address != INADDR_NONE) {
        std::memset(&list[0], 0, sizeof list[0]);
        struct sockaddr_in* sin = reinterpret_cast<struct sockaddr_in*>(&list[0]);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = address;
        return 1;
    }
    return findHosts(name, family, list, max, why);
}

// Characters a printer URL's host may hold outside brackets: no white
// space, nothing that starts another URL part (user, port, path, query,
// fragment), no bracket and no "*" (any address is no printer).
bool isHostChar(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) return false;
    return std::strchr("/?#@[]:\\%*", c) == nullptr;
}

}  // namespace

int32_t kxSocket::SplitURL(char* text, char** scheme, char** host, char** port, char** rest) {
    *scheme = *host = *port = *rest = emptyText;
    if (text == nullptr) return 0;

    char* p = text;
    while (isUrlSpace(*p)) ++p;
    char* separator = std::strstr(p, "://");
    if (separator != nullptr) {
        *scheme = p;
        *separator = 0;
        p = separator + 3;
    }

    *host = p;
    if (*p == '[') {
        // An IPv6 literal in brackets holds colons of its own: the host is
        // what the brackets enclose. Without a closing bracket the text is
        // taken as it stands and no lookup will find it.
        char* close = std::strchr(p, ']');
        if (close != nullptr) {
            *host = p + 1;
            *close = 0;
            p = close + 1;
            // Anything between the bracket and the port or rest stays part
            // of no field: the text is malformed, the host made empty.
            if (*p != 0 && *p != ':' && *p != '/') *host = emptyText;
        }
    }
    while (*p != 0 && *p != ':' && *p != '/') ++p;
    if (*p == ':') {
        *p++ = 0;
        *port = p;
        while (*p != 0 && *p != '/') ++p;
    }
    if (*p == '/') {
        *p++ = 0;
        *rest = p;
    }
    return 0;
}

int32_t kxSocket::ResolvParts(const char* url, uint32_t* proto, uint32_t* port, char* host, char* rest) {
    resolverText[0] = 0;
    if (url == nullptr) return kRcInvalidArgument;
    size_t urlLength = std::strlen(url);
    char* copy = static_cast<char*>(std::malloc(urlLength + 1));
    if (copy == nullptr) return kRcNoMemory;
    std::memcpy(copy, url, urlLength + 1);

    if (traceLevel >= 5) Trace(nullptr, 0, "ResolvURL %s\n", url);

    char* schemeText;
    char* hostText;
    char* portText;
    char* restText;
    SplitURL(copy, &schemeText, &hostText, &portText, &restText);
    if (schemeText[0] == 0 || hostText[0] == 0) {
        std::free(copy);
        return kRcInvalidArgument;
    }
    if (proto != nullptr) *proto = 0;
    if (port != nullptr) {
        *port = 0;
        if (portText[0] != 0 && !readPort(portText, port)) {
            std::free(copy);
            return kRcInvalidArgument;
        }
    }

    char scheme[kPartSize];
    kxCopyField(scheme, schemeText);
    kxCopyText(host, kPartSize, hostText);
    if (rest != nullptr) std::memcpy(rest, restText, std::strlen(restText) + 1);
    std::free(copy);

    if (kxSockSameNoCase(scheme, "tcp")) {
        if (proto != nullptr) *proto = 6;
    } else if (kxSockSameNoCase(scheme, "udp")) {
        if (proto != nullptr) *proto = 17;
    } else if (std::strcmp(scheme, "*") != 0) {
        uint32_t servicePort = 0;
        char protoName[kPartSize];
        if (findService(scheme, &servicePort, protoName)) {
            if (port != nullptr && *port == 0) *port = servicePort & 0xFFFFu;
            kxCopyField(scheme, protoName);
        }
        uint32_t number = 0;
        if (!findProtocol(scheme, &number)) return kRcNotFound;
        if (proto != nullptr) *proto = number;
    }
    return 0;
}

int32_t kxSocket::ResolvURL(const char* url, uint32_t* proto, uint32_t* addr, uint32_t* port, char* host,
                            char* rest) {
    char hostName[kPartSize];
    int32_t rc = ResolvParts(url, proto, port, hostName, rest);
    if (host != nullptr && (rc == 0 || rc == kRcNotFound)) kxCopyText(host, kPartSize, hostName);
    if (rc != 0) return rc;

    if (addr == nullptr) return 0;
    *addr = 0;
    struct sockaddr_storage found;
    if (resolveHost(hostName, AF_INET, &found, 1, resolverText) == 0) return kRcNotFound;
    // Any address ("*", no family) is 0.
    *addr = Ipv4Of(found);
    return 0;
}

int32_t kxSocket::ResolvAddresses(const char* url, uint32_t* proto, uint32_t* port, struct sockaddr_storage* list,
                                  int32_t max, int32_t* count, char* host) {
    *count = 0;
    uint32_t portNumber = 0;
    char hostName[kPartSize];
    int32_t rc = ResolvParts(url, proto, &portNumber, hostName, nullptr);
    if (port != nullptr) *port = portNumber;
    if (host != nullptr && (rc == 0 || rc == kRcNotFound)) kxCopyText(host, kPartSize, hostName);
    if (rc != 0) return rc;
    if (max <= 0) return kRcInvalidArgument;

    *count = resolveHost(hostName, AF_UNSPEC, list, max, resolverText);
    if (*count == 0) return kRcNotFound;
    for (int32_t i = 0; i < *count; ++i) kxSockSetPort(&list[i], portNumber);
    return 0;
}

void kxSocket::FormatEndPoint(const struct sockaddr_storage& a, char* text, size_t size) {
    if (text == nullptr || size == 0) return;
    char address[INET6_ADDRSTRLEN] = "*";
    unsigned port = 0;
    if (a.ss_family == AF_INET) {
        const struct sockaddr_in* sin = reinterpret_cast<const struct sockaddr_in*>(&a);
        inet_ntop(AF_INET, &sin->sin_addr, address, sizeof address);
        port = ntohs(sin->sin_port);
        std::snprintf(text, size, "%s:%u", address, port);
    } else if (a.ss_family == AF_INET6) {
        const struct sockaddr_in6* sin6 = reinterpret_cast<const struct sockaddr_in6*>(&a);
        inet_ntop(AF_INET6, &sin6->sin6_addr, address, sizeof address);
        port = ntohs(sin6->sin6_port);
        std::snprintf(text, size, "[%s]:%u", address, port);
    } else {
        std::snprintf(text, size, "*:%u", ntohs(reinterpret_cast<const struct sockaddr_in*>(&a)->sin_port));
    }
}

int32_t kxSocket::CheckTcpUrl(const char* url) {
    if (url == nullptr) return kRcInvalidArgument;
    const char* p = url;
    if (!kxSockSameNoCasePrefix(p, "tcp://")) return kRcInvalidArgument;
    p += 6;
    if (*p == '[') {
        const char* start = ++p;
        const char* close = std::strchr(start, ']');
        if (close == nullptr) return kRcInvalidArgument;
        // Only a real IPv6 address: the brackets mean nothing else, and
        // inet_pton takes no character an address cannot hold (no zone,
        // no blank).
        char literal[INET6_ADDRSTRLEN];
        const size_t n = static_cast<size_t>(close - start);
        if (n >= sizeof literal) return kRcInvalidArgument;
        std::memcpy(literal, start, n);
        literal[n] = 0;
        struct in6_addr parsed;
        if (inet_pton(AF_INET6, literal, &parsed) != 1) return kRcInvalidArgument;
        p = close + 1;
    } else {
        const char* start = p;
        while (isHostChar(*p)) ++p;
        if (p == start) return kRcInvalidArgument;
    }
    if (*p++ != ':') return kRcInvalidArgument;
    unsigned long port = 0;
    const char* digits = p;
    while (*p >= '0' && *p <= '9') {
        port = port * 10 + static_cast<unsigned long>(*p - '0');
        if (port > kMaxPort) return kRcInvalidArgument;
        ++p;
    }
    if (p == digits || *p != 0 || port == 0) return kRcInvalidArgument;
    return 0;
}
