// SPDX-License-Identifier: Apache-2.0
// What the real netjob tells its operator: --help, -h, -? and --version
// answer and create nothing; a hint line follows each start-up error, right
// behind the unchanged error line; and with standard output the journal's
// stream, whole lines with their priorities and no status text.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "netjobrig.h"
#include "testenv.h"

using netjobrig::Printer;
using netjobrig::Server;
using netjobrig::World;
using testenv::setVar;

namespace {

const std::string kBanner = "NETJOB V3.12 OS2 - (C) Copyright the NETJOB developers 1996, 2024";

// Names of the entries of a directory; empty when it does not exist.
std::vector<std::string> Entries(const std::string& dir) {
    // `-A` lists dot entries too, leaving out only "." and "..". A nonzero exit, as for a
    // directory that does not exist, gives an empty list, so "absent" and "empty" read alike to
    // the callers.
    testenv::ProcResult r = testenv::runProcess({"/bin/ls", "-A", dir});
    // The trailing newline is cut before splitting so that the last entry does not leave an empty
    // element behind.
    return r.exitCode == 0 ? testenv::splitLines(r.out.empty() ? r.out : r.out.substr(0, r.out.size() - 1))
                           : std::vector<std::string>{};
}

// A named pipe that a child's standard output can be pointed at (the rig
// opens the file "<tag>.out"), read without blocking, and its identity in
// the form systemd gives JOURNAL_STREAM.
struct StreamFifo {
    // Stays -1 when mkfifo or open fails; the tests check fd >= 0 before they use the FIFO.
    int fd = -1;
    // Stays empty unless fstat succeeded; otherwise it holds the decimal device and inode numbers
    // joined by ":".
    std::string journalStream;
    explicit StreamFifo(const std::string& path) {
        // mkfifo fails if anything already exists at the path; the object is then left with fd -1.
        if (mkfifo(path.c_str(), 0600) != 0) return;
        // O_NONBLOCK lets open return at once with no writer yet, so the server can be started
        // afterwards; without it the open would block. It also keeps drain's reads from blocking
        // later.
        fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0)
            journalStream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }
    // Only a descriptor that was opened is closed; the FIFO file itself is left in place.
    ~StreamFifo() {
        if (fd >= 0) close(fd);
    }
    // What has arrived; the writers have ended, so it is all there.
    std::string drain() {
        // Reading stops at the first read that returns 0 or less: 0 at end of file once no writer
        // holds the FIFO, -1 when nothing is waiting (or fd is -1), so the result may be empty.
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }
};

// The log's "L message" lines.
std::vector<std::string> Messages(const std::string& path) { return netjobrig::logMessages(path); }

// The line after the first one equal to line; "" when there is none.
std::string LineAfter(const std::vector<std::string>& lines, const std::string& line) {
    // The bound `i + 1 < size` keeps `lines[i + 1]` in range; a list with fewer than two lines
    // returns "" at once.
    for (size_t i = 0; i + 1 < lines.size(); ++i)
        if (lines[i] == line) return lines[i + 1];
    return "";
}

}  // namespace

// Each case runs in a fresh World, so anything left behind by one case cannot hide or cause a
// failure in another.
TEST(NetjobHelp, AnswersWithoutCreatingAnything) {
    struct Case {
        std::vector<std::string> args;
        bool version;
        // Printed with every failed expectation so the failing case can be told apart.
        const char* fault;
    } cases[] = {
        {{"--help"}, false, "--help"},
        {{"-h"}, false, "-h"},
        {{"-?"}, false, "-? (before: served the pipe \\PIPE\\-?)"},
        {{"--help", "tcp://127.0.0.1:9"}, false, "a second argument does not make it a port"},
        {{"--version"}, true, "--version"},
    };
    for (const Case& c : cases) {
        World w;
        std::vector<std::string> argv = {NETJOB_EXE};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        testenv::ProcResult r = testenv::runProcess(argv, w.env(), w.cwd());
        // The answer must also leave standard error empty, not only give exit status 0.
        EXPECT_EQ(r.exitCode, 0) << c.fault;
        EXPECT_EQ(r.err, "") << c.fault;
        if (c.version) {
            // --version must print exactly the banner and one newline, with nothing else.
            EXPECT_EQ(r.out, kBanner + "\n") << c.fault;
        } else {
            // Each fragment is only searched for anywhere in the output; their order and the rest
            // of the text are not checked.
            for (const char* part : {"Usage: netjob PORT [PRINTER-URL]", "netjob -l", "SYSLOG1", "KXRUNDIR",
                                     "KXPROFILE", "NETJOB_METRICS_DIR", "JOURNAL_STREAM", "Exit status:",
                                     "man 8 netjob"})
                EXPECT_NE(r.out.find(part), std::string::npos) << part << " missing: " << c.fault;
        }
        // The run directory must not even exist, while the other directories only have to be
        // empty, since Entries treats a missing directory as empty.
        EXPECT_FALSE(testenv::fileExists(w.run())) << "KXRUNDIR made: " << c.fault;
        EXPECT_TRUE(Entries(w.log()).empty()) << "a log file in SYSLOG1: " << c.fault;
        EXPECT_TRUE(Entries(w.tmp()).empty()) << "something in TMP: " << c.fault;
        EXPECT_TRUE(Entries(w.cwd()).empty()) << "something in the current directory: " << c.fault;
        EXPECT_FALSE(testenv::fileExists(w.profile())) << "a profile entry: " << c.fault;
    }
}

