// End-to-end harness: the built program runs in a fresh job directory, with a
// stand-in probe (fixtures/standin_probe.sh) that logs every run to runs.log.
//
// OSTREL_TEST_WRAPPER, when set, is put in front of the program's command line
// (split at spaces), e.g. "valgrind -q --error-exitcode=99", so that the same
// tests check the program under such a tool.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "job_constants.hpp"

namespace job_harness {

constexpr const char* probe_file = ostrel::probe_executable_name;
constexpr const char* settings_file = ostrel::settings_file_name;
constexpr const char* report_file = ostrel::output_report_name;
constexpr const char* result_file = ostrel::result_marker_name;
constexpr const char* absent = "(absent)";
// Stands for any well-formed output report: its elapsed time varies.
constexpr const char* a_report = "(a report)";

inline constexpr const auto& groups = ostrel::probe_groups;

// Long enough for a sanitized or valgrind-run program on a busy machine; a
// program that sleeps when it should not is stopped here instead of hanging.
constexpr int run_limit_ms = 20000;

long long wall_ms();
void write_file(const std::string& path, const std::string& bytes);
// The exact bytes of a regular file; a marker for anything else.
std::string read_file(const std::string& path);
std::set<std::string> entries(const std::string& dir);
// Words parted by spaces; tables give lists as such strings so that they stay constant data.
std::vector<std::string> split_words(const char* text);
std::vector<std::string> split_lines(const std::string& text);
// The /proc/PID/stat lines of `pids`, for a failure message.
std::string describe_processes(const std::vector<pid_t>& pids);

struct run_result {
    int exit_code = -1;  // 128 + signal number if killed
    bool core_dumped = false;
    std::string out;
    std::string err;
    long long elapsed_ms = 0;  // wall time from before the start to the end
};

// A program started in a session of its own and not yet waited for.
struct started_program {
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
    long long start_ms = 0;
};

struct start_options {
    std::vector<std::string> args;
    std::vector<std::string> env;     // "NAME=value", in place of the test's own
    std::vector<std::string> prefix;  // a command put in front, e.g. env --ignore-signal=HUP
    bool broken_stderr = false;       // standard error on a pipe whose reader is gone
    const char* binary = OSTREL_BINARY;
    bool closed_stderr = false;  // descriptor 2 closed, as some daemons start a program
};

started_program start_program(const std::string& dir, const start_options& options);
// Waits for the program to end (killing its whole session past the limit) and collects
// what it wrote; its leftovers may keep the streams open.
run_result finish_program(started_program& program);
run_result run_program(const std::string& dir, const start_options& options);

// Every process of the job started in the session `sid`: that session, the sessions of its
// runs, and what they started; zombies included.
std::vector<pid_t> session_processes(pid_t sid);
// SIGKILL to each of them; once the program has been reaped, only to those that carry the
// job's mark, as its process id may be another's by then.
void kill_session(pid_t sid);
// SIGKILL to every process of the job started in session `sid`, again until only zombies
// are left: a process forked as the list was read would escape a single pass. False if some
// still live after the usual limit.
bool kill_everything(pid_t sid);
// Polls `condition` every few milliseconds; false if it still fails after `timeout_ms`.
bool wait_until(const std::function<bool()>& condition, int timeout_ms = run_limit_ms);
// The state letter of a process (R, S, T, Z...), or '-' if it is gone.
char process_state(pid_t pid);
// Whether `pid` has ended (a zombie) or is gone.
bool ended_or_gone(pid_t pid);
// The parent of a process, or -1 if it is gone.
pid_t parent_of(pid_t pid);
// Field `number` of /proc/PID/stat, counted as proc(5) does (22: the start time); empty if gone.
std::string stat_field(pid_t pid, int number);
// Whether a process waits in a pause right now: in one wait for signals all along, with no run.
bool in_pause(pid_t pid);
// Whether this machine runs `command` (through the shell) with success.
bool command_succeeds(const std::string& command);
// The hexadecimal number after `label` in `text` ("SigIgn:\t0000000000001000"); 0 if none.
unsigned long long hex_after(const std::string& text, const std::string& label);

// runs.log as the stand-in writes it, one cycle for each word of
// `progress_seen` (what "progress" held as that cycle's runs started).
std::string expected_runs(const char* progress_seen);
// What the stand-in's runs add to stderr.txt over `cycles` cycles.
std::string expected_probe_stderr(std::size_t cycles);
std::string as_record(const std::string& text);
// How many lines `text` has; each must name `name`.
int count_lines_naming(const std::string& text, const std::string& name);
std::string error_line(const std::string& name, const char* what, int error);

struct job : testing::Test {
    std::string dir;  // NOLINT(misc-non-private-member-variables-in-classes): test bodies use it
    std::vector<pid_t> sessions;  // NOLINT(misc-non-private-member-variables-in-classes)

    void SetUp() override;
    void TearDown() override;

    [[nodiscard]] std::string path(const std::string& name) const { return dir + "/" + name; }
    void put(const std::string& name, const std::string& bytes) const {
        write_file(path(name), bytes);
    }
    [[nodiscard]] std::string get(const std::string& name) const { return read_file(path(name)); }
    // Removes a file, or an empty directory, of the job directory if it is there.
    void forget(const std::string& name) const;
    [[nodiscard]] run_result run(const char* args = "", const char* env = "") const {
        return run_program(dir, {split_words(args), split_words(env), {}, false});
    }
    // Starts the program and leaves it running; its session is killed at the end of the test.
    started_program start(const start_options& options);
    [[nodiscard]] int lines(const std::string& name) const;
    // The stand-in has written its process id, whole, and is in its run.
    [[nodiscard]] bool in_run() const;
    [[nodiscard]] pid_t probe_pid() const;

