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
    pid_t group = 0;                     ///< process group
    pid_t session = 0;
    char name[16] = {};  ///< the command name, which changes at each exec
    char state = '?';    ///< R, S, D, T (stopped), Z (ended, not reaped)...
};

/// The same process: its id and start time, which no other process has had.
bool same_process(const process_entry& a, const process_entry& b);

/// The same process, and not run another program since.
bool same_program(const process_entry& a, const process_entry& b);

/// Whether `list` holds `process` (by same_program).
bool listed(const std::vector<process_entry>& list, const process_entry& process);

/// Reads the pid, name, state, parent, group, session and start time from the text of
/// /proc/PID/stat.
bool parse_process_stat(const char* text, std::size_t length, process_entry& out);

/// What tells the processes of the run in progress from any others below the program.
struct run_identity {
    pid_t self = 0;
    pid_t shell = 0;
    unsigned long long start_ticks = 0;  ///< the run's start, no later than the shell's
    /// The program's descendants as the run started: what earlier runs left running.
    std::vector<process_entry> earlier;
};

/// The boot-time clock in the clock ticks that /proc gives start times in: read just
/// before a process is started, it is no later than that process's start time.
unsigned long long boot_ticks_now();

/// Every descendant of `self` in `all`.
std::vector<process_entry> select_descendants(const std::vector<process_entry>& all, pid_t self);

/// The processes of the run: descendants of the program whose whole line of ancestors
/// below it started no earlier than the run, and is not one of `earlier`. A line that
/// reaches the program through another process than the shell is an orphan handed to
/// the program; it is the run's unless its process group or session is that of an
/// earlier process (other than the program's own), which its orphans inherit.
std::vector<process_entry> select_run_processes(const std::vector<process_entry>& all,
                                                const run_identity& run);

/// Whether /proc is there and shows this program's own process namespace.
bool process_table_usable();

/// Every process in /proc; false if /proc cannot be read.
bool list_processes(std::vector<process_entry>& out);

/// Reads one process's entry; false if it is gone.
bool read_process(pid_t pid, process_entry& out);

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

/// Whether a process is stopped, or has ended.
bool is_stopped(const process_entry& process);

/// Reaps every ended child; true if `shell` was among them, or no child is left at all.
bool reap_children(pid_t shell);

}  // namespace ostrel
