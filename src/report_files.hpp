// Report files on disk: the progress file and the two records, written in place under their
// own names and flushed to disk at the job's end. Only the job writes them; file_reading looks
// at them.
#pragma once

#include <string>

#include "job_constants.hpp"
#include "report_texts.hpp"

namespace ostrel {

/// Replaces "progress" with `text`; false with `err` set if it could not be written.
bool write_progress(const char* text, std::string* err);

/// Replaces what `which` holds with `text`, in place. `kept` gets the descriptor of a
/// regular file, still open for flush_record; -1 for a FIFO or a device, which hold
/// nothing to flush. False with `err` set, and nothing kept, if it could not be written.
bool write_record(record which, const std::string& text, int& kept, std::string* err);

/// Puts the record written as `kept` on disk and closes it (nothing for -1); false with `err`
/// set, as a failed write of the record, if the file system says it could not.
bool flush_record(record which, int kept, std::string* err);

}  // namespace ostrel
