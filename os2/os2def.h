// SPDX-License-Identifier: Apache-2.0
// Basic types, handles and return codes of the platform layer.
//
// The platform layer re-creates on Linux the services that the NETJOB code
// was written against. Everything above this folder uses these names; only
// files in os2/ include Linux headers. These declarations are our own.
#ifndef OS2_OS2DEF_H
#define OS2_OS2DEF_H

#include <cstddef>
#include <cstdint>

typedef uint32_t ULONG;
typedef int32_t LONG;
typedef uint16_t USHORT;
typedef int16_t SHORT;
typedef uint8_t UCHAR;
typedef uint8_t BYTE;
typedef char CHAR;
typedef uint32_t BOOL32;
typedef int32_t BOOL;
typedef void* PVOID;
typedef PVOID* PPVOID;
typedef char* PSZ;
typedef const char* PCSZ;
typedef ULONG* PULONG;
typedef LONG* PLONG;
typedef BYTE* PBYTE;
typedef CHAR* PCHAR;

typedef ULONG APIRET;  // return code of a platform call; 0 = NO_ERROR

typedef ULONG HFILE;   // file or pipe handle
typedef HFILE* PHFILE;
typedef ULONG HPIPE;   // named pipe handle (server side)
typedef HPIPE* PHPIPE;
typedef ULONG HMTX;    // mutex semaphore handle
typedef HMTX* PHMTX;
typedef ULONG HEV;     // event semaphore handle
typedef HEV* PHEV;
typedef ULONG HMODULE;
typedef HMODULE* PHMODULE;
typedef ULONG PID;
typedef ULONG TID;
typedef uintptr_t HINI;  // profile handle
typedef USHORT HVIO;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define NULLHANDLE 0UL

#define SEM_INDEFINITE_WAIT 0xFFFFFFFFUL
#define SEM_IMMEDIATE_RETURN 0UL

// Return codes of the platform's calls (the subset this system uses).
enum : APIRET {
    NO_ERROR = 0,
    ERROR_INVALID_FUNCTION = 1,
    ERROR_FILE_NOT_FOUND = 2,
    ERROR_PATH_NOT_FOUND = 3,
    ERROR_TOO_MANY_OPEN_FILES = 4,
    ERROR_ACCESS_DENIED = 5,
    ERROR_INVALID_HANDLE = 6,
    ERROR_NOT_ENOUGH_MEMORY = 8,
    ERROR_INVALID_ACCESS = 12,
    ERROR_NO_MORE_FILES = 18,
    ERROR_WRITE_PROTECT = 19,
    ERROR_NOT_READY = 21,
    ERROR_WRITE_FAULT = 29,
    ERROR_READ_FAULT = 30,
    ERROR_SHARING_VIOLATION = 32,
    ERROR_LOCK_VIOLATION = 33,
    ERROR_HANDLE_EOF = 38,
    ERROR_NOT_SUPPORTED = 50,
    ERROR_FILE_EXISTS = 80,
    ERROR_CANNOT_MAKE = 82,
    ERROR_INVALID_PARAMETER = 87,
    ERROR_INTERRUPT = 95,
    ERROR_DEVICE_IN_USE = 99,
    ERROR_TOO_MANY_SEMAPHORES = 100,
    ERROR_BROKEN_PIPE = 109,
    ERROR_OPEN_FAILED = 110,
    ERROR_BUFFER_OVERFLOW = 111,
    ERROR_DISK_FULL = 112,
    ERROR_INVALID_NAME = 123,
    ERROR_INVALID_LEVEL = 124,
    ERROR_MOD_NOT_FOUND = 126,
    ERROR_NEGATIVE_SEEK = 131,
    ERROR_DIR_NOT_EMPTY = 145,
    ERROR_INVALID_SEGMENT_NUMBER = 180,
    ERROR_ALREADY_EXISTS = 183,
    ERROR_SEM_NOT_FOUND = 187,
    ERROR_FILENAME_EXCED_RANGE = 206,
    ERROR_LOCKED = 212,
    ERROR_BAD_PIPE = 230,
    ERROR_PIPE_BUSY = 231,
    ERROR_NO_DATA = 232,
    ERROR_PIPE_NOT_CONNECTED = 233,
    ERROR_MORE_DATA = 234,
    ERROR_DUPLICATE_NAME = 285,
    ERROR_NOT_OWNER = 288,
    ERROR_TOO_MANY_POSTS = 298,
    ERROR_ALREADY_POSTED = 299,
    ERROR_ALREADY_RESET = 300,
    ERROR_SEM_BUSY = 301,
    ERROR_INVALID_PROCID = 303,
    ERROR_INVALID_PDELTA = 304,
    ERROR_INVALID_PCLASS = 305,
    ERROR_INVALID_SCOPE = 306,
    ERROR_INVALID_THREADID = 307,
    ERROR_SEM_OWNER_DIED = 105,
    ERROR_INVALID_ADDRESS = 487,
    ERROR_TIMEOUT = 640,
};

#endif
