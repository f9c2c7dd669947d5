// The processes of a probe run signalled without ever reaching a process that has taken the
// place of one that ended, and the job's ended children reaped. Only the job does this.
#pragma once

#include <sys/types.h>

#include <vector>

#include "process_table.hpp"

namespace ostrel {

/// Sends `sig` to `process` if it is still the process that was listed: through a process
/// file descriptor, after checking that its start time has not changed; where the system
/// refuses descriptors, by its id right after the same check.
void signal_process(const process_entry& process, int sig);

/// The run's processes as /proc shows them now. Without a usable /proc, only the shell,
/// until it is reaped.
std::vector<process_entry> current_run(const run_identity& run, bool shell_reaped);

/// Sends `sig`, then `then` unless 0, to each of `processes` not on `done` (by
/// same_program), and puts it there; true if any was new.
bool signal_each_once(const std::vector<process_entry>& processes, std::vector<process_entry>& done,
                      int sig, int then = 0);

/// Reaps every ended child; true if `shell` was among them, or no child is left at all.
/// `shell_status`, if given, gets the shell's wait status when it is among them.
bool reap_children(pid_t shell, int* shell_status = nullptr);

}  // namespace ostrel
