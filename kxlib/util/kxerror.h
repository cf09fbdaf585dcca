// SPDX-License-Identifier: Apache-2.0
// The library's one code space: result codes, their texts, the mapping of
// platform return codes and socket error numbers. It sits at the bottom of
// the library so that util, log and socket all report in it; the fatal
// exits, which log, are kxlib/log/kxfatal.h.
//
// Error policy of the whole library: recoverable failures return a result
// code (0 success, -1 end of file, 101..299 conditions); a broken invariant
// ends the process through kxFatal/kxCheck with a clear log line; nothing
// throws.
// This file holds only operating-system-independent code.
#ifndef KXLIB_UTIL_KXERROR_H
#define KXLIB_UTIL_KXERROR_H

#include <cstdint>

// The code space, one row per code: its name in code, its number and its
// text. The numbers are the library's own and never change meaning; code
// says kRcConnectionRefused, never 166. Generates the constants below and
// the text table of kxerror.cpp.
#define KX_RESULT_CODES(X) \
    X(kRcOk, 0, "Ok") \
    X(kRcArgumentListTooLong, 101, "Argument list too long") \
    X(kRcPermissionDenied, 102, "Permission denied") \
    X(kRcTryAgain, 103, "Resource temporarily unavailable") \
    X(kRcBadHandle, 104, "Bad file descriptor") \
    X(kRcBadMessage, 105, "Bad message") \
    X(kRcBusy, 106, "Device or resource busy") \
    X(kRcNoChildProcesses, 107, "No child processes") \
    X(kRcDeadlockAvoided, 108, "Resource deadlock avoided") \
    X(kRcOutOfDomain, 109, "Numerical argument out of domain") \
    X(kRcFileExists, 110, "File exists") \
    X(kRcBadAddress, 111, "Bad address") \
    X(kRcFileTooLarge, 112, "File too large") \
    X(kRcInProgress, 113, "Operation now in progress") \
    X(kRcInterrupted, 114, "Interrupted system call") \
    X(kRcInvalidArgument, 115, "Invalid argument") \
    X(kRcIoError, 116, "Input/output error") \
    X(kRcIsADirectory, 117, "Is a directory") \
    X(kRcTooManyOpenFiles, 118, "Too many open files") \
    X(kRcTooManyLinks, 119, "Too many links") \
    X(kRcMessageTooLong, 120, "Message too long") \
    X(kRcNameTooLong, 121, "File name too long") \
    X(kRcTooManyOpenFilesInSystem, 122, "Too many open files in system") \
    X(kRcNotSupportedByDevice, 123, "Operation not supported by device") \
    X(kRcNotFound, 124, "No such file or directory") \
    X(kRcExecFormat, 125, "Exec format error") \
    X(kRcNoLocks, 126, "No locks available") \
    X(kRcNoMemory, 127, "Cannot allocate memory") \
    X(kRcNoSpace, 128, "No space left on device") \
    X(kRcNotImplemented, 129, "Function not implemented") \
    X(kRcNotADirectory, 130, "Not a directory") \
    X(kRcDirectoryNotEmpty, 131, "Directory not empty") \
    X(kRcInappropriateIoctl, 132, "Inappropriate ioctl for device") \
    X(kRcDeviceNotConfigured, 133, "Device not configured") \
    X(kRcNotPermitted, 134, "Operation not permitted") \
    X(kRcConnectionLost, 135, "Connection Lost") \
    X(kRcOutOfRange, 136, "Numerical result out of range") \
    X(kRcReadOnlyFileSystem, 137, "Read-only file system") \
    X(kRcIllegalSeek, 138, "Illegal seek") \
    X(kRcNoSuchProcess, 139, "No such process") \
    X(kRcTimedOut, 140, "Connection timed out") \
    X(kRcCrossDeviceLink, 141, "Invalid cross-device link") \
    X(kRcSharingViolation, 142, "Sharing violation") \
    X(kRcBlockDeviceRequired, 143, "Block device required") \
    X(kRcTextFileBusy, 144, "Text file busy") \
    X(kRcWouldBlock, 145, "Operation would block") \
    X(kRcDestinationAddressRequired, 146, "Destination address required") \
    X(kRcProtocolWrongType, 147, "Protocol wrong type for socket") \
    X(kRcProtocolNotAvailable, 148, "Protocol not available") \
    X(kRcProtocolNotSupported, 149, "Protocol not supported") \
    X(kRcSocketTypeNotSupported, 150, "Socket type not supported") \
    X(kRcNotSupported, 151, "Operation not supported") \
    X(kRcProtocolFamilyNotSupported, 152, "Protocol family not supported") \
    X(kRcAddressFamilyNotSupported, 153, "Address family not supported by protocol family") \
    X(kRcAddressInUse, 154, "Address already in use") \
    X(kRcAddressNotAvailable, 155, "Can't assign requested address") \
    X(kRcNetworkDown, 156, "Network is down") \
    X(kRcNetworkUnreachable, 157, "Network is unreachable") \
    X(kRcNetworkReset, 158, "Network dropped connection on reset") \
    X(kRcConnectionAborted, 159, "Software caused connection abort") \
    X(kRcConnectionReset, 160, "Connection reset by peer") \
    X(kRcNoBufferSpace, 161, "No buffer space available") \
    X(kRcAlreadyConnected, 162, "Socket is already connected") \
    X(kRcNotConnected, 163, "Socket is not connected") \
    X(kRcSendAfterShutdown, 164, "Can't send after socket shutdown") \
    X(kRcTooManyReferences, 165, "Too many references: can't splice") \
    X(kRcConnectionRefused, 166, "Connection refused") \
    X(kRcSymlinkLoop, 167, "Too many levels of symbolic links") \
    X(kRcHostDown, 168, "Host is down") \
    X(kRcNoRouteToHost, 169, "No route to host") \
    X(kRcTooManyProcesses, 170, "Too many processes") \
    X(kRcTooManyUsers, 171, "Too many users") \
    X(kRcQuotaExceeded, 172, "Disc quota exceeded") \
    X(kRcStaleFileHandle, 173, "Stale NFS file handle") \
    X(kRcRemotePathTooDeep, 174, "Too many levels of remote in path") \
    X(kRcRpcBadStruct, 175, "RPC struct is bad") \
    X(kRcRpcBadVersion, 176, "RPC version wrong") \
    X(kRcRpcProgramUnavailable, 177, "RPC prog. not avail") \
    X(kRcRpcProgramVersion, 178, "Program version wrong") \
    X(kRcRpcBadProcedure, 179, "Bad procedure for program") \
    X(kRcInappropriateFileType, 180, "Inappropriate file type or format") \
    X(kRcAuthenticationError, 181, "Authentication error") \
    X(kRcNeedAuthenticator, 182, "Need authenticator") \
    X(kRcProtocolError, 200, "Protocol error") \
    X(kRcBufferOverflow, 201, "Buffer overflow") \
    X(kRcInvalidName, 202, "Invalid name") \
    X(kRcChecksumError, 203, "Checksum or Data Error") \
    X(kRcSystemError, 298, "System Error") \
    X(kRcError, 299, "Error") \
    X(kRcEndOfFile, -1, "End Of File")

