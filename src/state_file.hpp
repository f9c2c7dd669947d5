// The state file of a resumable job on disk: read, replaced whole and durably, and the
// lock that keeps one start at a time in a job directory.
#pragma once

#include <sys/stat.h>

#include <string>

#include "job_course.hpp"

namespace ostrel {

/// Opens a file of the job directory for reading without waiting on a FIFO and, where the
/// system allows, without changing its access time; -1 with errno set if it cannot.
int open_quietly(const char* name);

/// Reads the state file into `text`; false with `present` false when there is none, or with
/// `err` set when it cannot be read or is not a regular file, which is never opened. Only a
/// look at the name (an open with O_PATH) is tried on a directory without one.
bool read_job_state_file(std::string& text, bool& present, std::string* err);

/// Replaces the state file with `state`, atomically and durably; false with `err` set when
/// that could not be done, the state file then as it was.
bool write_job_state_file(const job_state& state, std::string* err);

enum class lock_outcome { held, busy, failed };

/// Locks the job directory, and its lock file, for the program's life, and records `holder`
/// in the lock file; `busy` when another start holds either, `err` then naming it as far as
/// it can be told. `lock_fd` gets the lock file's descriptor, for lock_still_held.
lock_outcome lock_job_directory(int& lock_fd, const lock_holder& holder, std::string* err);

/// Whether the lock file that `lock_fd` holds locked is still the one the directory's lock
/// file name gives; false with `err` set when it was removed or replaced since, or cannot be
/// looked at: another start may then hold a lock of its own.
bool lock_still_held(int lock_fd, std::string* err);

/// Whether a start holds the job's lock now, as a look from outside finds it.
enum class lock_look {
    free,      ///< no start holds it (or there is no lock file: no start has taken it)
    held,      ///< a start holds it
    no_locks,  ///< this file system does not carry locks: nothing can be known
    failed,    ///< the lock file could not be looked at; `err` says why
};

/// Looks at the lock file's lock without taking it, so that a start meanwhile is never
/// refused for the look: a FIFO or another file that is not a regular one is never opened.
/// When it is held and `holder` is given, the lock file's first bytes go there.
lock_look look_at_job_lock(std::string* err, std::string* holder = nullptr);

/// What a start of a job is doing, looked at on this machine from outside.
enum class start_look {
    gone,     ///< no such process, or one that works in another directory: another's pid now
    running,  ///< it works in the job directory
    stopped,  ///< and is stopped
    frozen,   ///< or its control group is frozen, as a scheduler suspends a job
};

/// Whether `machine` is this machine, its boot and its process namespace: only there can a
/// start's process be looked at by its pid.
bool in_this_namespace(const machine_identity& machine, const machine_identity& here);

/// What the process `pid` of this process namespace is doing, if it works in the job
/// directory `job` (as fstat gives it).
start_look look_at_start(pid_t pid, const struct stat& job);

/// The first 4 KiB of a small file of the system (in /proc or /sys); false if it cannot be
/// read or is empty.
bool read_system_file(const std::string& path, std::string& text);

/// This machine, this boot and this process namespace, as a state records them.
machine_identity this_machine();

}  // namespace ostrel
