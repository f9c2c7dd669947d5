// The status of a job directory seen from outside, for a view over many of them: what the
// job is doing or waiting for, where it stands, and when it will be done. The facts are
// gathered by the status program; everything here is made from them without the system, so
// that each state, each column and each line can be tested in-process.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "job_check.hpp"
#include "job_course.hpp"
#include "journal.hpp"
#include "report_texts.hpp"
#include "settings_scan.hpp"

namespace ostrel {

// ---- Fixed names and numbers of the status view ----

/// The first field of every --json object, and its format's version.
constexpr const char* status_json_format_name = "ostrel_ooniprobe status";
constexpr int status_json_format_version = 2;
/// How late a step may be before a job that holds its lock is stale: a pause wakes a little
/// after its due time on a busy machine, and the clocks of machines that share a file
/// system differ by a few seconds.
constexpr std::int64_t status_grace_ms = 60000;
/// How far this machine's wall clock and monotonic clock may have moved apart since a start
/// recorded a step on both before its wall-clock time gives way to the monotonic one: less is
/// the few milliseconds between the two readings, more a wall clock set since, or a machine
/// that slept, neither of which moves the monotonic clock that the job waits on.
constexpr std::int64_t clocks_apart_ms = 1000;
/// The longest a run can take: its hour, then the grace before it is killed.
constexpr std::int64_t longest_run_ms =
    (std::int64_t{probe_time_limit_seconds} + probe_kill_grace_seconds) * 1000;

// ---- The states ----

enum class job_status {
    new_job,      ///< nothing run yet
    invalid,      ///< nothing run yet, and its settings can never make useful work
    running,      ///< a start holds the job's lock and its step is on time
    suspended,    ///< a start holds it and is stopped
    late,         ///< a start holds it, its step overdue by this machine's clock, not the job's
    stale,        ///< a start holds it, but the step under way is overdue
    interrupted,  ///< no start holds it and the job is not done: a start resumes it
    done,         ///< the job is done
    failed,       ///< its last start ended on a record it could not write
    refused,      ///< a start now would refuse to go on
    unknown,      ///< no state to tell (or no locks to tell it by), or not read at all
};

constexpr int job_status_count = 11;

/// The state's word: "new", "running", ...
const char* job_status_name(job_status status);

/// The state named `word`; false if no state has that name.
bool find_job_status(const std::string& word, job_status& status);

// ---- The facts of one directory ----

struct status_facts {
    std::string job;          ///< the directory as given
    std::string error;        ///< why the directory could not be read at all; empty if read
    std::int64_t now_ms = 0;  ///< the wall clock as the directory was read
    std::int64_t monotonic_now_ms = -1;  ///< and the monotonic clock; -1 if not read

    job_settings settings;
    std::string settings_error;     ///< why the settings could not be read
    bool settings_missing = false;  ///< no settings file at all, not even a link
    /// Of a job not yet started: the check's errors on its settings, and with --strict its
    /// warnings too, in the check's order.
    std::vector<check_line> settings_problems;

    job_state state;
    std::string state_error;  ///< why the state file's text could not be read
    std::string state_why;    ///< of a damaged or newer state
    state_reading reading = state_reading::empty;

    lock_look lock = lock_look::free;
    std::string lock_error;
    bool holder_read = false;  ///< the lock is held, and its file records its holder whole
    lock_holder holder;

    std::string journal_error;
    journal_glance journal;

    std::string progress_text;  ///< of a directory without a state: its first line

    bool settings_read = false;
    bool state_present = false;
    bool state_read = false;      ///< its text was read
    bool writer_stopped = false;  ///< the start the state names is stopped, on this machine
    bool writer_frozen = false;   ///< or its control group is frozen
    bool writer_gone = false;     ///< or it no longer runs: another start holds the lock
    /// The start the state names ran on another machine, or another boot: the clock it times
    /// its steps on cannot be read from here.
    bool writer_elsewhere = false;
    bool journal_present = false;
    // Of a directory without a state: the records alone.
    bool progress_present = false;
    bool marker_present = false;
    bool report_present = false;
    /// Of a done job: what its records hold, as a start looks at them before it repairs them.
    std::array<record_look, record_count> records;
};

// ---- A row ----

struct status_row {
    std::string job;
    std::int64_t read_ms = 0;  ///< when its directory was read
    job_status status = job_status::unknown;

    bool has_position = false;  ///< AT is known
    std::int64_t cycle = 0;     ///< from 1
    std::int64_t cycles = 0;
    next_step step = next_step::run;
    std::int64_t run = 0;    ///< from 1, of a run
    std::string group;       ///< of a run
    std::int64_t pause = 0;  ///< from 1, of a pause
    std::int64_t pauses = 0;

