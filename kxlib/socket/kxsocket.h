// SPDX-License-Identifier: Apache-2.0
// kxSocket: one IPv4 or IPv6 socket with its 8192-byte receive buffer,
// transfer mode (KXEOF raw with half-close, KXTCP framed, or a terminator
// byte), resolved end points, peer name and an optional hex-dump trace
// (KXTCPIP_TRACE).
//
// Operations return library result codes (kxerror.h): 0, -1 when the peer
// closed, or a code. Time-outs are given in seconds and kept in
// milliseconds of the monotonic clock (SetTimeUnit shortens the second for
// tests).
// No operation throws; no failure closes the socket except the close
// operations themselves. An object is used by one thread at a time.
#ifndef KXLIB_SOCKET_KXSOCKET_H
#define KXLIB_SOCKET_KXSOCKET_H

#include <csignal>
#include <cstddef>
#include <cstdint>

#include <sys/socket.h>

#include "kxlib/socket/kxstall.h"
#include "os2/os2signal.h"

#define KXMODE_EOF 257
#define KXMODE_TCP 258
#define KXMODE_NUL 0

// Largest data length a framed message can announce (six hex digits).
#define KXTCP_MAX_LENGTH 16777215

class kxSocket {
public:
    // Takes the trace level and file from KXTCPIP_TRACE: a number ("%i"),
    // a comma and the file name, everything after the comma, blanks
    // included. A name longer than 79 characters is refused (an "E" log
    // line, once; no trace), never cut. The file defaults to "kxtcpip.trc"
    // in the current directory. Ends the
    // process (254) when the receive buffer cannot be allocated.
    kxSocket();
    // Closes an open socket with linger 0 and frees the receive buffer.
    ~kxSocket();
    kxSocket(const kxSocket&) = delete;
    kxSocket& operator=(const kxSocket&) = delete;

    const char* PeerName() const { return peerName; }
    // Sets the trace level and file (null is empty, which sends the trace
    // to standard output). A name longer than 79 characters is refused as
    // above: the trace is off and the file unchanged.
    void SetTrace(uint32_t level, const char* name);
    // Appends one entry "$D-$T $p$t %4d <message>" and a dump of len bytes
    // of data to the trace file when the level is not 0. The header is cut
    // to 268 bytes (a cut header still ends with a line feed). A trace file
    // that cannot be written is ignored.
    void Trace(const void* data, int32_t len, const char* format, ...) __attribute__((format(printf, 4, 5)));
    // Holds the trace entries in memory, up to bytes of them, and writes
    // them to the file in one append when the next would not fit and at
    // FlushTrace (and when the object ends): for an owner that traces bulk
    // traffic and flushes at the end of each job, where a file append per
    // entry would cost far more than the traffic itself. The file's content
    // is the same as without holding. 0 (the start value) writes each entry
    // at once, as a second object tracing into the same file expects. The
    // trace to standard output (an empty file name) is never held.
    void HoldTrace(uint32_t bytes);
    // Writes the entries held, then cuts the file back as SetTraceLimit
    // says. A file that cannot be written loses them, as a failed entry
    // always did.
    void FlushTrace();
    // Bounds the trace file as a log is bounded: once it has reached
    // maxBytes after a write, it is cut back to its newest ten thirteenths
    // (a log of 130000 bytes keeps 100000). 0 (the start value): no limit.
    void SetTraceLimit(uint32_t maxBytes);

