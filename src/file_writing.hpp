// Writing the job's files: every byte of a buffer, and the job directory flushed to disk so
// that the names created or renamed in it last. Only the job writes.
#pragma once

#include <string>

namespace ostrel {

/// Writes all of `bytes` to `fd`, again after a signal cuts a write short; false with errno set
/// (EIO for a write that takes nothing) when it could not.
bool write_all(int fd, const std::string& bytes);

/// Puts the job directory on disk, so that the names of records created in it last too.
bool flush_job_directory(std::string* err);

}  // namespace ostrel
