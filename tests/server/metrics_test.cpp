// SPDX-License-Identifier: Apache-2.0
// The port's monitoring file: the module itself (start values, counting by
// reason, 64-bit counters, the file and label names made safe, a reader that
// never sees a torn file, an unwritable directory that costs one log line),
// and the real netjob keeping the file through a delivered and a failed job.
// The file is read back with a strict reader of the text exposition format,
// which also finds a torn or cut file.
#include "server/metrics.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hermetic.h"
#include "kxlib/log/kxlog.h"
#include "netjobrig.h"
#include "testenv.h"

namespace {

// One file in the text format: series ("name{labels}") and their values.
// Every line must be a HELP, a TYPE or a sample; a family's HELP and TYPE
// come before its samples, once each; no series twice; the file ends with a
// line feed. ok is false, with the reason in error, for anything else.
struct Exposition {
    // Set only at the end of Parse, when no check has recorded an error.
    bool ok = false;
    // A later fault overwrites an earlier one, and parsing goes on, so this holds the last fault
    // found.
    std::string error;
    // Keyed by the whole series text, labels included, exactly as written; the value is kept as
    // its digit string.
    std::map<std::string, std::string> values;
    std::map<std::string, std::string> types;

    bool has(const std::string& series) const { return values.count(series) != 0; }
    // Returns -1 for an absent series, which no counter or timestamp here can equal. std::stoll
    // throws std::out_of_range for digits beyond the long long range.
    long long number(const std::string& series) const {
        auto it = values.find(series);
        return it == values.end() ? -1 : std::stoll(it->second);
    }
};

Exposition Parse(const std::string& text) {
    Exposition e;
    // A torn or cut file usually ends partway through a line, so the missing final line feed
    // catches it before any line is read.
    if (text.empty() || text.back() != '\n') {
        e.error = "empty, or no line feed at the end";
        return e;
    }
    std::set<std::string> helped;
    // The final line feed is removed first so that it does not make an empty last line; an empty
    // line anywhere else fails as "not a sample".
    for (const std::string& line : testenv::splitLines(text.substr(0, text.size() - 1))) {
        if (line.compare(0, 7, "# HELP ") == 0) {
            // With no blank after the name, find gives npos and the name runs to the end of the
            // line.
            std::string name = line.substr(7, line.find(' ', 7) - 7);
            if (!helped.insert(name).second) e.error = "second HELP for " + name;
            continue;
        }
        if (line.compare(0, 7, "# TYPE ") == 0) {
            size_t blank = line.find(' ', 7);
            std::string name = line.substr(7, blank - 7);
            std::string type = blank == std::string::npos ? "" : line.substr(blank + 1);
            // Only the two types this module writes are accepted; a TYPE line with no type text
            // gets an empty type and fails here.
            if (type != "counter" && type != "gauge") e.error = "bad TYPE line: " + line;
            if (!helped.count(name)) e.error = "TYPE before HELP: " + line;
            if (e.types.count(name)) e.error = "second TYPE for " + name;
            e.types[name] = type;
            continue;
        }
        // The value is split off at the last blank, so a blank inside a label stays in the series:
        // netjob_jobs_total{port="LP T"} 0 gives the series netjob_jobs_total{port="LP T"} and the
        // value 0.
        size_t blank = line.rfind(' ');
        if (blank == std::string::npos || blank + 1 == line.size()) {
            e.error = "not a sample: " + line;
            continue;
        }
        std::string series = line.substr(0, blank);
        std::string value = line.substr(blank + 1);
        // For a series without labels, find gives npos and the whole series is the family name.
        std::string name = series.substr(0, series.find('{'));
        if (!e.types.count(name)) e.error = "sample without its TYPE: " + line;
        // Digits only: a sign, decimal point or exponent fails the check, so negative or
        // fractional values are rejected.
        if (value.find_first_not_of("0123456789") != std::string::npos) e.error = "bad value: " + line;
        // A repeated series is reported, but its later value still replaces the earlier one.
        if (e.values.count(series)) e.error = "series twice: " + series;
        e.values[series] = value;
    }
    e.ok = e.error.empty();
    return e;
}

// The labels of the two job-end families, as the job-end table names them.
const char* const kReasons[] = {"open", "read", "send", "answer", "stop"};
// The order does not matter; every test goes through both lists by label.
const char* const kUnconfirmed[] = {"reset", "silent", "early-close", "pjl-timeout", "no-pjl", "canceled", "no-pages"};

// Series("netjob_jobs_failed_total", "PRT2", "open") gives
// netjob_jobs_failed_total{port="PRT2",reason="open"}. The series are compared as text, so the
// label order and quoting must match what the module writes.
std::string Series(const std::string& name, const std::string& port = "PRT2", const std::string& reason = "") {
    std::string s = name + "{port=\"" + port + "\"";
    if (!reason.empty()) s += ",reason=\"" + reason + "\"";
    return s + "}";
}

// Whole seconds; tests take it before and after a call to bound the timestamp that call writes.
long long Now() { return static_cast<long long>(time(nullptr)); }

class MetricsModule : public testenv::HermeticTest {
protected:
    void SetUp() override {
        HermeticTest::SetUp();
        dir = file("metrics");
        testenv::makeDirs(dir);
        // Each test gets its own empty directory under the hermetic area, so the file lists and
        // counts start from nothing.
        env.set("NETJOB_METRICS_DIR", dir);
    }
    // Parses whatever the file holds at the moment of the call; each call reads it again.
    Exposition Read(const std::string& name = "PRT2.prom") const { return Parse(testenv::readFile(dir + "/" + name)); }
    // Skips "." and "..", and any name that starts with two dots, but lists a hidden file with one
    // leading dot, so leftovers such as temporary files show up in the checks.
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.' || (e->d_name[1] != '\0' && e->d_name[1] != '.')) names.push_back(e->d_name);
            closedir(d);
        }
        return names;
    }
    std::string dir;
};

}  // namespace

