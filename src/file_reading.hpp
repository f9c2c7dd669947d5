// Reading the files of a job directory and of the system without changing anything: never
// waiting on a FIFO, never changing an access time where the system allows it, never through
// another user's link. The check and the status read through here, and so does the job.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "display_text.hpp"
#include "report_texts.hpp"

namespace ostrel {

/// What a file of this mode is.
file_kind kind_of(mode_t mode);

/// How open_regular opens a file.
struct open_rules {
    bool follow_links = false;  ///< through symbolic links, as a shell's or fopen's open goes
    bool append = false;        ///< read and appended to (the journal), not only read
};

/// Opens `name` only once a look that opens nothing (O_PATH) finds a regular file, and only if
/// the file opened is that one, looking again when it was replaced meanwhile: a FIFO or a device
/// is never opened, so no writer waiting on it is woken. The open never waits, and one for
/// reading changes no access time where the system allows it. -1 when it is not opened, with
/// `present` false when there is no such name, else `err` set: "NAME: cannot look at: REASON",
/// "NAME: not a regular file: KIND", "NAME: cannot open for reading: REASON" (or "for
/// appending"), "NAME: replaced again and again while being opened". `opened`, if given, gets
/// what fstat says of the file opened.
int open_regular(const char* name, const open_rules& rules, bool& present, std::string& err,
                 struct stat* opened = nullptr);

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

/// A path in a buffer of the C library's (getcwd's, realpath's), freed; empty for none.
std::string taken_path(char* path);

}  // namespace ostrel
