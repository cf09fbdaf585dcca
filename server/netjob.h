// The print port server: the process-wide state that the start-up, the
// signal handlers and the job pump share, and the entry points of the job
// pump and the spooler port registry.
//
// Promises: the texts are fixed-size fields that are only ever filled by a
// bounded copy (their last byte stays the terminator); the counters are
// 64-bit and never reset. The stop signals are counted by the platform layer
// alone (os2StopCount, os2StopSignalled and the threshold in os2signal.h).
#ifndef SERVER_NETJOB_H
#define SERVER_NETJOB_H

#include <csignal>
#include <cstdint>

// Sizes of the server's working texts, terminator included.
#define NETJOB_NAME_SIZE 80   // pipe name, port name, printer URL, stop text
#define NETJOB_PATH_SIZE 256  // composed paths (log files, trace files)

extern char portName[NETJOB_NAME_SIZE];          // last component of the pipe name
extern char stopText[NETJOB_NAME_SIZE];          // message of the last stop signal
extern uint64_t jobCount;                        // jobs started (pipe connections served)
extern uint64_t byteCount;                       // job bytes read from the pipe

// The job pump: serves the named pipe pipeName (upper-cased, at most 79
// characters) and delivers each job to printerUrl. Returns 0 once a stop
// signal has been seen: the first lets a job in progress finish, a second
// one cuts it. Does not return when the pipe cannot be created
// (exit code 3) or when its socket object or buffer cannot be had (254).
int ServePipe(const char* pipeName, const char* printerUrl);

// Called by the job pump once its pipe exists, before it takes the first
// client: the start-up registers the port here, so that a start that
// cannot create the pipe leaves the registry as it was.
void PipeCreated(const char* pipeName);

// Makes sure that pipeName, as MakePipeName made it (upper-cased), is a key
// of PM_SPOOLER_PORT in the system profile with the value ";". 0 when it
// was there or has been written; 1 (and an "E" log line) when writing
// failed.
int RegisterSpoolerPort(const char* pipeName);

// Prints one line per key of PM_SPOOLER_PORT on standard output, every
// key however many, keys and values escaped (control bytes, bytes from
// 0x7F on and the quote as \xHH, a backslash as \\). 0 when every key was
// listed (also none, and when there is no profile yet); 1 (and an "E" log
// line) when the profile cannot be read.
int ListSpoolerPorts(void);

// Removes the port's entry (a bare port name or a full pipe name, upper-
// cased as registering does) from PM_SPOOLER_PORT, atomically, and logs
// it. 0 when removed (also when a running netjob still serves the port:
// the line says so); 1 when it was not registered or the profile could not
// be changed; 2 for a name that is no pipe name. Creates no pipe. name is
// never null: the command line check gives -d its operand.
int RemoveSpoolerPort(const char* name);

#endif
