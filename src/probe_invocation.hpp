// Probe runs: one shell command line per test group, under a time limit.
#pragma once

#include <cstddef>

namespace ostrel {

constexpr const char* probe_name = "ooniprobe";
constexpr const char* probe_version = "3.10.0-beta.3";
constexpr const char* probe_platform = "x86_64-pc-linux-gnu";
constexpr const char* software_version = "1.0.0";

constexpr std::size_t probe_command_size = 256;
constexpr std::size_t probe_group_slot_size = 20;
constexpr int probe_group_count = 6;

/// The limit that the command line gives `timeout`, in seconds.
constexpr int probe_time_limit_seconds = 3600;
/// How long a run may go on after it was asked to stop (SIGTERM) before it is killed.
constexpr int probe_kill_grace_seconds = 5;

/// The test groups, in the order each cycle runs them.
extern const char probe_groups[probe_group_count][probe_group_slot_size];

/// Formats the command line for `group`; false if it would not fit the buffer.
bool format_probe_command(char (&command)[probe_command_size], const char* group);

/// Runs the probe for `group` through the shell and waits for it; its outcome is ignored.
void run_probe_group(const char* group);

}  // namespace ostrel
