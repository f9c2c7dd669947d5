// Probe runs: one shell command line per test group, run under the supervisor.
#pragma once

#include <sys/types.h>

#include <string>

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

/// Whether `arguments` (NUL-separated, as /proc shows them) are a probe run's for `group`,
/// or for any group if it is null: its shell as started, or `timeout` or the probe, which
/// the shell runs or becomes by exec.
bool is_probe_run_command(const std::string& arguments, const char* group);

/// The runs that earlier starts of the job in this directory left going: the sessions of
/// which a process of this user works here and runs a probe run's command line. Nothing
/// without /proc.
run_identity find_earlier_probe_runs();

/// A run recorded by a state of the first format, whose shell shared its program's
/// session: the shell `pid` started at `ticks`, or (pid 0) what was being started for
/// `group` no earlier than `ticks`; each must work here and run that group's command line.
run_identity find_first_format_run(pid_t pid, unsigned long long ticks, const char* group);

}  // namespace ostrel