// Each start-up error, and the one hint line right behind it. The error
// line is the described one, unchanged.
TEST(NetjobHints, StartUpErrorsAreFollowedByWhatToDo) {
    // Each case brings its own argv, setup, expected error line, expected hint and exit status.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        // Prepares the world; returns extra environment.
        std::vector<testenv::EnvChange> (*prepare)(const World& w);
        std::string (*errorLine)(const World& w);
        std::string (*hint)(const World& w);
        // 0 where the server comes up despite the error and is stopped by the loop; 3 where
        // start-up fails.
        int exitCode;
        // The per-pipe log read for the error; the ".." case overrides it with netjob.log.
        const char* logName = "PRT2.log";
    } cases[] = {
        {"run directory writable by others",
         {"prt2"},
         [](const World& w) {
             testenv::makeDirs(w.run());
             // The mode is set after makeDirs so the directory ends up with exactly 0777, which
             // the hint quotes.
             chmod(w.run().c_str(), 0777);
             return std::vector<testenv::EnvChange>{};
         },
         [](const World&) { return std::string("E DosCreateNPipe rc=5 \\PIPE\\PRT2"); },
         [](const World& w) {
             return "E " + w.run() + ": writable by others (mode 0777); only its owner may write into it: chmod o-w " +
                    w.run();
         },
         3},
        {"run directory a symbolic link",
         {"prt2"},
         [](const World& w) {
             testenv::makeDirs(w.file("real"));
             // The run path becomes a link to a real directory, so only its owner can make it
             // refused.
             symlink(w.file("real").c_str(), w.run().c_str());
             // Only root's own links are followed.
             if (lchown(w.run().c_str(), 65534, 65534) != 0) return std::vector<testenv::EnvChange>{};
             return std::vector<testenv::EnvChange>{};
         },
         [](const World&) { return std::string("E DosCreateNPipe rc=5 \\PIPE\\PRT2"); },
         [](const World& w) {
             // The caller's own link is followed: only another's is refused.
             if (geteuid() != 0) return std::string("(needs root)");
             // The expected hint is built only as root, the one case where the link can belong to
             // another user.
             return "E " + w.run() + ": a symbolic link of user nobody (uid 65534)" +
                    "; the named-object directory must be a real directory or a link of root's or of the user "
                    "who serves the pipes";
         },
         3},
        {"run directory a relative path",
         {"prt2"},
         [](const World&) { return std::vector<testenv::EnvChange>{setVar("KXRUNDIR", "run")}; },
         [](const World&) { return std::string("E DosCreateNPipe rc=5 \\PIPE\\PRT2"); },
         [](const World&) {
             // The expected hint embeds the test's own effective uid.
             return "E run: a relative path; KXRUNDIR must name a directory from / on, such as /run/netjob-" +
                    std::to_string(geteuid());
         },
         3},
        {"run directory of another user, who may be serving from it",
         {"prt2"},
         [](const World& w) {
             testenv::makeDirs(w.run());
             chmod(w.run().c_str(), 0700);
             // As with the link, chown to another user works only as root; otherwise the case is
             // skipped through its hint.
             if (chown(w.run().c_str(), 65534, 65534) != 0) return std::vector<testenv::EnvChange>{};
             return std::vector<testenv::EnvChange>{};
         },
         [](const World&) { return std::string("E DosCreateNPipe rc=5 \\PIPE\\PRT2"); },
         [](const World& w) {
             if (geteuid() != 0) return std::string("(needs root)");
             return "E " + w.run() +
                    ": belongs to user nobody (uid 65534), neither root nor user root (uid 0), who serves the pipes: "
                    "run netjob as that user, or set KXRUNDIR to a directory of your own";
         },
         3},
        {"run directory a file",
         {"prt2"},
         [](const World& w) {
             // A regular file at the run path yields rc=3 rather than the rc=5 of the other
             // run-directory cases.
             testenv::writeFile(w.run(), "x");
             return std::vector<testenv::EnvChange>{};
         },
         [](const World&) { return std::string("E DosCreateNPipe rc=3 \\PIPE\\PRT2"); },
         [](const World& w) { return "E " + w.run() + ": not a directory"; },
         3},
        {"a file in the pipe's place",
         {"prt2"},
         [](const World& w) {
             testenv::makeDirs(w.run() + "/PIPE");
             chmod(w.run().c_str(), 0700);
             // A regular file at the socket's path must be left alone and named in the hint.
             testenv::writeFile(w.run() + "/PIPE/PRT2", "not a socket");
             return std::vector<testenv::EnvChange>{};
         },
         [](const World&) { return std::string("E DosCreateNPipe rc=5 \\PIPE\\PRT2"); },
         [](const World& w) {
             return "E " + w.run() +
                    "/PIPE/PRT2: in the pipe's place but not a socket, so it is left alone: remove it if nothing "
                    "needs it";
         },
         3},
        {"a pipe name with a .. component",
         {"\\pipe\\a\\..\\b"},
         [](const World&) { return std::vector<testenv::EnvChange>{}; },
         [](const World&) { return std::string("E DosCreateNPipe rc=3 \\PIPE\\A\\..\\B"); },
         [](const World&) {
             return std::string(
                 "E \\PIPE\\A\\..\\B: not a pipe name that can be served: no part of it may be empty, \".\" or "
                 "\"..\"");
         },
         3,
         "netjob.log"},
        {"profile below a file",
         {"prt2"},
         [](const World& w) {
             testenv::writeFile(w.file("plain"), "x");
             testenv::makeDirs(w.run());
             chmod(w.run().c_str(), 0700);
             // The profile's parent path is a regular file, so the profile cannot be written
             // there.
             return std::vector<testenv::EnvChange>{setVar("KXPROFILE", w.file("plain") + "/OS2SYS.INI")};
         },
         [](const World&) { return std::string("E Error creating spooler port"); },
         [](const World& w) {
             return "E Profile " + w.file("plain") + "/OS2SYS.INI not written: " + w.file("plain") +
                    ": not a directory";
         },
         0},
        {"a FIFO as the profile: refused at once, never opened to wait",
         {"prt2"},
         [](const World& w) {
             // Any open of this FIFO that waits for a writer would hang the server until the child
             // wait below gives up.
             mkfifo(w.profile().c_str(), 0600);
             return std::vector<testenv::EnvChange>{};
         },
         [](const World&) { return std::string("E Error creating spooler port"); },
         [](const World& w) {
             return "E Profile " + w.profile() +
                    " not written: no regular file, so it is not read as the profile: move it away, or set "
                    "KXPROFILE to a file";
         },
         0},
        {"damaged profile",
         {"prt2"},
         [](const World& w) {
             testenv::writeFile(w.profile(), "this is no profile\n");
             return std::vector<testenv::EnvChange>{};
         },
         [](const World&) { return std::string("E Error creating spooler port"); },
         [](const World& w) {
             return "E Profile " + w.profile() +
                    " not written: does not read as a profile (damaged?): mend it, or move it away to start afresh";
         },
         0},
    };
    for (const Case& c : cases) {
        World w;
        // Setup runs before the hint is asked for, because the root-only hints also depend on the
        // state setup leaves.
        std::vector<testenv::EnvChange> extra = c.prepare(w);
        if (c.hint(w) == "(needs root)") continue;
        Server s(w, NETJOB_EXE);
        ASSERT_TRUE(s.start(c.args, extra)) << c.name;
        // A server that comes up despite its error is stopped once it serves.
        if (c.exitCode == 0 && s.waitServing(w.pipeSocket("PRT2"))) s.child().signal(SIGINT);
        ASSERT_TRUE(s.child().wait(15000)) << c.name;
        EXPECT_EQ(s.child().exitCode(), c.exitCode) << c.name;
        std::string logFile = w.log() + "/" + c.logName;
        std::vector<std::string> lines = Messages(logFile);
        // An altered error line is never found, so LineAfter gives "" and the check fails; the
        // whole log is printed to help.
        EXPECT_EQ(LineAfter(lines, c.errorLine(w)), c.hint(w)) << c.name << ": " << testenv::readFile(logFile);
    }
}

