// SPDX-License-Identifier: Apache-2.0
// The log object: one destination (a file, or a named pipe served by a log
// collector), its line prefix settings, size limits, console echo window and
// a private semaphore that serialises the writers of this process (other
// processes writing the same file are kept apart by the file's share mode
// for each line, not by this semaphore); and the print operations that build
// a line ("%Y%m%d-%H%M%S L NAME:PID message") and hand it to WriteLine.
//
// This file holds only operating-system-independent code.
#ifndef KXLIB_LOG_KXLOG_H
#define KXLIB_LOG_KXLOG_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

class kxMutexSem;

// The work buffer of a line, terminator included. WriteLine keeps at most
// KXLOG_LINE_MAX - 2 characters before the line feed it appends, so a line
// handed to it in a buffer of this size never grows beyond the buffer.
#define KXLOG_LINE_MAX 61440

class kxLog {
public:
    kxLog(const char* name, int prefixMode);                       // library form
    kxLog(const char* destination, const char* name, int prefixMode);  // basic form
    ~kxLog();
    kxLog(const kxLog&) = delete;
    kxLog& operator=(const kxLog&) = delete;

    // The setters cut texts to their fields (file names 127, name 9, tag 19,
    // command 255) and return 0. SetFile expands %NAME% references from the
    // environment (unset: empty); an empty file name becomes "NUL". A width
    // of 0 for SetEcho is the console's columns minus 1, or 79.
    int SetFile(const char* file, const char* fallback);
    int SetSizeLimits(uint32_t keep, uint32_t trigger);
    int SetTimeouts(int32_t openTimeout, int32_t keepOpen);
    int SetName(const char* name);
    int SetTag(const char* tag);
    int SetArchive(uint32_t age, const char* command);
    int SetEcho(int32_t start, int32_t width);

    // Writes one line (trailing white space becomes one line feed) and the
    // hex dump of data behind it; echoes an upper-case level's line to the
    // console first (cut to the echo window on a terminal only; whole to a
    // pipe or file; to the journal as said at kxConsoleStatus). Returns 0
    // when written; 1 when the semaphore cannot be
    // had (reported on standard error with a tone; the line is lost); else
    // the error number of the last failed open or the stream's error. The
    // first line lost after a written one (or after the start) is reported
    // on standard error, naming the file and the reason; further losses are
    // silent until a line is written again.
    int WriteLine(char level, char* line, const void* data, uint32_t offset, uint32_t length);
    int Close();  // 0
    // Archives or trims the file when it is due; 1 when its status cannot be
    // read, else kxArchiveFile's result (0 when not due).
    int Rotate(const char* command);

