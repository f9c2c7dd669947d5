// Probe runs: one shell command line per test group, under a time limit.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "job_constants.hpp"
#include "run_processes.hpp"
#include "signal_handling.hpp"

namespace ostrel {

/// Formats the command line for `group`; false if it would not fit the buffer.
bool format_probe_command(char (&command)[probe_command_size], const char* group);

/// Milliseconds on the monotonic clock, which goes on while the program is stopped:
/// a run's limit and grace, and the end of a pause, are measured on it.
std::int64_t monotonic_ms();

/// How a run ended, as far as the job is concerned: the probe's own outcome is not looked at.
enum class run_end {
    finished,         ///< the shell ended
    not_started,      ///< the shell could not be started; `error` says why
    killed_at_limit,  ///< still going a grace after its limit, so it was killed
    stopped,          ///< a stop signal came; `signal` is the first one
};

struct run_outcome {
    run_end end = run_end::finished;
    int error = 0;
    int signal = 0;
};

/// How long a run may take, and how long it gets to end once asked to stop.
struct run_limits {
    std::int64_t limit_ms = std::int64_t{probe_time_limit_seconds} * 1000;
    std::int64_t grace_ms = std::int64_t{probe_kill_grace_seconds} * 1000;
};

/// Runs `command` through `shell` -c and waits for the shell, as the C library's shell
/// call would, and besides: a stop signal stops the run (SIGTERM to all its processes,
/// SIGKILL after the grace), SIGTSTP suspends it with the program, and a run still going
/// a grace after its limit is killed. After a stop it returns with the signals of
/// `signals` still blocked, so that nothing else ends the program before the caller does.
run_outcome run_shell_command(const char* shell, const char* command, const run_signals& signals,
                              const run_limits& limits);

/// A run whose shell has been started and not yet waited for.
struct started_run {
    pid_t self = 0;  ///< the program, which started it
    pid_t shell = 0;
    unsigned long long start_ticks = 0;  ///< the shell's start, clock ticks after boot; 0 unknown
    bool shell_reaped = false;           ///< the system reaped it already (SIGCHLD ignored)
    sigset_t waited{};                   ///< the signals blocked for the run, taken by its wait
    sigset_t previous{};                 ///< the mask to restore once it is over
    std::vector<process_entry> earlier;  ///< what earlier runs left, and so is not this run's
};

/// Starts `command` through `shell` -c into a fresh `run`, with the run's signals blocked from
/// before the shell exists; false with `error` set (the signals unblocked again) when it could not
/// be started.
bool start_shell_run(const char* shell, const char* command, const run_signals& signals,
                     started_run& run, int* error);

/// Fills in the start time of a started run's shell, read from /proc only when asked for: a
/// job without a state never needs it before a stop; false if it cannot be known.
bool note_run_start(started_run& run);

/// Starts the probe run for `group` as start_shell_run does.
bool start_probe_run(const char* group, const run_signals& signals, started_run& run, int* error);

/// Waits for a started run to its end, as run_shell_command does.
run_outcome supervise_run(started_run& run, const run_signals& signals, const run_limits& limits);

/// Runs the probe for `group` through /bin/sh under `timeout` and waits for it.
run_outcome run_probe_group(const char* group, const run_signals& signals,
                            const run_limits& limits);

}  // namespace ostrel
