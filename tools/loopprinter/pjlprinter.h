// SPDX-License-Identifier: Apache-2.0
// The loopback printer's PJL side (--pjl and its faults): fed with the
// job's bytes as they arrive, it answers ECHO and reports each job's START
// and END as a printer does.
//
// This file holds only operating-system-independent code.
#ifndef TOOLS_LOOPPRINTER_PJLPRINTER_H
#define TOOLS_LOOPPRINTER_PJLPRINTER_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "tools/loopprinter/printeroptions.h"

// The PJL side of a printer, as HP's PJL Technical Reference describes it,
// fed with the job's bytes as they arrive. A UEL (ESC "%-12345X") puts it
// into PJL command mode; there each line that begins with "@PJL" is a
// command, and the first line that does not begins the job's data (the
// printer switches language by itself). Job status is per connection and
// reported only while USTATUS JOB is on: START when the JOB command is
// read, END (with the EOJ's name and the form feeds of the data between
// JOB and EOJ as PAGES) when the EOJ command is read. What it sends back
// collects in replies, what it says for the log in notes.
class PjlPrinter {
public:
    PjlPrinter(PjlMode mode, const std::string& pages) : mode_(mode), pages_(pages) {}

    void Feed(const char* data, size_t n) {
        for (size_t i = 0; i < n; ++i) Take(static_cast<unsigned char>(data[i]));
    }
    std::string TakeReplies() { return std::move(replies_); }
    // --pjl-early-end: the END of the innermost open job now, with the
    // pages so far; its EOJ then reports nothing.
    void EndEarly() {
        if (mode_ != PJL_EARLY || !jobStatus_ || jobs_.empty() || jobs_.back().ended) return;
        OpenJob& job = jobs_.back();
        job.ended = true;
        const std::string pages = PagesOf(job);
        Report("END", "NAME=\"" + job.name + "\"\r\nPAGES=" + pages + "\r\n",
               "pjl END \"" + job.name + "\" pages " + pages + " early");
    }
    std::vector<std::string> TakeNotes() { return std::move(notes_); }

private:
    enum State { DATA, LINE_START, COMMAND };
    static const size_t lineMax = 4096;  // longer command lines are cut, as a printer would

    static std::string Upper(std::string text) {
        for (char& c : text)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return text;
    }
    static std::string Trim(const std::string& text) {
        const size_t first = text.find_first_not_of(" \t\r");
        if (first == std::string::npos) return "";
        return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
    }
    // The NAME = "..." of a JOB or EOJ command; found is false without one.
    static std::string NameOf(const std::string& args, bool* found) {
        *found = false;
        const std::string upper = Upper(args);
        size_t at = upper.find("NAME");
        while (at != std::string::npos) {
            size_t p = at + 4;
            while (p < args.size() && (args[p] == ' ' || args[p] == '\t')) ++p;
            if (p < args.size() && args[p] == '=') {
                ++p;
                while (p < args.size() && (args[p] == ' ' || args[p] == '\t')) ++p;
                if (p < args.size() && args[p] == '"') {
                    const size_t close = args.find('"', p + 1);
                    if (close != std::string::npos) {
                        *found = true;
                        return args.substr(p + 1, close - p - 1);
                    }
                }
            }
            at = upper.find("NAME", at + 4);
        }
        return "";
    }

    struct OpenJob;
    std::string PagesOf(const OpenJob& job) const {
        return pages_.empty() ? std::to_string(formFeeds_ - job.formFeedsBefore) : pages_;
    }

    void Report(const std::string& kind, const std::string& lines, const std::string& note) {
        replies_ += "@PJL USTATUS JOB\r\n" + kind + "\r\n" + lines + "\f";
        notes_.push_back(note);
    }