TEST_F(MetricsModule, NothingWithoutTheDirectorySetting) {
    for (bool empty : {false, true}) {
        // Both an empty and an unset setting must leave the directory empty.
        if (empty) env.set("NETJOB_METRICS_DIR", "");
        else env.unset("NETJOB_METRICS_DIR");
        Metrics metrics;
        metrics.Start("PRT2");
        metrics.JobEnded(100, JOBEND_DELIVERED);
        EXPECT_TRUE(Files().empty()) << (empty ? "an empty setting" : "no setting") << " must write nothing";
    }
}

TEST_F(MetricsModule, StartWritesZeroesAndTheStartTime) {
    const long long before = Now();
    // With umask 077 a plain create would give 0600; getting 0644 shows the module sets the mode
    // itself. The umask is put back right after Start so other tests are not affected.
    const mode_t savedMask = umask(077);
    Metrics metrics;
    metrics.Start("PRT2");
    umask(savedMask);
    const long long after = Now();
    struct stat st;
    ASSERT_EQ(stat((dir + "/PRT2.prom").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "the collector's user must be able to read it, whatever the umask";
    Exposition e = Read();
    ASSERT_TRUE(e.ok) << e.error;
    EXPECT_EQ(e.number(Series("netjob_jobs_total")), 0);
    EXPECT_EQ(e.number(Series("netjob_bytes_total")), 0);
    for (const char* r : kReasons) EXPECT_EQ(e.number(Series("netjob_jobs_failed_total", "PRT2", r)), 0) << r;
    for (const char* r : kUnconfirmed) EXPECT_EQ(e.number(Series("netjob_jobs_unconfirmed_total", "PRT2", r)), 0) << r;
    EXPECT_EQ(e.number(Series("netjob_pages_total")), 0);
    EXPECT_EQ(e.number(Series("netjob_connect_failures_total")), 0);
    EXPECT_FALSE(e.has(Series("netjob_printer_up"))) << "no printer state before the first connect";
    EXPECT_FALSE(e.has(Series("netjob_printer_down_since_timestamp_seconds")));
    // The job-end timestamps start at 0 and not at the start time, so "no job yet" is told apart
    // from any real time.
    EXPECT_EQ(e.number(Series("netjob_last_job_end_timestamp_seconds")), 0);
    EXPECT_EQ(e.number(Series("netjob_last_delivered_timestamp_seconds")), 0);
    EXPECT_FALSE(e.has(Series("netjob_last_job_delivered"))) << "no last job before the first one";
    const long long start = e.number(Series("netjob_start_time_seconds"));
    EXPECT_GE(start, before);
    EXPECT_LE(start, after);
    EXPECT_EQ(e.types["netjob_jobs_total"], "counter");
    EXPECT_EQ(e.types["netjob_start_time_seconds"], "gauge");
    EXPECT_EQ(Files(), std::vector<std::string>{"PRT2.prom"}) << "no temporary file may stay behind";
}

// Each job in turn, and what the file says after it.
TEST_F(MetricsModule, JobsAreCountedByReason) {
    // One job end at a time, with the totals expected after it; a nonzero pages value also sets
    // the flag that pages were reported.
    struct Step {
        uint64_t bytes;
        JobEnd end;
        uint64_t pages;  // 0: none reported
        const char* fault;
    } steps[] = {
        {1000, JOBEND_DELIVERED, 0, "a delivered job"},
        {0, JOBEND_OPEN, 0, "no printer connection: counted as open"},
        {500, JOBEND_SEND, 0, "bytes of a failed job still count as read"},
        {40, JOBEND_READ, 0, "a client that stopped sending"},
        {300, JOBEND_ANSWER, 0, "the answer reason"},
        {20, JOBEND_STOP, 0, "the stop reason"},
        {900, JOBEND_RESET, 0, "a reset after the whole job: unconfirmed, not failed"},
        {900, JOBEND_SILENT, 0, "a silent printer"},
        {900, JOBEND_EARLY_CLOSE, 0, "an early close"},
        {900, JOBEND_CANCELED, 0, "cancelled at the printer"},
        {700, JOBEND_DELIVERED, 3, "confirmed by PJL with its pages"},
        {5ull << 30, JOBEND_DELIVERED, 0, "a 5 GiB job must not wrap a 32-bit counter"},
        {7, JOBEND_OPEN, 0, "a second failure of one reason adds up"},
        {900, JOBEND_RESET, 0, "a second reset adds up"},
    };
    Metrics metrics;
    metrics.Start("PRT2");
    long long jobs = 0, bytes = 0, lastDelivered = 0, pages = 0;
    std::map<std::string, long long> failed, unconfirmed;
    for (const Step& s : steps) {
        const long long before = Now();
        metrics.JobEnded(s.bytes, s.end, s.pages != 0, s.pages);
        const long long after = Now();
        // The expected totals are kept here with the same VerdictOf and JobEndOf tables the module
        // uses, so a row moved to another verdict moves its count to the other family.
        ++jobs;
        bytes += static_cast<long long>(s.bytes);
        pages += static_cast<long long>(s.pages);
        const bool ok = VerdictOf(s.end) == VERDICT_DELIVERED;
        if (VerdictOf(s.end) == VERDICT_UNDELIVERED) ++failed[JobEndOf(s.end).name];
        if (VerdictOf(s.end) == VERDICT_UNCONFIRMED) ++unconfirmed[JobEndOf(s.end).name];

        Exposition e = Read();
        ASSERT_TRUE(e.ok) << e.error << " after " << s.fault;
        EXPECT_EQ(e.number(Series("netjob_jobs_total")), jobs) << s.fault;
        EXPECT_EQ(e.number(Series("netjob_bytes_total")), bytes) << s.fault;
        EXPECT_EQ(e.number(Series("netjob_pages_total")), pages) << s.fault;
        for (const char* r : kReasons)
            EXPECT_EQ(e.number(Series("netjob_jobs_failed_total", "PRT2", r)), failed[r]) << r << ": " << s.fault;
        for (const char* r : kUnconfirmed)
            EXPECT_EQ(e.number(Series("netjob_jobs_unconfirmed_total", "PRT2", r)), unconfirmed[r])
                << r << ": " << s.fault;
        EXPECT_EQ(e.number(Series("netjob_last_job_delivered")), ok ? 1 : 0) << s.fault;
        const long long end = e.number(Series("netjob_last_job_end_timestamp_seconds"));
        EXPECT_TRUE(end >= before && end <= after) << s.fault;
        const long long delivered = e.number(Series("netjob_last_delivered_timestamp_seconds"));
        const long long failedAt = e.number(Series("netjob_last_failed_timestamp_seconds"));
        // Only an undelivered end moves the last failure time; after any other verdict it is still
        // 0 or the time of an earlier failure.
        if (VerdictOf(s.end) == VERDICT_UNDELIVERED) EXPECT_EQ(failedAt, end) << s.fault;
        else EXPECT_TRUE(failedAt == 0 || failedAt <= end) << s.fault;
        // One info series names the last job's verdict and reason, using the table's names as they
        // are.
        const std::string info = "netjob_last_job_info{port=\"PRT2\",verdict=\"" +
                                 std::string(JobVerdictName(VerdictOf(s.end))) + "\",reason=\"" + JobEndOf(s.end).name + "\"}";
        EXPECT_TRUE(e.has(info)) << info << ": " << s.fault;
        if (ok) {
            EXPECT_EQ(delivered, end) << s.fault;
            lastDelivered = delivered;
        } else {
            // lastDelivered holds the time written by the latest delivered step, so undelivered
            // and unconfirmed steps must leave it unchanged.
            EXPECT_EQ(delivered, lastDelivered) << "a job not delivered must not move the last delivery: " << s.fault;
        }
    }
    // Every label is a name of the job-end table, and each family holds
    // exactly its verdict's rows: one table, no second list.
    Exposition e = Read();
    // Counts the series of each family by prefix in the last file read.
    size_t failedSeries = 0, unconfirmedSeries = 0;
    for (const auto& v : e.values) {
        if (v.first.rfind("netjob_jobs_failed_total{", 0) == 0) ++failedSeries;
        if (v.first.rfind("netjob_jobs_unconfirmed_total{", 0) == 0) ++unconfirmedSeries;
    }
    size_t undeliveredRows = 0, unconfirmedRows = 0;
    for (const JobEndInfo& row : kJobEnds) {
        if (row.verdict == VERDICT_UNDELIVERED) ++undeliveredRows;
        if (row.verdict == VERDICT_UNCONFIRMED) ++unconfirmedRows;
    }
    // Each family has exactly one series per table row of its verdict, so a row added to kJobEnds
    // shows up in the file without a second list to update.
    EXPECT_EQ(failedSeries, undeliveredRows);
    EXPECT_EQ(unconfirmedSeries, unconfirmedRows);
}

// A job its client called off (a class moved it, or a cancel during an
// outage) is no failure: its own counter, and neither the last job's
// verdict nor the last failure moves; the info names it.
TEST_F(MetricsModule, JobsCalledOffAreNotFailed) {
    Metrics metrics;
    metrics.Start("PRT2");
    metrics.JobEnded(1000, JOBEND_DELIVERED);
    const long long delivered = Read().number(Series("netjob_last_delivered_timestamp_seconds"));
    // A called-off job still adds to the job and byte totals: 2 jobs and 1000 + 70000 = 71000
    // bytes.
    metrics.JobCalledOff(70000);
    Exposition e = Read();
    ASSERT_TRUE(e.ok) << e.error;
    EXPECT_EQ(e.number(Series("netjob_jobs_called_off_total")), 1);
    for (const char* r : kReasons) EXPECT_EQ(e.number(Series("netjob_jobs_failed_total", "PRT2", r)), 0) << r;
    EXPECT_EQ(e.number(Series("netjob_jobs_total")), 2);
    EXPECT_EQ(e.number(Series("netjob_bytes_total")), 71000);
    EXPECT_EQ(e.number(Series("netjob_last_job_delivered")), 1) << "a job called off says nothing of the printer";
    EXPECT_EQ(e.number(Series("netjob_last_delivered_timestamp_seconds")), delivered);
    EXPECT_EQ(e.number(Series("netjob_last_failed_timestamp_seconds")), 0);
    // A called-off job has an empty reason, and its info series replaces the delivered one instead
    // of being added next to it.
    EXPECT_TRUE(e.has("netjob_last_job_info{port=\"PRT2\",verdict=\"CALLED-OFF\",reason=\"\"}"));
    EXPECT_FALSE(e.has("netjob_last_job_info{port=\"PRT2\",verdict=\"DELIVERED\",reason=\"\"}")) << "one info series";
    EXPECT_EQ(e.types["netjob_jobs_called_off_total"], "counter");
}

// A stop: the file says the server is down and keeps its counters, but no
// printer state, so that the alerts on it end with the port.
TEST_F(MetricsModule, AStopShowsTheServerDownWithoutPrinterState) {
    Metrics metrics;
    metrics.Start("PRT2", "tcp://printer.example:9100");
    // One failed connect, a stall and a failed job, so every printer gauge is present before the
    // stop.
    metrics.Connect(false);
    metrics.Stall(35, true);
    metrics.JobEnded(500, JOBEND_OPEN);
    Exposition e = Read();
    ASSERT_TRUE(e.ok) << e.error;
    EXPECT_EQ(e.number(Series("netjob_server_up")), 1);
    EXPECT_TRUE(e.has("netjob_port_info{port=\"PRT2\",url=\"tcp://printer.example:9100\"}"));
    EXPECT_EQ(e.number(Series("netjob_printer_up")), 0);
    // After Stop the server shows as down, the printer gauges are gone, and the counters and port
    // info stay.
    metrics.Stop();
    e = Read();
    ASSERT_TRUE(e.ok) << e.error;
    EXPECT_EQ(e.number(Series("netjob_server_up")), 0);
    for (const char* gone : {"netjob_printer_up", "netjob_printer_down_since_timestamp_seconds",
                             "netjob_printer_waiting_seconds"})
        EXPECT_FALSE(e.has(Series(gone))) << gone << " must end with the server";
    EXPECT_EQ(e.number(Series("netjob_jobs_total")), 1);
    EXPECT_EQ(e.number(Series("netjob_jobs_failed_total", "PRT2", "open")), 1);
    EXPECT_EQ(e.number(Series("netjob_connect_failures_total")), 1);
    EXPECT_TRUE(e.has("netjob_port_info{port=\"PRT2\",url=\"tcp://printer.example:9100\"}"));
}

// The printer's state: absent before the first connect, 0 from a failure
// on with the outage's start, 1 again after a success, and every failure
// counted.
TEST_F(MetricsModule, PrinterStateFollowsTheConnects) {
    Metrics metrics;
    metrics.Start("PRT2");
    const long long before = Now();
    // The first failure sets printer_up to 0, adds a failure, and records when the outage started.
    metrics.Connect(false);
    Exposition e = Read();
    ASSERT_TRUE(e.ok) << e.error;
    EXPECT_EQ(e.number(Series("netjob_printer_up")), 0);
    EXPECT_EQ(e.number(Series("netjob_connect_failures_total")), 1);
    const long long since = e.number(Series("netjob_printer_down_since_timestamp_seconds"));
    EXPECT_GE(since, before);
    EXPECT_LE(since, Now());
    metrics.Connect(false);
    e = Read();
    EXPECT_EQ(e.number(Series("netjob_connect_failures_total")), 2);
    EXPECT_EQ(e.number(Series("netjob_printer_down_since_timestamp_seconds")), since)
        << "a second failure of the same outage keeps its start";
    // While the printer is down, up_since reads 0.
    EXPECT_EQ(e.number(Series("netjob_printer_up_since_timestamp_seconds")), 0);
    const long long back = Now();
    // A success sets printer_up to 1, puts down_since back to 0, and records up_since; the failure
    // count stays at 2.
    metrics.Connect(true);
    e = Read();
    EXPECT_EQ(e.number(Series("netjob_printer_up")), 1);
    EXPECT_EQ(e.number(Series("netjob_printer_down_since_timestamp_seconds")), 0);
    const long long upSince = e.number(Series("netjob_printer_up_since_timestamp_seconds"));
    EXPECT_GE(upSince, back);
    EXPECT_LE(upSince, Now());
    EXPECT_EQ(e.number(Series("netjob_connect_failures_total")), 2) << "a success counts no failure";
    EXPECT_EQ(e.types["netjob_printer_up"], "gauge");
    EXPECT_EQ(e.types["netjob_connect_failures_total"], "counter");
}

// A stall of the printer: the gauge shows the current stall and falls to
// 0 when data flow again; each stall counts once, however often its gauge
// is brought up to date.
TEST_F(MetricsModule, StallsShowTheCurrentWaitAndCountOnce) {
    Metrics metrics;
    metrics.Start("PRT2");
    Exposition e = Read();
    ASSERT_TRUE(e.ok) << e.error;
    EXPECT_EQ(e.number(Series("netjob_printer_waiting_seconds")), 0);
    EXPECT_EQ(e.number(Series("netjob_jobs_stalled_total")), 0);
    // Only the calls with true add to the stall count, while the gauge takes the seconds of the
    // latest call: 5 then 35 gives a gauge of 35 and one stall.
    metrics.Stall(5, true);
    metrics.Stall(35, false);
    e = Read();
    EXPECT_EQ(e.number(Series("netjob_printer_waiting_seconds")), 35);
    EXPECT_EQ(e.number(Series("netjob_jobs_stalled_total")), 1);
    // Two more calls with false and one with true: the gauge ends at 0 and the count at 2.
    metrics.Stall(0, false);
    metrics.Stall(5, true);
    metrics.Stall(0, false);
    e = Read();
    EXPECT_EQ(e.number(Series("netjob_printer_waiting_seconds")), 0);
    EXPECT_EQ(e.number(Series("netjob_jobs_stalled_total")), 2);
    EXPECT_EQ(e.types["netjob_printer_waiting_seconds"], "gauge");
    EXPECT_EQ(e.types["netjob_jobs_stalled_total"], "counter");
}

TEST_F(MetricsModule, FileAndLabelNamesAreSafe) {
    struct Case {
        const char* port;
        const char* file;
        const char* label;
        const char* fault;
    } cases[] = {
        {"PRT2", "PRT2.prom", "PRT2", "a plain name stays"},
        {"\\PIPE\\SPOOL\\PRT2", "SPOOL%5CPRT2.prom", "SPOOL\\\\PRT2", "same last name, another pipe"},
        {"A/B", "A%2FB.prom", "A/B", "a slash would name a subdirectory"},
        {"A_B", "A_B.prom", "A_B", "must not meet A/B"},
        {"Q\"X", "Q%22X.prom", "Q\\\"X", "quote escaped in the label"},
        {"LP T", "LP%20T.prom", "LP T", "a blank in a file name"},
    };
    for (const Case& c : cases) {
        Metrics metrics;
        metrics.Start(c.port);
        Exposition e = Read(c.file);
        ASSERT_TRUE(e.ok) << e.error << ": " << c.fault << " " << ::testing::PrintToString(Files());
        EXPECT_EQ(e.number(Series("netjob_jobs_total", c.label)), 0) << c.fault;
    }
    // Six ports give six files, so no two ports share a file and nothing else is left in the
    // directory.
    EXPECT_EQ(Files().size(), sizeof cases / sizeof cases[0]) << "one file per port, nothing else";
}

// A collector reading while the server rewrites must see a whole file each
// time, and counts that never go back.
TEST_F(MetricsModule, AReaderNeverSeesATornFile) {
    // Only the reader thread writes firstBad, and the main thread reads it only after join, so the
    // two threads never touch it at the same time.
    Metrics metrics;
    metrics.Start("PRT2");
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::string firstBad;
    std::thread reader([&] {
        long long last = 0;
        while (!done) {
            Exposition e = Read();
            long long jobs = e.number(Series("netjob_jobs_total"));
            // A parse error catches a torn file, and a count lower than the one before catches a
            // file replaced out of order; a missing series reads as -1 and counts as going back.
            if ((!e.ok || jobs < last) && firstBad.empty()) firstBad = e.ok ? "count went back" : e.error;
            last = jobs;
            ++reads;
        }
    });
    const int kJobs = 3000;
    // Every third job, i = 0, 3, 6 and so on, is a failed send, so 1000 of the 3000 are failures;
    // each job's byte count is its index.
    for (int i = 0; i < kJobs; ++i) metrics.JobEnded(static_cast<uint64_t>(i), i % 3 ? JOBEND_DELIVERED : JOBEND_SEND);
    done = true;
    reader.join();
    EXPECT_EQ(firstBad, "");
    // Without enough reads during the writes, the clean result would say nothing about torn files.
    EXPECT_GT(reads.load(), 10) << "the reader must have overlapped the writes";
    EXPECT_EQ(Read().number(Series("netjob_jobs_total")), kJobs);
    EXPECT_EQ(Files(), std::vector<std::string>{"PRT2.prom"}) << "no temporary file may stay behind";
}

// Monitoring never stops a job nor floods the log: one line when writing
// fails, one when it works again.
TEST_F(MetricsModule, AnUnwritableDirectoryCostsOneLogLine) {
    // A log of the test's own replaces theLog while the module runs, so every line the module logs
    // lands in this file; the old log is put back afterwards.
    kxLog log(file("PRT2.log").c_str(), "NETJOB", 'p');
    log.SetEcho(0, -1);
    kxLog* saved = theLog;
    theLog = &log;
    // The directory does not exist yet, so the writes after Start fail until it is created.
    const std::string missing = file("not-yet");
    env.set("NETJOB_METRICS_DIR", missing);
    Metrics metrics;
    metrics.Start("PRT2");
    // Three more failed writes must add no line to the one already logged.
    for (int i = 0; i < 3; ++i) metrics.JobEnded(10, JOBEND_DELIVERED);
    // Once the directory exists, the next write succeeds and logs the one recovery line.
    testenv::makeDirs(missing);
    metrics.JobEnded(10, JOBEND_DELIVERED);
    theLog = saved;

    std::vector<std::string> lines;
    for (const auto& l : netjobrig::logMessages(file("PRT2.log"))) lines.push_back(l);
    ASSERT_EQ(lines.size(), 2u);
    // "E Metrics " is 10 characters, so this compares the line's start up to the end of the
    // directory path.
    EXPECT_EQ(lines[0].compare(0, 10 + missing.size(), "E Metrics " + missing), 0) << lines[0];
    EXPECT_NE(lines[0].find("rc="), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "N Metrics " + missing + "/PRT2.prom written again");
    Exposition e = Parse(testenv::readFile(missing + "/PRT2.prom"));
    ASSERT_TRUE(e.ok) << e.error;
    // The counts are kept in memory while writes fail: 3 jobs while the directory was missing plus
    // 1 after it was created gives 4.
    EXPECT_EQ(e.number(Series("netjob_jobs_total")), 4) << "jobs counted while the file could not be written";
}

// The real server: the file at start, after a failed and after a delivered
// job.
TEST(MetricsEndToEnd, TheServerKeepsTheFileThroughAFailedAndADeliveredJob) {
    netjobrig::World w;
    const std::string dir = w.file("metrics");
    testenv::makeDirs(dir);
    // A printer of the test's own that resets the first job after 1000 bytes and takes the later
    // ones whole.
    netjobrig::Printer printer(w, LOOPPRINTER_EXE);
    // The first job is reset by the printer after 1000 bytes.
    ASSERT_TRUE(printer.start({"--reset-after", "1000", "--fault-jobs", "1"}));
    netjobrig::Server server(w, NETJOB_EXE);
    ASSERT_TRUE(server.start({"prt2", printer.url()}, {testenv::setVar("NETJOB_METRICS_DIR", dir)}));
    ASSERT_TRUE(server.waitServing(w.pipeSocket("PRT2"))) << server.output();
    const std::string file = dir + "/PRT2.prom";
    const std::string log = w.log() + "/PRT2.log";
    Exposition e = Parse(testenv::readFile(file));
    ASSERT_TRUE(e.ok) << e.error;
    EXPECT_EQ(e.number(Series("netjob_jobs_total")), 0);
    EXPECT_GT(e.number(Series("netjob_start_time_seconds")), 0);

    // Sends the data as a job through the pipe client and waits for it to finish.
    auto print = [&](const std::string& data) {
        testenv::writeFile(w.file("job.in"), data);
        testenv::runProcess({PIPESEND_EXE, "--no-progress", "PRT2", w.file("job.in")}, w.env(), w.cwd(), "", 300);
    };
    // The file is rewritten after the "End" line; wait for the count.
    auto waitJobs = [&](long long n) {
        return testenv::waitFor([&] { return Parse(testenv::readFile(file)).number(Series("netjob_jobs_total")) == n; },
                                30000);
    };

    print(netjobrig::patternData(300000, 1));
    ASSERT_TRUE(waitJobs(1)) << testenv::readFile(file) << testenv::readFile(log);
    e = Parse(testenv::readFile(file));
    ASSERT_TRUE(e.ok) << e.error;
    long long failed = 0;
    // A reset job may be counted as failed or as unconfirmed, so the two families are added
    // together and their sum must be exactly 1.
    for (const char* r : kReasons) failed += e.number(Series("netjob_jobs_failed_total", "PRT2", r));
    for (const char* r : kUnconfirmed) failed += e.number(Series("netjob_jobs_unconfirmed_total", "PRT2", r));
    EXPECT_EQ(failed, 1) << "the reset job must count as not delivered";
    // The printer accepted the connection before resetting it, so it shows as up even though the
    // job was not delivered.
    EXPECT_EQ(e.number(Series("netjob_printer_up")), 1) << "the printer took the connection";
    EXPECT_EQ(e.number(Series("netjob_last_job_delivered")), 0);
    EXPECT_EQ(e.number(Series("netjob_last_delivered_timestamp_seconds")), 0);
    // The bytes counted for the reset job are kept aside, so the next check measures only the
    // second job: exactly 5000.
    const long long bytesAfterFailed = e.number(Series("netjob_bytes_total"));

    print(netjobrig::patternData(5000, 2));
    ASSERT_TRUE(waitJobs(2)) << testenv::readFile(file) << testenv::readFile(log);
    e = Parse(testenv::readFile(file));
    ASSERT_TRUE(e.ok) << e.error;
    EXPECT_EQ(e.number(Series("netjob_last_job_delivered")), 1);
    EXPECT_GT(e.number(Series("netjob_last_delivered_timestamp_seconds")), 0);
    EXPECT_EQ(e.number(Series("netjob_bytes_total")) - bytesAfterFailed, 5000);
    // The printer got the second job byte for byte.
    EXPECT_EQ(testenv::readFile(printer.jobPath(2)), netjobrig::patternData(5000, 2));

    // SIGINT is the normal stop; exit code 0 and the stopped-port file must both follow.
    server.child().signal(SIGINT);
    ASSERT_TRUE(server.child().wait(15000));
    EXPECT_EQ(server.child().exitCode(), 0);
    // A stopped port says so, and its printer state is gone with it.
    e = Parse(testenv::readFile(file));
    ASSERT_TRUE(e.ok) << e.error;
    EXPECT_EQ(e.number(Series("netjob_server_up")), 0) << testenv::readFile(file);
    EXPECT_FALSE(e.has(Series("netjob_printer_up"))) << testenv::readFile(file);
    EXPECT_EQ(e.number(Series("netjob_jobs_total")), 2);
}
