#include "file_reading.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "job_constants.hpp"

namespace ostrel {

namespace {

// Links followed on the way to a record before the walk leaves the rest to the open: as
// many as the kernel follows, past which the open fails with ELOOP.
constexpr int link_limit = 40;

}  // namespace

// Without a FIFO's wait, and without changing the access time where the system allows it
// (the owner's files): looking at a job directory leaves it as it was.
int open_quietly(const char* name) {
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    const int fd = open(name, flags | O_NOATIME);
    return fd < 0 && errno == EPERM ? open(name, flags) : fd;
}

bool find_foreign_link(const char* name, std::string& link, uid_t& owner) {
    const uid_t self = geteuid();
    std::string done = name[0] == '/' ? "/" : "";  // the path so far, no link in it
    std::string left = name;                       // what is still to be walked
    int links = 0;
    for (;;) {
        const std::size_t start = left.find_first_not_of('/');
        if (start == std::string::npos) {
            return false;
        }
        const std::size_t end = left.find('/', start);
        const std::string part = left.substr(start, end - start);
        left = end == std::string::npos ? std::string() : left.substr(end);
        if (part == ".") {
            continue;
        }
        std::string at = done;
        if (!at.empty() && at != "/") {
            at += '/';
        }
        at += part;
        struct stat info {};
        if (lstat(at.c_str(), &info) != 0) {
            return false;
        }
        if (!S_ISLNK(info.st_mode)) {
            done = at;
            continue;
        }
        if (info.st_uid != self) {
            link = at;
            owner = info.st_uid;
            return true;
        }
        char target[PATH_MAX];
        const ssize_t length = readlink(at.c_str(), target, sizeof target);
        if (++links > link_limit || length <= 0 ||
            static_cast<std::size_t>(length) >= sizeof target) {
            return false;
        }
        if (target[0] == '/') {
            done = "/";
        }
        left.insert(0, target, static_cast<std::size_t>(length));
    }
}

bool read_progress(std::string& text) {
    // Never waits on a FIFO someone put there.
    const int fd = open(progress_file_name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char buffer[64];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    static_cast<void>(close(fd));
    if (got <= 0) {
        return false;
    }
    text.assign(buffer, static_cast<std::size_t>(got));
    text = text.substr(0, text.find('\n'));
    return true;
}

record_look look_at_record(record which) {
    record_look look;
    const char* const name = record_name(which);
    struct stat named {};
    if (lstat(name, &named) != 0) {
        look.missing = errno == ENOENT;
        return look;
    }
    if (!S_ISREG(named.st_mode)) {
        return look;  // a link, a FIFO, a device: the operator's, never opened
    }
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = open(name, flags | O_NOATIME);
    fd = fd < 0 && errno == EPERM ? open(name, flags) : fd;
    struct stat opened {};
    if (fd < 0 || fstat(fd, &opened) != 0 || opened.st_dev != named.st_dev ||
        opened.st_ino != named.st_ino) {
        if (fd >= 0) {
            static_cast<void>(close(fd));
        }
        return look;  // replaced meanwhile: whoever did it owns it
    }
    char buffer[64];
    ssize_t got = 0;
    do {
        got = pread(fd, buffer, sizeof buffer, 0);
    } while (got < 0 && errno == EINTR);
    static_cast<void>(close(fd));
    if (got < 0) {
        return look;
    }
    look.regular = true;
    look.held.assign(buffer, static_cast<std::size_t>(got));
    look.more = opened.st_size > got;
    return look;
}

bool read_system_file(const std::string& path, std::string& text) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char block[4096];
    const ssize_t got = read(fd, block, sizeof block);
    static_cast<void>(close(fd));
    if (got <= 0) {
        return false;
    }
    text.assign(block, static_cast<std::size_t>(got));
    return true;
}

}  // namespace ostrel
