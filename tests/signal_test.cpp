// End-to-end tests of stopping and suspending a job: the real program with the
// stand-in probe, signalled at the instants that matter, in its own session so that
// whatever it leaves running can be found.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "job_harness.hpp"

namespace {

// The harness is this file's vocabulary.
// NOLINTNEXTLINE(google-build-using-namespace)
using namespace job_harness;

struct stop_case {
    const char* name;
    int sig;
    bool in_pause;
};

// The four common stop signals, and others whose default action ends a process, in a
// run and in a pause.
const stop_case stop_cases[] = {
    {"SIGTERM", SIGTERM, false}, {"SIGINT", SIGINT, false},   {"SIGHUP", SIGHUP, false},
    {"SIGQUIT", SIGQUIT, false}, {"SIGUSR1", SIGUSR1, false}, {"SIGUSR2", SIGUSR2, false},
    {"SIGALRM", SIGALRM, false}, {"SIGTERM", SIGTERM, true},  {"SIGUSR2", SIGUSR2, true},
};

// Still there and not stopped: whether it is asleep or running just then is the scheduler's.
bool alive_and_unstopped(pid_t pid) {
    const char state = process_state(pid);
    return std::string("TtZX-").find(state) == std::string::npos;
}

// A shell held in vfork (dash starts its commands so) waits in the kernel, in state D,
// until its child has started its command or ended. A suspension that stops the child
// first leaves the shell there: it cannot stop, nor go on, before its child does.
bool held_by_stopped_child(pid_t pid) {
    if (process_state(pid) != 'D') {
        return false;
    }
    const std::string self = std::to_string(pid);
    const std::vector<std::string> children =
        split_words(read_file("/proc/" + self + "/task/" + self + "/children").c_str());
    return !children.empty() &&
           std::all_of(children.begin(), children.end(), [](const std::string& child) {
               return process_state(std::stoi(child)) == 'T';
           });
}

// The stop and suspend tests run with the program as a child of the test and as a
// container's process 1, where the kernel drops any signal without a handler.
struct stop_and_suspend : job_as_child_or_pid1 {};

INSTANTIATE_TEST_SUITE_P(, stop_and_suspend, testing::Values(false, true), child_or_pid1_name);

// Whatever stopped the program, the run is asked with SIGTERM, and ends at once; in a
// pause, with no run to end, the job ends at once. As process 1, which cannot die by its
// own signal, the program exits with 128 + the signal's number, which is what the harness
// sees of a death by it.
TEST_P(stop_and_suspend, EachStopSignalStopsTheJob) {
    for (const stop_case& c : stop_cases) {
        SCOPED_TRACE(testing::Message() << c.name << (c.in_pause ? " in a pause" : " in a run"));
        // A stand-in stopped in its tracks may leave its marker of a run in progress.
        fresh();
        started_program program =
            c.in_pause ? begin("2 1 30", "") : begin("1 2 0", "STANDIN_SIGNALS=1 STANDIN_SLEEP=30");
        const pid_t target = program_pid(program);
        if (c.in_pause) {
            ASSERT_TRUE(wait_until([&] { return in_pause(target); }));
        } else {
            ASSERT_TRUE(wait_until([this] { return in_run(); }));
        }
        const long long sent = wall_ms();
        kill(target, c.sig);
        const run_result r = finish_program(program);
        // In a run, within the grace as a rule; at its end when a child forked just as the
        // stop came takes SIGTERM with its parent's handler and execs before it is looked
        // at again (a few times in a thousand here). In a pause, with 30 s to go and no run
        // to end, anything near a grace means the program waited for what is not there.
        EXPECT_LT(program.start_ms + r.elapsed_ms - sent,
                  c.in_pause ? grace_ms / 2 : grace_ms + 2000);
        expect_stopped(program, r, c.sig, c.name);
        EXPECT_EQ(get("progress"), "0.0");
        if (c.in_pause) {
            continue;
        }
        // SIGTERM from the program and from timeout, SIGCONT after it; never the
        // program's own signal, so no core file from the probe either. The log shows which
        // came, not in what order (see the stand-in).
        const std::string seen = get("signals.log");
        EXPECT_NE(seen.find("TERM\n"), std::string::npos) << seen;
        for (const char* other : {"INT", "HUP", "QUIT"}) {
            EXPECT_EQ(seen.find(other), std::string::npos) << seen;
        }
        EXPECT_EQ(get("core"), absent);
    }
}

// nohup, a shell's background jobs: a signal ignored at start is never acted on, in a run
// and in a pause.
TEST_P(stop_and_suspend, SignalIgnoredAtStartStaysIgnored) {
    for (const char* name : {"HUP", "USR1"}) {
        SCOPED_TRACE(name);
        fresh();
        const int sig = std::string(name) == "HUP" ? SIGHUP : SIGUSR1;
        started_program program =
            begin("1 1 1", "STANDIN_SIGNALS=1 STANDIN_SLEEP=0.3 STANDIN_SLOW=im",
                  {"env", std::string("--ignore-signal=") + name});
        ASSERT_TRUE(wait_until([this] { return in_run(); }));
        const pid_t target = program_pid(program);
        kill(target, sig);  // in a run
        ASSERT_TRUE(wait_until([&] { return runs_done() == 6 && in_pause(target); }));
        kill(target, sig);  // in the pause
        expect_completed(end_within(program, 5000));
        EXPECT_EQ(get("signals.log"), absent);
    }
}

TEST_F(signal_job, RunThatIgnoresSigtermIsKilledAfterTheGrace) {
    started_program program = start_job("1 1 0", "STANDIN_SIGNALS=ignore-term STANDIN_SLEEP=30");
    ASSERT_TRUE(wait_until([this] { return in_run(); }));
    const long long sent = wall_ms();
    kill(program.pid, SIGTERM);
    const run_result r = finish_program(program);
    const long long took = program.start_ms + r.elapsed_ms - sent;
    EXPECT_GE(took, grace_ms - 100);
    EXPECT_LT(took, grace_ms + 2000);
    expect_stopped(program, r, SIGTERM, "SIGTERM");
    EXPECT_NE(get("signals.log").find("TERM\n"), std::string::npos) << get("signals.log");
}

TEST_F(signal_job, SecondStopSignalEndsTheGrace) {
    started_program program = start_job("1 1 0", "STANDIN_SIGNALS=ignore-term STANDIN_SLEEP=30");
    ASSERT_TRUE(wait_until([this] { return in_run(); }));
    const long long sent = wall_ms();
    kill(program.pid, SIGTERM);
    pause_ms(300);
    kill(program.pid, SIGINT);
    const run_result r = finish_program(program);
    // Well before the grace that the first one began would end.
    EXPECT_LT(program.start_ms + r.elapsed_ms - sent, grace_ms / 2);
    expect_stopped(program, r, SIGTERM, "SIGTERM");  // the first one counts
}

// Not even for an instant as the program starts: a signal that came then would end a job
// that was started not to be ended by it. Under strace, each ignored signal is only
// looked at, never given an action, while one that is not ignored is taken over.
TEST_F(signal_job, SignalIgnoredAtStartIsNeverTakenOver) {
    if (std::getenv("OSTREL_TEST_WRAPPER") != nullptr ||
        !command_succeeds("strace -o /dev/null true >/dev/null 2>&1")) {
        GTEST_SKIP() << "needs strace, and no wrapper around the program";
    }
    put(settings_file, "0 1 0");
    const std::string trace = path("trace.txt");
    // The program alone is traced: strace comes after env, and follows no run.
    // LeakSanitizer, where it is built in, cannot work under ptrace.
    const run_result r = run_program(dir, {{},
                                           {"ASAN_OPTIONS=detect_leaks=0"},
                                           {"env", "--ignore-signal=HUP,INT,QUIT,USR1", "strace",
                                            "-qq", "-e", "trace=rt_sigaction", "-o", trace},
                                           false});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> calls = split_lines(get("trace.txt"));
    const auto calls_on = [&calls](const std::string& name) {
        std::vector<std::string> found;
        for (const std::string& call : calls) {
            if (call.rfind("rt_sigaction(" + name + ", ", 0) == 0) {
                found.push_back(call);
            }
        }
        return found;
    };
    for (const char* name : {"SIGHUP", "SIGINT", "SIGQUIT", "SIGUSR1"}) {
        SCOPED_TRACE(name);
        const std::vector<std::string> found = calls_on(name);
        EXPECT_FALSE(found.empty()) << get("trace.txt");
        for (const std::string& call : found) {
            EXPECT_TRUE(call.rfind("rt_sigaction(" + std::string(name) + ", NULL, ", 0) == 0)
                << call;
        }
    }
    const std::vector<std::string> taken = calls_on("SIGTERM");
    EXPECT_TRUE(std::any_of(taken.begin(), taken.end(), [](const std::string& call) {
        return call.rfind("rt_sigaction(SIGTERM, {sa_handler=0x", 0) == 0;
    })) << get("trace.txt");
}

// A wait for signals that the system refuses ends the job with one line and status 1,
// instead of failing again and again for ever.
TEST_F(signal_job, RefusedWaitForSignalsEndsTheJob) {
    if (std::getenv("OSTREL_TEST_WRAPPER") != nullptr) {
        GTEST_SKIP() << "the filter would refuse the wrapper's own waits for signals too";
    }
    started_program program = start_job("0 1 0", "", {OSTREL_REFUSE_CALLS, "signal-wait"});
    const run_result r = finish_program(program);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, std::string("ostrel_ooniprobe: waiting for signals failed: ") +
                         std::strerror(EPERM) + "\n");
    expect_records(absent, absent, "0.0");
}