    // URL resolution: "scheme://host[:port][/rest]".
    // Any output may be null. host needs 80 characters (the host is cut at
    // 79); rest needs room for the whole rest, strlen(url) + 1 always does.
    // Returns 0, 115 (malformed URL, empty scheme or host, port not a
    // number from 0 to 65535; 0 is any port of a local end; the port is
    // checked only when asked for), 124 (unknown scheme or host) or 127 (no
    // memory for the copy).
    // url itself is never changed.
    // addr is IPv4 only: a host with IPv4 addresses gives its first one, a
    // host without (an IPv6 literal in brackets included) 124.
    int32_t ResolvURL(const char* url, uint32_t* proto, uint32_t* addr, uint32_t* port, char* host, char* rest);
    // Resolves url as ResolvURL does, but for both families: the host's
    // addresses as the resolver orders them, at most max, each with the
    // port; a dotted IPv4 address or an IPv6 literal in brackets
    // ("tcp://[2001:db8::1]:9100") gives that one, "*" one end point of
    // family AF_UNSPEC (any address of the family the peer needs). host (80
    // characters, may be null) gets the host without brackets. 0, or the
    // codes of ResolvURL with *count 0.
    int32_t ResolvAddresses(const char* url, uint32_t* proto, uint32_t* port, struct sockaddr_storage* list,
                            int32_t max, int32_t* count, char* host);
    // An end point as text: "192.0.2.1:9100", "[2001:db8::1]:9100", or
    // "*:port" for any address. Cut to size, always terminated.
    static void FormatEndPoint(const struct sockaddr_storage& address, char* text, size_t size);
    // The strict printer URL of the print port server: "tcp://HOST:PORT"
    // and nothing else (scheme in any case; HOST a name or dotted address
    // without user part, or an IPv6 literal in brackets; PORT all digits,
    // 1 to 65535, ending the URL). 0 or 115. Looks nothing up.
    static int32_t CheckTcpUrl(const char* url);
    // The cause in words of a failure with code rc of the last Open, Listen
    // or ResolvURL: the resolver's own reason when a host lookup failed
    // ("Name or service not known", "Temporary failure in name
    // resolution"), else kxErrorText(rc). Never null; valid until the next
    // call on the object.
    const char* FailureText(int32_t rc) const;
    // Cuts text in place into its parts; absent parts point to an empty
    // text. Always returns 0.
    static int32_t SplitURL(char* text, char** scheme, char** host, char** port, char** rest);

    // Connection set-up and tear-down.
    // "KXEOF", "KXTCP", "KXNUL" (any case) or a number 0..255 ("%i").
    // Returns 0 or 115; on 115 the mode is left unchanged.
    int32_t ParseMode(const char* text);
    // Connects, retrying a refused or timed-out connect (or one the network
    // could not route) every 2 seconds until timeout seconds have passed
    // (then its code, no socket left open). A host with several addresses
    // is tried in the resolver's order, each next address 250 ms after the
    // one before unless that one has failed sooner; the first to connect
    // wins and the others are closed. The local end follows the family of
    // the address tried.
    // A remote URL without a port (0) is malformed: 115, nothing created.
    // A socket still held from an earlier call is closed first. Other
    // failures return their code and leave the new socket open until Close.
    int32_t Open(const char* mode, const char* localUrl, const char* remoteUrl, uint32_t timeout);
    // Called by Open after each failed connect attempt (before its pause)
    // and after a failed look-up of the remote host, with the attempt's code
    // and its cause in words (FailureText): an owner can report an outage
    // while Open goes on retrying. It returns true to let Open go on; false
    // ends the retries at once, and Open returns that attempt's code (the
    // owner no longer wants the connection: its job was called off). Null
    // (the start value) for none. The observer must not use the object.
    typedef bool (*OpenObserver)(void* context, int32_t rc, const char* why);
    void SetOpenObserver(OpenObserver observer, void* context);
    // Ends each connect attempt of Open after seconds without an answer
    // (140, retried like a refusal within Open's time-out), so that a
    // printer that does not answer is an outage within seconds rather than
    // after the host's own connect time-out of about two minutes. 0 (the
    // start value) leaves an attempt to the host's time within Open's.
    void SetConnectTimeout(uint32_t seconds);
    // Called once per Open when one connect attempt has had no answer for
    // afterSeconds (pendingMs: how long), while it goes on: an owner can
    // tell its client before the attempt ends. Null (the start value) for
    // none. The observer must not use the object.
    typedef void (*PendingObserver)(void* context, uint64_t pendingMs);
    void SetPendingObserver(PendingObserver observer, void* context, uint32_t afterSeconds);
    // Binds and listens on localUrl (required: null or empty gives 115).
    // A socket still held is closed first. Returns 0 or a code.
    int32_t Listen(const char* mode, const char* localUrl, int32_t queueLength);
    // Waits up to timeout seconds for a connection and hands it back as a new
    // object owned by the caller (140 and no object on time-out; 127 when the
    // object cannot be allocated, the connection is then closed).
    int32_t Accept(kxSocket** newSocket, int32_t resolve, uint32_t timeout);
    // Closes with the given linger time, or the one in force. Returns 0 (also
    // without a socket) or the mapped error of the close.
    int32_t Close(int32_t lingerSeconds);
    int32_t Close();

