// SPDX-License-Identifier: Apache-2.0
// The spooler port registry: the ports netjob serves, kept as keys of
// PM_SPOOLER_PORT in the system profile.
#ifndef SERVER_SPOOLERPORTS_H
#define SERVER_SPOOLERPORTS_H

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