TEST_P(stop_and_suspend, SuspendAndResumeInARun) {
    started_program program = begin("0 1 0", "STANDIN_SIGNALS=1 STANDIN_SLEEP=1 STANDIN_SLOW=im");
    ASSERT_TRUE(wait_until([this] { return in_run(); }));
    const pid_t target = program_pid(program);
    const pid_t probe = running_probe();
    kill(target, SIGTSTP);
    // As process 1 the program cannot stop itself: it waits.
    EXPECT_TRUE(wait_until(
        [&] { return (as_pid1() || process_state(target) == 'T') && process_state(probe) == 'T'; },
        3000));
    pause_ms(1500);  // longer than the run: it must not have gone on meanwhile
    EXPECT_EQ(lines("runs.log"), 0);
    kill(target, SIGCONT);
    const run_result r = finish_program(program);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(lines("runs.log"), 6);
    expect_records("0", a_report, "1.0");
}

struct suspension_case {
    const char* name;
    int suspended_ms;  // from 300 ms into a pause of 3 s
    long long end_ms;  // when the pause ends, from its start
};

// The pause ends when it was due, or at the resume if that is later.
const suspension_case suspension_cases[] = {
    {"Short", 1200, 3000},       // resumed at 1.5 s
    {"PastTheEnd", 4000, 4300},  // resumed at 4.3 s
};

