// The job's fixed names and numbers, in one place: the job, the check and the tests all
// take them from here, so that no copy can drift from another.
#pragma once

#include <cstdint>

namespace ostrel {

/// The job's name in each message it gives on standard error.
constexpr const char* job_program_name = "ostrel_ooniprobe";

// ---- Files of the job directory, by bare names ----

constexpr const char* settings_file_name = "ostrel_ooniprobe_in0";
constexpr const char* progress_file_name = "progress";
constexpr const char* result_marker_name = "result_0.dat";
constexpr const char* output_report_name = "ostrel_ooniprobe_out0";
/// What each probe run appends the probe's error output to.
constexpr const char* probe_error_file_name = "stderr.txt";
/// The probe executable and its configuration, as the command line names them.
constexpr const char* probe_executable_name = "ooniprobe_v3.10.0-beta.3_x86_64-pc-linux-gnu";
constexpr const char* probe_configuration_name = "ooniprobe_v3.10.0-beta.3.conf";
/// Present, it makes the job resumable: the job keeps its state there.
constexpr const char* state_file_name = "ostrel_ooniprobe_state";
/// Each new state is written here in full, made durable, then renamed over the state file.
constexpr const char* state_temp_file_name = "ostrel_ooniprobe_state.tmp";
/// Held locked for the job's life, so that one resumable job at most runs in a directory: the
/// state file itself is replaced at each write, and a lock on it would go with the old file.
constexpr const char* state_lock_file_name = "ostrel_ooniprobe_state.lock";
/// The first line of a state file, followed by its format's version.
constexpr const char* state_format_name = "ostrel_ooniprobe state";
constexpr int state_format_version = 4;
/// Present, the job appends a line to it for each thing it does: a record for people, which
/// the job itself never reads back but for its last lines.
constexpr const char* journal_file_name = "ostrel_ooniprobe_journal";
/// The first line of a journal, followed by its format's version and its columns.
constexpr const char* journal_format_name = "ostrel_ooniprobe journal";
constexpr int journal_format_version = 1;

// ---- What the files hold ----

constexpr std::int32_t default_pauses_per_cycle = 10;
constexpr std::int32_t default_cycles = 10;
constexpr std::int32_t default_pause_seconds = 5000;

constexpr const char* progress_start_text = "0.0";
constexpr const char* progress_end_text = "1.0";
constexpr const char* result_marker_text = "0";
constexpr const char* report_version_text = "1.00";

// ---- The probe and its command line ----

/// The platform the probe was built for, as the output report names it.
constexpr const char* probe_platform = "x86_64-pc-linux-gnu";
/// What the command line tells the probe it runs for; each program's --version says the same.
constexpr const char* software_name = "Ostrel-ooniprobe";
constexpr const char* software_version = "1.0.0";

/// The shell that runs each command line, as the C library's shell call starts it.
constexpr const char* shell_path = "/bin/sh";
/// The program in each command line that limits a run.
constexpr const char* time_limit_program = "timeout";
/// The limit that the command line gives `timeout`, in seconds; the supervisor's own limit
/// comes from it too.
constexpr int probe_time_limit_seconds = 3600;
/// How long a run may go on after it was asked to stop (SIGTERM) before it is killed.
constexpr int probe_kill_grace_seconds = 5;

constexpr int probe_group_count = 6;

/// The test groups, in the order each cycle runs them.
inline constexpr const char* probe_groups[probe_group_count] = {
    "im", "circumvention", "unattended", "performance", "middlebox", "experimental",
};

}  // namespace ostrel
