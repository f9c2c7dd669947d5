// Changing a resumable job's state: the state file replaced whole and durably, and the lock
// that keeps one start at a time in a job directory, which the start that holds it names
// itself in. Only the job does this.
#pragma once

#include <string>

#include "job_course.hpp"

namespace ostrel {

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

}  // namespace ostrel