    // How many milliseconds one second of the time-outs given to this object
    // lasts (the waits, the send's time without progress, Open's time-out
    // and its 2-second pause): 1000. Tests set a few milliseconds so that no
    // test waits out a time-out meant for printers. 0 counts as 1. Objects
    // made by Accept take the listener's.
    void SetTimeUnit(uint32_t milliseconds);

    // Makes an already connected stream descriptor this object's socket, as
    // Accept does for its new objects: a socket still held is closed first,
    // the receive buffer is emptied, mode and trace are kept. The object owns
    // fd from then on. For test peers and fuzzing over a socketpair.
    void Adopt(int32_t fd);

    // Lets a count of stop signals end the object's waits: once *counter
    // has reached threshold, Open gives up its connect retries, and every
    // socket wait (SockSelect, so every send or receive that has to wait)
    // ends with 114 ("Interrupted system call"). The count is looked at
    // before each pass of a wait and whenever a signal interrupts one; a
    // signal that comes before the threshold is ridden out, the wait going
    // on with what is left of its time-out. Without a counter (null, the
    // start value) a wait that any signal interrupts ends at once with 114.
    // Objects made by Accept take the listener's setting.
    void SetInterrupt(const volatile sig_atomic_t* counter, int32_t threshold);
    // As SetInterrupt, with the platform's own stop count and threshold
    // (os2signal.h) in place of a counter: a server that raises the
    // threshold for a job in progress raises it for its socket as well.
    void SetStopInterrupt();

    // Data transfer in the object's mode. Receives return -1 when the peer
    // closed, 140 on time-out, 200/201 for terminator-mode faults; sends 140
    // when the peer takes and acknowledges nothing for the time-out (a slow
    // but steady reader is served whatever the job's size), 106 for a short send, 127 when a
    // send buffer cannot be allocated, and the mapped error of the host (a
    // reset peer gives a code, never a signal).
    int32_t Send(const void* data, int32_t length, uint32_t timeout, int32_t endFlag);
    int32_t Recv(void* buffer, int32_t max, int32_t* length, uint32_t timeout);
    int32_t SendEof(const void* data, int32_t length, uint32_t timeout, int32_t endFlag);
    int32_t RecvEof(void* buffer, int32_t max, int32_t* length, uint32_t timeout);
    int32_t SendEtx(const void* data, int32_t length, uint32_t timeout);
    int32_t RecvEtx(void* buffer, int32_t max, int32_t* length, uint32_t timeout);
    // The stall rule (kxstall.h): a peer that takes data slowly is served
    // however slowly; one that takes nothing for the stall notice with its
    // window closed and its segments answered is alive but not taking data
    // (a printer out of paper) and waited for, up to attentionSeconds (0:
    // without limit) or until the first stop signal (SetInterrupt,
    // SetStopInterrupt: the count, whatever its threshold), 140 or 114
    // then; one that answers nothing is waited for while the host keeps the
    // connection (its retransmission limit ends it with the host's code),
    // up to attentionSeconds as well, or until the threshold's stop. Off
    // (the start value), a send ends with 140 after its time-out without
    // progress, whichever it is. The rule also judges the
    // KXEOF receive while bytes sent wait for acknowledgement (the answer
    // after the half-close): its time-out then counts only from the moment
    // the peer holds none.
    void SetStallRule(bool waitForAlivePeer, uint32_t attentionSeconds);
    // What one stretch without progress looks like: progress is a send
    // that takes bytes or an acknowledgement of bytes queued.
    struct StallReport {
        uint64_t acked = 0;      // data bytes the peer's TCP has acknowledged
        uint32_t unacked = 0;    // sequence numbers queued and not yet acknowledged
        uint64_t stalledMs = 0;  // since the last progress; 0 while data flow
        uint64_t goneMs = 0;     // of it, the current stretch in which the peer is not known to be alive
        bool windowClosed = false;  // the peer offers no room for a segment
        bool answering = false;     // the peer answered every segment sent to it
        bool answerPending = false; // one waits for its answer, within the time the peer may take
        kxStallState state = KXSTALL_MOVING;  // what the rule makes of it
        bool alive = false;      // state is KXSTALL_WAITING: alive, not taking data
        bool resumed = false;    // progress came after a stall that was reported
        uint64_t resumedAfterMs = 0;  // with resumed: how long that stall lasted
    };
    // Called at every look (a send looks ten times a second while it waits)
    // once a stretch has lasted afterSeconds without progress, and once
    // with resumed when progress ends such a stretch. The observer only
    // reports; it must not use the object. It returns true to have the
    // waiting call come back to its owner, who can then do what takes
    // time (ask the printer's agent) in its own flow: in mode KXEOF a Send
    // or Recv that waits then returns 113 ("Operation now in progress")
    // with what it has done so far (SendTaken, the length received), and
    // the owner calls again for the rest; the stretch goes on across the
    // calls. Other modes never come back early. Null (the start value) for
    // none. afterSeconds is also the rule's stall notice.
    typedef bool (*StallObserver)(void* context, const StallReport& report);
    void SetStallObserver(StallObserver observer, void* context, uint32_t afterSeconds);
    // The bytes the last Send took: all of them when it returned 0, part of
    // them when it came back early (113) or failed.
    int32_t SendTaken() const { return sendTaken; }
    // Takes one look at the connection for a wait of the owner's and
    // continues the same stretch that the sends time: progress ends it. 0,
    // or a code of Wire.
    int32_t LookStall(StallReport* report);
    // Whether a stretch reported as in *report has run out under the rule
    // (kxJudgeStall): 140 after the time-out or the attention time-out,
    // 114 for a waiting peer after a stop, else 0.
    int32_t StallEnds(const StallReport& report, uint32_t timeout);
    // Whether the attention time-out ended the last wait that the rule
    // ended (a send, a receive, StallEnds) since the connection was made.
    bool StallAttentionEnded() const { return stallAttention; }
    // A stall was told to the observer and its end not yet.
    bool StallTold() const { return stallTold; }

