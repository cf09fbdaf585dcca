// This file uses the BSD socket interface directly (the host, service and
// protocol databases): URL and address resolution of the socket object.
#include "kxlib/socket/kxsocket.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include "kxlib/socket/kxsockint.h"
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

// First IPv4 address of a host name, in network order. On failure the
// resolver's reason goes to why.
bool findHost(const char* name, uint32_t* address, char (&why)[128]) {
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    struct addrinfo* list = nullptr;
    const int gaiRc = getaddrinfo(name, nullptr, &hints, &list);
    if (gaiRc != 0 || list == nullptr) {
        noteResolverFailure(why, gaiRc != 0 ? gaiRc : EAI_NONAME);
        return false;
    }
    bool ok = false;
    for (struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addr != nullptr) {
            struct sockaddr_in sin;
            std::memcpy(&sin, ai->ai_addr, sizeof sin);
            *address = sin.sin_addr.s_addr;
            ok = true;
            break;
        }
    }
    freeaddrinfo(list);
    if (!ok) noteResolverFailure(why, EAI_NONAME);
    return ok;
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

int32_t kxSocket::ResolvURL(const char* url, uint32_t* proto, uint32_t* addr, uint32_t* port, char* host,
                            char* rest) {
    resolverText[0] = 0;
    if (url == nullptr) return 115;
    size_t urlLength = std::strlen(url);
    char* copy = static_cast<char*>(std::malloc(urlLength + 1));
    if (copy == nullptr) return 127;
    std::memcpy(copy, url, urlLength + 1);

    if (traceLevel >= 5) Trace(nullptr, 0, "ResolvURL %s\n", url);

    char* schemeText;
    char* hostText;
    char* portText;
    char* restText;
    SplitURL(copy, &schemeText, &hostText, &portText, &restText);
    if (schemeText[0] == 0 || hostText[0] == 0) {
        std::free(copy);
        return 115;
    }
    if (proto != nullptr) *proto = 0;
    if (port != nullptr) {
        *port = 0;
        if (portText[0] != 0 && !readPort(portText, port)) {
            std::free(copy);
            return 115;
        }
    }

    char scheme[kPartSize];
    char hostName[kPartSize];
    kxCopyField(scheme, schemeText);
    kxCopyField(hostName, hostText);
    if (host != nullptr) kxCopyText(host, kPartSize, hostName);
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
        if (!findProtocol(scheme, &number)) return 124;
        if (proto != nullptr) *proto = number;
    }

    if (addr == nullptr) return 0;
    *addr = 0;
    if (std::strcmp(hostName, "*") != 0) {
        // inet_addr also takes the short and hexadecimal forms; its failure
        // result is all ones, so 255.255.255.255 goes on to the name lookup.
        uint32_t address = inet_addr(hostName);
        if (address == INADDR_NONE && !findHost(hostName, &address, resolverText)) return 124;
        *addr = address;
    }
    *addr = ntohl(*addr);
    return 0;
}