    void Command(const std::string& line) {
        const std::string text = Trim(line);
        const size_t blank = text.find_first_of(" \t");
        const std::string word = Upper(text.substr(0, blank));
        const std::string args = blank == std::string::npos ? "" : Trim(text.substr(blank + 1));
        if (word == "ECHO") {
            replies_ += "@PJL ECHO" + (args.empty() ? "" : " " + args) + "\r\n\f";
            notes_.push_back("pjl ECHO " + args);
        } else if (word == "USTATUSOFF") {
            jobStatus_ = false;
        } else if (word == "USTATUS") {
            std::string setting;
            for (char c : Upper(args))
                if (c != ' ' && c != '\t') setting += c;
            if (setting == "JOB=ON") jobStatus_ = true;
            if (setting == "JOB=OFF") jobStatus_ = false;
        } else if (word == "JOB") {
            // Jobs nest: a host's envelope often holds a driver's own
            // JOB ... EOJ, and each EOJ ends the innermost open job.
            bool named = false;
            const std::string name = NameOf(args, &named);
            if (jobs_.size() < jobsMax) jobs_.push_back(OpenJob{name, formFeeds_, false});
            if (jobStatus_)
                Report("START", named ? "NAME=\"" + name + "\"\r\n" : "", "pjl START \"" + name + "\"");
        } else if (word == "EOJ") {
            // Each EOJ needs its JOB; an EOJ alone is ignored.
            if (jobs_.empty()) return;
            const OpenJob job = jobs_.back();
            jobs_.pop_back();
            bool named = false;
            std::string name = NameOf(args, &named);
            if (!named) name = job.name;
            if (!jobStatus_ || job.ended) return;
            const std::string pages = PagesOf(job);
            switch (mode_) {
            case PJL_CANCEL:
                Report("CANCELED", "NAME=\"" + name + "\"\r\n", "pjl CANCELED \"" + name + "\"");
                break;
            case PJL_STALE:
                Report("END", "NAME=\"OLD " + name + "\"\r\nPAGES=" + pages + "\r\n",
                       "pjl END \"OLD " + name + "\" pages " + pages);
                break;
            case PJL_SILENT:
                notes_.push_back("pjl no END \"" + name + "\"");
                break;
            default:
                Report("END", "NAME=\"" + name + "\"\r\nPAGES=" + pages + "\r\n",
                       "pjl END \"" + name + "\" pages " + pages);
                break;
            }
        }
    }

    void Data(unsigned char c) {
        if (c == '\f' && !jobs_.empty()) ++formFeeds_;
        if (c == static_cast<unsigned char>(uel_[uelMatch_])) {
            if (++uelMatch_ == sizeof uel_ - 1) {
                uelMatch_ = 0;
                state_ = LINE_START;
                prefixMatch_ = 0;
            }
        } else {
            uelMatch_ = c == 0x1b ? 1 : 0;
        }
    }

    void Take(unsigned char c) {
        switch (state_) {
        case DATA:
            Data(c);
            break;
        case LINE_START:
            if (prefixMatch_ == 0 && (c == '\r' || c == '\n' || c == ' ' || c == '\t')) break;
            if (c == static_cast<unsigned char>("@PJL"[prefixMatch_])) {
                if (++prefixMatch_ == 4) {
                    state_ = COMMAND;
                    line_.clear();
                }
                break;
            }
            // Not a command: the job's data begins here ("@PJ" before it
            // holds neither a form feed nor the start of a UEL).
            state_ = DATA;
            uelMatch_ = 0;
            Data(c);
            break;
        case COMMAND:
            if (c == '\n') {
                Command(line_);
                state_ = LINE_START;
                prefixMatch_ = 0;
            } else if (line_.size() < lineMax) {
                line_ += static_cast<char>(c);
            }
            break;
        }
    }

    const char uel_[10] = "\x1b%-12345X";
    PjlMode mode_;
    std::string pages_;
    State state_ = DATA;
    size_t uelMatch_ = 0;
    int prefixMatch_ = 0;
    std::string line_;
    bool jobStatus_ = false;
    struct OpenJob {
        std::string name;
        unsigned long formFeedsBefore;  // the page count when the job began
        bool ended;                     // its END went out early
    };
    static const size_t jobsMax = 16;  // deeper nesting is ignored, as a printer's stack would be
    std::vector<OpenJob> jobs_;
    unsigned long formFeeds_ = 0;
    std::string replies_;
    std::vector<std::string> notes_;
};

#endif