    // Exactly count bytes through the receive buffer: 0, -1, 140 or a code.
    int32_t RecvData(void* buffer, int32_t count, int32_t* length, uint32_t timeout);
    // Reads and drops whatever the peer sends until it closes (-1), the
    // time-out passes (140), a wait is interrupted (114, SetInterrupt) or a
    // receive fails (its code). *count (may be null) is raised by the bytes
    // dropped. For the rest of an answer that is larger than the caller
    // keeps: a connection closed with unread data is reset by the host, and
    // the reset destroys what the peer had not read yet.
    int32_t RecvDiscard(uint32_t timeout, uint64_t* count);

    // Delivery of the bytes sent since the connection was made, as the
    // host's TCP knows it (Linux 4.1 or later): *written data bytes the host
    // took, *acked those of them that the peer's TCP acknowledged (either
    // may be null). The connection's start and a sent end of data (the
    // half-close) are not counted. Holds also after the peer reset the
    // connection, up to Close. 0, 104 without a socket, 151 on a host that
    // cannot tell, or the mapped error of the query.
    int32_t SentAcked(uint64_t* written, uint64_t* acked);
    // Waits until the peer's TCP has acknowledged every byte written,
    // looking every 50 ms: 0, 140 when the time-out passed, 114 when
    // interrupted (SetInterrupt), 135 when the connection is gone (reset or
    // closed) with bytes unacknowledged, or a code of SentAcked.
    int32_t WaitAcked(uint32_t timeout);
    // How far the bytes sent got, for judging whether a peer that did not
    // confirm a job at least had all of it offered (Linux 4.19 or later for
    // onWire). Every count holds also after the peer reset the connection.
    struct WireReport {
        uint64_t written = 0;   // data bytes the host took
        uint64_t acked = 0;     // of them, acknowledged by the peer's TCP
        uint64_t onWire = 0;    // of them, sent at least once
        uint32_t unacked = 0;   // sequence numbers not yet acknowledged, end of data included
        bool peerEnded = false; // the peer's end of data (FIN) came before ours
        bool gone = false;      // the connection is closed (reset, time-out, or both ends done)
    };
    // 0, 104 without a socket, 151 on a host that cannot tell, or the
    // mapped error of the query.
    int32_t Wire(WireReport* report);

