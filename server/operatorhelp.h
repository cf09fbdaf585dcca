// SPDX-License-Identifier: Apache-2.0
// What the server tells its operator beyond the described lines: the
// answers to --help and --version, which start nothing, and one hint line
// behind each start-up error that says what it means and what to do. The
// described line always comes first and unchanged; a hint is logged at
// level E, so that it stands beside its error in the journal's error view.
//
// This file holds only operating-system-independent code.
#ifndef SERVER_OPERATORHELP_H
#define SERVER_OPERATORHELP_H

#include <cstdint>

// When arg is --help, -h or -? prints the help text (command line,
// environment, exit codes, where the manual is); when it is --version
// prints the banner; then returns true. Any other argument: false, and
// nothing is printed. Writes to standard output only: no log file, pipe,
// named-object directory or profile entry is made.
bool AnswerHelpOrVersion(const char* arg, const char* banner);

// Refuses a command line that would serve or list something nobody asked
// for: an argument that begins with "-" and is no option (-l, -d, --help,
// -h, -?, --version), an option without its operand, an argument more
// than the form takes (PORT [PRINTER-URL], -l, -d PORT), or a first
// argument that is a URL (the port comes first). Prints what is
// wrong and the usage hint on standard error and returns 2; else returns
// 0 and prints nothing. Makes no file, pipe or profile entry either way.
int CheckCommandLine(int argc, char* argv[]);

// Logs "DosCreateNPipe rc=%d %s" at level E, the hint behind it, and ends
// the process with exit code 3. The hint for 231 (served already) names the
// process that serves the pipe when the pipe's lock tells it; for the other
// codes it names the directory or file that is refused and why.
[[noreturn]] void PipeCreateFailed(int32_t rc, const char* pipeName);

// The hint behind "Error creating spooler port": the profile file, the
// file or directory at fault and the system's reason; or, when the trust
// rule refused the way or a file, the path and what is wrong with it.
void SpoolerPortHint(void);

#endif