    // The print operations build the line in a KXLOG_LINE_MAX work buffer
    // from the heap (1 when it cannot be had) and return WriteLine's result.
    // A message that does not fit is cut. PrintTo builds in the caller's
    // buffer, which must hold KXLOG_LINE_MAX bytes, and returns it, or null
    // when the line was not written.
    int Print(char level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    int PrintDump(char level, const void* data, uint32_t offset, uint32_t length, const char* format, ...)
        __attribute__((format(printf, 6, 7)));
    char* PrintTo(char* buffer, char level, const char* format, ...) __attribute__((format(printf, 4, 5)));
    int PrintText(char level, const char* text);
    int PrintRaw(char level, const char* text);
    // Writes the time stamp and prefix (at most 128 characters with the
    // optional leading line feed) at the start of buffer; returns its length.
    int FormatPrefix(char level, char* buffer);

    // Read access for diagnostics and tests.
    const char* FileName() const { return fileName; }
    const char* FallbackName() const { return fallbackName; }
    const char* LogName() const { return logName; }
    uint32_t KeepSize() const { return keepSize; }
    uint32_t TriggerSize() const { return triggerSize; }
    int32_t EchoStart() const { return echoStart; }
    int32_t EchoWidth() const { return echoWidth; }

private:
    void BuildMessage(char* buffer, char level, const char* format, va_list args);
    // The core of Print and PrintDump: builds the line in a heap work buffer
    // (1 when it cannot be had) and returns WriteLine's result.
    int PrintV(char level, const void* data, uint32_t offset, uint32_t length, const char* format,
               va_list args) __attribute__((format(printf, 6, 0)));
    void BuildName(char* name, size_t size) const;
    // What kept the file from opening, for the report of a lost line.
    // Made for every line written and read only when a loss is reported:
    // the texts start empty without filling the rest.
    struct OpenFailure {
        OpenFailure() {
            directory[0] = '\0';
            makeWhy[0] = '\0';
        }
        char directory[128];  // the log's directory (empty: the current one)
        char makeWhy[128];    // why it could not be made; empty when it is there
    };
    // Trims the file when due (kxTrimFile) and keeps a failed step for
    // WriteTrimReport.
    void Trim();
    // Writes the kept trim failure into the open stream and on standard
    // error, once until a trim succeeds again.
    void WriteTrimReport();
    int MakeDirectoryAndOpen(int openRc, uint32_t timeout, OpenFailure* failure);
    // WriteLine's steps. The echo of a terminated line on standard output
    // (or the journal), as echoStart and echoWidth ask.
    void Echo(char level, const char* line, size_t len);
    // How writing one line into the file went: result is WriteLine's, the
    // rest says why a line was lost.
    struct LineWrite {
        LineWrite() { refusal[0] = '\0'; }  // only the start: the rest is read only after a refusal
        int result = 1;
        int reason = 0;  // the error number behind a lost line
        bool fallbackUsed = false;
        OpenFailure failure;
        char refusal[512];  // why the trust rule refused the file
    };
    // Opens the file (trimmed first), else the fallback; a failure in *w.
    void OpenStream(uint32_t timeout, LineWrite* w);
    // Writes the line and its dump, opening the file when it is not open;
    // a write that fails on a kept-open stream is tried once more on a new
    // one.
    void WriteToFile(const char* line, const void* data, uint32_t offset, uint32_t length, LineWrite* w);
    // The one report of a lost line on standard error, in the words of
    // what went wrong.
    void ReportLoss(const LineWrite& w) const;
    uint32_t LockWait() const;
    int32_t Lock();
    void Unlock();

    FILE* stream;
    kxMutexSem* mutex;
    char fileName[128];
    char fallbackName[128];
    char archiveCommand[256];
    char logName[10];
    char tag[20];
    int32_t prefixMode;
    uint32_t keepSize;
    uint32_t triggerSize;
    uint32_t archiveAge;
    int32_t openTimeout;
    int32_t keepOpen;
    int32_t echoStart;
    int32_t echoWidth;
    bool lossReported;  // a lost line was reported and none written since
    bool trimReported;  // a failed trim was reported and none succeeded since
    int32_t trimFailure;          // result code of a failed trim not yet reported
    char trimFailureText[128];    // its text, taken when it happened
};

// The process-wide log (set by the program during static initialisation;
// null until then). kxFatal logs through it.
extern kxLog* theLog;

// The console may be the systemd journal (os2StdoutIsJournal): then the echo
// of WriteLine shows each line whole from the echo start, whatever the echo
// width (the journal has no columns), and starts it with the priority that
// the journal reads from a stream, "<3>" for level E, "<4>" W, "<5>" N, "<6>"
// I, S and any other letter, "<7>" D; an echoed text of several lines gets it
// on each, and empty lines are left out. On a terminal the echo is the echo
// window of the line, cut at its width; to a pipe or a file it is the line
// whole from the window's start, without a priority. The log's destination
// never sees a priority.
//
// A transient status text for the console, without a line end of its own
// (the pump's "Waiting... \r"): written and flushed to standard output
// only when that is a terminal, where the next output overwrites it; in a
// file, a pipe or the journal it would start the next line.
void kxConsoleStatus(const char* text);

#endif