// Standard output is the journal's stream: no "Waiting... \r", whole lines,
// each with the priority of its level, the stop message too; a second
// server for the port names the first one's pid in its hint.
TEST(NetjobJournal, WholeLinesWithPrioritiesAndNoStatusText) {
    World w;
    Printer printer(w, LOOPPRINTER_EXE);
    // The loopback printer's answer of 120 'A's must reach the End line unbroken.
    const std::string answer(120, 'A');
    ASSERT_TRUE(printer.start({"--answer", answer}));
    // The FIFO is opened before the server starts, so the child's standard output file already has
    // a reader.
    StreamFifo first(w.file("first.out"));
    ASSERT_GE(first.fd, 0);
    Server server(w, NETJOB_EXE, "first");
    // JOURNAL_STREAM names the FIFO by device and inode, matching what the child's standard output
    // then is.
    ASSERT_TRUE(server.start({"prt2", printer.url()}, {setVar("JOURNAL_STREAM", first.journalStream)}));
    ASSERT_TRUE(server.waitServing(w.pipeSocket("PRT2"))) << testenv::readFile(w.log() + "/PRT2.log");
    testenv::writeFile(w.file("job.in"), "hello");
    EXPECT_EQ(testenv::runProcess({PIPESEND_EXE, "--no-progress", "PRT2", w.file("job.in")}, w.env(), w.cwd())
                  .exitCode,
              0);
    // The first job must have ended before the second server tries the same port.
    ASSERT_TRUE(netjobrig::waitForText(w.log() + "/PRT2.log", "End #1 [", 30000));

    StreamFifo second(w.file("second.out"));
    ASSERT_GE(second.fd, 0);
    Server again(w, NETJOB_EXE, "second");
    ASSERT_TRUE(again.start({"prt2", printer.url()}, {setVar("JOURNAL_STREAM", second.journalStream)}));
    ASSERT_TRUE(again.child().wait(15000));
    // A second server for a pipe already served must exit with status 3.
    EXPECT_EQ(again.child().exitCode(), 3);

    // Stopping the first server closes the last writer, so the drains below see end of file and
    // get everything.
    server.child().signal(SIGINT);
    ASSERT_TRUE(server.child().wait(15000));
    EXPECT_EQ(server.child().exitCode(), 0);

    const std::map<char, std::string> priority = {{'E', "<3>"}, {'N', "<5>"}, {'I', "<6>"}, {'S', "<6>"},
                                                  {'D', "<7>"}};
    std::string out = first.drain();
    std::string secondOut = second.drain();
    EXPECT_EQ(out.find('\r'), std::string::npos) << out;
    EXPECT_EQ(out.find("Waiting"), std::string::npos) << out;
    ASSERT_FALSE(out.empty());
    // A final newline shows the stream ends on a whole line.
    ASSERT_EQ(out.back(), '\n');
    bool sawEnd = false, sawStop = false;
    for (const std::string& line : testenv::splitLines(out.substr(0, out.size() - 1))) {
        // The stop message is checked whole because it lacks the stamp and level layout of the
        // other lines.
        if (line == "<6>SigInt Shutdown") {
            sawStop = true;
            continue;
        }
        // "<p>STAMP L NETJOB:PID message"
        ASSERT_GT(line.size(), 20u) << line;
        // The level letter is at index 19: three bytes of "<p>", then 15 characters of stamp, then
        // a blank at index 18.
        const char level = line[19];
        ASSERT_TRUE(priority.count(level)) << line;
        EXPECT_EQ(line.substr(0, 3), priority.at(level)) << line;
        // The page count, the answer's length and all 120 characters must appear in one line.
        if (line.find("End #1 [5:1] 120'" + answer + "'") != std::string::npos) sawEnd = true;
    }
    EXPECT_TRUE(sawEnd) << "the End line, 190 characters, must come whole: " << out;
    EXPECT_TRUE(sawStop) << out;

    const std::string pid = std::to_string(server.pid());
    // The failing second server must also have written at least one error line to its own stream.
    EXPECT_NE(secondOut.find(" E NETJOB:"), std::string::npos) << secondOut;
    std::vector<std::string> lines = Messages(w.log() + "/PRT2.log");
    // The hint must name the first server's pid twice: once as the owner and once in the kill
    // command.
    EXPECT_EQ(LineAfter(lines, "E DosCreateNPipe rc=231 \\PIPE\\PRT2"),
              "E Another netjob (pid " + pid + ") serves \\PIPE\\PRT2 already: stop it first (kill -TERM " + pid +
                  ") or serve another port");
    for (const std::string& line : testenv::splitLines(secondOut.substr(0, secondOut.size() - 1))) {
        if (line.find("DosCreateNPipe") != std::string::npos || line.find("Another netjob") != std::string::npos) {
            // In the second server's stream, the pipe error and its hint both carry the error
            // priority <3>.
            EXPECT_EQ(line.substr(0, 3), "<3>") << line;
        }
    }
    // Priorities belong only to the stream: no '<' may appear anywhere in the log file.
    EXPECT_EQ(testenv::readFile(w.log() + "/PRT2.log").find('<'), std::string::npos)
        << "the log file never gets a priority";
}
