#include "probe_invocation.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "job_harness.hpp"
#include "supervised_run.hpp"

namespace {

std::string expected_command(const std::string& group) {
    return "timeout 3600 ./ooniprobe_v3.10.0-beta.3_x86_64-pc-linux-gnu"
           " --config=ooniprobe_v3.10.0-beta.3.conf run " +
           group +
           " --software-name=\"Ostrel-ooniprobe\" --software-version=\"1.0.0\""
           " >> /dev/null 2>> stderr.txt";
}

TEST(ProbeInvocation, GroupsInRunOrder) {
    const char* const expected[] = {"im",          "circumvention", "unattended",
                                    "performance", "middlebox",     "experimental"};
    ASSERT_EQ(std::size(expected), static_cast<std::size_t>(ostrel::probe_group_count));
    for (int i = 0; i < ostrel::probe_group_count; ++i) {
        EXPECT_STREQ(ostrel::probe_groups[i], expected[i]);
    }
}

// Spelled out byte for byte rather than formed from the job's constants, so that a wrong name,
// number or quote in any of them shows here.
TEST(ProbeInvocation, CommandLinesAreExact) {
    const ostrel::probe_commands commands = ostrel::format_probe_commands();
    ASSERT_EQ(commands.size(), std::size(ostrel::probe_groups));
    for (std::size_t i = 0; i < commands.size(); ++i) {
        SCOPED_TRACE(ostrel::probe_groups[i]);
        EXPECT_EQ(commands[i], expected_command(ostrel::probe_groups[i]));
    }
}

// What the search for an earlier start's runs takes for a run of a group: its shell as
// started, or the probe's own arguments wherever they stand; nothing else.
TEST(ProbeInvocation, RunsAreKnownByTheirCommandLines) {
    const ostrel::probe_commands commands = ostrel::format_probe_commands();
    const auto nul = [](std::initializer_list<std::string> words) {
        std::string joined;
        for (const std::string& word : words) {
            joined += word + '\0';
        }
        return joined;
    };
    const std::string probe = "./ooniprobe_v3.10.0-beta.3_x86_64-pc-linux-gnu";
    const std::string config = "--config=ooniprobe_v3.10.0-beta.3.conf";
    const struct {
        std::size_t group;
        std::string arguments;
        bool run;
    } cases[] = {
        {1, nul({"sh", "-c", expected_command("circumvention")}), true},
        {0, nul({"sh", "-c", expected_command("circumvention")}), false},
        {1, nul({"sh", "-c", expected_command("circumvention") + " "}), false},
        {1, nul({"sh", "-c", expected_command("circumvention"), "x"}), false},
        {1, nul({"bash", "-c", expected_command("circumvention")}), false},
        {5,
         nul({"timeout", "3600", probe, config, "run", "experimental",
              "--software-name=Ostrel-ooniprobe", "--software-version=1.0.0"}),
         true},
        {5, nul({"/bin/sh", probe, config, "run", "experimental"}), true},
        {5, nul({probe, config, "run", "experimental"}), true},
        {4, nul({probe, config, "run", "experimental"}), false},
        {5, nul({probe, config, "run", "experimentalx"}), false},
        {5, nul({probe, "--config=other.conf", "run", "experimental"}), false},
        {5, nul({"sleep", "30"}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ostrel::probe_groups[c.group] + (" " + testing::PrintToString(c.arguments)));
        EXPECT_EQ(ostrel::is_probe_run_command(commands, c.group, c.arguments), c.run);
    }
}

struct timed_outcome {
    ostrel::run_outcome outcome;
    long long elapsed_ms = 0;
};

// Runs `command` as a job runs its probe, with short limits, then gives the test its
// signal mask back: a stop leaves the stop signals blocked for the caller.
timed_outcome run_briefly(const char* command, std::int64_t limit_ms, std::int64_t grace_ms,
                          const char* shell = ostrel::shell_path) {
    // The stop signals these runs send are acted on even where the test runner was
    // started with them ignored (a background job of a script); as in the program, the
    // signals the run acts on are blocked all along.
    static_cast<void>(signal(SIGTERM, SIG_DFL));
    static_cast<void>(signal(SIGINT, SIG_DFL));
    const ostrel::run_signals signals = supervised_run::job_signals();
    sigset_t before;
    sigprocmask(SIG_BLOCK, &signals.waited, &before);
    // Also as the program does: what the run orphans (a child forked just as its shell was
    // stopped) comes here, where a stop still finds it, instead of going to init.
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    const auto start = std::chrono::steady_clock::now();
    timed_outcome result;
    result.outcome = supervised_run::run(shell, command, signals, {limit_ms, grace_ms});
    result.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return result;
}

// Ended, or only waiting to be reaped.
bool gone(pid_t pid) {
    return job_harness::wait_until([pid] {
        const char state = job_harness::process_state(pid);
        return state == '-' || state == 'Z';
    });
}

TEST(RunShellCommand, WaitsForTheShell) {
    const timed_outcome r = run_briefly("sleep 0.2; exit 3", 5000, 5000);
    EXPECT_EQ(r.outcome.end, ostrel::run_end::finished);
    EXPECT_GE(r.elapsed_ms, 200);
    EXPECT_LT(r.elapsed_ms, 3000);
}

TEST(RunShellCommand, ShellThatCannotStartIsTold) {
    const timed_outcome r = run_briefly("true", 5000, 5000, "/nonexistent/sh");
    EXPECT_EQ(r.outcome.end, ostrel::run_end::not_started);
    EXPECT_EQ(r.outcome.error, ENOENT);
}

// A run that ignores the SIGTERM at its limit is killed a grace later, all of it.
TEST(RunShellCommand, RunPastItsLimitIsKilledAfterTheGrace) {
    char dir[] = "/tmp/ostrel_run_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string pid_file = std::string(dir) + "/sleep.pid";
    const std::string command =
        "trap '' TERM; sleep 30 & echo $! > " + pid_file + "; timeout 0.3 sleep 30; wait";
    const timed_outcome r = run_briefly(command.c_str(), 300, 700);
    EXPECT_EQ(r.outcome.end, ostrel::run_end::killed_at_limit);
    EXPECT_GE(r.elapsed_ms, 1000);
    EXPECT_LT(r.elapsed_ms, 3500);
    const std::string pid_text = job_harness::read_file(pid_file);
    ASSERT_NE(pid_text, job_harness::absent);
    EXPECT_TRUE(gone(std::stoi(pid_text))) << "the run's sleep is still there";
    EXPECT_EQ(std::remove(pid_file.c_str()), 0);
    EXPECT_EQ(rmdir(dir), 0);
}

// The shell gets the caller's signal mask, not the one the run waits with, and the
// signals the caller ignores stay ignored. With SIGCHLD ignored (which the shell
// takes over, so it cannot be seen here) the run still hears of the shell's end.
TEST(RunShellCommand, ShellStartsWithTheCallersSignals) {
    char dir[] = "/tmp/ostrel_run_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string status_file = std::string(dir) + "/status";
    const std::string command = "exec grep -E '^Sig(Blk|Ign):' /proc/self/status > " + status_file;
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigset_t before;
    sigprocmask(SIG_BLOCK, &usr1, &before);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction child_before {};
    struct sigaction pipe_before {};
    sigaction(SIGCHLD, &ignore, &child_before);
    sigaction(SIGPIPE, &ignore, &pipe_before);
    const timed_outcome r = run_briefly(command.c_str(), 5000, 5000);
    sigaction(SIGCHLD, &child_before, nullptr);
    sigaction(SIGPIPE, &pipe_before, nullptr);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    EXPECT_EQ(r.outcome.end, ostrel::run_end::finished);
    EXPECT_LT(r.elapsed_ms, 3000);
    const std::string status = job_harness::read_file(status_file);
    const unsigned long long blocked = job_harness::hex_after(status, "SigBlk:");
    const unsigned long long ignored = job_harness::hex_after(status, "SigIgn:");
    const auto bit = [](int sig) { return 1ULL << (sig - 1); };
    EXPECT_EQ(blocked, bit(SIGUSR1));
    EXPECT_EQ(ignored & (bit(SIGPIPE) | bit(SIGTERM)), bit(SIGPIPE));
    EXPECT_EQ(std::remove(status_file.c_str()), 0);
    EXPECT_EQ(rmdir(dir), 0);
}

// With SIGCHLD ignored, the system reaps the shell itself, maybe before the run
// hears of it; a leftover child of the caller must not make the run wait for its limit.
TEST(RunShellCommand, ShellReapedBySystemIsNoticed) {
    pid_t leftover = 0;
    char sleeper[] = "sleep";
    char seconds[] = "20";
    char* const argv[] = {sleeper, seconds, nullptr};
    ASSERT_EQ(posix_spawnp(&leftover, "sleep", nullptr, nullptr, argv, environ), 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction child_before {};
    sigaction(SIGCHLD, nullptr, &child_before);
    for (int round = 0; round < 1000; ++round) {
        sigaction(SIGCHLD, &ignore, nullptr);  // the run leaves it as the program keeps it
        const timed_outcome r = run_briefly("", 2000, 100, "/bin/true");
        EXPECT_EQ(r.outcome.end, ostrel::run_end::finished);
        if (r.outcome.end != ostrel::run_end::finished) {
            break;
        }
    }
    kill(leftover, SIGKILL);
    sigaction(SIGCHLD, &child_before, nullptr);
}

struct stop_case {
    const char* name;
    const char* command;  // sends the stop signals to the test process
    long long min_ms, max_ms;
};

const stop_case stop_cases[] = {
    // Asked to stop, the run ignores it: killed when the grace of 700 ms is over.
    {"Grace", "trap '' TERM; kill -TERM $PPID; sleep 30", 700, 3000},
    // A second stop signal ends the grace at once; the first is the one that counts.
    {"SecondSignal", "trap '' TERM; kill -TERM $PPID; sleep 0.2; kill -INT $PPID; sleep 30", 200,
     650},
    // A run that ends when asked is not waited for any longer.
    {"RunEndsAtOnce", "kill -TERM $PPID; sleep 30", 0, 650},
};

TEST(RunShellCommand, StopTable) {
    for (const stop_case& c : stop_cases) {
        SCOPED_TRACE(c.name);
        const timed_outcome r = run_briefly(c.command, 60000, 700);
        EXPECT_EQ(r.outcome.end, ostrel::run_end::stopped);
        EXPECT_EQ(r.outcome.signal, SIGTERM);
        EXPECT_GE(r.elapsed_ms, c.min_ms);
        EXPECT_LT(r.elapsed_ms, c.max_ms);
    }
}

}  // namespace
