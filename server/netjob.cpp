// This file holds only operating-system-independent code.
//
// The program's entry and end: the global log, the command line and usage
// text, the log directory and files, the pipe name, port name and printer
// URL, the spooler registration, the stop signal handlers, the job pump and
// the final statistics.
//
// Texts longer than their fields are refused, never cut: a cut pipe name or
// URL would serve another pipe or reach another printer, and a cut log path
// would write (and create directories) somewhere nobody asked for.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kxlib/log/kxlog.h"
#include "kxlib/socket/kxsocket.h"
#include "kxlib/util/kxerror.h"
#include "kxlib/util/kxpath.h"
#include "kxlib/util/kxtext.h"
#include "os2/os2handle.h"
#include "os2/os2signal.h"
#include "os2/os2system.h"
#include "os2/os2vio.h"
#include "protocol/pipename.h"
#include "server/metrics.h"
#include "server/netjob.h"
#include "server/operator.h"

char portName[NETJOB_NAME_SIZE];
char stopText[NETJOB_NAME_SIZE];
uint64_t jobCount = 0;
uint64_t byteCount = 0;

// The one log of the program, made during static initialisation so that
// every part, and the library's fatal exits, can log from the first line
// on. It is never destroyed: lines may still be written while the process
// ends.
static kxLog* MakeProgramLog() {
    theLog = new kxLog("NETJOB", 112);
    return theLog;
}
static kxLog* const programLog = MakeProgramLog();

static const char banner[] = "NETJOB V3.12 OS2 - (C) Copyright the NETJOB developers 1996, 2024";

static const char usage[] =
    "Aufruf: NETJOB <anschluss> [drucker]\n"
    "        NETJOB -l  List Ports\n"
    "\n"
    "Wenn keine Drucker URL angegeben ist, wird aus dem Anschluss\n"
    "eine Url erzeugt: tcp://<anschluss>:9100\n"
    "Ein Nameserver oder HOST Datei zur Namensaufloesung ist dann\n"
    "erforderlich\n"
    "\n"
    "Zuordnung der Jetdirect 500 Anschluesse zu den\n"
    "URL Ports:  Anschluss 1=9100, 2=9101, 3=9102\n"
    "\n"
    "Ein Logfile wird in <anschluss>.log geschrieben\n"
    "Das Log Verzeichnis kann mit den Variablen SYSLOG1 oder TMP\n"
    "bestimmt werden, die Groesse ist auf 100-130Kb festgelegt\n"
    "\n"
    "Wenn in TMP ein Verzeichnis <anschluss> existiert, wird dort\n"
    "fuer jeden Job eine Tracedatei JOBnnnnn.TRC erstellt\n"
    "\n"
    "Programm abbruch erfolgt mit KILL oder Ctrl-C, dabei wird eine\n"
    "Statistik in die Logdatei geschrieben\n"
    "\n"
    "Aufruf Beispiele:\n"
    "NETJOB \\pipe\\lpt3 tcp://laser3.buero.example:9100\n"
    "NETJOB PRT2 tcp://printserver1.example:9102\n"
    "NETJOB PRT2\n"
    "NETJOB PRT2 tcp://192.168.10.20:9100\n"
    "NETJOB \\pipe\\spool\\lpt4\n";

// The log object's file name holds 127 characters; a longer path would be
// cut there and name another file.
static const size_t logPathMax = 127;

// How much of a refused text a message repeats.
#define SHOWN_CHARS 40

// Set before the stop handlers are installed: whether standard output is
// the journal, which files a message under the priority at its start and
// would keep the carriage return of "\r\n" in it.
static volatile sig_atomic_t consoleIsJournal = 0;

// The stop signals and their messages. The platform layer counts the stops
// (os2signal.h); that count and its threshold are the only stop state.
struct StopSignal {
    int sig;
    const char* message;
};
static const StopSignal stopSignals[] = {
    {SIGBREAK, "SigBreak Shutdown\r\n"},
    {SIGINT, "SigInt Shutdown\r\n"},
    {SIGTERM, "SigTerm Shutdown\r\n"},
    // The terminal went away: a stop like SIGTERM, with statistics and the
    // pipe's socket removed, instead of an end without a trace.
    {SIGHUP, "SigHup Shutdown\r\n"},
};

