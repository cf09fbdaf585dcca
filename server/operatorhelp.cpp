// SPDX-License-Identifier: Apache-2.0
// This file holds only operating-system-independent code.
//
// Help, version and the hint lines behind start-up errors (see operatorhelp.h).
#include "server/operatorhelp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kxlib/log/kxlog.h"
#include "os2/os2refusal.h"
#include "os2/os2path.h"
#include "os2/os2places.h"
#include "os2/os2prf.h"

namespace {

// The full help text, written to standard output by AnswerHelpOrVersion; OS2_SYSTEM_RUN_DIR and
// OS2_SYSTEM_PROFILE are spliced in by string-literal concatenation when compiling, so the root
// defaults shown are always those the platform layer's macros hold.
const char helpText[] =
    "Usage: netjob PORT [PRINTER-URL]   serve one printer port\n"
    "       netjob -l                   list the registered ports\n"
    "       netjob -d PORT              remove a port from the registry\n"
    "       netjob --help | -h | -?     this text\n"
    "       netjob --version            the version\n"
    "\n"
    "netjob takes each print job from the named pipe \\PIPE\\PORT (the Unix socket\n"
    "$KXRUNDIR/PIPE/PORT) and sends it unchanged to the printer over raw TCP, one\n"
    "job after another, until SIGINT, SIGTERM, SIGHUP or SIGQUIT stops it.\n"
    "  PORT         a port name (PRT2) or a full pipe name (\\PIPE\\SPOOL\\PRT2);\n"
    "               a port whose name begins with \"-\" by its pipe name (\\PIPE\\-X)\n"
    "  PRINTER-URL  tcp://HOST:PORT; default tcp://<port>:9100 in lower case\n"
    "\n"
    "Environment:\n"
    "  SYSLOG1             log directory (else TMP, else the current directory)\n"
    "  TMP                 a directory TMP/PORT switches on job copies JOBnnnnn.TRC\n"
    "  NETJOB_COPY_KEEP    keep only the newest N job copies (default 0: all)\n"
    "  KXRUNDIR            directory of the pipes (root: " OS2_SYSTEM_RUN_DIR ")\n"
    "  KXPROFILE           the port registry (root: " OS2_SYSTEM_PROFILE ")\n"
    "  KXTCPIP_TRACE       level[,file]: hex dump of all socket traffic\n"
    "  NETJOB_TRACE_MAX    bytes the socket trace file may reach (0: no limit)\n"
    "  NETJOB_JOB_PAUSE    pause between jobs in milliseconds (default 2200)\n"
    "  NETJOB_OPEN_TIMEOUT      seconds of connect retries (default 900)\n"
    "  NETJOB_CONNECT_TIMEOUT   seconds of one connect without an answer (10)\n"
    "  NETJOB_TRANSFER_TIMEOUT  seconds a printer may answer nothing (120)\n"
    "  NETJOB_ATTENTION_TIMEOUT seconds an alive printer may take no data (0: none)\n"
    "  NETJOB_STALL_NOTICE      seconds without progress before a stall is told (5)\n"
    "  NETJOB_CLIENT_TIMEOUT    seconds a client may stop sending (600; 0: none)\n"
    "  NETJOB_FIRST_BYTE_TIMEOUT  seconds a client may hold the port idle (30)\n"
    "  NETJOB_CONFIRM_TIMEOUT   seconds to wait for the printer's PJL end (600)\n"
    "  NETJOB_END_GRACE    seconds to wait for the close after the PJL end (2)\n"
    "  NETJOB_PROBE_INTERVAL    seconds between checks of an idle printer (0: off)\n"
    "  NETJOB_CONFIRM      pjl: each job confirmed by the printer's PJL END\n"
    "  NETJOB_METRICS_DIR  directory of the Prometheus file PORT.prom\n"
    "  NETJOB_SNMP         auto: ask the printer's SNMP agent why it waits; off\n"
    "  NETJOB_SNMP_COMMUNITY    the agent's community (public)\n"
    "  NETJOB_SNMP_PORT         the agent's UDP port (161)\n"
    "  NETJOB_SNMP_TIMEOUT      milliseconds to wait for one answer (1000)\n"
    "  NETJOB_SNMP_INTERVAL     seconds between idle asks (60; 0: none)\n"
    "  NETJOB_PAGES        snmp: a job's pages by the printer's page counter\n"
    "  NETJOB_PAGES_SETTLE      seconds the page counter may take to settle (120)\n"
    "  JOURNAL_STREAM      set by systemd: the console echo then suits the journal\n"
    "\n"
    "Exit status: 0 stopped by a signal (also -l, -d, --help, --version), 1 no\n"
    "argument (or -d of a port not registered, -l of a profile it cannot read),\n"
    "2 a mistyped command line (an unknown option, an argument too many), an\n"
    "invalid pipe name, port name or printer URL, 3 the pipe cannot be created,\n"
    "254 a failed internal check.\n"
    "\n"
    "The manual: man 8 netjob\n";

// One line that every refusal appends on standard error, pointing to --help instead of repeating
// the whole text.
const char usageHint[] =
    "Usage: netjob PORT [PRINTER-URL] | netjob -l | netjob -d PORT   (netjob --help tells more)\n";

// The options and how many operands each takes after it; help and version
// take whatever follows and answer before this check.
struct OptionForm {
    const char* name;
    // The exact count of plain arguments that may follow the option; CheckCommandLine refuses
    // fewer and more alike.
    int operands;
};
// The only options CheckCommandLine accepts; any other first argument that begins with "-" is
// refused as unknown.
const OptionForm optionForms[] = {{"-l", 0}, {"-d", 1}};

// Refused: what is wrong on one line (format with one text), then the
// usage hint.
int Refuse(const char* format, const char* arg) __attribute__((format(printf, 1, 0)));
// Writes "netjob: ", the format filled with arg, a newline and the usage hint, all on standard
// error; always returns 2, the exit code of a mistyped command line, so a caller can return its
// result as it is.
int Refuse(const char* format, const char* arg) {
    fputs("netjob: ", stderr);
    fprintf(stderr, format, arg);
    fputc('\n', stderr);
    fputs(usageHint, stderr);
    return 2;
}

}  // namespace

