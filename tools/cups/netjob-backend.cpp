// SPDX-License-Identifier: Apache-2.0
// This file holds only operating-system-independent code.
//
// The CUPS backend "netjob": lets a CUPS queue print into a NETJOB port.
//
// Device URIs name the port's pipe with "/" for "\": netjob:/PIPE/PRT2 is the
// pipe \PIPE\PRT2 that "netjob PRT2" serves. The backend follows the CUPS
// backend conventions (backend(7), filter(7)):
//   - no arguments: device discovery, one line per port registered in the
//     system profile (application PM_SPOOLER_PORT), on standard output;
//   - job-id user title copies options [file]: the job (the file, or standard
//     input) is written into the pipe byte for byte, one connection per job,
//     opened once the job's first bytes are in hand;
//     the job ends with the sending direction shut down, and the backend
//     waits for netjob's status line (the port's client protocol, netjob(8));
//   - the device URI comes from DEVICE_URI, else from argv[0];
//   - messages on standard error start with "INFO:", "ERROR:", "STATE:" or
//     "DEBUG:"; the exit code is one of CUPS's backend codes.
// A job that netjob reports delivered is done for CUPS. A port without a
// server, a job netjob could not deliver and a job without a report (netjob
// stopped or killed) do not lose the job: CUPS is asked to retry it whole.
// A job that went to the printer whole but that the printer did not confirm
// follows the device URI's option unconfirmed= (auto, retry, ok): a lost
// job is worse than a visible duplicate, so by default a printer's error
// signal (a reset, an early close) makes CUPS retry, and mere silence
// completes the job with a warning that stays on the queue.
// While netjob waits for the printer it says why, and the backend shows that
// as the queue's state and message: connecting-to-device while the printer
// cannot be reached, netjob-printer-not-taking-data-warning while it is
// connected but takes no data (out of paper, say), with the bytes the
// printer has acknowledged: those handed to netjob may still wait in its
// buffers. A queue that is a member of a class (CUPS sets CLASS) gives the
// job up at netjob's first word that the printer cannot be reached, as
// CUPS's own network backends do: it hangs up, so that netjob sends nothing
// of it, waits a moment and tells CUPS that this printer failed, and CUPS
// moves the job to the next printer of the class.
// A job whose pages are known (PJL, or the printer's counter) gives CUPS its
// page count (PAGE:).
// A cancel (SIGTERM) ends the backend and so closes the connection: the
// server ends the job and logs the bytes it received.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kxlib/util/kxfile.h"
#include "os2/os2env.h"
#include "os2/os2file.h"
#include "os2/os2places.h"
#include "os2/os2signal.h"
#include "tools/cups/backendstatus.h"
#include "tools/cups/cupslines.h"
#include "tools/cups/deviceuri.h"
#include "tools/cups/jobfeed.h"
#include "tools/pipejob.h"

// The backend's parts: its policy (backendpolicy.h), the lines that keep the
// queue's state (cupslines.h), its device URIs and discovery (deviceuri.h)
// and the feeding of the job into the port (jobfeed.h).

namespace {

// Upper bound for the copies argument, so a damaged value cannot make the
// backend repeat a file without end.
const unsigned long kMaxCopies = 9999;

// Parses the copies argument; anything that is not a count from 1 to
// kMaxCopies counts as one copy: also a number above it, and one too large
// for any integer (strtoul then gives its largest value).
unsigned long ParseCopies(const char* text) {
    if (!text || *text < '0' || *text > '9') return 1;
    char* end = nullptr;
    unsigned long n = std::strtoul(text, &end, 10);
    if (!end || *end != '\0' || n < 1 || n > kMaxCopies) return 1;
    return n;
}

void PrintUsage(const char* name) {
    std::fprintf(stderr, "Usage: %s job-id user title copies options [file]\n", name);
    std::fprintf(stderr, "       %s              (device discovery)\n", name);
}

// The print file and the number of copies, when CUPS names a file (argc
// 7); else standard input, once. False (with the message) when the file
// cannot be opened.
bool OpenPrintFile(int argc, char** argv, int* in, unsigned long* copies) {
    *in = 0;
    *copies = 1;
    if (argc != 7) return true;
    *copies = ParseCopies(argv[4]);
    int rc = kxOpenFd(in, argv[6], "rb", "", 0);
    if (rc != 0) {
        std::fprintf(stderr, "ERROR: Unable to open print file: %s\n", std::strerror(rc));
        return false;
    }
    return true;
}

// One job: argv as CUPS gives it (argc 6 or 7).
int PrintJob(int argc, char** argv) {
    const char* uri = std::getenv("DEVICE_URI");
    if (!uri || !*uri) uri = argv[0];
    char pipeName[kNameSize];
    UnconfirmedPolicy policy = UNCONFIRMED_AUTO;
    char why[200];
    if (!PipeNameFromUri(uri, pipeName, &policy, why, sizeof why)) {
        // A URI this backend does not serve is a set-up error of the queue:
        // stop the queue (the job stays) until the administrator mends it.
        // Guessing instead (a default policy for a mistyped option) could
        // print jobs twice or lose them against the administrator's intent.
        std::fprintf(stderr, "ERROR: Invalid device URI: %s\n", why);
        return CUPS_BACKEND_STOP;
    }

    os2Signal(SIGTERM, CancelJob);

    int in = 0;  // standard input unless a file is named
    unsigned long copies = 1;
    if (!OpenPrintFile(argc, argv, &in, &copies)) return CUPS_BACKEND_FAILED;
    // While the filters work on the first page, the queue shows them at work:
    // nothing is said before the job's first bytes are in hand.
    const int readErr = ReadJobStart(in);
    if (readErr != 0) {
        if (in != 0) os2Close(in);
        std::fprintf(stderr, "ERROR: Unable to read print data after 0 bytes: %s\n", std::strerror(readErr));
        return CUPS_BACKEND_FAILED;
    }
    char where[kPipeJobWhereSize];
    PipeJobWhere(pipeName, where, sizeof where);
    int out = -1;
    const int refused = ConnectPort(pipeName, where, in, &out);
    if (refused >= 0) return refused;
    return FeedJob(pipeName, where, in, copies, out, policy);
}

}  // namespace

int main(int argc, char** argv) {
    // The backend feeds the system's servers. CUPS passes neither KXRUNDIR
    // nor KXPROFILE unless cups-files.conf sets them, and without them the
    // platform layer would take the per-user places of the user lp, where
    // no server listens. Unset or empty, they are the locations that the
    // systemd unit gives every server, so a standard install needs no
    // SetEnv. Should the environment refuse them, the per-user places stay.
    (void)os2SetEnvDefault("KXRUNDIR", OS2_SYSTEM_RUN_DIR);
    (void)os2SetEnvDefault("KXPROFILE", OS2_SYSTEM_PROFILE);

    if (argc == 1) return ListDevices();
    if (argc != 6 && argc != 7) {
        PrintUsage(argc > 0 && argv[0] ? argv[0] : "netjob");
        return CUPS_BACKEND_FAILED;
    }
    return PrintJob(argc, argv);
}
