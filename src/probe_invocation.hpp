// Probe runs: one shell command line per test group, run under the supervisor.
#pragma once

#include "job_constants.hpp"
#include "run_supervisor.hpp"
#include "signal_handling.hpp"

namespace ostrel {

/// Formats the command line for `group`; false if it would not fit the buffer (no
/// built-in group can: the build checks it).
bool format_probe_command(char (&command)[probe_command_size], const char* group);

/// Starts the probe for `group` through /bin/sh under `timeout`; false with `error` set
/// if the shell could not be started.
bool start_probe_run(const char* group, const run_signals& signals, started_run& run, int& error);

/// Runs the probe for `group` and waits for it.
run_outcome run_probe_group(const char* group, const run_signals& signals,
                            const run_limits& limits);

}  // namespace ostrel