// Signals whose default would end the server at once, without statistics
// and in the middle of a job, but which mean no stop: tools send SIGUSR1 and
// SIGUSR2 to daemons to have them reopen their logs (this log is opened for
// every line anyway), and the server sets no alarms. They are ignored; the
// programs the server starts get the default back (os2System).
static const int ignoredSignals[] = {SIGUSR1, SIGUSR2, SIGALRM};

// Stop signal handling: only async-signal-safe work. kxCopyText is a plain
// byte loop that never writes the field's last byte with anything but the
// terminator, so a reader sees a terminated text whatever the timing. The
// platform layer has counted the stop before this runs; the handlers block
// each other, so two stops never interleave here.
static void OnStopSignal(int sig) {
    const char* message = "Shutdown\r\n";
    for (const StopSignal& s : stopSignals) {
        if (s.sig == sig) message = s.message;
    }
    kxCopyField(stopText, message);
    ULONG written = 0;
    if (consoleIsJournal) {
        char line[NETJOB_NAME_SIZE + 4] = "<6>";
        ULONG n = 3;
        for (const char* p = message; *p != '\0' && *p != '\r' && n < sizeof line - 1; ++p) line[n++] = *p;
        line[n++] = '\n';
        DosWrite(1, line, n, &written);
        return;
    }
    DosWrite(1, message, static_cast<ULONG>(strlen(message)), &written);
}

// Installed once, with sigaction: a handler stays installed after it ran.
static void InstallSignalHandlers() {
    for (const StopSignal& s : stopSignals) os2Signal(s.sig, OnStopSignal);
    for (int sig : ignoredSignals) os2Signal(sig, SIG_IGN);
}

// The printer URL's form and scheme: 0, or the reason it can reach no
// printer (no "://", no host, a port outside 1..65535, an unknown scheme).
// With resolveHost the host is looked up as well (124 when not found). The
// object only lends its resolver; it opens nothing.
static int32_t CheckPrinterUrl(const char* url, bool resolveHost) {
    kxSocket probe;
    uint32_t proto = 0, addr = 0, port = 0;
    int32_t rc = probe.ResolvURL(url, &proto, resolveHost ? &addr : nullptr, &port, nullptr, nullptr);
    if (rc == 0 && port == 0) rc = 115;
    return rc;
}

