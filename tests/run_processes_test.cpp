#include "run_processes.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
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
    char state;
    bool parsed;
};

const stat_case stat_cases[] = {
    // A usual line, as the kernel writes it (trimmed after the start time).
    {"4242 (sleep) S 4241 4241 17 34816 4241 4194304 96 0 0 0 0 0 0 0 20 0 1 0 987654 8802304",
     "sleep", 987654, 4242, 4241, 'S', true},
    // A command name may hold spaces and parentheses: only the last ")" ends it.
    {"7 (a) b (c) d) R 1 7 7 0 -1 4194560 1 2 3 4 5 6 7 8 -2 -20 1 0 12 0", "a) b (c) d", 12, 7, 1,
     'R', true},
    // Ends at the start time.
    {"9 (x) Z 3 0 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5", "x", 5, 9, 3, 'Z', true},
    {"9 () Z 3 0 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5", "", 5, 9, 3, 'Z', true},  // An empty name.
    {"9 (x) Z 3 0 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0", "", 0, 0, 0, '?', false},  // Cut before it.
    {"9 (x Z 3", "", 0, 0, 0, '?', false},  // No end of the name.
    {"(x) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5", "", 0, 0, 0, '?', false},  // No pid.
    {"", "", 0, 0, 0, '?', false},
};

TEST(RunProcesses, ParseStatTable) {
    for (const stat_case& c : stat_cases) {
        SCOPED_TRACE(c.text);
        process_entry entry;
        ASSERT_EQ(ostrel::parse_process_stat(c.text, std::strlen(c.text), entry), c.parsed);
        if (c.parsed) {
            EXPECT_EQ(entry.pid, c.pid);
            EXPECT_EQ(entry.parent, c.parent);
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

// The program is 100; its run's shell started at tick 50.
TEST(RunProcesses, SelectsTheRunAndNothingElse) {
    const std::vector<process_entry> all = {
        {1, 0, 0},       // init
        {100, 1, 10},    // the program itself
        {200, 100, 50},  // the shell
        {201, 200, 50},  // timeout, started in the same tick
        {202, 201, 51},  // the probe
        {203, 202, 60},  // what the probe started
        {210, 100, 55},  // orphaned by the run, reparented to the program
        {150, 100, 20},  // a leftover of an earlier run
        {151, 150, 70},  // started by that leftover during this run
        {300, 1, 80},    // someone else's, started later
        {301, 300, 81},
    };
    EXPECT_EQ(pids_of(ostrel::select_run_processes(all, 100, 50)),
              (std::vector<pid_t>{200, 201, 202, 203, 210}));
    // A leftover that shares the shell's clock tick is told apart only by being listed.
    const std::vector<process_entry> same_tick = {
        {100, 1, 10}, {150, 100, 50}, {151, 150, 50}, {200, 100, 50}};
    EXPECT_EQ(pids_of(ostrel::select_run_processes(same_tick, 100, 50, {{150, 100, 50}})),
              (std::vector<pid_t>{200}));
    // Once the shell and timeout are gone, what is left of the run is still found.
    const std::vector<process_entry> later = {{100, 1, 10}, {202, 100, 51}, {203, 202, 60}};
    EXPECT_EQ(pids_of(ostrel::select_run_processes(later, 100, 50)),
              (std::vector<pid_t>{202, 203}));
    // A parent loop (/proc read while it changed) ends instead of hanging.
    const std::vector<process_entry> loop = {{5, 6, 60}, {6, 5, 60}};
    EXPECT_TRUE(ostrel::select_run_processes(loop, 100, 50).empty());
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