    // Framed messages: 01 F0, six hex digits of the length, 02, the data,
    // four hex digits of the CRC. SendTcp returns 115 for a length outside
    // 0..16,777,215 and 127 when the frame cannot be allocated. RecvTcp
    // returns -1/140 before the header, 200 malformed or incomplete, 201 too
    // long for max, 203 CRC mismatch, 140 time-out.
    int32_t SendTcp(const void* data, int32_t length, uint32_t timeout);
    int32_t RecvTcp(void* buffer, int32_t max, int32_t* length, uint32_t timeout);
    // CRC of the frames, continuing from start (chains over pieces).
    static uint16_t Crc16(const void* data, uint32_t count, uint16_t start);
    static uint16_t Crc16Byte(uint8_t byte, uint16_t reg);
    // Reads n upper-case hex digits: 0, or the 1-based position of the first
    // character that is not one (value then holds the digits before it).
    static int32_t ParseHex(const char* text, uint32_t* value, int32_t n);

    // Traced primitives: each makes one host socket call (or one wait loop)
    // and returns 0 or the mapped error of the host.
    // Protocol 6 gives a stream socket, 17 a datagram socket, any other
    // number a stream socket of that protocol (0: the default, TCP), which
    // the host may refuse. A socket still held is closed first.
    int32_t SockCreate(uint32_t protocol, int family = AF_INET);
    int32_t SockSetBlocking(int32_t flag);
    int32_t SockSetLinger(int32_t seconds);
    int32_t SockSetReuseAddr(int32_t flag);
    // The host's receive buffer (SO_RCVBUF; the host doubles it): a small
    // one closes the window soon after its owner stops reading.
    int32_t SockSetReceiveBuffer(int32_t bytes);
    // TCP_NODELAY: with flag 1 each send goes out at once, not held back
    // until the peer has acknowledged what went before (Nagle), which a
    // peer that delays its acknowledgements turns into some 40 ms for a
    // small piece sent behind another. 0 or the mapped error.
    int32_t SockSetNoDelay(int32_t flag);
    int32_t SockBind(uint32_t port, uint32_t addr);
    int32_t SockConnect(uint32_t port, uint32_t addr);
    // Bind and connect of an end point of either family (its port in it).
    int32_t SockBindTo(const struct sockaddr_storage& address);
    int32_t SockConnectTo(const struct sockaddr_storage& address);
    int32_t SockListen(int32_t queueLength);
    int32_t SockAccept(int32_t* newSock, int32_t resolve, char* name, int32_t size);
    // Waits in passes of at most one second: 0 ready, 140 time-out, 104
    // without a socket, or the mapped error of the wait.
    int32_t SockSelect(const char* letters, uint32_t timeout);
    // As SockSelect, the time-out in milliseconds of real time (the time
    // unit does not apply): for waits shorter than a second.
    int32_t SockSelectMs(const char* letters, uint32_t milliseconds);
    // 0, 106 short send, 115 negative length, 140 when for the time-out the
    // socket took no bytes and the peer acknowledged none of those queued
    // (looked at in slices of 100 ms), or mapped error.
    int32_t SockSend(const void* data, int32_t length, uint32_t timeout);
    // 0, -1 peer closed, 115 negative max, 140 time-out, or mapped error.
    int32_t SockRecv(void* buffer, int32_t max, int32_t* count, uint32_t timeout);
    // 'r', 's' or 'x'; any other letter gives 115.
    int32_t SockShutdown(char letter);
    int32_t SockClose();
    // Error pending on the socket as a socket error number (10000 + BSD
    // number, 0 for none); not mapped.
    int32_t SockError();

    // Diagnostics: prints the socket-level options to standard output.
    void ReportOptions();

