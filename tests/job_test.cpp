// End-to-end tests of whole jobs: the built program runs in a fresh job directory,
// with a stand-in probe (fixtures/standin_probe.sh) that logs every run to runs.log.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "job_harness.hpp"

namespace {

// The harness is this file's vocabulary.
// NOLINTNEXTLINE(google-build-using-namespace)
using namespace job_harness;

// For a sanitized build: its leak check at the end cannot run everywhere.
constexpr const char* no_leak_check = "ASAN_OPTIONS=detect_leaks=0";

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

struct job_case {
    const char* name;
    const char* settings;
    const char* progress_seen;  // at the start of each cycle
    const char* args;
    const char* env;
};

std::ostream& operator<<(std::ostream& os, const job_case& c) { return os << c.name; }

// The value after pause k of a job with n pauses in all is k/(n+1), "%f".
const job_case job_cases[] = {
    // Each run takes a while here: a run that was not waited for would overlap the next.
    {"TwoPausesThreeCycles", "2 3 0", "0.0 0.285714 0.571429", "", "STANDIN_SLEEP=0.02"},
    {"OnePauseFourCycles", "1 4 0", "0.0 0.200000 0.400000 0.600000", "", ""},
    {"NoCycle", "3 0 0", "", "", ""},
    {"NoPause", "0 2 0", "0.0 0.0", "", ""},
    {"TwoNumbersOnly", "0\n1", "0.0", "", ""},  // The default pause length is never used.
    {"SignsAndTrailingWords", "+1\n2 -0 words", "0.0 0.333333", "", ""},
    {"NegativePause", "1 1 -5", "0.0", "", ""},  // No pause, rather than years of one.
    {"ArgumentsIgnored", "1 1 0", "0.0", "--help x", ""},
};

struct whole_job : job, testing::WithParamInterface<job_case> {};

TEST_P(whole_job, RunsEveryGroupAndRecordsTheEnd) {
    const job_case& c = GetParam();
    put(settings_file, c.settings);
    const run_result r = run(c.args, c.env);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    const std::size_t cycles = split_words(c.progress_seen).size();
    EXPECT_EQ(get("runs.log"), expected_runs(c.progress_seen));
    EXPECT_EQ(get("stderr.txt"), expected_probe_stderr(cycles));
    expect_records("0", a_report, "1.0");
    expect_probe_stdout_nowhere(r);
    std::set<std::string> expected = {probe_file, settings_file, report_file, result_file,
                                      "progress"};
    if (cycles > 0) {
        expected.insert({"runs.log", "stderr.txt"});
    }
    EXPECT_EQ(entries(dir), expected);
}

INSTANTIATE_TEST_SUITE_P(job, whole_job, testing::ValuesIn(job_cases),
                         [](const testing::TestParamInfo<job_case>& param_info) {
                             return std::string(param_info.param.name);
                         });

TEST_F(job, ProbeErrorOutputIsOnlyAppended) {
    const std::string earlier = "kept from an earlier job\n";
    put("stderr.txt", earlier);
    put(settings_file, "0 1 0");
    for (std::size_t jobs = 1; jobs <= 2; ++jobs) {
        SCOPED_TRACE(testing::Message() << "job " << jobs);
        const run_result r = run();
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(get("stderr.txt"), earlier + expected_probe_stderr(jobs));
        expect_probe_stdout_nowhere(r);
    }
}

TEST_F(job, MissingProbeDoesNotStopTheJob) {
    ASSERT_EQ(unlink(path(probe_file).c_str()), 0);
    put(settings_file, "1 2 0");
    const run_result r = run();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out + r.err, "");
    // Every run was tried: each leaves one complaint about the missing probe.
    EXPECT_EQ(count_lines_naming(get("stderr.txt"), probe_file), 12);
    expect_records("0", a_report, "1.0");
}