// How far from that the end of a pause may be seen, either way: a busy machine may be that
// late to see the pause begin, or to wake the program and see its end. Each fault looked
// for moves the end by 1.2 s or more: a pause ended at a resume before it was due (1.5 s)
// or as it fell due during the suspension (3 s), lengthened by the suspension (4.2 s, 7 s),
// or begun again at the resume (7.3 s).
constexpr long long pause_end_slack_ms = 600;

TEST_P(stop_and_suspend, SuspensionNeitherShortensNorLengthensAPause) {
    for (const suspension_case& c : suspension_cases) {
        SCOPED_TRACE(c.name);
        forget("runs.log");
        started_program program = begin("1 1 3", "");
        const pid_t target = program_pid(program);
        ASSERT_TRUE(wait_until([&] { return in_pause(target); }));
        const long long pause_start = wall_ms();
        pause_ms(300);
        kill(target, SIGTSTP);
        if (!as_pid1()) {  // process 1 does not stop; it waits
            EXPECT_TRUE(wait_until([&] { return process_state(target) == 'T'; }, 3000));
        }
        pause_ms(c.suspended_ms);
        kill(target, SIGCONT);
        const run_result r = finish_program(program);
        const long long paused = program.start_ms + r.elapsed_ms - pause_start;
        EXPECT_GE(paused, c.end_ms - pause_end_slack_ms);
        EXPECT_LE(paused, c.end_ms + pause_end_slack_ms);
        EXPECT_EQ(r.exit_code, 0);
        expect_records("0", a_report, "1.0");
    }
}

