// SPDX-License-Identifier: Apache-2.0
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
#include "os2/os2readwrite.h"
#include "os2/os2signal.h"
#include "os2/os2system.h"
#include "os2/os2vio.h"
#include "protocol/pipename.h"
#include "server/jobpump.h"
#include "server/textsizes.h"
#include "server/operatorhelp.h"
#include "server/spoolerports.h"

static char portName[NETJOB_NAME_SIZE];  // last component of the pipe name
// The message of the last stop signal. The stop signals are recorded by
// the platform layer alone (os2signal.h); the main flow reports them.
static char stopText[NETJOB_NAME_SIZE];
// The port as the job pump sees it: its name, its registration, its counters.
static PumpPort port;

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
static bool consoleIsJournal = false;

// The stop signals and their messages. The platform layer records the stops
// (os2signal.h): their count, the first of them in order, the last; that
// record and its threshold are the only stop state.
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

// Signal context: nothing to do. The platform layer has recorded the stop
// before this runs, and the main flow reports it (ReportStops).
static void OnStopSignal(int) {}

static const char* StopMessage(int sig) {
    for (const StopSignal& s : stopSignals) {
        if (s.sig == sig) return s.message;
    }
    return "Shutdown\r\n";
}

// One stop's console message: as it is, or for the journal with the
// priority in front and without the carriage return.
static void WriteStopMessage(const char* message) {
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

// The stops taken from the layer's record, and those beyond it already
// told of. The main flow alone reads them.
static int stopsReported = 0;
static int unkeptReported = 0;

// Writes the console message of every stop not reported yet, in the order
// the stops came, and keeps the last stop's message for the statistics.
// The stop notice of the platform layer: it runs in the main flow wherever
// the pump looks at the stops, also inside a wait that a stop woke but did
// not end (the first stop of a job that is let finish), so each message
// comes as soon as the pump runs again, not when the job is over.
static void ReportStops() {
    for (int sig = os2TakeStopSignal(&stopsReported); sig != 0; sig = os2TakeStopSignal(&stopsReported))
        WriteStopMessage(StopMessage(sig));
    // A burst larger than the layer keeps in order: the kept ones were shown.
    const int unkept = os2StopsUnkept();
    if (unkept > unkeptReported) {
        programLog->Print('W', "%d more stop signals came than are kept; their messages are not shown",
                          unkept - unkeptReported);
        unkeptReported = unkept;
    }
    const int last = os2LastStopSignal();
    if (last != 0) kxCopyField(stopText, StopMessage(last));
}

// Installed once, with sigaction: a handler stays installed after it ran.
static void InstallSignalHandlers() {
    for (const StopSignal& s : stopSignals) os2Signal(s.sig, OnStopSignal);
    for (int sig : ignoredSignals) os2Signal(sig, SIG_IGN);
}

// Looks the host of a printer URL that TakePrinterUrl accepted up for both
// families, as each job does. The object only lends its resolver; it opens
// nothing. 0, or 124 when not found with the resolver's reason in why.
static int32_t ResolvePrinterHost(const char* url, char* why, size_t whySize) {
    kxSocket probe;
    struct sockaddr_storage first;
    int32_t count = 0;
    const int32_t rc = probe.ResolvAddresses(url, nullptr, nullptr, &first, 1, &count, nullptr);
    if (rc != 0) kxCopyText(why, whySize, probe.FailureText(rc));
    return rc;
}

// The log directory of both log files: SYSLOG1, else TMP, else the
// current directory (the empty text).
static const char* LogDirectory() {
    const char* dir = getenv("SYSLOG1");
    if (!dir) dir = getenv("TMP");
    return dir ? dir : "";
}

// Points the log at netjob.log in logDir, where the lines about an invalid
// name or URL and the answers of -l and -d go. False (and a message on
// standard error, as no log can take it) when the path does not fit the
// log's file name.
static bool UseStartupLog(const char* logDir) {
    char path[NETJOB_PATH_SIZE] = "";
    kxBuildPathN(path, sizeof path, logDir, "netjob.log", nullptr);
    if (strlen(path) > logPathMax) {
        fprintf(stderr, "Log directory too long: %zu characters; the log file path may hold at most %zu\n",
                strlen(logDir), logPathMax);
        return false;
    }
    programLog->SetFile(path, nullptr);
    programLog->SetSizeLimits(100000, 130000);
    return true;
}

// The pipe name and port name from the first argument, by the ports'
// naming rule (a bare port name gets the pipe prefix, the whole is
// upper-cased). The log object expands %NAME% references in its file name,
// so a "%" is refused before any file is made; a name whose pipe can never
// be created ends as the failed create would, before its log file or
// profile entry is made. 0, or 2 after the line that says why.
static int TakePipeName(const char* nameArg, char (&pipeName)[NETJOB_NAME_SIZE]) {
    PipeName name;
    const PipeNameCheck check = MakePipeName(nameArg, &name);
    static_assert(NETJOB_NAME_SIZE > kPipeNameMax, "a pipe name is never cut in the server's name field");
    kxCopyField(pipeName, name.full);
    switch (check) {
    case PIPENAME_TOO_LONG:
        programLog->Print('E', "Invalid Pipename %.*s... (%zu characters, at most %zu)", SHOWN_CHARS, nameArg,
                          name.length, kPipeNameMax);
        return 2;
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
        PipeCreateFailed(ERROR_PATH_NOT_FOUND, pipeName);
    default:
        break;
    }
    kxCopyField(portName, name.port);
    return 0;
}

// The printer URL: as typed, or tcp://<port>:9100 in lower case. A URL that
// can never reach a printer is refused now, not after every job's 900
// seconds of connect attempts (or at another service's port). 0, or 2
// after the line that says why.
static int TakePrinterUrl(const char* urlArg, char (&printerUrl)[NETJOB_NAME_SIZE]) {
    if (urlArg != nullptr) {
        const size_t urlLength = strlen(urlArg);
        if (urlLength >= sizeof printerUrl) {
            programLog->Print('E', "Invalid Printer URL %.*s... (%zu characters, at most %zu)", SHOWN_CHARS,
                              urlArg, urlLength, sizeof printerUrl - 1);
            return 2;
        }
        kxCopyField(printerUrl, urlArg);
    } else {
        const int urlLength = snprintf(printerUrl, sizeof printerUrl, "tcp://%s:9100", portName);
        if (urlLength < 0 || static_cast<size_t>(urlLength) >= sizeof printerUrl) {
            programLog->Print('E', "Invalid Printer URL tcp://%.*s:9100 (%d characters, at most %zu)", SHOWN_CHARS,
                              portName, urlLength, sizeof printerUrl - 1);
            return 2;
        }
        kxLowerText(printerUrl);
    }
    // Exactly tcp://HOST:PORT: the library reads more forms for its other
    // callers; none of them is a printer.
    if (kxSocket::CheckTcpUrl(printerUrl) != 0) {
        programLog->Print('E', "Invalid Printer URL %s (expected tcp://HOST:PORT: HOST a name, an IPv4 address or "
                          "an [IPv6 address], PORT 1 to 65535, nothing after it)", printerUrl);
        return 2;
    }
    return 0;
}

// Moves the log to the port's own file, <port>.log in logDir. 0, or 2 when
// its path does not fit the log's file name.
static int UsePortLog(const char* logDir) {
    char path[NETJOB_PATH_SIZE] = "";
    kxBuildPathN(path, sizeof path, logDir, portName, nullptr);
    kxAppendText(path, sizeof path, ".log");
    if (strlen(path) > logPathMax) {
        programLog->Print('E', "Invalid Port Name '%s' (its log file path is longer than %zu characters)", portName,
                          logPathMax);
        return 2;
    }
    programLog->SetFile(path, nullptr);
    return 0;
}

// The first lines of the port's log. A host the resolver does not know now
// may be known by the first job (the resolver or the network may come
// back): a warning, no refusal.
static void AnnouncePort(const char* pipeName, const char* printerUrl) {
    programLog->Print('I', "%s", banner);
    programLog->Print('N', "Port %s -> %s", pipeName, printerUrl);
    char hostWhy[128] = "";
    const int32_t hostRc = ResolvePrinterHost(printerUrl, hostWhy, sizeof hostWhy);
    if (hostRc != 0) {
        programLog->Print('W', "Printer host of %s not found now (rc=%d %s); each job looks it up again",
                          printerUrl, hostRc, hostWhy);
    }
}

// The pump registers the port once its pipe exists.
static void PipeCreated(const char* pipeName) { RegisterSpoolerPort(pipeName); }

// From here on a stop signal only asks the pump to finish. A stop that no
// look of the pump heard of (one that comes while the process ends, or
// before a failed start-up exits) is still reported on the way out.
static void InstallStopHandlers() {
    consoleIsJournal = os2StdoutIsJournal();
    os2SetStopNotice(ReportStops);
    atexit(ReportStops);
    InstallSignalHandlers();
}

// The last lines of a run that a stop signal ended.
static void LogStatistics() {
    ReportStops();
    if (stopText[0] != '\0') programLog->Print('I', "%s", stopText);
    programLog->Print('S', "Total Jobs: %" PRIu64 "  Bytes: %" PRIu64, port.jobs, port.bytes);
}

// Serves the port that the arguments name until a stop signal: the pipe
// name, port name and printer URL from the arguments, the port's own log,
// then the job pump, which registers the port once its pipe exists. 0, or
// the exit code of a refused argument.
static int ServePort(const char* logDir, const char* nameArg, const char* urlArg) {
    char pipeName[NETJOB_NAME_SIZE] = "";
    char printerUrl[NETJOB_NAME_SIZE] = "";
    int rc = TakePipeName(nameArg, pipeName);
    if (rc == 0) rc = TakePrinterUrl(urlArg, printerUrl);
    if (rc == 0) rc = UsePortLog(logDir);
    if (rc != 0) return rc;

    AnnouncePort(pipeName, printerUrl);
    InstallStopHandlers();
    port.portName = portName;
    port.pipeCreated = PipeCreated;
    ServePipe(pipeName, printerUrl, port);
    LogStatistics();
    return 0;
}

int main(int argc, char* argv[]) {
    // Console output never ends the process nor reaches a file or socket
    // of ours, whatever standard output is (a closed pipe, nothing at all);
    // its write errors are ignored.
    os2ProtectStdHandles();

    // Help and version answer before anything is set up: no pipe, log file
    // or profile entry.
    if (argc >= 2 && AnswerHelpOrVersion(argv[1], banner)) return 0;

    // Without an argument only the usage text; nothing is logged.
    if (argc < 2) {
        printf("%s\n\n", banner);
        printf("%s\n", usage);
        return 1;
    }

    // A mistyped command line changes nothing: refused before any file is
    // made.
    const int refused = CheckCommandLine(argc, argv);
    if (refused != 0) return refused;

    // A failing device reports an error code instead of a pop-up.
    DosError(FERR_DISABLEHARDERR);

    const char* logDir = LogDirectory();
    if (!UseStartupLog(logDir)) return 2;

    if (strcmp(argv[1], "-l") == 0) return ListSpoolerPorts();
    if (strcmp(argv[1], "-d") == 0) return RemoveSpoolerPort(argv[2]);
    return ServePort(logDir, argv[1], argc > 2 ? argv[2] : nullptr);
}
