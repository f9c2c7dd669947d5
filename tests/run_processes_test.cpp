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

// The program is 100, in group 100 of session 90; its run's shell started at tick 50.
// Entries: pid, parent, start tick, group, session.
TEST(RunProcesses, SelectsTheRunAndNothingElse) {
    const process_entry leftover{150, 100, 20, 150, 90};    // an earlier run's timeout, own group
    const process_entry background{155, 100, 30, 100, 90};  // an earlier shell's background job
    const std::vector<process_entry> all = {
        {1, 0, 0, 1, 1},           // init
        {100, 1, 10, 100, 90},     // the program itself
        {200, 100, 50, 100, 90},   // the shell
        {201, 200, 50, 201, 90},   // timeout, started in the same tick, in a group of its own
        {202, 201, 51, 201, 90},   // the probe
        {203, 202, 60, 201, 90},   // what the probe started
        {210, 100, 55, 201, 90},   // orphaned by the run, handed to the program
        {153, 100, 73, 153, 153},  // a daemon the run started, already orphaned: nothing
                                   // ties it to an earlier process, so it is the run's
        leftover,
        {151, 150, 70, 150, 90},  // started by the leftover during this run
        {152, 100, 72, 150, 90},  // the same, orphaned since: the leftover's group tells
        background,
        {154, 100, 74, 100, 90},  // orphan of that job: the program's own group tells nothing
        {300, 1, 80, 300, 300},   // someone else's, started later
        {301, 300, 81, 300, 300},
    };
    ostrel::run_identity run;
    run.self = 100;
    run.shell = 200;
    run.start_ticks = 50;
    run.earlier = {leftover, background};
    EXPECT_EQ(pids_of(ostrel::select_run_processes(all, run)),
              (std::vector<pid_t>{153, 154, 200, 201, 202, 203, 210}));
    EXPECT_EQ(pids_of(ostrel::select_descendants(all, 100)),
              (std::vector<pid_t>{150, 151, 152, 153, 154, 155, 200, 201, 202, 203, 210}));
    // A leftover that shares the shell's clock tick is told apart only by being listed.
    const std::vector<process_entry> same_tick = {{100, 1, 10, 100, 90},
                                                  {150, 100, 50, 150, 90},
                                                  {151, 150, 50, 150, 90},
                                                  {200, 100, 50, 100, 90}};
    run.earlier = {{150, 100, 50, 150, 90}};
    EXPECT_EQ(pids_of(ostrel::select_run_processes(same_tick, run)), (std::vector<pid_t>{200}));
    // Once the shell and timeout are gone, what is left of the run is still found.
    const std::vector<process_entry> later = {
        {100, 1, 10, 100, 90}, {202, 100, 51, 201, 90}, {203, 202, 60, 201, 90}};
    run.earlier = {};
    EXPECT_EQ(pids_of(ostrel::select_run_processes(later, run)), (std::vector<pid_t>{202, 203}));
    // A parent loop (/proc read while it changed) ends instead of hanging.
    const std::vector<process_entry> loop = {{5, 6, 60, 5, 5}, {6, 5, 60, 5, 5}};
    EXPECT_TRUE(ostrel::select_run_processes(loop, run).empty());
}

// The run's start, read before its shell is spawned, must never come after the shell's own
// start time as /proc shows it, or the shell would not count as the run's.
TEST(RunProcesses, BootTicksComeNoLaterThanAStart) {
    for (int round = 0; round < 200; ++round) {
        const unsigned long long before = ostrel::boot_ticks_now();
        const pid_t child = fork();
        if (child == 0) {
            pause();
            _exit(0);
        }
        ASSERT_GT(child, 0);
        ostrel::process_entry entry;
        const bool read = ostrel::read_process(child, entry);
        const unsigned long long after = ostrel::boot_ticks_now();
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        ASSERT_TRUE(read);
        ASSERT_LE(before, entry.start_ticks);
        ASSERT_LE(entry.start_ticks, after);
    }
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
