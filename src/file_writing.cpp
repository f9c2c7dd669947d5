/*
 * Loops over write until a buffer is used up, and flushes the current directory, which must
 * therefore be the job directory when that is called.
 */
#include "file_writing.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "errors.hpp"

namespace ostrel {

bool write_all(int fd, const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A write that returns 0 sets no errno, so without EIO the caller would report a stale
            // reason.
            errno = n == 0 ? EIO : errno;
            return false;
        }
        // After a short write the next turn sends only the rest.
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool flush_job_directory(std::string* err) {
    // Some file systems cannot flush a directory and say EINVAL: nothing more to do there.
    const int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        *err = failure(".", "opening the job directory failed", errno);
        return false;
    }
    if (fsync(dir) != 0 && errno != EINVAL) {
        *err = failure(".", "flushing the job directory to disk failed", errno);
        static_cast<void>(close(dir));
        return false;
    }
    static_cast<void>(close(dir));
    return true;
}

}  // namespace ostrel
