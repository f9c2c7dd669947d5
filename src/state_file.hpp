// The state file of a resumable job and its lock, as they are read and looked at from
// anywhere, changing nothing: the state's text, whether a start holds the lock and who, what
// that start is doing on this machine. state_writer replaces the state and takes the lock.
#pragma once

#include <sys/stat.h>

#include <string>

#include "job_course.hpp"

namespace ostrel {

/// Reads the state file into `text`; false with `present` false when there is none, or with
/// `err` set when it cannot be read or is not a regular file, which is never opened. Only a
/// look at the name (an open with O_PATH) is tried on a directory without one.
bool read_job_state_file(std::string& text, bool& present, std::string* err);

/// The first bytes of the lock file open as `fd`: its holder's record, if it wrote one.
std::string read_lock_holder(int fd);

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

/// This machine, this boot and this process namespace, as a state records them.
machine_identity this_machine();

}  // namespace ostrel