// The shell cannot open the probe's error file, so it runs no probe and says so
// on the program's own standard error; the job itself is not stopped by it.
TEST_F(job, UnwritableProbeErrorFileLeavesTheShellComplaining) {
    ASSERT_EQ(mkdir(path("stderr.txt").c_str(), 0755), 0);
    put(settings_file, "0 1 0");
    const run_result r = run();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(count_lines_naming(r.err, "stderr.txt"), 6);
    EXPECT_EQ(get("runs.log"), absent);
    expect_records("0", a_report, "1.0");
}

// Missing, or a directory (which opens but cannot be read).
struct unreadable_settings : job, testing::WithParamInterface<bool> {};

TEST_P(unreadable_settings, StopTheJobBeforeItStarts) {
    const bool as_directory = GetParam();
    if (as_directory) {
        ASSERT_EQ(mkdir(path(settings_file).c_str(), 0755), 0);
    }
    const std::set<std::string> before = entries(dir);
    const run_result r = run();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, as_directory ? error_line(settings_file, "cannot read", EISDIR)
                                  : error_line(settings_file, "cannot open for reading", ENOENT));
    EXPECT_EQ(entries(dir), before);  // no probe run, no file written
}

INSTANTIATE_TEST_SUITE_P(job, unreadable_settings, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param_info) {
                             return std::string(param_info.param ? "Directory" : "Missing");
                         });

TEST_F(job, ElapsedTimeCoversThePauses) {
    put(settings_file, "1 1 1");
    const run_result r = run();
    EXPECT_EQ(r.exit_code, 0);
    const std::string report = get(report_file);
    ASSERT_EQ(as_record(report), a_report) << report;
    const long long elapsed = std::stoll(report.substr(report.find('\n') + 3));
    EXPECT_GE(elapsed, 1000);
    EXPECT_LE(elapsed, r.elapsed_ms);
}

TEST_F(job, StaleRecordsAreReplacedWhole) {
    put("progress", "0.987654 left over from a job that did not finish");
    put(result_file, "0123456789");
    put(report_file, std::string(4096, 'x') + "\n0;123456789\n");
    put(settings_file, "0 1 0");
    const run_result r = run();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(get("runs.log"), expected_runs("0.0"));
    expect_records("0", a_report, "1.0");
}

struct failure_case {
    const char* name;
    const char* broken;  // the file that cannot be written
    bool as_directory;   // else a symbolic link to /dev/full
    int exit_code;
    const char* settings;
    const char* progress_seen;  // "-": not a regular file
    // The records at the end; nullptr for the broken one.
    const char* result;
    const char* report;
    const char* progress;
};

std::ostream& operator<<(std::ostream& os, const failure_case& c) { return os << c.name; }

// A lost completion record fails the job and leaves what comes after it
// unwritten; a lost progress file is told once and the job goes on.
const failure_case failure_cases[] = {
    {"ReportIsDirectory", report_file, true, 1, "1 1 0", "0.0", "0", nullptr, "0.500000"},
    {"ReportIsFull", report_file, false, 1, "1 1 0", "0.0", "0", nullptr, "0.500000"},
    {"ResultIsDirectory", result_file, true, 1, "1 1 0", "0.0", nullptr, absent, "0.500000"},
    {"ResultIsFull", result_file, false, 1, "1 1 0", "0.0", nullptr, absent, "0.500000"},
    {"ProgressIsDirectory", "progress", true, 0, "2 2 0", "- -", "0", a_report, nullptr},
    {"ProgressIsFull", "progress", false, 0, "2 2 0", "- -", "0", a_report, nullptr},
};

struct unwritable_file : job, testing::WithParamInterface<failure_case> {};

TEST_P(unwritable_file, IsToldOnceAndNothingAfterItIsWritten) {
    const failure_case& c = GetParam();
    const std::string broken = path(c.broken);
    ASSERT_EQ(c.as_directory ? mkdir(broken.c_str(), 0755) : symlink("/dev/full", broken.c_str()),
              0);
    put(settings_file, c.settings);
    const run_result r = run();
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.as_directory ? error_line(c.broken, "opening for writing failed", EISDIR)
                                    : error_line(c.broken, "writing failed", ENOSPC));
    EXPECT_EQ(get("runs.log"), expected_runs(c.progress_seen));
    expect_records(c.result, c.report, c.progress);
}

