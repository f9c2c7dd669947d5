// The processes of a probe run: found in /proc, signalled without ever reaching a
// process that has taken the place of one that ended.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

namespace ostrel {

/// One process as /proc/PID/stat shows it.
struct process_entry {
    pid_t pid = 0;
    pid_t parent = 0;
    unsigned long long start_ticks = 0;  ///< start time, clock ticks after boot
    char name[16] = {};                  ///< the command name, which changes at each exec
    char state = '?';                    ///< R, S, D, T (stopped), Z (ended, not reaped)...
};

/// The same process: its id and start time, which no other process has had.
bool same_process(const process_entry& a, const process_entry& b);

/// The same process, and not run another program since.
bool same_program(const process_entry& a, const process_entry& b);

/// Whether `list` holds `process` (by same_program).
bool listed(const std::vector<process_entry>& list, const process_entry& process);

/// Reads the pid, name, state, parent and start time from the text of /proc/PID/stat.
bool parse_process_stat(const char* text, std::size_t length, process_entry& out);

/// The processes of the run whose shell started at `run_start`: descendants of `self`
/// whose whole line of ancestors below `self` started no earlier than the shell. Those of
/// earlier runs (started before it, or listed in `earlier`, for one that shares the
/// shell's clock tick) and what they started are left out.
std::vector<process_entry> select_run_processes(const std::vector<process_entry>& all, pid_t self,
                                                unsigned long long run_start,
                                                const std::vector<process_entry>& earlier = {});

/// Every process in /proc; false if /proc cannot be read.
bool list_processes(std::vector<process_entry>& out);

/// Reads one process's entry; false if it is gone.
bool read_process(pid_t pid, process_entry& out);

/// Sends `sig` to `process` if it is still the process that was listed: a child of
/// `self` directly (its id is held until it is reaped), any other through a process
/// file descriptor, after checking that its start time has not changed.
void signal_process(const process_entry& process, pid_t self, int sig);

}  // namespace ostrel