// Checks only the shape of the command line, not the names themselves: 0 when start-up may go on,
// else Refuse's 2. Without any argument there is nothing to check here; main answers that case
// with the usage text.
int CheckCommandLine(int argc, char* argv[]) {
    if (argc < 2) return 0;
    int allowed = 2;  // PORT [PRINTER-URL]
    int first = 1;    // where the plain arguments begin
    const char* arg = argv[1];
    // An option decides both how many plain arguments may follow and where they begin: "-d PRT2"
    // gives allowed 1 and first 2.
    if (arg[0] == '-') {
        const OptionForm* form = nullptr;
        // The option names differ, so at most one entry matches.
        for (const OptionForm& f : optionForms)
            if (strcmp(arg, f.name) == 0) form = &f;
        if (form == nullptr) return Refuse("unknown option '%s'", arg);
        // argc - 2 counts the arguments after the option: "netjob -d" has argc 2, so 0 operands
        // against the 1 needed, and is refused.
        if (argc - 2 < form->operands) return Refuse("%s needs a port name", arg);
        allowed = form->operands;
        first = 2;
    } else if (strstr(arg, "://") != nullptr) {
        // "netjob tcp://HOST:9100 PRT2": the arguments swapped; a URL can
        // never be a port name, and the naming rule's refusal would not
        // say what is wrong.
        return Refuse("'%s' is a printer URL: the port comes first: netjob PORT [URL]", arg);
    }
    // A port name or URL that begins with "-" is a typo of an option far
    // more often than a name; the full pipe name (\PIPE\-X) still serves
    // such a port.
    for (int i = first; i < argc; ++i) {
        if (i - first >= allowed) return Refuse("one argument too many: '%s'", argv[i]);
        // Tested after the count, so an argument beyond the allowed number is reported as one too
        // many even when it begins with "-".
        if (argv[i][0] == '-') return Refuse("unknown option '%s'", argv[i]);
    }
    return 0;
}