INSTANTIATE_TEST_SUITE_P(job, unwritable_file, testing::ValuesIn(failure_cases),
                         [](const testing::TestParamInfo<failure_case>& param_info) {
                             return std::string(param_info.param.name);
                         });

// A standard error whose reader is gone changes nothing: the message is lost, the
// files and the exit status are those of a working one, and a stop still ends the
// job by its signal, not by SIGPIPE.
TEST_F(job, BrokenStandardErrorChangesNothing) {
    struct broken_case {
        const char* name;
        const char* unwritable;  // a directory in its place
        const char* settings;
        int exit_code;
        const char* result;
        const char* report;
    };
    const broken_case cases[] = {
        {"Warning", "progress", "1 1 0", 0, "0", a_report},
        {"FinalError", report_file, "1 1 0", 1, "0", "(not a regular file)"},
        {"Stop", nullptr, "1 1 30", 128 + SIGTERM, absent, absent},
    };
    for (const broken_case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* name : {"progress", result_file, report_file}) {
            forget(name);
        }
        if (c.unwritable != nullptr) {
            ASSERT_EQ(mkdir(path(c.unwritable).c_str(), 0755), 0);
        }
        put(settings_file, c.settings);
        started_program program = start_program(dir, {{}, {}, {}, true});
        if (c.unwritable == nullptr) {
            ASSERT_TRUE(wait_until([this] { return !get("runs.log").empty(); }));
            pause_ms(300);
            kill(program.pid, SIGTERM);
        }
        const run_result r = finish_program(program);
        EXPECT_EQ(r.exit_code, c.exit_code);
        expect_records(c.result, c.report, nullptr);
        forget("runs.log");
    }
}

// The shell cannot be started at all (no process to spare): each run is told, and
// the job goes on as after a failed run.
TEST_F(job, ShellThatCannotStartIsToldForEachRun) {
    // No limit on processes holds for root: the job runs as another user, with one process.
    const std::string cannot = other_user_cannot_run(OSTREL_BINARY);
    if (!cannot.empty()) {
        GTEST_SKIP() << cannot;
    }
    if (!command_succeeds("command -v prlimit >/dev/null 2>&1")) {
        GTEST_SKIP() << "needs prlimit, to leave the job no process to spare";
    }
    put(settings_file, "0 2 0");
    give_to_other_user(dir);
    std::vector<std::string> prefix = as_other_user;
    prefix.insert(prefix.end(), {"prlimit", "--nproc=1"});
    // A leak check at the end needs a thread, and there is no process to spare for one.
    const run_result r = run_program(dir, {{}, {no_leak_check}, prefix, false});
    std::string expected;
    for (int cycle = 0; cycle < 2; ++cycle) {
        for (const char* group : groups) {
            expected += std::string("ostrel_ooniprobe: ") + group +
                        ": cannot start /bin/sh: " + std::strerror(EAGAIN) + "\n";
        }
    }
    EXPECT_EQ(r.err, expected);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(get("runs.log"), absent);
    EXPECT_EQ(get("stderr.txt"), absent);
    expect_records("0", a_report, "1.0");
}

