// SPDX-License-Identifier: Apache-2.0
// This file holds only operating-system-independent code.
//
// A loopback printer: a real peer for the print port server, its tests, the
// demo and the benchmark. It listens on a URL, reads each job in mode KXEOF
// until the sender's half-close, stores it in a numbered file, answers a
// configurable text and closes. For fault tests it can refuse connections
// for a while, stall without answering, reset a connection mid-job, send
// status before it reads, read slowly, or stop reading part-way for a while
// and then read on (a printer out of paper until someone fills it). As a PJL printer it answers ECHO
// and reports each PJL job's START and END (with its pages) as HP's
// printers do, or reports the job cancelled, or an END for another job, or
// an END before it has read the job's end.
//
// What it prints is what it holds: a job that it could not store whole is
// never reported as stored, and the sender sees a reset, as from a printer
// that failed.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kxlib/socket/kxsocket.h"
#include "kxlib/util/kxerror.h"
#include "kxlib/util/kxpath.h"
#include "kxlib/util/kxsystem.h"
#include "tools/loopprinter/jobread.h"
#include "tools/loopprinter/printeroptions.h"

// An IPv6 address keeps its brackets, which the URL's split took off: its
// own colons would otherwise run into the port's.
static std::string HostPart(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

static std::string ListenUrl(const std::string& scheme, const std::string& host, unsigned port) {
    return scheme + "://" + HostPart(host) + ":" + std::to_string(port);
}

// The URL's port: decimal, 0 (pick one) to 65535. False for anything else,
// so that a typo never makes the printer listen on another port than the
// one it names.
static bool UrlPort(const std::string& url, unsigned* port) {
    std::vector<char> text(url.begin(), url.end());
    text.push_back('\0');
    char *scheme, *host, *portText, *rest;
    kxSocket::SplitURL(text.data(), &scheme, &host, &portText, &rest);
    if (*portText == '\0' || strlen(portText) > 5) return false;
    unsigned value = 0;
    for (const char* p = portText; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + static_cast<unsigned>(*p - '0');
    }
    if (value > 65535) return false;
    *port = value;
    return true;
}

// Listens on the URL. Port 0 asks the printer to pick: the socket layer
// does not tell which port the system chose, so the printer tries random
// ports below the system's ephemeral range until one is free, and so knows
// the port it listens on. *port receives it.
static int32_t ListenOn(kxSocket* listener, const Options& o, unsigned* port) {
    std::vector<char> text(o.url.begin(), o.url.end());
    text.push_back('\0');
    char *scheme, *host, *portText, *rest;
    kxSocket::SplitURL(text.data(), &scheme, &host, &portText, &rest);
    const std::string schemeName = *scheme ? scheme : "tcp";
    const std::string hostName = *host ? host : "127.0.0.1";
    unsigned wanted = 0;
    if (!UrlPort(o.url, &wanted)) return kRcInvalidArgument;
    if (wanted != 0 || *port != 0) {
        if (wanted != 0) *port = wanted;
        return listener->Listen("KXEOF", ListenUrl(schemeName, hostName, *port).c_str(), 16);
    }
    std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<unsigned> range(20000, 32767);
    int32_t rc = kRcAddressInUse;
    for (int attempt = 0; attempt < 200 && rc != 0; ++attempt) {
        *port = range(pick);
        rc = listener->Listen("KXEOF", ListenUrl(schemeName, hostName, *port).c_str(), 16);
        if (rc != 0 && rc != kRcAddressInUse) return rc;  // only a busy port is worth another try
    }
    return rc;
}

static void Announce(const Options& o, unsigned port) {
    std::vector<char> text(o.url.begin(), o.url.end());
    text.push_back('\0');
    char *scheme, *host, *portText, *rest;
    kxSocket::SplitURL(text.data(), &scheme, &host, &portText, &rest);
    if (!o.portFile.empty()) {
        // Written under another name first, so that a reader never sees
        // half a number.
        const std::string temp = o.portFile + ".new";
        FILE* f = fopen(temp.c_str(), "w");
        if (f) {
            fprintf(f, "%u\n", port);
            fclose(f);
            rename(temp.c_str(), o.portFile.c_str());
        }
    }
    printf("listening %s:%u\n", HostPart(*host ? host : "127.0.0.1").c_str(), port);
    fflush(stdout);
}

// A missing directory is made, so that the examples work as typed; false
// (with the message) when it cannot be made, before any job is taken.
static bool MakeJobDir(const Options& o) {
    if (o.discard || kxIsDirectory(o.dir.c_str())) return true;
    const int made = kxMakeDirs(o.dir.c_str());
    const int why = made != 0 && errno != 0 ? errno : ENOTDIR;
    if (kxIsDirectory(o.dir.c_str())) return true;
    fprintf(stderr, "loopprinter: cannot create the directory %s: %s\n", o.dir.c_str(), strerror(why));
    return false;
}

static int32_t Listen(kxSocket* listener, const Options& o, unsigned* port) {
    int32_t rc = ListenOn(listener, o, port);
    // Set before any connection arrives: the accepted ones take it over.
    if (rc == 0 && o.receiveBuffer > 0) rc = listener->SockSetReceiveBuffer(static_cast<int32_t>(o.receiveBuffer));
    return rc;
}

// Listens, announces the port, and with --refuse-for or --refuse-until
// first refuses for a while on the known port; false (with the message)
// when it cannot listen.
static bool StartListening(kxSocket* listener, const Options& o) {
    unsigned port = 0;
    int32_t rc = Listen(listener, o, &port);
    if (rc != 0) {
        fprintf(stderr, "loopprinter: cannot listen on %s: rc=%d %s\n", o.url.c_str(), rc, kxErrorText(rc));
        return false;
    }
    if (o.refuseFor == 0 && o.refuseUntil.empty()) {
        Announce(o, port);
        return true;
    }
    // Known port, nobody listening: connections are refused until the
    // time is up or the file appears.
    listener->Close(0);
    Announce(o, port);
    if (o.refuseUntil.empty()) kxSleep(static_cast<uint32_t>(o.refuseFor * 1000));
    else WaitForFile(o.refuseUntil, o.refuseFor * 1000);
    rc = Listen(listener, o, &port);
    if (rc != 0) {
        fprintf(stderr, "loopprinter: cannot listen again on port %u: rc=%d %s\n", port, rc, kxErrorText(rc));
        return false;
    }
    printf("accepting\n");
    fflush(stdout);
    return true;
}

// Serves the jobs as they come, for ever or until --jobs are done.
static void ServeJobs(kxSocket* listener, const Options& o) {
    std::vector<char> buffer(static_cast<size_t>(receiveBlock));
    for (unsigned long jobNumber = 1; o.jobs == 0 || jobNumber <= o.jobs;) {
        kxSocket* conn = nullptr;
        const int32_t rc = listener->Accept(&conn, 0, jobTimeout);
        if (rc == kRcTimedOut) continue;
        if (rc != 0) {
            fprintf(stderr, "loopprinter: accept failed: rc=%d %s\n", rc, kxErrorText(rc));
            kxSleep(100);
            continue;
        }
        ServeJob(conn, o, jobNumber, buffer);
        delete conn;
        ++jobNumber;
    }
}

int main(int argc, char** argv) {
    Options o;
    bool done = false;
    const int bad = ParseOptions(argc, argv, &o, &done);
    if (bad != 0 || done) return bad;
    unsigned urlPort = 0;
    if (!UrlPort(o.url, &urlPort)) {
        fprintf(stderr, "loopprinter: bad port in %s: 1 to 65535, or 0 to pick a free one\n", o.url.c_str());
        return 2;
    }
    if (!MakeJobDir(o)) return 1;
    kxSocket* listener = new kxSocket;
    if (!StartListening(listener, o)) {
        delete listener;
        return 1;
    }
    ServeJobs(listener, o);
    delete listener;
    return 0;
}
