// Reading the files of a job directory and of the system without changing anything: never
// waiting on a FIFO, never changing an access time where the system allows it, never through
// another user's link. The check and the status read through here, and so does the job.
#pragma once

#include <sys/types.h>

#include <string>

#include "report_texts.hpp"

namespace ostrel {

/// Opens a file of the job directory for reading without waiting on a FIFO and, where the
/// system allows, without changing its access time; -1 with errno set if it cannot.
int open_quietly(const char* name);

/// The first symbolic link on the way to `name` (the name itself, each link a link leads to,
/// and each among the directories of their targets, as an open goes through them) that
/// belongs to another user than this program's: such a link could send a record anywhere
/// that user chose. False when every link there is the program's own; what cannot be looked
/// at (a missing directory, a loop) is left to the open, which tells it.
bool find_foreign_link(const char* name, std::string& link, uid_t& owner);

/// Reads what "progress" holds now, at most a line; false if it cannot be read.
bool read_progress(std::string& text);

/// Looks at `which`, as a start does before it writes it again.
record_look look_at_record(record which);

/// The first 4 KiB of a small file of the system (in /proc or /sys); false if it cannot be
/// read or is empty.
bool read_system_file(const std::string& path, std::string& text);

}  // namespace ostrel