    std::string progress;  ///< the fraction as "progress" holds it; empty if unknown
    double percent = -1;   ///< the fraction as a percentage; negative if unknown

    std::string next;                ///< what the job waits for; empty if nothing
    std::int64_t next_ms = -1;       ///< the time NEXT names; -1 if none
    std::int64_t due_ms = -1;        ///< when the step under way must be over; -1 if none
    std::int64_t eta_ms = -1;        ///< when the job will be done (or was); -1 if not known
    bool eta_bound = false;          ///< the ETA is a bound: no run time known yet
    std::int64_t remaining_ms = -1;  ///< of the schedule from now; -1 if not known
    std::int64_t started_ms = -1;    ///< when the current job began; -1 if it has not
    std::int64_t elapsed_ms = -1;    ///< from then to its end, or to now; -1 if not known

    bool has_journal = false;
    std::int64_t starts = 0;
    std::int64_t failed_runs = 0;  ///< limit_runs not included
    std::int64_t limit_runs = 0;
    std::int64_t last_ms = -1;  ///< the time of the journal's last line
    std::string last_event;

    std::int64_t ended_ms = -1;  ///< when a done job was done, as its journal says; -1: not

    std::string reason;       ///< why a job is refused, failed or unknown, in full
    bool unreadable = false;  ///< the directory could not be read at all
    bool not_job = false;     ///< no settings file, state or journal: not a job directory

    // The start that holds the lock, as the state or the journal names it: a lock does not
    // tell its holder. 0 and empty when no start holds it, or none is named.
    std::int64_t start_pid = 0;
    std::string start_host;
};

/// The row of the directory whose facts are `facts`.
status_row describe_status(const status_facts& facts);

/// What the rest of the schedule of `state` takes from `now_ms`, with a run taking `run_ms`
/// (or, when `bound`, at most longest_run_ms from its start): the step under way from where
/// it is, the runs and pauses after it at their length. Saturates rather than overflows.
std::int64_t remaining_schedule_ms(const job_state& state, std::int64_t now_ms, std::int64_t run_ms,
                                   bool bound);

// ---- Lines ----

// The table's heading and rows are laid out in status_table.hpp.

/// The counts of a fleet's states and the latest ETA, gathered row by row.
struct status_totals {
    std::int64_t jobs = 0;
    std::int64_t by_status[job_status_count] = {};
    std::int64_t eta_ms = -1;  ///< the latest ETA of a job that is not done
    bool eta_bound = false;
    std::int64_t with_eta = 0;     ///< the jobs that ETA covers
    std::int64_t without_eta = 0;  ///< jobs not done that have none
    std::int64_t unreadable = 0;   ///< directories that could not be read
    std::int64_t not_jobs = 0;     ///< directories that are no job's, counted apart from `jobs`
};

void count_status(status_totals& totals, const status_row& row);

/// The totals line, without its line feed.
std::string format_status_totals(const status_totals& totals);

/// One JSON object a line, without its line feed.
std::string format_status_json(const status_row& row, std::int64_t now_ms);
std::string format_status_totals_json(const status_totals& totals, std::int64_t now_ms);

/// Whether the fleet's exit status is 1: a row invalid, stale, failed or refused, a
/// directory that could not be read, or nothing but directories that are no job's.
bool status_fails(const status_totals& totals);

/// Whether -q shows `row`: a state that waits for someone (invalid, late, stale, interrupted,
/// failed or refused), or a directory not read.
bool shown_when_quiet(const status_row& row);

// ---- Small texts, shared with the page ----

/// "14:05" on the day of `now_ms` (UTC), "Dec 17 14:05" on another.
std::string format_time_of_day(std::int64_t ms, std::int64_t now_ms);
/// "2026-12-17 14:05" (UTC).
std::string format_date_time(std::int64_t ms);
/// "42s", "5m", "3h04m", "2d03h": a duration as the LAST column gives it.
std::string format_age(std::int64_t ms);
/// "cycle 2 of 10, run 3 of 6", or empty when not known.
std::string format_position(const status_row& row);
/// "35.0%", or "-" when not known.
std::string format_percent(double percent);
/// "3" or "3 (1 at limit)": the runs not ok, failed or at their hour, and those at their hour.
std::string format_failed_runs(const status_row& row);
/// The ETA as the table gives it: a bound marked "<="; for a done job, when it was done.
std::string format_eta(const status_row& row);

}  // namespace ostrel