    // Read access for diagnostics and tests.
    int32_t Sock() const { return sock; }
    uint32_t Mode() const { return mode; }
    uint32_t TraceLevel() const { return traceLevel; }
    const char* TraceFile() const { return traceFile; }
    uint32_t RxCount() const { return rxCount; }
    uint32_t LocalPort() const { return localPort; }
    // IPv4 addresses in host byte order; 0 for any address or IPv6.
    uint32_t LocalAddr() const { return Ipv4Of(localEnd); }
    uint32_t RemotePort() const { return remotePort; }
    uint32_t RemoteAddr() const { return Ipv4Of(remoteEnd); }
    // The remote end point of the last Open: the address connected to (or
    // last tried).
    const struct sockaddr_storage& RemoteEnd() const { return remoteEnd; }

private:
    static uint32_t Ipv4Of(const struct sockaddr_storage& address);
    // Milliseconds of a time-out given in seconds.
    uint64_t Ms(uint32_t seconds) const { return static_cast<uint64_t>(seconds) * timeUnitMs; }
    // The second as trace lines show time-outs: whole seconds of the unit.
    int ShownSeconds(uint64_t ms) const { return static_cast<int>(ms / timeUnitMs); }
    // The scheme, port and host text of a URL (host: 80 characters).
    int32_t ResolvParts(const char* url, uint32_t* proto, uint32_t* port, char* host, char* rest);
    // The millisecond forms behind the described operations.
    int32_t WaitMs(const char* letters, uint64_t timeoutMs);
    int32_t SendMs(const void* data, int32_t length, uint64_t timeoutMs);
    // SendMs's steps (kxsockprim.cpp). One send without waiting: true when
    // the call is over (*rc: 0 with every byte taken, or the failure),
    // false when the socket is full and WaitForRoom comes next.
    struct SendProgress;
    bool SendSome(SendProgress* progress, int32_t* rc);
    // Waits in slices until the socket can take bytes (0), the stall rule
    // or the time-out ends the send (140), or a stop (114) or a failed wait.
    int32_t WaitForRoom(SendProgress* progress, uint64_t timeoutMs);
    // The stall clock's look for one pass of WaitForRoom.
    void LookWhileWaiting(SendProgress* progress, uint64_t now, bool sliceEnded, StallReport* report);
    // The stall's end, the trace lines and the pending error: SendMs's code.
    int32_t EndSend(const void* data, int32_t length, const SendProgress& progress, int32_t rc, bool waitFirst);
    int32_t RecvMs(void* buffer, int32_t max, int32_t* count, uint64_t timeoutMs);
    int32_t RecvDataMs(void* buffer, int32_t count, int32_t* length, uint64_t timeoutMs);
    // Refills the empty receive buffer with one receive that may wait for
    // what is left of the time-out. 0, or RecvMs's code with the buffer left
    // empty.
    int32_t RefillRx(uint64_t deadline);
    // Creates a socket of the protocol and family with the opening linger
    // and address reuse, blocking or not, bound to the local end point of
    // that family: 0, or the first step's mapped error (the socket may then
    // still be held).
    int32_t CreateBound(uint32_t proto, int family, bool blocking);
    // One connect attempt over the candidates (Happy Eyeballs): 0 with the
    // winner in sock and remoteEnd, or the attempt's code, no socket held.
    int32_t ConnectAny(uint32_t proto, const struct sockaddr_storage* list, int32_t count, uint64_t deadline);
    // Open's steps. The mode and the local end point: 0, or the code (traced).
    int32_t TakeOpenSettings(const char* modeText, const char* localUrl, uint32_t* proto);
    // One attempt: the look-up of the remote URL, then ConnectAny until the
    // attempt's end. *noRetry when the code is not to be retried (a URL that
    // never resolves), and Open returns it as it is.
    int32_t OpenAttempt(const char* remoteUrl, uint32_t* proto, uint64_t deadline, bool* noRetry);
    // ConnectAny's steps over one race (defined in kxsocket.cpp). Starts the
    // candidates that are due: true (with *rc) when the last one's own
    // set-up failed and its socket stays for the caller.
    struct ConnectRace;
    bool StartConnects(ConnectRace* race, uint32_t proto, const struct sockaddr_storage* list, int32_t count,
                       int32_t* rc);
    // How long to wait for the pending connects: until the next start, the
    // deadline or the pending observer's time (which it hears of here).
    uint64_t RaceWaitMs(const ConnectRace& race, int32_t count, uint64_t now, uint64_t deadline,
                        uint64_t attemptStart);
    // Waits for the pending connects and takes their outcomes: 0, or the
    // code that ends the attempt (a signal that counts, a failed wait).
    int32_t PollRacers(ConnectRace* race, uint64_t waitMs);
    // Closes the losers and keeps the winner: ConnectAny's result.
    int32_t EndRace(ConnectRace* race, const struct sockaddr_storage* list, int32_t rc);
    // The stall clock of the connection (SetStallRule): resets it, or takes
    // one look at it now (after a send took taken bytes) into *report.
    void ResetStall();
    int32_t TakeStallLook(uint64_t now, int32_t taken, StallReport* report);
    int32_t StallEndsMs(const StallReport& report, uint64_t limitMs);
    // The facts of the rule (kxstall.h) for a report and a time-out.
    kxStallFacts StallFacts(const StallReport& report, uint64_t limitMs) const;
    // Waits until the socket can be read (0), under the stall rule: looks
    // at the connection every slice, and while bytes sent wait for
    // acknowledgement the rule decides and *deadline moves to timeoutMs
    // from the look. 140, 114, 113 (the observer wants its owner) or the
    // mapped error of the wait.
    int32_t WaitForAnswer(uint64_t* deadline, uint64_t timeoutMs);
    // True once any stop signal counted (SetInterrupt's counter above 0, or
    // the platform's stop count), whatever the threshold.
    bool AnyStop() const;
    // Takes name whole as the trace file; false (and one "E" log line per
    // process, naming where it came from) when it does not fit.
    bool TakeTraceFile(const char* name, const char* from);
    // The trace level and file of KXTCPIP_TRACE ("level[,file]"), read once
    // by the constructor; the default file when none is named.
    void TakeTraceSetting();
    // Adds one finished entry header and the dump of its data to the held
    // entries (kxsocktrace.cpp); false when no memory could be had for them.
    bool HoldEntry(const char* header, const void* data, uint32_t length);
    // Appends the held bytes to the trace file and empties the hold.
    void WriteHeld();
    // True once the counter of SetInterrupt has reached its threshold, or
    // with SetStopInterrupt once the platform's stop count has reached its.
    bool Interrupted() const {
        if (interruptOnStop) return os2StopSignalled() != 0;
        return interruptCounter != nullptr && *interruptCounter >= interruptThreshold;
    }
    // A signal may end a wait only when it counts (see SetInterrupt).
    bool Interruptible() const { return interruptOnStop || interruptCounter != nullptr; }

