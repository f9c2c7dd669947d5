#include "run_processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace ostrel {

namespace {

// Fields of /proc/PID/stat after the command name: state is the 1st, the parent
// the 2nd, the start time the 20th.
constexpr int parent_field = 2;
constexpr int start_field = 20;

bool parse_number(const char*& cursor, const char* end, unsigned long long& value) {
    if (cursor == end || *cursor < '0' || *cursor > '9') {
        return false;
    }
    value = 0;
    while (cursor != end && *cursor >= '0' && *cursor <= '9') {
        value = value * 10 + static_cast<unsigned>(*cursor - '0');
        ++cursor;
    }
    return true;
}

const process_entry* find_process(const std::vector<process_entry>& by_pid, pid_t pid) {
    const auto found =
        std::lower_bound(by_pid.begin(), by_pid.end(), pid,
                         [](const process_entry& entry, pid_t key) { return entry.pid < key; });
    return found != by_pid.end() && found->pid == pid ? &*found : nullptr;
}

// Below `self`, every ancestor of `process` (and the process) started no earlier than
// `run_start`; false for a process that does not descend from `self` at all.
bool belongs_to_run(const std::vector<process_entry>& by_pid, const process_entry& process,
                    pid_t self, unsigned long long run_start) {
    const process_entry* current = &process;
    // A chain longer than the table would be a loop: /proc read while it changed.
    for (std::size_t depth = 0; depth < by_pid.size(); ++depth) {
        if (current->start_ticks < run_start) {
            return false;
        }
        if (current->parent == self) {
            return true;
        }
        current = find_process(by_pid, current->parent);
        if (current == nullptr) {
            return false;
        }
    }
    return false;
}

// Through syscall(): the C library's wrappers are newer than some that build this.
int open_process_descriptor(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0U));
}

void send_through_descriptor(int pidfd, int sig) {
    static_cast<void>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0U));
}

bool read_stat_file(const char* path, process_entry& out) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char text[1024];
    const ssize_t length = read(fd, text, sizeof text);
    close(fd);
    return length > 0 && parse_process_stat(text, static_cast<std::size_t>(length), out);
}

}  // namespace

bool parse_process_stat(const char* text, std::size_t length, process_entry& out) {
    const char* const end = text + length;
    const char* cursor = text;
    unsigned long long pid = 0;
    if (!parse_number(cursor, end, pid)) {
        return false;
    }
    // The command name is in parentheses and may hold any byte, ")" and spaces
    // included: the fields go on after the last ")".
    const char* name_end = nullptr;
    for (const char* c = cursor; c != end; ++c) {
        if (*c == ')') {
            name_end = c;
        }
    }
    if (name_end == nullptr || cursor == end || *cursor != ' ' || cursor + 1 == end ||
        cursor[1] != '(') {
        return false;
    }
    const char* const name = cursor + 2;
    cursor = name_end + 1;
    unsigned long long parent = 0;
    unsigned long long start = 0;
    char state = '?';
    for (int field = 1; field <= start_field; ++field) {
        if (cursor == end || *cursor != ' ') {
            return false;
        }
        ++cursor;
        if (field == 1) {  // the state, a letter
            if (cursor == end) {
                return false;
            }
            state = *cursor;
            ++cursor;
            continue;
        }
        // Some fields may be negative (priority, nice, the terminal's group); none we keep.
        if (cursor != end && *cursor == '-' && field != parent_field && field != start_field) {
            ++cursor;
        }
        unsigned long long value = 0;
        if (!parse_number(cursor, end, value)) {
            return false;
        }
        if (field == parent_field) {
            parent = value;
        } else if (field == start_field) {
            start = value;
        }
    }
    out.pid = static_cast<pid_t>(pid);
    out.parent = static_cast<pid_t>(parent);
    out.start_ticks = start;
    out.state = state;
    const std::size_t name_length =
        std::min(static_cast<std::size_t>(name_end - name), sizeof out.name - 1);
    std::memcpy(out.name, name, name_length);
    out.name[name_length] = '\0';
    return true;
}

bool same_process(const process_entry& a, const process_entry& b) {
    return a.pid == b.pid && a.start_ticks == b.start_ticks;
}

bool same_program(const process_entry& a, const process_entry& b) {
    return same_process(a, b) && std::strncmp(a.name, b.name, sizeof a.name) == 0;
}

bool listed(const std::vector<process_entry>& list, const process_entry& process) {
    return std::any_of(list.begin(), list.end(), [&process](const process_entry& entry) {
        return same_program(entry, process);
    });
}

std::vector<process_entry> select_run_processes(const std::vector<process_entry>& all, pid_t self,
                                                unsigned long long run_start,
                                                const std::vector<process_entry>& earlier) {
    // Left out of the table, an earlier process breaks the line to `self` of all it started.
    std::vector<process_entry> by_pid;
    std::copy_if(all.begin(), all.end(), std::back_inserter(by_pid),
                 [&earlier](const process_entry& process) {
                     return std::none_of(earlier.begin(), earlier.end(),
                                         [&process](const process_entry& entry) {
                                             return same_process(entry, process);
                                         });
                 });
    std::sort(by_pid.begin(), by_pid.end(),
              [](const process_entry& a, const process_entry& b) { return a.pid < b.pid; });
    std::vector<process_entry> run;
    for (const process_entry& process : by_pid) {
        if (belongs_to_run(by_pid, process, self, run_start)) {
            run.push_back(process);
        }
    }
    return run;
}

bool list_processes(std::vector<process_entry>& out) {
    out.clear();
    // A /proc of another process namespace (mounted for the parent's) would show
    // other processes under the same numbers.
    char self[32] = {};
    if (readlink("/proc/self", self, sizeof self - 1) < 0 ||
        std::strtol(self, nullptr, 10) != static_cast<long>(getpid())) {
        return false;
    }
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return false;
    }
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') {
            continue;
        }
        process_entry process;
        // A process that ended since the directory was read is simply not listed.
        if (read_process(static_cast<pid_t>(pid), process)) {
            out.push_back(process);
        }
    }
    closedir(proc);
    return !out.empty();
}

bool read_process(pid_t pid, process_entry& out) {
    char path[64];
    const int length = std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    return length > 0 && read_stat_file(path, out) && out.pid == pid;
}

void signal_process(const process_entry& process, pid_t self, int sig) {
    if (process.parent == self) {
        // Our own child keeps its id until we reap it, which only the caller does.
        kill(process.pid, sig);
        return;
    }
    // Another process's child may be reaped at any moment and its id given to a new
    // process: hold the process by a descriptor, then check that it is still the one
    // that was listed before signalling it.
    const int pidfd = open_process_descriptor(process.pid);
    process_entry now;
    if (pidfd < 0) {
        // Kernels before 5.3 have no process descriptors: the check narrows the window
        // to a few instructions, which is all that can be done there.
        if (errno == ENOSYS && read_process(process.pid, now) &&
            now.start_ticks == process.start_ticks) {
            kill(process.pid, sig);
        }
        return;
    }
    if (read_process(process.pid, now) && now.start_ticks == process.start_ticks) {
        send_through_descriptor(pidfd, sig);
    }
    close(pidfd);
}

}  // namespace ostrel