// The shell starts with the signals ignored that were ignored at the program's start,
// and no other: what the program ignores for itself (SIGPIPE) does not leak into
// the run. The probe, under timeout, gets SIGPIPE as the program got it. A shell may
// ignore some of its own (bash ignores SIGQUIT in all cases): those it ignores when
// started with every signal at its default are its own, whatever the program gave it.
TEST_F(job, RunStartsWithTheSignalsOfTheStart) {
    struct disposition_case {
        const char* prefix;
        std::uint64_t ignored;  // of HUP, INT, QUIT, PIPE, TERM, TSTP
    };
    const auto bit = [](int sig) { return std::uint64_t{1} << (sig - 1); };
    // Not SIGCHLD: the shell takes that over itself.
    const std::uint64_t watched =
        bit(SIGHUP) | bit(SIGINT) | bit(SIGQUIT) | bit(SIGPIPE) | bit(SIGTERM) | bit(SIGTSTP);
    const disposition_case cases[] = {
        {"", 0},
        {"env --ignore-signal=PIPE,HUP,INT,QUIT",
         bit(SIGPIPE) | bit(SIGHUP) | bit(SIGINT) | bit(SIGQUIT)},
        {"env --ignore-signal=CHLD,TSTP,TERM", bit(SIGTSTP) | bit(SIGTERM)},
    };
    const run_result own = run_program(
        dir, {{"-c", "grep '^SigIgn:' /proc/$$/status && :"}, {}, {}, false, "/bin/sh"});
    ASSERT_EQ(own.exit_code, 0) << own.err;
    const std::uint64_t shell_own = hex_after(own.out, "SigIgn:");
    put(settings_file, "0 1 0");
    for (const disposition_case& c : cases) {
        SCOPED_TRACE(c.prefix);
        const run_result r =
            run_program(dir, {{}, split_words("STANDIN_SIGNALS=1"), split_words(c.prefix), false});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(lines("runs.log"), 6);
        forget("runs.log");
        const std::string seen = get("standin.signals");
        ASSERT_NE(seen.find("ShellSigIgn:"), std::string::npos) << seen;
        const unsigned long long probe_ignored = hex_after(seen, "\nSigIgn:");
        const unsigned long long shell_ignored = hex_after(seen, "ShellSigIgn:");
        EXPECT_EQ(shell_ignored & watched, (c.ignored | shell_own) & watched);
        EXPECT_EQ(probe_ignored & bit(SIGPIPE), c.ignored & bit(SIGPIPE));
    }
}

// What strace (execve, rt_sigtimedwait and wait4, -f) shows of a job.
struct traced_job {
    std::vector<std::string> shells;  // each execve of /bin/sh, up to its arguments
    std::set<std::string> shell_pids;
    // Each wait of a pause: how long ("{tv_sec=S, tv_nsec=N}"), and whether a child's end
    // cut it short.
    std::vector<std::pair<std::string, bool>> pause_waits;
    std::vector<std::string> reaped_in_pauses;  // what the program reaped as a child woke a pause
};

traced_job read_trace(const std::string& text) {
    traced_job seen;
    std::istringstream lines(text);
    std::string program_pid;
    bool in_pause_wait = false;  // the program's last wait for signals was a pause's
    bool woken_in_pause = false;
    for (std::string line; std::getline(lines, line);) {
        const std::string pid = line.substr(0, line.find(' '));
        if (program_pid.empty()) {
            program_pid = pid;  // its own execve comes first
        }
        const std::string call = line.substr(line.find_first_not_of(' ', pid.size()));
        const bool by_child = call.find(" = 17 (SIGCHLD)") != std::string::npos;
        if (call.rfind(R"(execve("/bin/sh")", 0) == 0) {
            seen.shells.push_back(call.substr(0, call.find("], ") + 1));
            seen.shell_pids.insert(pid);
        } else if (pid != program_pid) {
            continue;
        } else if (call.rfind("rt_sigtimedwait(", 0) == 0) {
            // A pause is a wait for signals until it is due; a run's wait lasts its hour, and
            // a look for signals that came meanwhile does not wait at all.
            in_pause_wait = call.find("{tv_sec=3") == std::string::npos &&
                            call.find("{tv_sec=0, tv_nsec=0}") == std::string::npos;
            if (in_pause_wait) {
                const std::size_t at = call.find("{tv_sec=");
                seen.pause_waits.emplace_back(
                    at == std::string::npos ? call : call.substr(at, call.find('}', at) - at + 1),
                    by_child);
            }
            woken_in_pause = in_pause_wait && by_child;
        } else if (call.rfind("<... rt_sigtimedwait resumed>", 0) == 0 && in_pause_wait) {
            seen.pause_waits.back().second = by_child;
            woken_in_pause = by_child;
        } else if (call.rfind("wait4(", 0) == 0 && woken_in_pause) {
            const std::string reaped = call.substr(call.rfind(" = ") + 3);
            if (reaped != "0" && reaped.rfind("-1", 0) != 0) {
                seen.reaped_in_pauses.push_back(reaped);
            }
        }
    }
    return seen;
}