    int32_t sock;
    uint8_t* rxBuffer;
    uint8_t* rxNext;
    uint32_t rxBufferSize;
    uint32_t rxCount;
    struct sockaddr_storage remoteEnd;
    uint32_t remotePort;
    uint32_t localPort;
    struct sockaddr_storage localEnd;
    uint32_t mode;
    uint32_t traceLevel;
    char traceFile[80];
    // Trace entries as the file will hold them, not yet written (HoldTrace).
    char* traceHeld;
    size_t traceHeldBytes;
    size_t traceHeldSize;  // room allocated
    uint32_t traceHold;    // HoldTrace's bytes
    uint32_t traceMax;     // SetTraceLimit's bytes
    char peerName[128];
    const volatile sig_atomic_t* interruptCounter;
    int32_t interruptThreshold;
    bool interruptOnStop;
    bool sendShut;  // the end of data (FIN) is queued: it takes one sequence number
    OpenObserver openObserver;
    void* openObserverContext;
    // The resolver's reason for the last failed host look-up, empty when
    // the last look-up did not fail there.
    char resolverText[128];
    uint32_t timeUnitMs;
    uint32_t connectTimeoutSeconds;
    PendingObserver pendingObserver;
    void* pendingObserverContext;
    uint32_t pendingAfterSeconds;
    bool pendingTold;  // the pending observer heard of this Open
    bool stallRule;
    uint32_t attentionSeconds;
    StallObserver stallObserver;
    void* stallObserverContext;
    uint32_t stallNoticeSeconds;
    // The current stretch without progress (0: none yet), the start of its
    // part in which the peer is not known to be alive, the acknowledged
    // count at the last look, whether the peer looked alive then, and
    // whether the observer heard of the stretch.
    uint64_t stallSince;
    uint64_t stallGoneSince;
    uint64_t stallAcked;
    bool stallTold;
    // The report of the last look, and whether the observer asked for its
    // owner at it.
    StallReport stallLast;
    bool stallBreak;
    bool stallAttention;  // the attention time-out ended a wait
    int32_t sendTaken;
    // The peer's and our segments at the last look, and since when a
    // segment of ours has had no answer (0: none waits).
    uint32_t stallSegsIn;
    uint32_t stallSegsOut;
    uint64_t stallUnansweredSince;
};

#endif
