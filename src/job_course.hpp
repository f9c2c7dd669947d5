// The course of a job: where it stands, how each step moves it on, what "progress" holds
// at each point, and the text of the state that keeps it across starts. Nothing here
// touches the system: the driver calls these transitions, and nothing else moves the job.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "report_texts.hpp"
#include "settings_scan.hpp"

namespace ostrel {

/// Where a start ran: a process can only be looked for on the boot it ran on.
struct machine_identity {
    std::string host;                      ///< the host name, "-" if it has none
    std::string boot_id;                   ///< the kernel's id of this boot, "-" if unknown
    unsigned long long pid_namespace = 0;  ///< the process namespace's inode, 0 if unknown
};

/// What the state knows of the probe run under way.
enum class run_record {
    none,       ///< no run under way
    under_way,  ///< a run began at `run_since_ms` (wall clock)
    // A state of format 1 recorded a run by its shell's boot ticks instead:
    legacy_starting,  ///< a run was being started, its shell no earlier than `run_ticks`
    legacy_shell,     ///< the run's shell was `run_pid`, started at `run_ticks`
};

/// One state, as a line each in the state file.
struct job_state {
    job_settings settings;
    std::int64_t start_ms = 0;     ///< the first start's wall-clock time, for the report
    std::int32_t cycles_done = 0;  ///< whole cycles done
    std::int32_t runs_done = 0;    ///< probe runs done in the current cycle, 0 to 6
    std::int32_t pauses_done = 0;  ///< pauses done in the current cycle
    pid_t writer_pid = 0;          ///< the start that wrote this state
    machine_identity writer;       ///< and where it ran
    run_record run = run_record::none;
    std::int64_t run_since_ms = 0;
    /// The same on the monotonic clock of its writer's boot, which the run's limit is timed
    /// on; -1 when not recorded (a state before format 4).
    std::int64_t run_since_monotonic_ms = -1;
    pid_t run_pid = 0;                 ///< format 1 only
    unsigned long long run_ticks = 0;  ///< format 1 only: clock ticks after boot
    bool pause_under_way = false;
    std::int64_t pause_due_ms = 0;  ///< wall-clock time at which the pause under way is due
    /// The same on the monotonic clock of its writer's boot, which the pause waits on; -1 when
    /// not recorded.
    std::int64_t pause_due_monotonic_ms = -1;
    std::string progress = progress_start_text;  ///< the last text written to "progress"
    bool done = false;                           ///< the records and "1.0" are written, and on disk
    /// The report's elapsed time, recorded with the done state. A done state without it was
    /// written by a program that did not put the records on disk before saying so.
    bool elapsed_known = false;
    std::int64_t elapsed_ms = 0;
};

/// The latest wall-clock time a state may hold, the end of the year 9999: later is no job's.
constexpr std::int64_t latest_state_ms = 253402300799999;

// ---- The course ----

/// A new job with `settings`, begun at `start_ms`.
job_state new_job(const job_settings& settings, std::int64_t start_ms);

/// What the job does next from `state`.
enum class next_step {
    run,    ///< the run of group `runs_done` of the current cycle
    pause,  ///< pause `pauses_done` of the current cycle
    end,    ///< every cycle is done: the records, then "1.0"
    done,   ///< nothing: the job is done
};
next_step step_due(const job_state& state);

/// A run begins at `now_ms`, `monotonic_now_ms` on the monotonic clock (-1: not known).
void begin_run(job_state& state, std::int64_t now_ms, std::int64_t monotonic_now_ms = -1);
/// The run under way is over, however it ended.
void end_run(job_state& state);
/// A pause begins, due at `due_ms`, `monotonic_due_ms` on the monotonic clock (-1: not known).
void begin_pause(job_state& state, std::int64_t due_ms, std::int64_t monotonic_due_ms = -1);
/// The pause under way is over: "progress" gets the fraction done, `state.progress`.
void end_pause(job_state& state);
/// The records and "1.0" are written, the report with `elapsed_ms`.
void end_job(job_state& state, std::int64_t elapsed_ms);

/// What "progress" holds once the job has come as far as `state` says (not done).
std::string position_progress(const job_state& state);

/// Whether writing `next` to a progress file that holds `held` would take it back.
bool progress_goes_back(const std::string& held, const std::string& next);

/// Why `state` cannot be one the transitions reach for a job with its settings; empty
/// when it can.
std::string impossible_state(const job_state& state);

// ---- The state file's text ----

/// What reading a state file's text gave.
enum class state_reading {
    empty,    ///< nothing but white space: a new resumable job
    read,     ///< a state of this program's format, this version or an earlier one
    newer,    ///< a format version this program does not know
    damaged,  ///< not a whole state of this format
};

/// The state as the file holds it: a line naming the format and its version, one fact a
/// line, and "end", each line ended by a line feed.
std::string format_job_state(const job_state& state);

/// Reads the text of a state file into `state`; for a newer or damaged one, `why` says why.
state_reading parse_job_state(const std::string& text, job_state& state, std::string* why);

/// `text` as one word of a state line: no space or control byte, "-" for nothing.
std::string state_word(const std::string& text);

/// The settings as the state file writes them, "P C S".
std::string format_settings(const job_settings& settings);

// ---- The lock's holder ----

/// The start that holds a job's lock, as it records itself in the lock file once it holds it:
/// a lock tells no one, on another machine least of all, who holds it.
struct lock_holder {
    pid_t pid = 0;
    machine_identity machine;
    std::int64_t since_ms = 0;  ///< the wall clock as it took the lock
};

/// "holder PID HOST BOOT_ID PID_NAMESPACE SINCE_MS" and a line feed.
std::string format_lock_holder(const lock_holder& holder);

/// The holder that the first line of `text` records; false unless that line is whole.
bool parse_lock_holder(const std::string& text, lock_holder& holder);

/// Whether `holder` is the start that wrote `state`.
bool holder_wrote(const lock_holder& holder, const job_state& state);

/// Whether a start holds the job's lock now, as a look from outside finds it.
enum class lock_look {
    free,      ///< no start holds it (or there is no lock file: no start has taken it)
    held,      ///< a start holds it
    no_locks,  ///< this file system does not carry locks: nothing can be known
    failed,    ///< the lock file could not be looked at; `err` says why
};

// ---- What a start does with the state it found ----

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

/// What the done state `done` tells of its records; a done line in the journal
/// (`journal_done`) tells the report's elapsed time where the state does not.
done_records records_of(const job_state& done, bool journal_done, std::int64_t journal_elapsed_ms);

}  // namespace ostrel