// A stop at any instant, in a run, as one starts or ends, in a pause: the job ends by
// the signal, writes nothing more, and leaves nothing running.
TEST_F(signal_job, StopAtRandomInstants) {
    // The same instants each run, so that a failure can be run again.
    const unsigned seed = 20261215;
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);  // NOLINT(cert-msc32-c,cert-msc51-cpp)
    std::uniform_int_distribution<int> instant(0, 250);
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        for (const char* name :
             {"progress", result_file, report_file, "runs.log", "standin.running"}) {
            forget(name);
        }
        started_program program = start_job("3 50 0", round % 2 == 0 ? "STANDIN_SLEEP=0.01" : "");
        pause_ms(instant(random));
        kill(program.pid, SIGTERM);
        const run_result r = finish_program(program);
        if (r.exit_code == 0) {
            std::printf("round %d: the job got to its end before the stop\n", round);
            expect_records("0", a_report, "1.0");
            continue;
        }
        if (r.err.empty()) {
            // Before the program took over its signals, in its first instant: the
            // default action ended it, before it had done anything.
            EXPECT_EQ(r.exit_code, 128 + SIGTERM);
            EXPECT_EQ(get("progress"), absent);
            continue;
        }
        expect_stopped(program, r, SIGTERM, "SIGTERM");
    }
}

// A suspension at any instant holds the job and its run, and a resume lets it end as
// if nothing had happened.
TEST_F(signal_job, SuspendAtRandomInstants) {
    const unsigned seed = 1215;  // as above
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);  // NOLINT(cert-msc32-c,cert-msc51-cpp)
    std::uniform_int_distribution<int> instant(0, 200);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        for (const char* name : {"progress", result_file, report_file, "runs.log"}) {
            forget(name);
        }
        started_program program = start_job("1 3 0", "STANDIN_SLEEP=0.01");
        pause_ms(instant(random));
        kill(program.pid, SIGTSTP);
        // Unless it got to its end first, it stops, and so does every process of its run
        // (each once it has finished the system call it was in, or is held by one that
        // has stopped), and nothing goes on. On a loaded machine the program may wait up
        // to a grace for its run to stop before it stops itself.
        EXPECT_TRUE(wait_until(
            [&] { return process_state(program.pid) == 'T' || process_state(program.pid) == 'Z'; },
            grace_ms + 2000));
        const auto going_on = [&program] {
            std::vector<pid_t> left = still_running_unstopped(program.pid);
            left.erase(std::remove_if(left.begin(), left.end(), held_by_stopped_child), left.end());
            return left;
        };
        if (process_state(program.pid) == 'T') {
            EXPECT_TRUE(wait_until([&] { return going_on().empty(); }, grace_ms + 2000))
                << describe_processes(going_on());
            const int runs = lines("runs.log");
            pause_ms(150);
            EXPECT_EQ(lines("runs.log"), runs);
        } else {
            std::printf("round %d: the job got to its end before the suspension\n", round);
        }
        kill(program.pid, SIGCONT);
        const run_result r = finish_program(program);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(lines("runs.log"), 18);
        EXPECT_EQ(get("runs.log").find("overlapping"), std::string::npos);
        expect_records("0", a_report, "1.0");
    }
}

// A stop that comes while the job is suspended takes effect at the resume.
TEST_P(stop_and_suspend, StopWhileSuspended) {
    started_program program = begin("1 1 0", "STANDIN_SIGNALS=1 STANDIN_SLEEP=30");
    ASSERT_TRUE(wait_until([this] { return in_run(); }));
    const pid_t target = program_pid(program);
    const pid_t probe = running_probe();
    kill(target, SIGTSTP);
    ASSERT_TRUE(wait_until(
        [&] { return (as_pid1() || process_state(target) == 'T') && process_state(probe) == 'T'; },
        3000));
    kill(target, SIGTERM);
    pause_ms(200);
    if (!as_pid1()) {
        EXPECT_EQ(process_state(target), 'T');
    }
    kill(target, SIGCONT);
    const run_result r = finish_program(program);
    expect_stopped(program, r, SIGTERM, "SIGTERM");
    EXPECT_NE(get("signals.log").find("TERM"), std::string::npos);
}

