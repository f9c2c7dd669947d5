// The processes of this machine as /proc shows them, read without changing anything: a
// process's entry from /proc/PID/stat, its arguments and where it works, every process, and
// which of them a run is. The job finds its runs through here, and the status its starts.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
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

/// Whether `list` holds `process`: the same id and start time, which no other process has had,
/// and the same command name, so not another program run since.
bool listed(const std::vector<process_entry>& list, const process_entry& process);

/// Reads the pid, name, state, parent, group, session and start time from the text of
/// /proc/PID/stat.
bool parse_process_stat(const char* text, std::size_t length, process_entry& out);

/// What tells a run's processes from all others. A run's shell starts a session of its
/// own, and the run is every process of that session, whatever it has become or started:
/// what an earlier run left behind is in a session of its own. A run that a program of
/// the first state format started shared that program's session: it is the processes it
/// was found by, and what they started.
struct run_identity {
    std::vector<pid_t> sessions;       ///< the run's session, or an earlier start's runs'
    pid_t shell = 0;                   ///< the run's shell while it is this program's child
    std::vector<process_entry> roots;  ///< a first-format run: these and their descendants
};

/// Every descendant of `self` in `all`.
std::vector<process_entry> select_descendants(const std::vector<process_entry>& all, pid_t self);

/// The processes of `run` in `all`.
std::vector<process_entry> select_run_processes(const std::vector<process_entry>& all,
                                                const run_identity& run);

/// Of `all`, the sessions that `marked` shows to be runs: each session of a marked process
/// whose leader, while there and not ended, is marked too (an exec keeps the id). `own`, the
/// program's session, is never one.
std::vector<pid_t> select_run_sessions(const std::vector<process_entry>& all,
                                       const std::vector<process_entry>& marked, pid_t own);

/// A process's NUL-separated arguments, whether it works in the directory `here`, and
/// whether it is this program's user's; false if it is gone or cannot be looked at.
bool read_process_facts(pid_t pid, const struct stat& here, std::string& arguments,
                        bool& works_here);

/// Whether /proc is there and shows this program's own process namespace.
bool process_table_usable();

/// Every process in /proc; false if /proc cannot be read.
bool list_processes(std::vector<process_entry>& out);

/// "/proc/PID/ENTRY".
std::string proc_path(pid_t pid, const char* entry);

/// Reads one process's entry; false if it is gone.
bool read_process(pid_t pid, process_entry& out);

/// Whether a process is stopped, or has ended.
bool is_stopped(const process_entry& process);

}  // namespace ostrel
