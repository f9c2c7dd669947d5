// The state of a resumable job: what a start needs to go on where an earlier one ended, kept in
// "ostrel_ooniprobe_state" when the job directory holds that file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "job_check.hpp"
#include "run_processes.hpp"
#include "settings_file.hpp"

namespace ostrel {

/// What the state knows of the probe run under way.
enum class run_record {
    none,      ///< no run under way
    starting,  ///< a run is being started; its shell started no earlier than `run_ticks`
    shell,     ///< the run's shell is `run_pid`, started at `run_ticks`
};

/// One state, as a line each in the state file.
struct job_state {
    job_settings settings;
    std::int64_t start_ms = 0;     ///< the first start's wall-clock time, for the report
    std::int32_t cycles_done = 0;  ///< whole cycles done
    std::int32_t runs_done = 0;    ///< probe runs done in the current cycle, 0 to 6
    std::int32_t pauses_done = 0;  ///< pauses done in the current cycle
    run_record run = run_record::none;
    pid_t run_pid = 0;
    unsigned long long run_ticks = 0;  ///< clock ticks after boot, as /proc shows start times
    bool pause_under_way = false;
    std::int64_t pause_due_ms = 0;  ///< wall-clock time at which the pause under way is due
    std::string progress = progress_start_text;  ///< the last text written to "progress"
    bool done = false;                           ///< the records and "1.0" are written
};

/// What reading a state file's text gave.
enum class state_reading {
    empty,    ///< nothing but white space: a new resumable job
    read,     ///< a state of this program's format
    newer,    ///< a format version this program does not know
    damaged,  ///< not a whole state of this format
};

/// The state as the file holds it: a line naming the format and its version, one fact a line,
/// and "end", each line ended by a line feed.
std::string format_job_state(const job_state& state);

/// Reads the text of a state file into `state`; for a newer or damaged one, `why` says why.
state_reading parse_job_state(const std::string& text, job_state& state, std::string* why);

/// What "progress" holds once the job has come as far as `state` says (not done).
std::string position_progress(const job_state& state);

/// The settings as the state file writes them, "P C S".
std::string format_settings(const job_settings& settings);

/// Why `state` cannot be the state of a job with its settings; empty when it can.
std::string impossible_state(const job_state& state);

/// Moves a position whose cycle has all its runs and pauses done on to the next cycle.
void normalize_position(job_state& state);

/// What a start does with the state file it found.
enum class resume_kind {
    new_job,  ///< an empty state: a new job, from its start
    resume,   ///< go on from `state`
    done,     ///< the job is done: change nothing, exit 0
    refuse,   ///< `reason` says why the job cannot go on; exit 1
};

struct resume_plan {
    resume_kind kind = resume_kind::new_job;
    std::string reason;
    job_state state;                 ///< where the job goes on, no run under way
    job_state earlier;               ///< the state as found, with its run under way
    std::int64_t pause_left_ms = 0;  ///< of the pause under way, at most one whole pause
};

/// Plans a start at `now_ms` (wall clock) of the job with `settings`, whose state file gave
/// `reading`, `found` and `why`; a new job gets `now_ms` as its start time.
resume_plan plan_resume(const job_settings& settings, state_reading reading, const job_state& found,
                        const std::string& why, std::int64_t now_ms);

/// The check's lines for a job directory with a state file whose plan is `plan`.
void describe_job_state(const resume_plan& plan, std::int64_t now_ms,
                        std::vector<check_line>& lines);

/// The check's line for a job directory without a state file.
void describe_no_job_state(std::vector<check_line>& lines);

/// "to start a new job here, empty ostrel_ooniprobe_state": the advice of every refusal.
std::string start_over_advice();

/// Opens a file of the job directory for reading without waiting on a FIFO and, where the
/// system allows, without changing its access time; -1 with errno set if it cannot.
int open_quietly(const char* name);

/// The check's line for a state file that cannot be read.
void describe_unreadable_job_state(const std::string& reason, std::vector<check_line>& lines);

/// Of `all`, the processes of an earlier start's run: those in `known`, what they started,
/// and the members of the groups they lead, started no earlier than `since`. Returns them,
/// the known ones first.
std::vector<process_entry> select_earlier_run(const std::vector<process_entry>& all,
                                              const std::vector<process_entry>& known,
                                              unsigned long long since);

// ---- The parts that touch the system ----

/// Reads the state file into `text`; false with `present` false when there is none, or with
/// `err` set when it cannot be read. Only an open is tried on a directory without one.
bool read_job_state_file(std::string& text, bool& present, std::string* err);

/// Replaces the state file with `state`, atomically and durably; false with `err` set when
/// that could not be done, the state file then as it was.
bool write_job_state_file(const job_state& state, std::string* err);

enum class lock_outcome { held, busy, failed };

/// Locks the job directory for the program's life; `busy` when another start holds it.
lock_outcome lock_job_directory(std::string* err);

/// The check's lines about the state file of the job directory, read as a start with
/// `settings` would read it at `now_ms`; changes nothing.
void check_job_state(const job_settings& settings, std::int64_t now_ms,
                     std::vector<check_line>& lines);

/// Stops the run that `earlier` records as under way, if it is still there: SIGTERM to it and
/// all it started, the grace, then SIGKILL; returns once none is left (or after another grace).
void stop_earlier_run(const job_state& earlier);

}  // namespace ostrel