int main(int argc, char* argv[]) {
    char pipeName[NETJOB_NAME_SIZE] = "";
    char printerUrl[NETJOB_NAME_SIZE] = "";
    char work[NETJOB_PATH_SIZE] = "";

    // Console output never ends the process nor reaches a file or socket
    // of ours, whatever standard output is (a closed pipe, nothing at all);
    // its write errors are ignored.
    os2ProtectStdHandles();

    // Help and version answer before anything is set up: no pipe, log file
    // or profile entry.
    if (argc >= 2 && AnswerHelpOrVersion(argv[1], banner)) return 0;

    // 1. Without an argument only the usage text; nothing is logged.
    if (argc < 2) {
        printf("%s\n\n", banner);
        printf("%s\n", usage);
        return 1;
    }

    // 2. A failing device reports an error code instead of a pop-up.
    DosError(FERR_DISABLEHARDERR);

    // 3. and 4. The start-up log file in the log directory.
    const char* logDir = getenv("SYSLOG1");
    if (!logDir) logDir = getenv("TMP");
    if (!logDir) logDir = "";
    kxBuildPathN(work, sizeof work, logDir, "netjob.log", nullptr);
    if (strlen(work) > logPathMax) {
        // The log cannot be pointed at this directory, so the message goes
        // where the operator sees it.
        fprintf(stderr, "Log directory too long: %zu characters; the log file path may hold at most %zu\n",
                strlen(logDir), logPathMax);
        return 2;
    }
    programLog->SetFile(work, nullptr);
    programLog->SetSizeLimits(100000, 130000);

    // 5. The port list only.
    if (strcmp(argv[1], "-l") == 0) {
        ListSpoolerPorts();
        return 0;
    }
    // One port's registry entry removed; nothing else is made or started.
    if (strcmp(argv[1], "-d") == 0) return RemoveSpoolerPort(argc > 2 ? argv[2] : nullptr);

    // 6. and 7. The pipe name by the ports' naming rule, and the printer
    // URL as typed.
    const char* nameArg = argv[1];
    PipeName name;
    const PipeNameCheck nameCheck = MakePipeName(nameArg, &name);
    if (nameCheck == PIPENAME_TOO_LONG) {
        programLog->Print('E', "Invalid Pipename %.*s... (%zu characters, at most %zu)", SHOWN_CHARS, nameArg,
                          name.length, kPipeNameMax);
        return 2;
    }
    kxCopyField(pipeName, name.full);

    if (argc > 2) {
        const size_t urlLength = strlen(argv[2]);
        if (urlLength >= sizeof printerUrl) {
            programLog->Print('E', "Invalid Printer URL %.*s... (%zu characters, at most %zu)", SHOWN_CHARS,
                              argv[2], urlLength, sizeof printerUrl - 1);
            return 2;
        }
        kxCopyField(printerUrl, argv[2]);
    }

    // 8. and 9. Only pipes below \PIPE\ can be served; the port name is the
    // pipe name's last component. The log object expands %NAME% references
    // in its file name, so a "%" is refused before any file is made.
    switch (nameCheck) {
    case PIPENAME_NOT_PIPE:
        programLog->Print('E', "Invalid Pipename %s", pipeName);
        return 2;
    case PIPENAME_NO_PORT:
        programLog->Print('E', "Invalid Port Name '%s'", name.port);
        return 2;
    case PIPENAME_PERCENT_IN_PORT:
        programLog->Print('E', "Invalid Port Name '%s' (a %% is not allowed)", name.port);
        return 2;
    case PIPENAME_PERCENT:
        programLog->Print('E', "Invalid Pipename %s (a %% is not allowed)", pipeName);
        return 2;
    case PIPENAME_BAD_COMPONENT:
        // Refused before anything (the port's log file, the profile entry)
        // is made for a name whose pipe can never be created: the same line
        // and exit code as the failed create would give.
        PipeCreateFailed(ERROR_PATH_NOT_FOUND, pipeName);
    default:
        break;
    }
    kxCopyField(portName, name.port);

    // 10. The default printer URL from the port name.
    if (printerUrl[0] == '\0') {
        const int urlLength = snprintf(printerUrl, sizeof printerUrl, "tcp://%s:9100", portName);
        if (urlLength < 0 || static_cast<size_t>(urlLength) >= sizeof printerUrl) {
            programLog->Print('E', "Invalid Printer URL tcp://%.*s:9100 (%d characters, at most %zu)", SHOWN_CHARS,
                              portName, urlLength, sizeof printerUrl - 1);
            return 2;
        }
        kxLowerText(printerUrl);
    }
    // A URL that can never reach a printer is refused now, not after every
    // job's 900 seconds of connect attempts (or at another service's port).
    const int32_t urlRc = CheckPrinterUrl(printerUrl, false);
    if (urlRc != 0) {
        programLog->Print('E', "Invalid Printer URL %s (%s)", printerUrl,
                          urlRc == 124 ? "unknown scheme" : "expected scheme://host:port, port 1 to 65535");
        return 2;
    }

    // 11. The port's own log file.
    kxBuildPathN(work, sizeof work, logDir, portName, nullptr);
    kxAppendText(work, sizeof work, ".log");
    if (strlen(work) > logPathMax) {
        programLog->Print('E', "Invalid Port Name '%s' (its log file path is longer than %zu characters)", portName,
                          logPathMax);
        return 2;
    }
    programLog->SetFile(work, nullptr);

    // 12. to 14.
    programLog->Print('I', "%s", banner);
    RegisterSpoolerPort(pipeName);
    programLog->Print('N', "Port %s -> %s", pipeName, printerUrl);
    // A host the resolver does not know now may be known by the first job
    // (the resolver or the network may come back): a warning, no refusal.
    const int32_t hostRc = CheckPrinterUrl(printerUrl, true);
    if (hostRc != 0) {
        programLog->Print('W', "Printer host of %s not found now (rc=%d %s); each job looks it up again",
                          printerUrl, hostRc, kxErrorText(hostRc));
    }
    MetricsStart(pipeName);

    // 15. From here on a stop signal only asks the pump to finish.
    consoleIsJournal = os2StdoutIsJournal();
    InstallSignalHandlers();

    // 16. to 19.
    ServePipe(pipeName, printerUrl);
    if (stopText[0] != '\0') programLog->Print('I', "%s", stopText);
    programLog->Print('S', "Total Jobs: %" PRIu64 "  Bytes: %" PRIu64, jobCount, byteCount);
    return 0;
}
