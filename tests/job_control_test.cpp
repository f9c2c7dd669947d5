// End-to-end tests of job control where signals interleave with each other and with
// the run: a resume that comes while the job is still suspending, a stop right after
// a suspension, a run that changes under a suspension, processes that are not the
// run's, the other signals that end a process, process descriptors refused, and the
// records at a stop. Each runs with the program as a normal process and as process 1
// of a namespace of its own, which gets no signal it has no handler for.

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "job_harness.hpp"

namespace {

// The harness is this file's vocabulary.
// NOLINTNEXTLINE(google-build-using-namespace)
using namespace job_harness;

struct job_control : job_as_child_or_pid1 {};

INSTANTIATE_TEST_SUITE_P(, job_control, testing::Values(false, true), child_or_pid1_name);

// What only a program that stops itself has: process 1 does not (its window is in the
// manual page).
struct job_control_as_a_child : job_as_child_or_pid1 {};

INSTANTIATE_TEST_SUITE_P(, job_control_as_a_child, testing::Values(false), child_or_pid1_name);

// A job whose resume was lost stays suspended for ever, while what is left of these jobs
// after a resume (a pause or a run of 2 s at most, then quick runs) takes a few seconds,
// more than 4 on a busy 2-core machine: this tells the two apart with room to spare.
constexpr int after_resume_ms = 15000;

// Still there and not stopped: whether it is asleep or running just then is the scheduler's.
bool alive_and_unstopped(pid_t pid) {
    const char state = process_state(pid);
    return std::string("TtZX-").find(state) == std::string::npos;
}

// A resume that comes while the program is still stopping its run is not lost: the
// program and its run go on and the job completes. (Sent together, the kernel drops
// the SIGTSTP; a few milliseconds apart, the resume lands as the run is stopped.)
TEST_P(job_control, ResumeRightAfterSuspendInARun) {
    // Fewer as process 1: each start costs a namespace.
    const int rounds = as_pid1() ? 3 : 6;
    for (int round = 0; round < rounds && !HasFailure(); ++round) {
        const int apart_us = round * 5000 / rounds;
        SCOPED_TRACE(testing::Message() << "resumed " << apart_us << " us after");
        fresh();
        started_program program =
            begin("0 1 0", "STANDIN_SIGNALS=1 STANDIN_SLEEP=0.3 STANDIN_SLOW=im");
        ASSERT_TRUE(wait_until([this] { return in_run(); }));
        const pid_t target = program_pid(program);
        kill(target, SIGTSTP);
        std::this_thread::sleep_for(std::chrono::microseconds(apart_us));
        kill(target, SIGCONT);
        expect_completed(end_within(program, after_resume_ms));
    }
}

// The same while a process of the run cannot stop at once (a parent held in vfork
// while its child sleeps): the resume comes while the program still waits for it.
TEST_P(job_control, ResumeWhileARunProcessCannotStop) {
    for (const int resume_after_ms : {300, 1000}) {
        SCOPED_TRACE(testing::Message() << "resumed after " << resume_after_ms << " ms");
        fresh();
        started_program program = begin("0 1 0",
                                        "STANDIN_SIGNALS=1 STANDIN_SLEEP=1.5 STANDIN_SLOW=im "
                                        "STANDIN_HOSTILE=" OSTREL_VFORK_HOLD);
        ASSERT_TRUE(wait_until([this] { return in_run(); }));
        const pid_t probe = running_probe();
        ASSERT_TRUE(wait_until(
            [&] {
                const std::vector<pid_t> below = descendants(probe);
                return std::any_of(below.begin(), below.end(),
                                   [](pid_t pid) { return process_state(pid) == 'D'; });
            },
            5000));
        const pid_t target = program_pid(program);
        kill(target, SIGTSTP);
        pause_ms(resume_after_ms);
        kill(target, SIGCONT);
        // What is left of the held process's 1.5 s, and the quick runs.
        expect_completed(end_within(program, after_resume_ms));
    }
}

// A stop signal that comes as the program is suspending wins: the job ends within the
// grace instead of staying suspended. Once the program has stopped itself, a stop waits
// for the resume, as for any stopped process: then it ends the job at the SIGCONT.
TEST_P(job_control, StopRightAfterSuspendEndsTheJob) {
    const int rounds = as_pid1() ? 3 : 6;
    for (int round = 0; round < rounds && !HasFailure(); ++round) {
        const int apart_us = round * 5000 / rounds;
        SCOPED_TRACE(testing::Message() << "stopped " << apart_us << " us after");
        fresh();
        started_program program = begin("1 1 0", "STANDIN_SIGNALS=1 STANDIN_SLEEP=30");
        ASSERT_TRUE(wait_until([this] { return in_run(); }));
        const pid_t target = program_pid(program);
        kill(target, SIGTSTP);
        std::this_thread::sleep_for(std::chrono::microseconds(apart_us));
        kill(target, SIGTERM);
        // It either ends, or has stopped itself before the stop came and waits for the
        // resume: whichever it does, however long a busy machine takes to show it.
        if (!as_pid1() &&
            wait_until([&] { return process_state(target) == 'T' || ended(program); },
                       grace_ms + 2000) &&
            process_state(target) == 'T') {
            kill(target, SIGCONT);
        }
        expect_stopped(program, end_within(program, grace_ms + 2000), SIGTERM, "SIGTERM");
        EXPECT_NE(get("signals.log").find("TERM"), std::string::npos);
    }
}

// Once the program has stopped itself, coming back is its resume: a stop signal that the
// kernel drops (SIGTTOU to an orphaned process group, as the program's session is here)
// and that discards the SIGCONT before the program takes it leaves nothing stopped.
TEST_P(job_control_as_a_child, ResumeSurvivesADroppedStopSignal) {
    for (const bool in_pause : {true, false}) {
        SCOPED_TRACE(in_pause ? "in a pause" : "in a run");
        fresh();
        started_program program =
            begin(in_pause ? "1 1 2" : "0 1 0", in_pause ? "" : "STANDIN_SLEEP=1 STANDIN_SLOW=im");
        const pid_t target = program_pid(program);
        ASSERT_TRUE(wait_until([&] {
            return in_pause ? job_harness::in_pause(target) : get("standin.running") != absent;
        }));
        kill(target, SIGTSTP);
        ASSERT_TRUE(wait_until([&] { return process_state(target) == 'T'; }, grace_ms + 2000));
        kill(target, SIGCONT);
        kill(target, SIGTTOU);
        expect_completed(end_within(program, after_resume_ms));
    }
}

// The run's shell killed from outside while the job is suspended: its run cannot be
// resumed, but it is not left stopped either.
TEST_P(job_control, ShellKilledWhileSuspended) {
    // A pause after the runs: the job still runs when the killed run is looked at.
    started_program program = begin("1 1 1", "STANDIN_SIGNALS=1 STANDIN_SLEEP=1 STANDIN_SLOW=im");
    ASSERT_TRUE(wait_until([this] { return in_run(); }));
    const pid_t target = program_pid(program);
    const pid_t probe = running_probe();
    // busybox's timeout becomes the probe itself: the probe's parent is then the shell.
    const bool timeout_apart =
        read_file("/proc/" + std::to_string(parent_of(probe)) + "/comm") == "timeout\n";
    const pid_t limiter = timeout_apart ? parent_of(probe) : probe;
    // A shell that ran its command by exec is gone: the run's session leader is then its
    // first process, whatever it became.
    const pid_t shell = parent_of(limiter) == target ? limiter : parent_of(limiter);
    kill(target, SIGTSTP);
    ASSERT_TRUE(wait_until([&] { return all_stopped(target); }, grace_ms + 2000));
    kill(shell, SIGKILL);
    pause_ms(200);
    kill(target, SIGCONT);
    // The run's session has lost its leader with processes stopped in it: the kernel hangs
    // them up, and the run ends. Nothing of it is left stopped, and the job goes on.
    EXPECT_TRUE(wait_until([&] { return ended_or_gone(probe) && ended_or_gone(limiter); }, 3000))
        << "the probe is in state " << process_state(probe) << ", timeout in state "
        << process_state(limiter);
    const run_result r = end_within(program, after_resume_ms);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    expect_records("0", a_report, "1.0");
    EXPECT_EQ(runs_done(), 5) << get("runs.log");
}

// An orphan that an earlier run's leftover starts during the run in progress is not
// part of it: neither a stop nor a suspension signals it.
TEST_P(job_control, OrphanOfAnEarlierRunIsLeftAlone) {
    for (const bool suspend : {false, true}) {
        SCOPED_TRACE(suspend ? "suspended" : "stopped");
        fresh();
        // The second run takes long; the first one's leftover starts an orphan meanwhile.
        // Stopped, the run ignores SIGTERM, so that the program still waits for it, and
        // so still runs, when the orphan is looked at.
        started_program program =
            begin("1 1 0", suspend ? "STANDIN_SIGNALS=1 STANDIN_SLEEP=30 "
                                     "STANDIN_SLOW=circumvention STANDIN_ORPHAN=0.3"
                                   : "STANDIN_SIGNALS=ignore-term STANDIN_SLEEP=30 "
                                     "STANDIN_SLOW=circumvention STANDIN_ORPHAN=0.3");
        ASSERT_TRUE(wait_until([this] { return lines("orphan.pids") == 1; }));
        ASSERT_EQ(runs_done(), 1);
        const pid_t orphan = seen(static_cast<pid_t>(std::stoi(get("orphan.pids"))));
        const pid_t target = program_pid(program);
        if (suspend) {
            const pid_t suspended = running_probe();
            kill(target, SIGTSTP);
            ASSERT_TRUE(wait_until(
                [&] {
                    // The orphan stays running: not every process below the program stops.
                    return process_state(suspended) == 'T' &&
                           (as_pid1() || process_state(target) == 'T');
                },
                grace_ms + 2000));
            pause_ms(300);
            EXPECT_TRUE(alive_and_unstopped(orphan))
                << "the orphan is in state " << process_state(orphan);
            kill(target, SIGCONT);
            pause_ms(300);
            kill(target, SIGTERM);
        } else {
            kill(target, SIGTERM);
            pause_ms(500);
            EXPECT_TRUE(alive_and_unstopped(orphan))
                << "the orphan is in state " << process_state(orphan);
            kill(target, SIGINT);  // ends the wait for the run
        }
        const run_result r = end_within(program, grace_ms + 2000);
        EXPECT_EQ(r.exit_code, 128 + SIGTERM);
        if (!as_pid1()) {  // as process 1 its end took the orphan with it
            EXPECT_TRUE(alive_and_unstopped(orphan))
                << "the orphan is in state " << process_state(orphan);
        }
        EXPECT_EQ(get("orphan.signals"), absent);
        kill_session(program.pid);
    }
}

// A process of the run that another one resumes during a suspension is stopped again:
// the whole run stays stopped until the job is resumed.
TEST_P(job_control, RunProcessResumedBySiblingIsStoppedAgain) {
    for (int round = 0; round < 2 && !HasFailure(); ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        fresh();
        started_program program = begin("0 1 0",
                                        "STANDIN_SIGNALS=1 STANDIN_SLEEP=15 STANDIN_SLOW=im "
                                        "STANDIN_HOSTILE=" OSTREL_RESUMED_SIBLING);
        ASSERT_TRUE(wait_until([this] { return in_run(); }));
        const pid_t probe = running_probe();
        // The process, its idle children and the two that resume it.
        ASSERT_TRUE(wait_until([&] { return descendants(probe).size() >= 203; }));
        const pid_t target = program_pid(program);
        kill(target, SIGTSTP);
        EXPECT_TRUE(wait_until([&] { return all_stopped(target); }, grace_ms + 2000));
        // And it stays so.
        EXPECT_FALSE(wait_until([&] { return !all_stopped(target); }, 1000));
        EXPECT_EQ(runs_done(), 0);
        kill(target, SIGCONT);
        kill(target, SIGTERM);
        expect_stopped(program, end_within(program, grace_ms + 2000), SIGTERM, "SIGTERM");
    }
}

// Where process descriptors are refused (a seccomp profile that denies them with
// EPERM), a stop and a suspension still reach every process of the run.
TEST_P(job_control, ProcessDescriptorsRefused) {
    const std::vector<std::string> refused = {OSTREL_REFUSE_CALLS, "pidfd"};
    {
        SCOPED_TRACE("stopped");
        started_program program = begin("1 1 0", "STANDIN_SIGNALS=1 STANDIN_SLEEP=30", refused);
        ASSERT_TRUE(wait_until([this] { return in_run(); }));
        // Once its sleep runs: until then the child that is to run it can take the stop with
        // the probe's own handler and lose it, and only the kill at the grace's end ends it.
        const pid_t probe = running_probe();
        ASSERT_TRUE(wait_until([&] {
            const std::vector<pid_t> below = descendants(probe);
            return std::any_of(below.begin(), below.end(), [](pid_t pid) {
                return read_file("/proc/" + std::to_string(pid) + "/comm") == "sleep\n";
            });
        }));
        const pid_t target = program_pid(program);
        const long long sent = wall_ms();
        kill(target, SIGTERM);
        const run_result r = end_within(program, grace_ms + 2000);
        // The probe's own child (its sleep) gets SIGTERM too: the run ends at once.
        EXPECT_LT(program.start_ms + r.elapsed_ms - sent, grace_ms / 2);
        expect_stopped(program, r, SIGTERM, "SIGTERM");
    }
    {
        SCOPED_TRACE("suspended");
        fresh();
        started_program program =
            begin("0 1 0", "STANDIN_SIGNALS=1 STANDIN_SLEEP=2 STANDIN_SLOW=im", refused);
        ASSERT_TRUE(wait_until([this] { return in_run(); }));
        const pid_t target = program_pid(program);
        kill(target, SIGTSTP);
        // Within the run's 2 s, or its end would leave nothing to stop.
        EXPECT_TRUE(wait_until([&] { return all_stopped(target); }, 1500));
        pause_ms(800);  // past the run's end: it must not have gone on meanwhile
        EXPECT_EQ(runs_done(), 0);
        kill(target, SIGCONT);
        expect_completed(end_within(program, after_resume_ms));
    }
}

struct record_case {
    const char* name;
    bool closed_stderr;  // the program starts with descriptor 2 closed
    int rounds;
};

const record_case record_cases[] = {
    {"standard error open", false, 12},
    {"standard error closed", true, 8},
};

// A stop at any instant of a job of zero-length pauses, which rewrites "progress" all
// the time once its runs are done, leaves a value there: never an empty or
// half-written file, and never the program's message, even when the program started
// without a standard error. Every other round stops it in its runs.
TEST_P(job_control, StopLeavesAProgressValue) {
    static const std::regex progress_value(R"(0\.0|0\.[0-9]{6}|1\.0)");
    // The same instants each run, so that a failure can be run again.
    const unsigned seed = 20261216;
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);  // NOLINT(cert-msc32-c,cert-msc51-cpp)
    std::uniform_int_distribution<int> in_runs(0, 200);
    std::uniform_int_distribution<int> in_pauses(0, 50);
    for (const record_case& c : record_cases) {
        // Fewer as process 1: each start costs a namespace.
        const int rounds = as_pid1() ? c.rounds / 2 : c.rounds;
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE(testing::Message() << c.name << ", round " << round);
            fresh();
            started_program program = begin("100000 1 0", "", {}, c.closed_stderr);
            const pid_t target = program_pid(program);
            // Not in its very first instant, which has the default action: as process 1 the
            // kernel drops the signal then, and the job goes on.
            ASSERT_TRUE(wait_until([this] { return get("progress") != absent; }));
            if (round % 2 == 0) {
                pause_ms(in_runs(random));
            } else {
                ASSERT_TRUE(wait_until([this] {
                    const std::string progress = get("progress");
                    return progress != absent && progress != "0.0";
                }));
                pause_ms(in_pauses(random));
            }
            kill(target, SIGTERM);
            const run_result r = end_within(program, grace_ms + 2000);
            const std::string progress = get("progress");
            EXPECT_TRUE(std::regex_match(progress, progress_value)) << "\"" << progress << "\"";
            EXPECT_EQ(r.exit_code, 128 + SIGTERM);
        }
    }
}

// Two stop signals back to back in a pause: the job ends by one of them, and its
// message names the one it ends by.
TEST_P(job_control, TwoStopSignalsBackToBack) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        fresh();
        started_program program = begin("1 1 30", "");
        const pid_t target = program_pid(program);
        ASSERT_TRUE(wait_until([&] { return in_pause(target); }));
        kill(target, SIGTERM);
        kill(target, SIGINT);
        const run_result r = end_within(program, 2000);
        ASSERT_TRUE(r.exit_code == 128 + SIGTERM || r.exit_code == 128 + SIGINT) << r.exit_code;
        const bool by_int = r.exit_code == 128 + SIGINT;
        expect_stopped(program, r, by_int ? SIGINT : SIGTERM, by_int ? "SIGINT" : "SIGTERM");
        EXPECT_EQ(get("progress"), "0.0");
    }
}

}  // namespace
