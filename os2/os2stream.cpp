// SPDX-License-Identifier: Apache-2.0
// Streams on the layer's descriptors: a stdio stream whose reads and writes
// go through the descriptor's text translation, and which can tell which
// descriptor is behind it (fileno() cannot see through a cookie stream).
#include "os2/os2file.h"

#include <unistd.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <new>

#include "os2/os2internal.h"

namespace {

struct StreamCookie {
    int fd;
    FILE* stream;
    StreamCookie* next;
};

// The open streams of the layer, for os2StreamFd. Few and short-lived.
std::mutex gStreamsMutex;
StreamCookie* gStreams = nullptr;

void unlinkCookie(StreamCookie* c) {
    std::lock_guard<std::mutex> lock(gStreamsMutex);
    for (StreamCookie** p = &gStreams; *p != nullptr; p = &(*p)->next) {
        if (*p == c) {
            *p = c->next;
            return;
        }
    }
}

ssize_t cookieRead(void* cookie, char* buf, size_t size) {
    long r = os2Read(static_cast<StreamCookie*>(cookie)->fd, buf, size);
    return r < 0 ? -1 : (ssize_t)r;
}

// The stream must see a short count, never a negative one, on failure.
ssize_t cookieWrite(void* cookie, const char* buf, size_t size) {
    long r = os2Write(static_cast<StreamCookie*>(cookie)->fd, buf, size);
    return r < 0 ? 0 : (ssize_t)r;
}

int cookieSeek(void* cookie, off64_t* offset, int whence) {
    long long r = os2Seek(static_cast<StreamCookie*>(cookie)->fd, *offset, whence);
    if (r < 0) return -1;
    *offset = (off64_t)r;
    return 0;
}

int cookieClose(void* cookie) {
    StreamCookie* c = static_cast<StreamCookie*>(cookie);
    unlinkCookie(c);
    int r = os2Close(c->fd);
    delete c;
    return r;
}

}  // namespace

FILE* os2FdOpen(int fd, const char* mode) {
    if (mode == nullptr || (mode[0] != 'r' && mode[0] != 'w' && mode[0] != 'a')) {
        errno = EINVAL;
        return nullptr;
    }
    // A descriptor from os2SOpen is known open; any other is asked about.
    if (!os2FdRegistered(fd) && fcntl(fd, F_GETFD) < 0) return nullptr;
    StreamCookie* c = new (std::nothrow) StreamCookie{fd, nullptr, nullptr};
    if (c == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    cookie_io_functions_t io;
    io.read = cookieRead;
    io.write = cookieWrite;
    io.seek = cookieSeek;
    io.close = cookieClose;
    FILE* stream = fopencookie(c, mode, io);
    if (stream == nullptr) {
        delete c;
        return nullptr;
    }
    c->stream = stream;
    std::lock_guard<std::mutex> lock(gStreamsMutex);
    c->next = gStreams;
    gStreams = c;
    return stream;
}

int os2StreamFd(FILE* stream) {
    if (stream == nullptr) {
        errno = EBADF;
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(gStreamsMutex);
        for (StreamCookie* c = gStreams; c != nullptr; c = c->next) {
            if (c->stream == stream) return c->fd;
        }
    }
    return fileno(stream);
}
