#include "state_writer.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "errors.hpp"
#include "file_reading.hpp"
#include "file_writing.hpp"
#include "numbers.hpp"
#include "state_file.hpp"

namespace ostrel {

namespace {

// How often a lock file replaced as it was being locked is locked again.
constexpr int lock_attempts = 3;

// The start's record of itself, where the last holder's was: written whole, then the file cut
// to it. Not flushed: no lock outlives the boot, nor need what it says of its holder. A
// record that cannot be written leaves none, and the start goes on: only who holds the lock
// can then not be told.
void record_holder(int fd, const lock_holder& holder) {
    const std::string text = format_lock_holder(holder);
    const ssize_t written = pwrite(fd, text.data(), text.size(), 0);
    const bool whole = written >= 0 && static_cast<std::size_t>(written) == text.size();
    static_cast<void>(ftruncate(fd, whole ? static_cast<off_t>(text.size()) : 0));
}

// Who holds the lock, for the line that refuses a start, as far as it can be told for sure:
// the lock file's record, checked against the process where it runs on this machine. The
// lock file is opened only when it is a regular file: a FIFO's writer is never woken.
std::string name_the_holder(int dir) {
    std::string untold = "which one cannot be told";
    bool present = false;
    std::string err;
    const int fd = open_regular(state_lock_file_name, {}, present, err);
    lock_holder holder;
    const bool read = fd >= 0 && parse_lock_holder(read_lock_holder(fd), holder);
    if (fd >= 0) {
        static_cast<void>(close(fd));
    }
    struct stat job {};
    if (!read || fstat(dir, &job) != 0) {
        return untold;
    }
    std::string who = "process " + decimal(holder.pid) + " on " + holder.machine.host;
    if (!in_this_namespace(holder.machine, this_machine())) {
        return who +
               ", as the lock file records it; whether it is suspended cannot be told from "
               "this machine";
    }
    switch (look_at_start(holder.pid, job)) {
        case start_look::gone:
            break;
        case start_look::running:
            return who;
        case start_look::stopped:
            return who + ", suspended (stopped)";
        case start_look::frozen:
            return who + ", suspended (its control group frozen)";
    }
    return untold;  // the record is an earlier start's: the holder has not written its own yet
}

}  // namespace

// Replaced whole and durably: the leftover temporary file removed, a new one created (never
// through a link), written and flushed, renamed over the state, and the directory flushed,
// so that at any instant, a power cut included, the name gives the state before or after.
bool write_job_state_file(const job_state& state, std::string* err) {
    const std::string text = format_job_state(state);
    const auto fail = [err](const char* name, const char* what) {
        *err = failure(name, what, errno);
        return false;
    };
    // What a start ended in the middle of writing is of no use: only a whole state is renamed.
    if (unlink(state_temp_file_name) != 0 && errno != ENOENT) {
        return fail(state_temp_file_name, "removing failed");
    }
    // O_EXCL and O_NOFOLLOW: never through a link someone put in its place.
    const int fd = open(state_temp_file_name,
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        return fail(state_temp_file_name, "opening for writing failed");
    }
    bool ok = write_all(fd, text);
    const char* what = "writing failed";
    if (ok && fsync(fd) != 0) {
        ok = false;
        what = "flushing to disk failed";
    }
    const int saved = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        what = "closing failed";
    } else {
        errno = saved;
    }
    if (!ok) {
        fail(state_temp_file_name, what);
        static_cast<void>(unlink(state_temp_file_name));
        return false;
    }
    if (rename(state_temp_file_name, state_file_name) != 0) {
        fail(state_file_name, "replacing failed");
        static_cast<void>(unlink(state_temp_file_name));
        return false;
    }
    // The rename itself is made durable by flushing the directory.
    return flush_job_directory(err);
}

lock_outcome lock_job_directory(int& lock_fd, const lock_holder& holder, std::string* err) {
    const std::string lock_name = state_lock_file_name;
    const std::string busy =
        lock_name + ": locked: another start is running this job in this directory: ";
    // The directory first: no one clears it away as a stale lock, so two starts on this
    // machine never run beside each other, whatever is done to the lock file. An exclusive
    // fcntl lock needs a file open for writing, which a directory cannot be; flock does not,
    // and on NFS it locks a directory on this machine alone. Never closed, as the lock file.
    const int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        *err = failure(".", "opening the job directory failed", errno);
        return lock_outcome::failed;
    }
    if (flock(dir, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        const bool held = error == EWOULDBLOCK;
        *err = held ? busy + name_the_holder(dir)
                    : failure(".", "cannot lock the job directory", error);
        static_cast<void>(close(dir));
        return held ? lock_outcome::busy : lock_outcome::failed;
    }
    // Never closed: the lock lasts as long as the program. Closed on exec, so that no run
    // holds it after the program has ended. A lock taken with fcntl works on NFS, where a
    // lock taken with flock may be local to one machine.
    for (int attempt = 0; attempt < lock_attempts; ++attempt) {
        const int fd =
            open(state_lock_file_name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd < 0) {
            *err = failure(lock_name, "cannot open", errno);
            static_cast<void>(close(dir));
            return lock_outcome::failed;
        }
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        // The lock of an open file description, which no other open of the file by this
        // program can drop; kernels before 3.15 lack it, and there a process lock does the
        // same here.
        int locked = fcntl(fd, F_OFD_SETLK, &whole);
        if (locked != 0 && errno == EINVAL) {
            locked = fcntl(fd, F_SETLK, &whole);
        }
        if (locked != 0) {
            const int error = errno;
            static_cast<void>(close(fd));
            const bool held = error == EAGAIN || error == EACCES;
            *err = held ? busy + name_the_holder(dir) : failure(lock_name, "cannot lock", error);
            static_cast<void>(close(dir));
            return held ? lock_outcome::busy : lock_outcome::failed;
        }
        // A lock on a file that was removed or replaced as it was opened locks nothing that
        // another start would look at: the file that the name now gives is locked instead.
        std::string why;
        if (lock_still_held(fd, &why)) {
            record_holder(fd, holder);
            lock_fd = fd;
            return lock_outcome::held;
        }
        static_cast<void>(close(fd));
    }
    static_cast<void>(close(dir));
    *err = lock_name + ": replaced again and again while being locked";
    return lock_outcome::failed;
}

bool lock_still_held(int lock_fd, std::string* err) {
    const std::string lock_name = state_lock_file_name;
    struct stat held {};
    if (fstat(lock_fd, &held) != 0) {
        *err = failure(lock_name, "cannot look at", errno);
        return false;
    }
    struct stat named {};
    if (stat(state_lock_file_name, &named) != 0) {
        *err = errno == ENOENT ? lock_name + ": removed while this start held it"
                               : failure(lock_name, "cannot look at", errno);
        return false;
    }
    if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
        *err = lock_name + ": replaced while this start held it";
        return false;
    }
    return true;
}

}  // namespace ostrel
