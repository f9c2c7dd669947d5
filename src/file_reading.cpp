#include "file_reading.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "errors.hpp"
#include "job_constants.hpp"

namespace ostrel {

namespace {

// Links followed on the way to a record before the walk leaves the rest to the open: as
// many as the kernel follows, past which the open fails with ELOOP.
constexpr int link_limit = 40;

// How often a file replaced between its look and its open is looked at again: only another
// start's rename, which the lock makes rare, does that.
constexpr int open_attempts = 3;

}  // namespace

file_kind kind_of(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFREG:
            return file_kind::regular;
        case S_IFDIR:
            return file_kind::directory;
        case S_IFIFO:
            return file_kind::fifo;
        case S_IFSOCK:
            return file_kind::socket;
        case S_IFCHR:
            return file_kind::character_device;
        case S_IFBLK:
            return file_kind::block_device;
        case S_IFLNK:
            return file_kind::link;
        default:
            return file_kind::unknown;
    }
}

namespace {

// The file looked at as `look` opened again through its descriptor, so that a FIFO put in its
// place meanwhile is never opened: even an open that does not wait wakes its writer. Without
// /proc, by its name, and only that file is kept. -1 with errno set when it is not opened.
int open_looked_at(const char* name, int look, int flags, int nofollow) {
    char again[32];
    static_cast<void>(std::snprintf(again, sizeof again, "/proc/self/fd/%d", look));
    int fd = open(again, flags);
    fd = fd < 0 && errno == ENOENT ? open(name, flags | nofollow) : fd;
    if (fd < 0 && errno == EPERM && (flags & O_NOATIME) != 0) {  // O_NOATIME is the owner's alone
        fd = open(again, flags & ~O_NOATIME);
        fd = fd < 0 && errno == ENOENT ? open(name, (flags & ~O_NOATIME) | nofollow) : fd;
    }
    return fd;
}

// `name` looked at without opening it: its O_PATH descriptor if it is a regular file, else -1
// with `err` set, and `present` false when there is no such name.
int look_at_regular(const char* name, int nofollow, struct stat& seen, bool& present,
                    std::string& err) {
    const int look = open(name, O_PATH | nofollow | O_CLOEXEC);
    if (look < 0 || fstat(look, &seen) != 0) {
        present = look >= 0 || errno != ENOENT;
        err = failure(name, "cannot look at", errno);
        if (look >= 0) {
            static_cast<void>(close(look));
        }
        return -1;
    }
    if (!S_ISREG(seen.st_mode)) {
        static_cast<void>(close(look));
        err = std::string(name) + ": not a regular file: " + kind_name(kind_of(seen.st_mode));
        return -1;
    }
    return look;
}

}  // namespace

int open_regular(const char* name, const open_rules& rules, bool& present, std::string& err,
                 struct stat* opened) {
    const int nofollow = rules.follow_links ? 0 : O_NOFOLLOW;
    const int flags = (rules.append ? O_RDWR | O_APPEND : O_RDONLY) | O_NONBLOCK | O_NOCTTY |
                      O_CLOEXEC | (rules.append ? 0 : O_NOATIME);
    present = true;
    for (int attempt = 0; attempt < open_attempts; ++attempt) {
        struct stat seen {};
        const int look = look_at_regular(name, nofollow, seen, present, err);
        if (look < 0) {
            return -1;
        }
        const int fd = open_looked_at(name, look, flags, nofollow);
        const int open_errno = errno;
        static_cast<void>(close(look));
        if (fd < 0 && open_errno != ENOENT && open_errno != ELOOP) {
            err = failure(name,
                          rules.append ? "cannot open for appending" : "cannot open for reading",
                          open_errno);
            return -1;
        }
        struct stat now {};
        if (fd >= 0 && fstat(fd, &now) == 0 && now.st_dev == seen.st_dev &&
            now.st_ino == seen.st_ino) {
            if (opened != nullptr) {
                *opened = now;
            }
            return fd;
        }
        if (fd >= 0) {
            static_cast<void>(close(fd));
        }
    }
    err = std::string(name) + ": replaced again and again while being opened";
    return -1;
}

// The path is walked one name at a time with lstat, each link's target put back in front of
// what is left, so that the name itself, every link it leads to and every link among the
// directories of their targets is looked at.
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
    // Read as a file of the system is, never waiting on a FIFO someone put there; of its
    // first 64 bytes, the first line.
    if (!read_system_file(progress_file_name, text)) {
        return false;
    }
    text = text.substr(0, std::min(text.find('\n'), std::size_t{64}));
    return true;
}

record_look look_at_record(record which) {
    record_look look;
    // A link, a FIFO, a device: the operator's, never opened; nor a file replaced meanwhile,
    // whose owner is whoever did it.
    bool present = false;
    std::string err;
    struct stat opened {};
    const int fd = open_regular(record_name(which), {}, present, err, &opened);
    look.missing = !present;
    if (fd < 0) {
        return look;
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

std::string taken_path(char* path) {
    if (path == nullptr) {
        return {};
    }
    std::string text = path;
    std::free(path);  // NOLINT(cppcoreguidelines-no-malloc): the C library's own buffer
    return text;
}

}  // namespace ostrel