// What an earlier run left running is not the run in progress: a stop leaves it be,
// even when it started in the same clock tick as the run's shell (a round in three
// or so here).
TEST_F(signal_job, StopLeavesAnEarlierRunsLeftoverAlone) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        for (const char* name : {"runs.log", "leftover.pids", "standin.running"}) {
            forget(name);
        }
        started_program program =
            start_job("1 1 0", "STANDIN_LEFTOVER=30 STANDIN_SLEEP=30 STANDIN_SLOW=circumvention");
        ASSERT_TRUE(wait_until([this] { return lines("runs.log") == 1; }));
        pause_ms(200);  // the second run is under way
        const pid_t leftover = static_cast<pid_t>(std::stoi(get("leftover.pids")));
        kill(program.pid, SIGTERM);
        const run_result r = finish_program(program);
        EXPECT_EQ(r.exit_code, 128 + SIGTERM);
        EXPECT_TRUE(alive_and_unstopped(leftover))
            << "the leftover is in state " << process_state(leftover);
        EXPECT_EQ(still_running(program.pid), std::vector<pid_t>{leftover});
        kill_session(program.pid);
    }
}

// PID 1 cannot stop itself: it stops its run and waits for SIGCONT, in a run as in a
// pause, and a SIGCONT right after the SIGTSTP is not lost.
TEST_F(signal_job, SuspendsAsPid1) {
    if (!pid_namespace_allowed()) {
        GTEST_SKIP() << "this machine does not allow a new process namespace (unshare --pid)";
    }
    started_program program = start_job("1 1 2", "STANDIN_SLEEP=0.5", pid_namespace);
    ASSERT_TRUE(wait_until([this] { return get("standin.running") != absent; }));
    const pid_t inner = program_in_namespace(program);
    ASSERT_GT(inner, 0);
    kill(inner, SIGTSTP);  // in the first run
    pause_ms(1500);
    EXPECT_EQ(lines("runs.log"), 0);
    kill(inner, SIGCONT);
    // The runs all done: a slow build can look like a pause for a moment between two runs.
    ASSERT_TRUE(wait_until([&] { return lines("runs.log") == 6 && in_pause(inner); }));
    for (int quick = 0; quick < 20; ++quick) {
        kill(inner, SIGTSTP);
        kill(inner, SIGCONT);
    }
    kill(inner, SIGTSTP);  // past the end of the pause
    pause_ms(2500);
    // Due 2 s in, the pause has not ended: the job waits for its resume.
    EXPECT_EQ(get("progress"), "0.0");
    const long long resumed = wall_ms();
    kill(inner, SIGCONT);
    const run_result r = finish_program(program);
    EXPECT_EQ(r.exit_code, 0);
    // Then it ends at the resume. A pause lengthened by its 2.5 s of suspension, or begun
    // again at the resume, would end about a whole pause (2 s) after it: 1 s tells the two
    // apart and leaves a busy machine that long to wake the program and see it end.
    EXPECT_LT(program.start_ms + r.elapsed_ms - resumed, 1000);
    EXPECT_EQ(lines("runs.log"), 6);
    expect_records("0", a_report, "1.0");
}

// A process a run leaves behind goes on untouched, and is reaped when it ends: no
// zombie piles up under the program, as a child subreaper or as PID 1.
TEST_F(signal_job, LeftoversAreReapedNotTouched) {
    for (const bool as_pid1 : {false, true}) {
        SCOPED_TRACE(as_pid1 ? "as PID 1" : "as a child subreaper");
        std::vector<std::string> prefix;
        if (as_pid1) {
            if (!pid_namespace_allowed()) {
                std::printf(
                    "as PID 1 not tried: this machine does not allow a new process "
                    "namespace (unshare --pid)\n");
                continue;
            }
            prefix = pid_namespace;
        }
        for (const char* name : {"runs.log", "leftover.pids", "progress"}) {
            forget(name);
        }
        started_program program = start_job("1 1 30", "STANDIN_LEFTOVER=0.5", prefix);
        ASSERT_TRUE(wait_until([this] { return lines("runs.log") == 6; }));
        // In the pause: the leftovers live on after their runs, then end.
        pause_ms(1500);
        std::vector<pid_t> zombies;
        for (const pid_t pid : session_processes(program.pid)) {
            if (process_state(pid) == 'Z') {
                zombies.push_back(pid);
            }
        }
        EXPECT_EQ(zombies, std::vector<pid_t>{});
        EXPECT_EQ(lines("leftover.pids"), 6);
        kill_session(program.pid);
        finish_program(program);
    }
}

}  // namespace
