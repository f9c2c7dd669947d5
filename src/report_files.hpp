// Report files on disk: the progress file and the two records, written in place under their
// own names, flushed to disk at the job's end, and looked at for what a power cut left.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "job_constants.hpp"
#include "report_texts.hpp"

namespace ostrel {

/// The first symbolic link on the way to `name` (the name itself, each link a link leads to,
/// and each among the directories of their targets, as an open goes through them) that
/// belongs to another user than this program's: such a link could send a record anywhere
/// that user chose. False when every link there is the program's own; what cannot be looked
/// at (a missing directory, a loop) is left to the open, which tells it.
bool find_foreign_link(const char* name, std::string& link, uid_t& owner);

/// Replaces "progress" with `text`; false with `err` set if it could not be written.
bool write_progress(const char* text, std::string* err);

/// Reads what "progress" holds now, at most a line; false if it cannot be read.
bool read_progress(std::string& text);

/// Replaces what `which` holds with `text`, in place. `kept` gets the descriptor of a
/// regular file, still open for flush_record; -1 for a FIFO or a device, which hold
/// nothing to flush. False with `err` set, and nothing kept, if it could not be written.
bool write_record(record which, const std::string& text, int& kept, std::string* err);

/// Puts the record written as `kept` on disk and closes it (nothing for -1); false with `err`
/// set, as a failed write of the record, if the file system says it could not.
bool flush_record(record which, int kept, std::string* err);

/// Puts the job directory on disk, so that the names of records created in it last too.
bool flush_job_directory(std::string* err);

/// Looks at `which`, as a start does before it writes it again.
record_look look_at_record(record which);

}  // namespace ostrel
