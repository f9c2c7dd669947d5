#include "process_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "numbers.hpp"

namespace ostrel {

namespace {

// Fields of /proc/PID/stat after the command name: state is the 1st, the parent
// the 2nd, the process group the 3rd, the session the 4th, the start time the 20th.
constexpr int parent_field = 2;
constexpr int group_field = 3;
constexpr int session_field = 4;
constexpr int start_field = 20;

const process_entry* find_process(const std::vector<process_entry>& by_pid, pid_t pid) {
    const auto found =
        std::lower_bound(by_pid.begin(), by_pid.end(), pid,
                         [](const process_entry& entry, pid_t key) { return entry.pid < key; });
    return found != by_pid.end() && found->pid == pid ? &*found : nullptr;
}

// The last of `process`'s line of ancestors below `self` (the process itself if it is a
// child of `self`); nullptr if the line does not reach `self`.
const process_entry* top_of_line(const std::vector<process_entry>& by_pid,
                                 const process_entry& process, pid_t self) {
    const process_entry* current = &process;
    // A chain longer than the table would be a loop: /proc read while it changed.
    for (std::size_t depth = 0; depth < by_pid.size(); ++depth) {
        if (current->parent == self) {
            return current;
        }
        current = find_process(by_pid, current->parent);
        if (current == nullptr) {
            return nullptr;
        }
    }
    return nullptr;
}

bool same_process(const process_entry& a, const process_entry& b) {
    return a.pid == b.pid && a.start_ticks == b.start_ticks;
}

bool listed_process(const std::vector<process_entry>& list, const process_entry& process) {
    return std::any_of(list.begin(), list.end(), [&process](const process_entry& entry) {
        return same_process(entry, process);
    });
}

}  // namespace

bool parse_process_stat(const char* text, std::size_t length, process_entry& out) {
    const std::string_view stat(text, length);
    // The command name is in parentheses and may hold any byte, ")" and spaces included: the
    // fields go on after the last ")".
    const std::size_t name_begin = stat.find(" (");
    const std::size_t name_end = stat.rfind(')');
    std::int64_t values[start_field + 1] = {};
    if (name_begin == std::string_view::npos || name_end == std::string_view::npos ||
        name_end < name_begin + 2 ||
        !parse_decimal(stat.substr(0, name_begin), 0, INT32_MAX, values[0])) {
        return false;
    }
    std::string_view rest = stat.substr(name_end + 1);
    char state = '?';
    for (int field = 1; field <= start_field; ++field) {
        if (rest.empty() || rest[0] != ' ') {
            return false;
        }
        rest.remove_prefix(1);
        const std::string_view word = rest.substr(0, rest.find(' '));
        rest.remove_prefix(word.size());
        const bool kept = field == parent_field || field == group_field || field == session_field ||
                          field == start_field;
        if (field == 1 && word.size() == 1) {  // the state, a letter
            state = word[0];
        } else if (field == 1 ||
                   // Some fields may be negative (priority, nice, the terminal's group); none
                   // that is kept.
                   !parse_decimal(word, kept ? 0 : -INT64_MAX,
                                  kept && field != start_field ? INT32_MAX : INT64_MAX,
                                  values[field])) {
            return false;
        }
    }
    out.pid = static_cast<pid_t>(values[0]);
    out.parent = static_cast<pid_t>(values[parent_field]);
    out.group = static_cast<pid_t>(values[group_field]);
    out.session = static_cast<pid_t>(values[session_field]);
    out.start_ticks = static_cast<unsigned long long>(values[start_field]);
    out.state = state;
    const std::string_view name = stat.substr(name_begin + 2, name_end - name_begin - 2);
    const std::size_t name_length = std::min(name.size(), sizeof out.name - 1);
    std::memcpy(out.name, name.data(), name_length);
    out.name[name_length] = '\0';
    return true;
}

bool listed(const std::vector<process_entry>& list, const process_entry& process) {
    return std::any_of(list.begin(), list.end(), [&process](const process_entry& entry) {
        return same_process(entry, process) &&
               std::strncmp(entry.name, process.name, sizeof entry.name) == 0;
    });
}

std::vector<process_entry> select_descendants(const std::vector<process_entry>& all, pid_t self) {
    std::vector<process_entry> by_pid = all;
    std::sort(by_pid.begin(), by_pid.end(),
              [](const process_entry& a, const process_entry& b) { return a.pid < b.pid; });
    std::vector<process_entry> descendants;
    std::copy_if(by_pid.begin(), by_pid.end(), std::back_inserter(descendants),
                 [&](const process_entry& process) {
                     return top_of_line(by_pid, process, self) != nullptr;
                 });
    return descendants;
}

std::vector<process_entry> select_run_processes(const std::vector<process_entry>& all,
                                                const run_identity& run) {
    std::vector<process_entry> selected;
    std::copy_if(all.begin(), all.end(), std::back_inserter(selected),
                 [&run](const process_entry& process) {
                     return std::find(run.sessions.begin(), run.sessions.end(), process.session) !=
                            run.sessions.end();
                 });
    for (const process_entry& root : run.roots) {
        for (const process_entry& process : all) {
            if (same_process(process, root) && !listed_process(selected, process)) {
                selected.push_back(process);
            }
        }
        for (const process_entry& process : select_descendants(all, root.pid)) {
            if (!listed_process(selected, process)) {
                selected.push_back(process);
            }
        }
    }
    return selected;
}

std::vector<pid_t> select_run_sessions(const std::vector<process_entry>& all,
                                       const std::vector<process_entry>& marked, pid_t own) {
    std::vector<pid_t> sessions;
    for (const process_entry& process : marked) {
        const pid_t session = process.session;
        if (session <= 0 || session == own ||
            std::find(sessions.begin(), sessions.end(), session) != sessions.end()) {
            continue;
        }
        const auto leader =
            std::find_if(all.begin(), all.end(),
                         [session](const process_entry& entry) { return entry.pid == session; });
        // A leader that has ended but is not reaped yet shows no command line: it is gone.
        if (leader == all.end() || leader->state == 'Z' || leader->state == 'X' ||
            listed_process(marked, *leader)) {
            sessions.push_back(session);
        }
    }
    return sessions;
}

bool read_process_facts(pid_t pid, const struct stat& here, std::string& arguments,
                        bool& works_here) {
    struct stat process {};
    if (stat(proc_path(pid, ".").c_str(), &process) != 0 || process.st_uid != geteuid()) {
        return false;
    }
    struct stat there {};
    works_here = stat(proc_path(pid, "cwd").c_str(), &there) == 0 && there.st_dev == here.st_dev &&
                 there.st_ino == here.st_ino;
    const int fd = open(proc_path(pid, "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    arguments.clear();
    char buffer[1024];
    ssize_t got = 0;
    // A run's command line is well under this; a longer one is not a run's.
    while ((got = read(fd, buffer, sizeof buffer)) > 0 && arguments.size() < 4096) {
        arguments.append(buffer, static_cast<std::size_t>(got));
    }
    static_cast<void>(close(fd));
    return true;
}

bool process_table_usable() {
    // A /proc of another process namespace (mounted for the parent's) would show
    // other processes under the same numbers.
    char self[32] = {};
    std::int64_t pid = 0;
    return readlink("/proc/self", self, sizeof self - 1) > 0 &&
           parse_decimal(self, 1, INT32_MAX, pid) && pid == getpid();
}

bool list_processes(std::vector<process_entry>& out) {
    out.clear();
    if (!process_table_usable()) {
        return false;
    }
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return false;
    }
    while (const dirent* entry = readdir(proc)) {
        std::int64_t pid = 0;
        if (!parse_decimal(entry->d_name, 1, INT32_MAX, pid)) {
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

std::string proc_path(pid_t pid, const char* entry) {
    return "/proc/" + decimal(pid) + "/" + entry;
}

bool read_process(pid_t pid, process_entry& out) {
    const int fd = open(proc_path(pid, "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char text[1024];
    const ssize_t length = read(fd, text, sizeof text);
    close(fd);
    return length > 0 && parse_process_stat(text, static_cast<std::size_t>(length), out) &&
           out.pid == pid;
}

bool is_stopped(const process_entry& process) {
    return process.state == 'T' || process.state == 't' || process.state == 'Z' ||
           process.state == 'X';
}

}  // namespace ostrel