// True after writing the help text or the banner to standard output, so the caller ends with 0;
// false for null or any other text, which then goes on to CheckCommandLine.
bool AnswerHelpOrVersion(const char* arg, const char* banner) {
    if (arg == nullptr) return false;
    if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0 || strcmp(arg, "-?") == 0) {
        fputs(helpText, stdout);
        return true;
    }
    if (strcmp(arg, "--version") == 0) {
        printf("%s\n", banner);
        return true;
    }
    return false;
}

// Logs the failed create with its rc, then at most one hint line chosen by rc, and ends the
// process with exit code 3 on every path, so a caller never gets control back.
void PipeCreateFailed(int32_t rc, const char* pipeName) {
    theLog->Print('E', "DosCreateNPipe rc=%d %s", static_cast<int>(rc), pipeName);

    char socketPath[512];
    // An empty socketPath marks that no host path was found; the last hint then shows the pipe
    // name instead.
    if (os2HostPath(pipeName, socketPath, sizeof socketPath) != NO_ERROR) socketPath[0] = '\0';
    char where[512];
    char why[512];
    // A busy pipe names the holding process and the kill command when os2PipeHolder finds its pid
    // (0: none found), else says only that the socket answers.
    if (rc == ERROR_PIPE_BUSY) {
        const ULONG holder = os2PipeHolder(pipeName);
        if (holder != 0) {
            theLog->Print('E', "Another netjob (pid %lu) serves %s already: stop it first (kill -TERM %lu) "
                               "or serve another port",
                          static_cast<unsigned long>(holder), pipeName, static_cast<unsigned long>(holder));
        } else {
            theLog->Print('E', "Another process serves %s already (its socket %s answers): stop it first "
                               "or serve another port",
                          pipeName, socketPath);
        }
    } else if (rc == ERROR_FILENAME_EXCED_RANGE) {
        theLog->Print('E', "The pipe's socket path is too long for a Unix socket: shorten KXRUNDIR or the pipe name");
    } else if (os2PipeRefusal(pipeName, where, sizeof where, why, sizeof why) == NO_ERROR) {
        theLog->Print('E', "%s: %s", where, why);
    } else if (rc == ERROR_ACCESS_DENIED || rc == ERROR_PATH_NOT_FOUND) {
        theLog->Print('E', "Nothing on the way to %s is refused now: it may have changed since the pipe could not be made",
                      socketPath[0] != '\0' ? socketPath : pipeName);
    }
    exit(3);
}

// Logs one line on why the port registry could not be written: no profile path at all, the refusal
// the write itself recorded, no refusal found now, or the refusal found on the way, whose place is
// named only when it is not the profile file itself. It only logs; the caller decides what
// follows.
void SpoolerPortHint(void) {
    char profile[512];
    if (os2ProfilePath(profile, sizeof profile) != NO_ERROR) {
        theLog->Print('E', "No profile file: set KXPROFILE, or HOME for the default one");
        return;
    }
    char where[512];
    char why[512];
    // Refused by the trust rule on the write's own walk: what it found then
    // is the answer, as for the log.
    if (os2ProfileWriteRefusal(why, sizeof why)[0] != '\0') {
        theLog->Print('E', "Profile %s refused: %s; the port is not registered", profile, why);
    } else if (os2ProfileRefusal(where, sizeof where, why, sizeof why) != NO_ERROR) {
        theLog->Print('E', "Profile %s not written, though nothing on its way is refused now: try again", profile);
    } else if (strcmp(where, profile) == 0) {
        theLog->Print('E', "Profile %s not written: %s", profile, why);
    } else {
        theLog->Print('E', "Profile %s not written: %s: %s", profile, where, why);
    }
}
