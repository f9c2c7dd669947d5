#include "probe_invocation.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "numbers.hpp"
#include "process_table.hpp"

namespace ostrel {

probe_commands format_probe_commands() {
    probe_commands commands;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        commands[i] = std::string(time_limit_program) + ' ' + decimal(probe_time_limit_seconds) +
                      " ./" + probe_executable_name + " --config=" + probe_configuration_name +
                      " run " + probe_groups[i] + " --software-name=\"" + software_name +
                      "\" --software-version=\"" + software_version + "\" >> /dev/null 2>> " +
                      probe_error_file_name;
    }
    return commands;
}

bool is_probe_run_command(const probe_commands& commands, std::size_t group,
                          const std::string& arguments) {
    const std::string shell = std::string("sh") + '\0' + "-c" + '\0' + commands[group] + '\0';
    // The probe's own arguments, in every form: after timeout's, after a script's
    // interpreter, or alone.
    const std::string probe = std::string("./") + probe_executable_name + '\0' +
                              "--config=" + probe_configuration_name + '\0' + "run" + '\0' +
                              probe_groups[group] + '\0';
    return arguments == shell || arguments.find(probe) != std::string::npos;
}

namespace {

// This user's processes that work in the job directory and run the command line of a group
// from `first` to before `end`, started no earlier than `since`.
std::vector<process_entry> probe_run_processes(const std::vector<process_entry>& all,
                                               const probe_commands& commands, std::size_t first,
                                               std::size_t end, unsigned long long since) {
    std::vector<process_entry> found;
    struct stat here {};
    if (stat(".", &here) != 0) {
        return found;
    }
    const pid_t self = getpid();
    std::string arguments;
    for (const process_entry& process : all) {
        bool works_here = false;
        if (process.pid == self || process.start_ticks < since ||
            !read_process_facts(process.pid, here, arguments, works_here) || !works_here) {
            continue;
        }
        for (std::size_t group = first; group < end; ++group) {
            if (is_probe_run_command(commands, group, arguments)) {
                found.push_back(process);
                break;
            }
        }
    }
    return found;
}

}  // namespace

run_identity find_earlier_probe_runs(const probe_commands& commands) {
    run_identity run;
    std::vector<process_entry> all;
    if (list_processes(all)) {
        run.sessions = select_run_sessions(
            all, probe_run_processes(all, commands, 0, commands.size(), 0), getsid(0));
    }
    return run;
}

run_identity find_first_format_run(const probe_commands& commands, std::size_t group, pid_t pid,
                                   unsigned long long ticks) {
    run_identity run;
    std::vector<process_entry> all;
    if (!list_processes(all)) {
        return run;
    }
    for (const process_entry& process :
         probe_run_processes(all, commands, group, group + 1, ticks)) {
        if (pid == 0 || (process.pid == pid && process.start_ticks == ticks)) {
            run.roots.push_back(process);
        }
    }
    return run;
}

}  // namespace ostrel
