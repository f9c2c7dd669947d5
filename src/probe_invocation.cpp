/*
 * Builds the shell command line of a probe run, starts it, and later finds such runs again among
 * the live processes. Starting and recognising share one formatter, so a run's `sh -c` process is
 * matched by the very text it was started with. The two finders list the processes, keep those
 * that work in the current directory and carry such a command line, and return them as sessions or
 * as roots. The working directory must therefore be the job's when they are called.
 */
#include "probe_invocation.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "run_processes.hpp"

namespace ostrel {

bool format_probe_command(char (&command)[probe_command_size], const char* group) {
    // The reference to the array keeps sizeof at the whole buffer. snprintf returns the length
    // without the final NUL, so with a buffer of 10 a length of 9 fits and 10 means the text was
    // cut.
    const int length =
        std::snprintf(command, sizeof command, probe_command_template, probe_name, probe_version,
                      probe_platform, probe_version, group, software_version);
    return length >= 0 && static_cast<std::size_t>(length) < sizeof command;
}

bool start_probe_run(const char* group, const run_signals& signals, started_run& run, int& error) {
    // The six command lines never change: each is formatted once, at its group's first run.
    static char commands[probe_group_count][probe_command_size];
    static bool formatted[probe_group_count] = {};
    char other[probe_command_size];
    char* command = nullptr;
    for (int i = 0; i < probe_group_count && command == nullptr; ++i) {
        if (std::strcmp(group, probe_groups[i]) == 0) {
            formatted[i] = formatted[i] || format_probe_command(commands[i], group);
            command = formatted[i] ? commands[i] : nullptr;
            break;
        }
    }
    // A group outside the table is formatted on the stack, which is enough because the buffer
    // outlives the call to start_run.
    if (command == nullptr && format_probe_command(other, group)) {
        command = other;
    }
    if (command == nullptr) {
        error = ENAMETOOLONG;  // never a cut-off command line
        return false;
    }
    return start_run(shell_path, command, signals, run, error);
}

bool is_probe_run_command(const std::string& arguments, const char* group) {
    for (const char* run_group : probe_groups) {
        if (group != nullptr && std::strcmp(group, run_group) != 0) {
            continue;
        }
        char command[probe_command_size];
        if (!format_probe_command(command, run_group)) {
            continue;
        }
        // The arguments are compared with their NUL separators. The shell's must match as a whole,
        // while the probe's may follow others; the NUL after the group keeps a longer group name
        // from matching.
        const std::string shell = std::string("sh") + '\0' + "-c" + '\0' + command + '\0';
        // The probe's own arguments, in every form: after timeout's, after a script's
        // interpreter, or alone.
        const std::string probe = std::string("./") + probe_executable_name + '\0' +
                                  "--config=" + probe_configuration_name + '\0' + "run" + '\0' +
                                  run_group + '\0';
        if (arguments == shell || arguments.find(probe) != std::string::npos) {
            return true;
        }
    }
    return false;
}

namespace {

// This user's processes that work in the job directory and run a probe run's command line
// (of `group`, or of any if null), started no earlier than `since`.
std::vector<process_entry> probe_run_processes(const std::vector<process_entry>& all,
                                               const char* group, unsigned long long since) {
    std::vector<process_entry> found;
    struct stat here {};
    if (stat(".", &here) != 0) {
        return found;
    }
    const pid_t self = getpid();
    std::string arguments;
    for (const process_entry& process : all) {
        bool works_here = false;
        // The order matters: read_process_facts fills the arguments that is_probe_run_command then
        // tests.
        if (process.pid != self && process.start_ticks >= since &&
            read_process_facts(process.pid, here, arguments, works_here) && works_here &&
            is_probe_run_command(arguments, group)) {
            found.push_back(process);
        }
    }
    return found;
}

}  // namespace

run_identity find_earlier_probe_runs() {
    run_identity run;
    std::vector<process_entry> all;
    if (list_processes(all)) {
        run.sessions = select_run_sessions(all, probe_run_processes(all, nullptr, 0), getsid(0));
    }
    return run;
}

run_identity find_first_format_run(pid_t pid, unsigned long long ticks, const char* group) {
    run_identity run;
    std::vector<process_entry> all;
    if (!list_processes(all)) {
        return run;
    }
    for (const process_entry& process : probe_run_processes(all, group, ticks)) {
        // With pid 0 every match started at `ticks` or later is a root. Otherwise both must be
        // equal: for pid 500 and ticks 9000, a process 500 started at 9400 passes the search but
        // is dropped here, as it merely reuses the pid.
        if (pid == 0 || (process.pid == pid && process.start_ticks == ticks)) {
            run.roots.push_back(process);
        }
    }
    return run;
}

}  // namespace ostrel
