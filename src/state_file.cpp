#include "state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "errors.hpp"
#include "file_reading.hpp"
#include "numbers.hpp"
#include "process_table.hpp"

namespace ostrel {

namespace {

// A state file is a few hundred bytes; anything much larger is not one.
constexpr std::size_t state_size_limit = 4096;

// The holder's line is under a hundred bytes; more is not read.
constexpr std::size_t holder_read_limit = 512;

// Whether a process's control group is frozen, as a scheduler or a container engine freezes
// a job that it suspends: its process then sleeps in the kernel instead of being stopped.
bool cgroup_frozen(pid_t pid) {
    std::string groups;
    if (!read_system_file(proc_path(pid, "cgroup"), groups)) {
        return false;
    }
    // "ID:CONTROLLERS:PATH" a line.
    for (const std::string& line : split_at(groups, '\n')) {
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

}  // namespace

bool read_job_state_file(std::string& text, bool& present, std::string* err) {
    text.clear();
    // A FIFO is never opened, so no writer waiting on it is woken, and a link is never
    // followed, to a device or to another user's file. Without a state file the look that
    // open_regular makes is the one system call a job makes on the name.
    const int fd = open_regular(state_file_name, {}, present, *err);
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
            *err = failure(state_file_name, "cannot read", errno);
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

lock_look look_at_job_lock(std::string* err, std::string* holder) {
    // A start could not lock a file that is not a regular one either: it opens no link, and
    // nothing else locks.
    bool present = false;
    const int fd = open_regular(state_lock_file_name, {}, present, *err);
    if (fd < 0) {
        return present ? lock_look::failed : lock_look::free;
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
        *holder = read_lock_holder(fd);
    }
    static_cast<void>(close(fd));
    if (asked != 0) {
        if (error == ENOLCK || error == EOPNOTSUPP) {
            return lock_look::no_locks;
        }
        *err = failure(state_lock_file_name, "cannot look at its lock", error);
        return lock_look::failed;
    }
    return whole.l_type == F_UNLCK ? lock_look::free : lock_look::held;
}

bool in_this_namespace(const machine_identity& machine, const machine_identity& here) {
    return machine.host == state_word(here.host) && machine.boot_id == state_word(here.boot_id) &&
           machine.boot_id != "-" && machine.pid_namespace == here.pid_namespace;
}

start_look look_at_start(pid_t pid, const struct stat& job) {
    struct stat cwd {};
    if (stat(proc_path(pid, "cwd").c_str(), &cwd) == 0 &&
        (cwd.st_dev != job.st_dev || cwd.st_ino != job.st_ino)) {
        return start_look::gone;  // another process has its pid now
    }
    process_entry process;
    if (!read_process(pid, process) || process.state == 'Z' || process.state == 'X') {
        return start_look::gone;  // it has ended, and its locks with it
    }
    // Stopped by a signal: suspended. A tracer's stop ('t': strace at a system call, a
    // debugger) is no suspension, however long the tracer holds it.
    if (process.state == 'T') {
        return start_look::stopped;
    }
    return cgroup_frozen(pid) ? start_look::frozen : start_look::running;
}

machine_identity this_machine() {
    machine_identity machine;
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) == 0) {
        machine.host = host;
    }
    if (read_system_file("/proc/sys/kernel/random/boot_id", machine.boot_id)) {
        machine.boot_id = machine.boot_id.substr(0, machine.boot_id.find('\n'));
    }
    struct stat ns {};
    if (stat("/proc/self/ns/pid", &ns) == 0) {
        machine.pid_namespace = static_cast<unsigned long long>(ns.st_ino);
    }
    return machine;
}

std::string read_lock_holder(int fd) {
    char block[holder_read_limit];
    const ssize_t got = pread(fd, block, sizeof block, 0);
    return got > 0 ? std::string(block, static_cast<std::size_t>(got)) : std::string();
}

}  // namespace ostrel