#define KX_RC_CONSTANT(name, code, text) constexpr int32_t name = code;
KX_RESULT_CODES(KX_RC_CONSTANT)
#undef KX_RC_CONSTANT

// What a failure says about a connection, classified once for the whole
// product (the connect's retries, the job pump, the job-end table, the CUPS
// backend):
//   gone:   the connection is over and nothing more will be acknowledged
//           (the peer's reset in its forms: reset, aborted, dropped, a send
//           into a reset connection (the broken pipe), the half-close of a
//           reset connection);
//   outage: the peer cannot be reached now but may be soon (refused, timed
//           out, network down or unreachable, host down, no route, a name
//           the resolver cannot look up now), so a connect is worth trying
//           again.
bool kxRcConnectionGone(int32_t code);
bool kxRcOutage(int32_t code);
// The operator's word for an outage ("refused", "timed out", "no route",
// "host not found"); the code's text for any other code. Never null.
const char* kxRcWord(int32_t code);

// Text of a code; "Unknown Error" for a code without one. Never null. For
// 299 it is the system's own text of the calling thread's last unmapped
// number ("No space left on device") when the system named one, else
// "Error"; that text stays valid until the thread's next kxMapSysRc.
const char* kxErrorText(int32_t code);
// Library code of a platform return code or socket error number (0 for 0).
// A number the table lacks gives 299 and is recorded in "sysrc-os2.log" in
// the current directory with three rising tones; its system text is kept
// for this thread's kxErrorText(299), as the code alone no longer tells the
// cause.
int32_t kxMapSysRc(int32_t sysrc);

// The exit for a broken invariant found below the log (the library's util
// helpers): the message goes through the handler that the log installs when
// it is linked (kxFatal), else to standard error, and the process ends with
// exitCode. Keeps util independent of the log.
typedef void (*kxFatalHandler)(int32_t exitCode, const char* message);
void kxSetFatalHandler(kxFatalHandler handler);
[[noreturn]] void kxFatalBelowLog(int32_t exitCode, const char* message);

// The tables, for tests and tools that walk them.
struct kxCodeText {
    int32_t code;
    const char* text;
};
struct kxSysRcRow {
    int32_t sysrc;
    int32_t code;
};
extern const kxCodeText kxCodeTexts[];
extern const unsigned kxCodeTextCount;
extern const kxSysRcRow kxSysRcRows[];
extern const unsigned kxSysRcRowCount;

#endif
