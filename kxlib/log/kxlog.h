// The log object: one destination (a file, or a named pipe served by a log
// collector), its line prefix settings, size limits, console echo window and
// a semaphore that serialises writers; and the print operations that build
// a line ("%Y%m%d-%H%M%S L NAME:PID message") and hand it to WriteLine.
//
// This file holds only operating-system-independent code.
#ifndef KXLIB_LOG_KXLOG_H
#define KXLIB_LOG_KXLOG_H

#include <cstdint>
#include <cstdio>

class kxMutexSem;

#define KXLOG_LINE_MAX 61440

class kxLog {
public:
    kxLog(const char* name, int prefixMode);                       // library form
    kxLog(const char* destination, const char* name, int prefixMode);  // basic form
    ~kxLog();
    kxLog(const kxLog&) = delete;
    kxLog& operator=(const kxLog&) = delete;

    int SetFile(const char* file, const char* fallback);
    int SetSizeLimits(uint32_t keep, uint32_t trigger);
    int SetTimeouts(int32_t openTimeout, int32_t keepOpen);
    int SetName(const char* name);
    int SetTag(const char* tag);
    int SetArchive(uint32_t age, const char* command);
    int SetEcho(int32_t start, int32_t width);

    int WriteLine(char level, char* line, const void* data, uint32_t offset, uint32_t length);
    int Close();
    int Rotate(const char* command);

    int Print(char level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    int PrintDump(char level, const void* data, uint32_t offset, uint32_t length, const char* format, ...)
        __attribute__((format(printf, 6, 7)));
    char* PrintTo(char* buffer, char level, const char* format, ...) __attribute__((format(printf, 4, 5)));
    int PrintText(char level, const char* text);
    int PrintRaw(char level, const char* text);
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
};

// The process-wide log (set by the program during static initialisation;
// null until then). kxFatal logs through it.
extern kxLog* theLog;

#endif
