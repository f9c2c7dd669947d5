#include "state_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace ostrel {

namespace {

// A state file is a few hundred bytes; anything much larger is not one.
constexpr std::size_t state_size_limit = 4096;

// The first line of a small file of the system, without its line feed; empty if none.
std::string first_line_of(const char* path) {
    std::string text;
    return read_system_file(path, text) ? text.substr(0, text.find('\n')) : std::string();
}

// What a file that is not a regular one is, for the line that refuses it.
const char* kind_of_file(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFLNK:
            return "a symbolic link";
        case S_IFIFO:
            return "a FIFO";
        case S_IFDIR:
            return "a directory";
        case S_IFCHR:
        case S_IFBLK:
            return "a device";
        case S_IFSOCK:
            return "a socket";
        default:
            return "of an unknown kind";
    }
}

// How often a state file replaced between its look and its open is looked at again: only
// another start's rename, which the lock makes rare, does that.
constexpr int state_open_attempts = 3;

// How often a lock file replaced as it was being locked is locked again.
constexpr int lock_attempts = 3;

// The holder's line is under a hundred bytes; more is not read.
constexpr std::size_t holder_read_limit = 512;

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

// The first bytes of the lock file open as `fd`.
std::string holder_text(int fd) {
    char block[holder_read_limit];
    const ssize_t got = pread(fd, block, sizeof block, 0);
    return got > 0 ? std::string(block, static_cast<std::size_t>(got)) : std::string();
}

// Whether a process's control group is frozen, as a scheduler or a container engine freezes
// a job that it suspends: its process then sleeps in the kernel instead of being stopped.
bool cgroup_frozen(const std::string& proc) {
    std::string groups;
    if (!read_system_file(proc + "/cgroup", groups)) {
        return false;
    }
    std::size_t from = 0;
    while (from < groups.size()) {
        std::size_t end = groups.find('\n', from);
        end = end == std::string::npos ? groups.size() : end;
        const std::string line = groups.substr(from, end - from);
        from = end + 1;
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) {
            continue;
        }
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        std::string state;
        if (controllers.empty()) {
            // The unified hierarchy, mounted alone or beside the others.
            for (const char* root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
                if (read_system_file(root + path + "/cgroup.events", state) &&
                    state.find("frozen 1") != std::string::npos) {
                    return true;
                }
            }
        } else if (("," + controllers + ",").find(",freezer,") != std::string::npos &&
                   read_system_file("/sys/fs/cgroup/freezer" + path + "/freezer.state", state) &&
                   state.compare(0, 6, "FROZEN") == 0) {
            return true;
        }
    }
    return false;
}

