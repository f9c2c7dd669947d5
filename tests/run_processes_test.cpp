#include "run_processes.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

namespace {

using ostrel::process_entry;

struct stat_case {
    const char* text;
    const char* name;
    unsigned long long start;
    pid_t pid;
    pid_t parent;
    pid_t group;
    pid_t session;
    char state;
    bool parsed;
};

const stat_case stat_cases[] = {
    // A usual line, as the kernel writes it (trimmed after the start time).
    {"4242 (sleep) S 4241 4241 17 34816 4241 4194304 96 0 0 0 0 0 0 0 20 0 1 0 987654 8802304",
     "sleep", 987654, 4242, 4241, 4241, 17, 'S', true},
    // A command name may hold spaces and parentheses: only the last ")" ends it.
    {"7 (a) b (c) d) R 1 7 7 0 -1 4194560 1 2 3 4 5 6 7 8 -2 -20 1 0 12 0", "a) b (c) d", 12, 7, 1,
     7, 7, 'R', true},
    // Ends at the start time.
    {"9 (x) Z 3 4 2 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5", "x", 5, 9, 3, 4, 2, 'Z', true},
    {"9 () Z 3 0 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5", "", 5, 9, 3, 0, 0, 'Z', true},  // No name.
    {"9 (x) Z 3 0 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0", "", 0, 0, 0, 0, 0, '?',
     false},                                      // Cut before it.
    {"9 (x Z 3", "", 0, 0, 0, 0, 0, '?', false},  // No end of the name.
    {"(x) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5", "", 0, 0, 0, 0, 0, '?', false},  // No pid.
    {"", "", 0, 0, 0, 0, 0, '?', false},
};

TEST(RunProcesses, ParseStatTable) {
    for (const stat_case& c : stat_cases) {
        SCOPED_TRACE(c.text);
        process_entry entry;
        ASSERT_EQ(ostrel::parse_process_stat(c.text, std::strlen(c.text), entry), c.parsed);
        if (c.parsed) {
            EXPECT_EQ(entry.pid, c.pid);
            EXPECT_EQ(entry.parent, c.parent);
            EXPECT_EQ(entry.group, c.group);
            EXPECT_EQ(entry.session, c.session);
            EXPECT_EQ(entry.start_ticks, c.start);
            EXPECT_STREQ(entry.name, c.name);
            EXPECT_EQ(entry.state, c.state);
        }
    }
}

std::vector<pid_t> pids_of(const std::vector<process_entry>& entries) {
    std::vector<pid_t> pids;
    pids.reserve(entries.size());
    for (const process_entry& entry : entries) {
        pids.push_back(entry.pid);
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

// The program is 100, in group 100 of session 90; its run's shell 200 leads session 200.
// Entries: pid, parent, start tick, group, session.
TEST(RunProcesses, SelectsTheRunAndNothingElse) {
    const std::vector<process_entry> all = {
        {1, 0, 0, 1, 1},           // init
        {100, 1, 10, 100, 90},     // the program itself
        {200, 100, 50, 200, 200},  // the shell
        {201, 200, 50, 201, 200},  // timeout, in a group of its own
        {202, 201, 51, 201, 200},  // the probe
        {203, 202, 60, 201, 200},  // what the probe started
        {210, 100, 55, 201, 200},  // orphaned by the run, handed to the program
        {150, 100, 20, 150, 150},  // an earlier run's leftover, in its own session
        {151, 150, 70, 150, 150},  // started by the leftover during this run
        {152, 100, 72, 150, 150},  // the same, orphaned since
        {153, 100, 73, 153, 153},  // a daemon the run started: it left the run's session
        {300, 1, 80, 300, 300},    // someone else's, started later
        {301, 300, 81, 300, 300},
    };
    ostrel::run_identity run;
    run.shell = 200;
    run.sessions = {200};
    EXPECT_EQ(pids_of(ostrel::select_run_processes(all, run)),
              (std::vector<pid_t>{200, 201, 202, 203, 210}));
    EXPECT_EQ(pids_of(ostrel::select_descendants(all, 100)),
              (std::vector<pid_t>{150, 151, 152, 153, 200, 201, 202, 203, 210}));
    // Once the shell and timeout are gone, what is left of the run is still found.
    const std::vector<process_entry> later = {
        {100, 1, 10, 100, 90}, {202, 1, 51, 201, 200}, {203, 202, 60, 201, 200}};
    EXPECT_EQ(pids_of(ostrel::select_run_processes(later, run)), (std::vector<pid_t>{202, 203}));
    // A run of the first state format: its shell, found by what it runs, and what it started.
    ostrel::run_identity first_format;
    first_format.roots = {{150, 100, 20, 150, 150}};
    EXPECT_EQ(pids_of(ostrel::select_run_processes(all, first_format)),
              (std::vector<pid_t>{150, 151}));
    // A parent loop (/proc read while it changed) ends instead of hanging.
    const std::vector<process_entry> loop = {{5, 6, 60, 5, 5}, {6, 5, 60, 5, 5}};
    EXPECT_TRUE(ostrel::select_descendants(loop, 1).empty());
}

// An earlier start's runs are the sessions that a process running a run's command line in
// the job directory shows, as long as the session's leader is such a process too (or gone).
TEST(RunProcesses, SelectsTheSessionsOfEarlierRuns) {
    const std::vector<process_entry> all = {
        {1, 0, 0, 1, 1},          {100, 1, 10, 100, 90},  // this start, session 90
        {200, 1, 50, 200, 200},                           // an earlier run's shell
        {201, 200, 50, 201, 200}, {202, 201, 51, 201, 200},
        {301, 1, 60, 301, 300},    // a probe whose shell and timeout are gone: leader 300 gone
        {400, 1, 70, 400, 400},    // a login shell
        {401, 400, 71, 401, 400},  // that someone ran the probe's command line from
        {91, 1, 5, 91, 90},        // a command line like a run's in this start's own session
    };
    const std::vector<process_entry> marked = {all[2], all[3], all[4], all[5], all[7], all[8]};
    EXPECT_EQ(ostrel::select_run_sessions(all, marked, 90), (std::vector<pid_t>{200, 300}));
    // A shell killed a moment ago, not reaped yet, shows no command line: its run is still
    // found by the rest of it.
    std::vector<process_entry> shell_ended = all;
    shell_ended[2].state = 'Z';
    const std::vector<process_entry> rest = {all[3], all[4]};
    EXPECT_EQ(ostrel::select_run_sessions(shell_ended, rest, 90), (std::vector<pid_t>{200}));
    EXPECT_TRUE(ostrel::select_run_sessions(all, rest, 90).empty());
    EXPECT_TRUE(ostrel::select_run_sessions(all, {}, 90).empty());
}

TEST(RunProcesses, ListsThisProcess) {
    std::vector<process_entry> all;
    ASSERT_TRUE(ostrel::list_processes(all));
    process_entry self;
    ASSERT_TRUE(ostrel::read_process(getpid(), self));
    EXPECT_EQ(self.parent, getppid());
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&self](const process_entry& entry) {
        return entry.pid == self.pid && entry.start_ticks == self.start_ticks;
    }));
}

}  // namespace