    // The three records at the end of a job; nullptr leaves one unchecked.
    void expect_records(const char* result, const char* report, const char* progress) const;
    // The stand-in's standard output must be thrown away, never kept anywhere.
    void expect_probe_stdout_nowhere(const run_result& r) const;
};

// ---- Another user ----

// The user that a test runs a program as where root's rights would hide what it tests:
// nobody, whom no file of the test belongs to unless the test gives it.
constexpr uid_t other_user = 65534;
// What is put in front of a program to run it as `other_user`, with no group of root's.
extern const std::vector<std::string> as_other_user;
// Why `other_user` cannot run `binary` on this machine (this is not root, or no setpriv, or
// the build lies out of that user's reach); empty if it can.
std::string other_user_cannot_run(const char* binary);
// Gives `dir` and its entries (not what lies below a directory among them) to `other_user`.
void give_to_other_user(const std::string& dir);

// ---- Stopped at random instants, and started again until the job is done ----

struct restart_loop {
    unsigned seed = 0;        // fixed and printed: a failure can be run again as it was
    start_options start;      // of every start
    int stopped_starts = 25;  // then one runs to the end
    // Stops one start, at its random instant.
    std::function<void(started_program&)> stop;
    // Looks at the job directory after each start has ended (`starts` so far); a failure it
    // records ends the loop.
    std::function<void(const run_result&, int starts)> after_each;
};

struct restart_outcome {
    int starts = 0;
    int exit_code = -1;  // of the last start
};

// Starts the program in `t`'s directory again and again, each of the first `stopped_starts`
// starts stopped at a random instant (most within a run or two, some in its very first
// milliseconds), until a start runs the job to its end or a minute has passed. A start that
// ends the job must say nothing on standard error.
restart_outcome restart_until_done(job& t, const restart_loop& loop);

// ---- Signalling a job ----

// How long a stopped run has to end before it is killed.
constexpr int grace_ms = ostrel::probe_kill_grace_seconds * 1000;

void pause_ms(int ms);
// What the program writes as a signal stops it: "ostrel_ooniprobe: stopped by SIGTERM".
std::string stopped_line(const char* name);
// What the job's session still runs; zombies are dead, and only wait for a parent.
std::vector<pid_t> still_running(pid_t sid);
// What the job's session runs that is neither stopped nor ended.
std::vector<pid_t> still_running_unstopped(pid_t sid);
// Every process below `pid` (children, their children...), zombies included.
std::vector<pid_t> descendants(pid_t pid);

// A new process namespace with the program as its process 1.
extern const std::vector<std::string> pid_namespace;
bool pid_namespace_allowed();
// The program, as the outer namespace sees it, started under `pid_namespace`.
pid_t program_in_namespace(const started_program& program);
// The process of session `sid` that its own (innermost) namespace knows as `inner`, or -1.
pid_t from_namespace(pid_t sid, pid_t inner);

struct signal_job : job {
    // Starts a job whose runs take `sleep` seconds each and log the signals they get.
    started_program start_job(const char* settings, const char* standin_env,
                              std::vector<std::string> prefix = {});

    // The job was stopped: nothing written after the start, nothing left running.
    void expect_stopped(const started_program& program, const run_result& r, int sig,
                        const char* name) const;
};

// The same tests with the program as a child of the test and, for the parameter true,
// as process 1 of a process namespace of its own, which no signal reaches that it
// has no handler for (skipped where no such namespace can be made).
struct job_as_child_or_pid1 : signal_job, testing::WithParamInterface<bool> {
    pid_t sid = -1;  // NOLINT(misc-non-private-member-variables-in-classes): the job's session

    void SetUp() override;
    [[nodiscard]] static bool as_pid1() { return GetParam(); }

    // What one round leaves behind that the next must not read.
    void fresh() const;
    // Starts a job, as process 1 if that is the parameter, with `launcher` in front of
    // the program.
    started_program begin(const char* settings, const char* standin_env,
                          const std::vector<std::string>& launcher = {},
                          bool closed_stderr = false);
    // A process id that the stand-in wrote, as this namespace sees it; -1 if gone.
    [[nodiscard]] pid_t seen(pid_t written) const;
    [[nodiscard]] pid_t running_probe() const { return seen(probe_pid()); }
    // The program as this namespace sees it, once it runs: the one to signal.
    static pid_t program_pid(const started_program& program);
    static bool ended(const started_program& program);
    // Ends the program if it has not ended `limit_ms` from now, so that a job left
    // stopped costs that long and not the harness's whole limit.
    static run_result end_within(started_program& program, int limit_ms);
    // The program (unless it is process 1, which cannot stop) and every process below
    // it are stopped.
    static bool all_stopped(pid_t program);
    // Runs that got to their end, whatever else the log holds.
    [[nodiscard]] int runs_done() const;
    // The job ran its six runs to its end.
    void expect_completed(const run_result& r) const;
};

std::string child_or_pid1_name(const testing::TestParamInfo<bool>& param);

}  // namespace job_harness
