// Probe runs: the six command lines, one a test group, formatted once, which the job starts
// through the shell; and the search for the runs that an earlier start left going, by those lines.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <string>

#include "job_constants.hpp"
#include "process_table.hpp"

namespace ostrel {

/// The command line of each test group, in the order of probe_groups.
using probe_commands = std::array<std::string, probe_group_count>;

/// Forms each group's command line from the job's constants: `timeout`, its hour, the probe and
/// its configuration, the group, the software's name and version, and the error file.
probe_commands format_probe_commands();

/// Whether `arguments` (NUL-separated, as /proc shows them) are a probe run's for the group
/// `commands[group]`: its shell as started, or `timeout` or the probe, which the shell runs or
/// becomes by exec.
bool is_probe_run_command(const probe_commands& commands, std::size_t group,
                          const std::string& arguments);

/// The runs that earlier starts of the job in this directory left going: the sessions of
/// which a process of this user works here and runs a probe run's command line. Nothing
/// without /proc.
run_identity find_earlier_probe_runs(const probe_commands& commands);

/// A run recorded by a state of the first format, whose shell shared its program's
/// session: the shell `pid` started at `ticks`, or (pid 0) what was being started for
/// `group` no earlier than `ticks`; each must work here and run that group's command line.
run_identity find_first_format_run(const probe_commands& commands, std::size_t group, pid_t pid,
                                   unsigned long long ticks);

}  // namespace ostrel