long long length_ns(const std::string& wait) {  // of "{tv_sec=S, tv_nsec=N}"
    return std::stoll(wait.substr(wait.find("tv_sec=") + 7)) * 1000000000LL +
           std::stoll(wait.substr(wait.find("tv_nsec=") + 8));
}

// A job that gets no signal starts exactly the shells it always did, and makes each
// pause one plain sleep of the system. Where a run leaves a process behind that the program
// adopts (busybox's timeout leaves its watcher, which ends within a second of its probe), the
// program reaps it as it ends and sleeps on for what is left of the pause: never is a pause
// cut short by a run.
TEST_F(job, JobWithoutSignalsMakesTheSameRunsAndSleeps) {
    if (std::getenv("OSTREL_TEST_WRAPPER") != nullptr ||
        !command_succeeds("strace -o /dev/null true >/dev/null 2>&1")) {
        GTEST_SKIP() << "needs strace, and no wrapper around the program";
    }
    put(settings_file, "2 1 1");
    const std::string trace = path("trace.txt");
    // A leak check does not work under a tracer.
    const run_result r = run_program(dir, {{},
                                           {no_leak_check},
                                           {"strace", "-f", "-qq", "-s", "512", "-e",
                                            "trace=execve,rt_sigtimedwait,wait4", "-o", trace},
                                           false});
    EXPECT_EQ(r.exit_code, 0);
    const traced_job seen = read_trace(get("trace.txt"));
    std::vector<std::string> expected_shells;
    for (const char* group : groups) {
        // As strace shows it: quotes inside the command line escaped.
        expected_shells.push_back(
            R"(execve("/bin/sh", ["sh", "-c", "timeout 3600 )"
            "./ooniprobe_v3.10.0-beta.3_x86_64-pc-linux-gnu --config=ooniprobe_v3.10.0-beta.3.conf"
            " run " +
            std::string(group) +
            R"( --software-name=\"Ostrel-ooniprobe\" --software-version=\"1.0.0\")"
            R"( >> /dev/null 2>> stderr.txt"])");
    }
    EXPECT_EQ(seen.shells, expected_shells);
    // Each pause: one wait of a second (or what is left of it a moment later), then one
    // shorter than the one before for each adopted process that ended in it.
    const auto& waits = seen.pause_waits;
    int pauses = 0;
    for (std::size_t i = 0; i < waits.size(); ++i) {
        if (i == 0 || !waits[i - 1].second) {
            ++pauses;
            EXPECT_TRUE(waits[i].first == "{tv_sec=1, tv_nsec=0}" ||
                        waits[i].first.rfind("{tv_sec=0, tv_nsec=99", 0) == 0)
                << waits[i].first;
        } else {
            EXPECT_LT(length_ns(waits[i].first), length_ns(waits[i - 1].first)) << waits[i].first;
        }
    }
    EXPECT_EQ(pauses, 2) << testing::PrintToString(waits);
    EXPECT_FALSE(!waits.empty() && waits.back().second) << "the last pause ended early";
    for (const std::string& reaped : seen.reaped_in_pauses) {
        EXPECT_EQ(seen.shell_pids.count(reaped), 0U)
            << "a run's shell ended in a pause: " << reaped;
    }
}

}  // namespace
