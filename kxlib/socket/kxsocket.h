// kxSocket: one IPv4 socket with its 8192-byte receive buffer, transfer mode
// (KXEOF raw with half-close, KXTCP framed, or a terminator byte), resolved
// end points, peer name and an optional hex-dump trace (KXTCPIP_TRACE).
//
// Operations return library result codes (kxerror.h): 0, -1 when the peer
// closed, or a code. Time-outs are whole seconds of the monotonic clock.
#ifndef KXLIB_SOCKET_KXSOCKET_H
#define KXLIB_SOCKET_KXSOCKET_H

#include <cstdint>

#define KXMODE_EOF 257
#define KXMODE_TCP 258
#define KXMODE_NUL 0

class kxSocket {
public:
    kxSocket();
    ~kxSocket();
    kxSocket(const kxSocket&) = delete;
    kxSocket& operator=(const kxSocket&) = delete;

    const char* PeerName() const { return peerName; }
    void SetTrace(uint32_t level, const char* name);
    void Trace(const void* data, int32_t len, const char* format, ...) __attribute__((format(printf, 4, 5)));

    // URL resolution
    int32_t ResolvURL(const char* url, uint32_t* proto, uint32_t* addr, uint32_t* port, char* host, char* rest);
    static int32_t SplitURL(char* text, char** scheme, char** host, char** port, char** rest);

    // Connection set-up and tear-down
    int32_t ParseMode(const char* text);
    int32_t Open(const char* mode, const char* localUrl, const char* remoteUrl, uint32_t timeout);
    int32_t Listen(const char* mode, const char* localUrl, int32_t queueLength);
    int32_t Accept(kxSocket** newSocket, int32_t resolve, uint32_t timeout);
    int32_t Close(int32_t lingerSeconds);
    int32_t Close();

    // Data transfer
    int32_t Send(const void* data, int32_t length, uint32_t timeout, int32_t endFlag);
    int32_t Recv(void* buffer, int32_t max, int32_t* length, uint32_t timeout);
    int32_t SendEof(const void* data, int32_t length, uint32_t timeout, int32_t endFlag);
    int32_t RecvEof(void* buffer, int32_t max, int32_t* length, uint32_t timeout);
    int32_t SendEtx(const void* data, int32_t length, uint32_t timeout);
    int32_t RecvEtx(void* buffer, int32_t max, int32_t* length, uint32_t timeout);
    int32_t RecvData(void* buffer, int32_t count, int32_t* length, uint32_t timeout);

    // Framed messages
    int32_t SendTcp(const void* data, int32_t length, uint32_t timeout);
    int32_t RecvTcp(void* buffer, int32_t max, int32_t* length, uint32_t timeout);
    static uint16_t Crc16(const void* data, uint32_t count, uint16_t start);
    static uint16_t Crc16Byte(uint8_t byte, uint16_t reg);
    static int32_t ParseHex(const char* text, uint32_t* value, int32_t n);

    // Traced primitives
    int32_t SockCreate(uint32_t protocol);
    int32_t SockSetBlocking(int32_t flag);
    int32_t SockSetLinger(int32_t seconds);
    int32_t SockSetReuseAddr(int32_t flag);
    int32_t SockBind(uint32_t port, uint32_t addr);
    int32_t SockConnect(uint32_t port, uint32_t addr);
    int32_t SockListen(int32_t queueLength);
    int32_t SockAccept(int32_t* newSock, int32_t resolve, char* name, int32_t size);
    int32_t SockSelect(const char* letters, uint32_t timeout);
    int32_t SockSend(const void* data, int32_t length, uint32_t timeout);
    int32_t SockRecv(void* buffer, int32_t max, int32_t* count, uint32_t timeout);
    int32_t SockShutdown(char letter);
    int32_t SockClose();
    int32_t SockError();

    // Diagnostics
    void ReportOptions();

    // Read access for diagnostics and tests.
    int32_t Sock() const { return sock; }
    uint32_t Mode() const { return mode; }
    uint32_t TraceLevel() const { return traceLevel; }
    const char* TraceFile() const { return traceFile; }
    uint32_t RxCount() const { return rxCount; }
    uint32_t LocalPort() const { return localPort; }
    uint32_t LocalAddr() const { return localAddr; }
    uint32_t RemotePort() const { return remotePort; }
    uint32_t RemoteAddr() const { return remoteAddr; }

private:
    int32_t sock;
    uint8_t* rxBuffer;
    uint8_t* rxNext;
    uint32_t rxBufferSize;
    uint32_t rxCount;
    uint32_t remoteAddr;
    uint32_t remotePort;
    uint32_t localPort;
    uint32_t localAddr;
    uint32_t mode;
    uint32_t traceLevel;
    char traceFile[80];
    char peerName[128];
};

#endif
