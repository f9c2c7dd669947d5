// What holds after a power cut rests on the order in which files reach the disk, which a
// kill does not test (tools/power_cut.sh does, on XFS, ext4 and btrfs: ext4's heuristics,
// auto_da_alloc, hide a missing flush that the others show). At the end of a job:
//  1. the three records are written in place, result marker, report, then 1.0 in
//     progress, each left open (write_record);
//  2. each is flushed (flush_record: fsync), then the job directory that names them
//     (flush_job_directory), so that a record that did not exist is named on disk too;
//  3. only then the journal's done line, flushed (sync_journal, before each state write),
//     and the done state, replaced whole (write_job_state_file: a new temporary file,
//     fsync, rename, fsync of the directory); then exit status 0.
// So a done line, a done state or status 0 each mean that the records are whole on disk;
// a record that cannot be flushed is one that cannot be written. In between, each step's
// journal lines are flushed before the state that counts it. progress after a pause and
// stderr.txt are never flushed: the next start of a resumable job writes progress again,
// and stderr.txt is the shell's.
//
// A record is never written through another user's symbolic link (find_foreign_link, in
// file_reading.cpp, says how the path is walked). A link replaced between that walk and the
// open is followed as the open finds it; only who may write its directory can.
#include "report_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "errors.hpp"
#include "file_reading.hpp"
#include "file_writing.hpp"
#include "signal_handling.hpp"

namespace ostrel {

namespace {

// Rewritten in place rather than renamed into place: readers watch these names, and a
// rename would need a second name in the job directory. A stop may end the program
// while it waits to open the file (a FIFO without a reader), but not between emptying
// it and closing it: the file then holds the old text or the new, never nothing. With
// `kept`, a regular file is left open for its flush, which comes after the other records.
bool write_whole_file(const char* name, const std::string& bytes, int* kept, std::string* err) {
    std::string link;
    uid_t owner = 0;
    if (find_foreign_link(name, link, owner)) {
        *err = std::string(name) + ": a link owned by another user: not written";
        return false;
    }
    const int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY;
    allow_stops();
    int fd = open(name, flags);
    int open_errno = errno;
    hold_stops();
    // A file that is not there is created with the stops held, so that a stop never
    // leaves it there empty; creating a regular file does not block.
    if (fd < 0 && open_errno == ENOENT) {
        fd = open(name, flags | O_CREAT, 0666);
        open_errno = errno;
    }
    if (fd < 0) {
        *err = failure(name, "opening for writing failed", open_errno);
        return false;
    }
    // Only a regular file has a length to cut; a FIFO or a device takes the bytes as
    // they come, as it would after an open that empties.
    struct stat info {};
    bool written = fstat(fd, &info) == 0 && (!S_ISREG(info.st_mode) || ftruncate(fd, 0) == 0);
    written = written && write_all(fd, bytes);
    const int write_errno = errno;
    if (written && kept != nullptr && S_ISREG(info.st_mode)) {
        *kept = fd;
        return true;
    }
    const bool closed = close(fd) == 0;
    if (!written || !closed) {
        *err = failure(name, "writing failed", written ? errno : write_errno);
        return false;
    }
    return true;
}

}  // namespace

bool write_progress(const char* text, std::string* err) {
    return write_whole_file(progress_file_name, text, nullptr, err);
}

bool write_record(record which, const std::string& text, int& kept, std::string* err) {
    kept = -1;
    return write_whole_file(record_name(which), text, &kept, err);
}

bool flush_record(record which, int kept, std::string* err) {
    if (kept < 0) {
        return true;
    }
    // A file system that cannot flush says EINVAL: there is nothing more to do.
    const bool flushed = fsync(kept) == 0 || errno == EINVAL;
    const int flush_errno = errno;
    const bool closed = close(kept) == 0;
    if (!flushed || !closed) {
        *err = failure(record_name(which), "writing failed", flushed ? errno : flush_errno);
        return false;
    }
    return true;
}

}  // namespace ostrel
