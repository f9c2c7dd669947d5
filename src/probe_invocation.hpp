// Probe runs: one shell command line per test group, under a time limit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "signal_handling.hpp"

namespace ostrel {

constexpr const char* probe_name = "ooniprobe";
constexpr const char* probe_version = "3.10.0-beta.3";
constexpr const char* probe_platform = "x86_64-pc-linux-gnu";
constexpr const char* software_version = "1.0.0";

constexpr std::size_t probe_command_size = 256;
constexpr std::size_t probe_group_slot_size = 20;
constexpr int probe_group_count = 6;

/// The limit that the command line gives `timeout`, in seconds.
constexpr int probe_time_limit_seconds = 3600;
/// How long a run may go on after it was asked to stop (SIGTERM) before it is killed.
constexpr int probe_kill_grace_seconds = 5;

/// The shell that runs each command line, as the C library's shell call starts it.
constexpr const char* shell_path = "/bin/sh";

/// The test groups, in the order each cycle runs them.
extern const char probe_groups[probe_group_count][probe_group_slot_size];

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

/// Runs the probe for `group` through /bin/sh under `timeout` and waits for it.
run_outcome run_probe_group(const char* group, const run_signals& signals,
                            const run_limits& limits);

}  // namespace ostrel