// Who holds the lock, for the line that refuses a start, as far as it can be told for sure:
// the lock file's record, checked against the process where it runs on this machine. The
// lock file is opened only when it is a regular file: a FIFO's writer is never woken.
std::string name_the_holder(int dir) {
    std::string untold = "which one cannot be told";
    struct stat named {};
    if (lstat(state_lock_file_name, &named) != 0 || !S_ISREG(named.st_mode)) {
        return untold;
    }
    const int fd =
        open(state_lock_file_name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    lock_holder holder;
    const bool read = fd >= 0 && parse_lock_holder(holder_text(fd), holder);
    if (fd >= 0) {
        static_cast<void>(close(fd));
    }
    struct stat job {};
    if (!read || fstat(dir, &job) != 0) {
        return untold;
    }
    std::string who = "process " + std::to_string(holder.pid) + " on " + holder.machine.host;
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

// Opens the state file for reading only once a look without opening it (O_PATH, never
// through a link) finds a regular file, and only if the file opened is that one: a FIFO is
// never opened, so no writer waiting on it is woken, and a link is never followed, to a
// device or to another user's file. -1 with `present` and `err` set when it is not read.
// Without a state file that look is the one system call a job makes on the name.
int open_state_file(bool& present, std::string* err) {
    const std::string name = state_file_name;
    for (int attempt = 0; attempt < state_open_attempts; ++attempt) {
        const int look = open(state_file_name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        present = look >= 0 || errno != ENOENT;
        if (look < 0) {
            if (present) {
                *err = name + ": cannot open for reading: " + std::strerror(errno);
            }
            return -1;
        }
        struct stat looked {};
        const bool looked_at = fstat(look, &looked) == 0;
        const int look_errno = errno;
        static_cast<void>(close(look));
        if (!looked_at) {
            *err = name + ": cannot look at: " + std::strerror(look_errno);
            return -1;
        }
        if (!S_ISREG(looked.st_mode)) {
            *err = name + ": not a regular file: " + kind_of_file(looked.st_mode);
            return -1;
        }
        const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
        int fd = open(state_file_name, flags | O_NOATIME);
        if (fd < 0 && errno == EPERM) {  // O_NOATIME is only for the file's owner
            fd = open(state_file_name, flags);
        }
        if (fd < 0 && errno != ENOENT && errno != ELOOP) {
            *err = name + ": cannot open for reading: " + std::strerror(errno);
            return -1;
        }
        struct stat opened {};
        if (fd >= 0 && fstat(fd, &opened) != 0) {
            *err = name + ": cannot look at: " + std::strerror(errno);
            static_cast<void>(close(fd));
            return -1;
        }
        if (fd >= 0 && opened.st_dev == looked.st_dev && opened.st_ino == looked.st_ino) {
            return fd;
        }
        if (fd >= 0) {
            static_cast<void>(close(fd));
        }
    }
    *err = name + ": replaced again and again while being opened";
    return -1;
}

}  // namespace

// Without a FIFO's wait, and without changing the access time where the system allows it
// (the owner's files): looking at a job directory leaves it as it was.
int open_quietly(const char* name) {
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    const int fd = open(name, flags | O_NOATIME);
    return fd < 0 && errno == EPERM ? open(name, flags) : fd;
}

bool read_job_state_file(std::string& text, bool& present, std::string* err) {
    text.clear();
    const int fd = open_state_file(present, err);
    if (fd < 0) {
        return false;
    }
    char buffer[1024];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            *err = std::string(state_file_name) + ": cannot read: " + std::strerror(errno);
            static_cast<void>(close(fd));
            return false;
        }
        if (got == 0 || text.size() > state_size_limit) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    static_cast<void>(close(fd));
    return true;
}

// Replaced whole and durably: the leftover temporary file removed, a new one created (never
// through a link), written and flushed, renamed over the state, and the directory flushed,
// so that at any instant, a power cut included, the name gives the state before or after.
bool write_job_state_file(const job_state& state, std::string* err) {
    const std::string text = format_job_state(state);
    const auto fail = [err](const char* name, const char* what) {
        *err = std::string(name) + ": " + what + ": " + std::strerror(errno);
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
    std::size_t written = 0;
    bool ok = true;
    const char* what = "";
    while (ok && written < text.size()) {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        what = "writing failed";
        written += ok ? static_cast<std::size_t>(n) : 0;
    }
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
    // The rename itself is made durable by flushing the directory; some file systems cannot
    // flush a directory and say EINVAL, which leaves nothing more to do.
    const int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return fail(".", "opening the job directory failed");
    }
    if (fsync(dir) != 0 && errno != EINVAL) {
        fail(".", "flushing the job directory to disk failed");
        static_cast<void>(close(dir));
        return false;
    }
    static_cast<void>(close(dir));
    return true;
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
        *err = std::string(".: opening the job directory failed: ") + std::strerror(errno);
        return lock_outcome::failed;
    }
    if (flock(dir, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            *err = busy + name_the_holder(dir);
            static_cast<void>(close(dir));
            return lock_outcome::busy;
        }
        static_cast<void>(close(dir));
        *err = std::string(".: cannot lock the job directory: ") + std::strerror(error);
        return lock_outcome::failed;
    }
    // Never closed: the lock lasts as long as the program. Closed on exec, so that no run
    // holds it after the program has ended. A lock taken with fcntl works on NFS, where a
    // lock taken with flock may be local to one machine.
    for (int attempt = 0; attempt < lock_attempts; ++attempt) {
        const int fd =
            open(state_lock_file_name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd < 0) {
            *err = lock_name + ": cannot open: " + std::strerror(errno);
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
            if (error == EAGAIN || error == EACCES) {
                *err = busy + name_the_holder(dir);
                static_cast<void>(close(dir));
                return lock_outcome::busy;
            }
            static_cast<void>(close(dir));
            *err = lock_name + ": cannot lock: " + std::strerror(error);
            return lock_outcome::failed;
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
        *err = lock_name + ": cannot look at: " + std::strerror(errno);
        return false;
    }
    struct stat named {};
    if (stat(state_lock_file_name, &named) != 0) {
        *err = errno == ENOENT ? lock_name + ": removed while this start held it"
                               : lock_name + ": cannot look at: " + std::strerror(errno);
        return false;
    }
    if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
        *err = lock_name + ": replaced while this start held it";
        return false;
    }
    return true;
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

lock_look look_at_job_lock(std::string* err, std::string* holder) {
    const std::string lock_name = state_lock_file_name;
    struct stat named {};
    if (lstat(state_lock_file_name, &named) != 0) {
        if (errno == ENOENT) {
            return lock_look::free;
        }
        *err = lock_name + ": cannot look at: " + std::strerror(errno);
        return lock_look::failed;
    }
    if (!S_ISREG(named.st_mode)) {
        // A start could not lock it either: it opens no link, and nothing else locks.
        *err = lock_name + ": " + kind_of_file(named.st_mode) + ", not a regular file";
        return lock_look::failed;
    }
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(state_lock_file_name, flags | O_NOATIME);
    fd = fd < 0 && errno == EPERM ? open(state_lock_file_name, flags) : fd;
    if (fd < 0) {
        if (errno == ENOENT) {
            return lock_look::free;  // removed since: whoever held it has let it go
        }
        *err = lock_name + ": cannot open: " + std::strerror(errno);
        return lock_look::failed;
    }
    // What a start's lock would meet: a lock held on any byte of the file.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    int asked = fcntl(fd, F_OFD_GETLK, &whole);
    if (asked != 0 && errno == EINVAL) {
        whole = {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        asked = fcntl(fd, F_GETLK, &whole);
    }
    const int error = errno;
    if (asked == 0 && whole.l_type != F_UNLCK && holder != nullptr) {
        *holder = holder_text(fd);
    }
    static_cast<void>(close(fd));
    if (asked != 0) {
        if (error == ENOLCK || error == EOPNOTSUPP) {
            return lock_look::no_locks;
        }
        *err = lock_name + ": cannot look at its lock: " + std::strerror(error);
        return lock_look::failed;
    }
    return whole.l_type == F_UNLCK ? lock_look::free : lock_look::held;
}

bool in_this_namespace(const machine_identity& machine, const machine_identity& here) {
    return machine.host == state_word(here.host) && machine.boot_id == state_word(here.boot_id) &&
           machine.boot_id != "-" && machine.pid_namespace == here.pid_namespace;
}

start_look look_at_start(pid_t pid, const struct stat& job) {
    const std::string proc = "/proc/" + std::to_string(pid);
    struct stat cwd {};
    if (stat((proc + "/cwd").c_str(), &cwd) == 0 &&
        (cwd.st_dev != job.st_dev || cwd.st_ino != job.st_ino)) {
        return start_look::gone;  // another process has its pid now
    }
    std::string text;
    if (!read_system_file(proc + "/stat", text)) {
        return start_look::gone;
    }
    // The state letter after the name, which may hold any byte but ends at the last ')'.
    const std::size_t name_end = text.rfind(')');
    const char state =
        name_end != std::string::npos && name_end + 2 < text.size() ? text[name_end + 2] : 'R';
    if (state == 'Z' || state == 'X') {
        return start_look::gone;  // it has ended, and its locks with it
    }
    if (state == 'T') {
        return start_look::stopped;
    }
    return cgroup_frozen(proc) ? start_look::frozen : start_look::running;
}

machine_identity this_machine() {
    machine_identity machine;
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) == 0) {
        machine.host = host;
    }
    machine.boot_id = first_line_of("/proc/sys/kernel/random/boot_id");
    struct stat ns {};
    if (stat("/proc/self/ns/pid", &ns) == 0) {
        machine.pid_namespace = static_cast<unsigned long long>(ns.st_ino);
    }
    return machine;
}

}  // namespace ostrel
