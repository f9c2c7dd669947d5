#include "probe_invocation.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ostrel {

bool format_probe_command(char (&command)[probe_command_size], const char* group) {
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
    if (command == nullptr && format_probe_command(other, group)) {
        command = other;
    }
    if (command == nullptr) {
        error = ENAMETOOLONG;  // never a cut-off command line
        return false;
    }
    return start_run(shell_path, command, signals, run, error);
}

run_outcome run_probe_group(const char* group, const run_signals& signals,
                            const run_limits& limits) {
    started_run run;
    run_outcome outcome;
    if (!start_probe_run(group, signals, run, outcome.error)) {
        outcome.end = run_end::not_started;
        return outcome;
    }
    return supervise_run(run, signals, limits);
}

}  // namespace ostrel
