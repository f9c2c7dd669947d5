// The status of a job directory seen from outside, for a view over many of them: what the
// job is doing or waiting for, where it stands, and when it will be done. The facts are
// gathered by the status program; everything here is made from them without the system, so
// that each state, each column and each line can be tested in-process.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "job_course.hpp"
#include "journal.hpp"
#include "report_texts.hpp"
#include "settings_file.hpp"
#include "state_file.hpp"

namespace ostrel {

// ---- Fixed names and numbers of the status view ----

/// The first field of every --json object, and its format's version.
constexpr const char* status_json_format_name = "ostrel_ooniprobe status";
constexpr int status_json_format_version = 1;
/// How late a step may be before a job that holds its lock is stale: a pause wakes a little
/// after its due time on a busy machine, and the clocks of machines that share a file
/// system differ by a few seconds.
constexpr std::int64_t status_grace_ms = 60000;
/// The longest a run can take: its hour, then the grace before it is killed.
constexpr std::int64_t longest_run_ms =
    (std::int64_t{probe_time_limit_seconds} + probe_kill_grace_seconds) * 1000;

// ---- The states ----

enum class job_status {
    new_job,      ///< nothing run yet
    running,      ///< a start holds the job's lock and its step is on time
    suspended,    ///< a start holds it and is stopped
    stale,        ///< a start holds it, but the step under way is overdue
    interrupted,  ///< no start holds it and the job is not done: a start resumes it
    done,         ///< the job is done
    failed,       ///< its last start ended on a record it could not write
    refused,      ///< a start now would refuse to go on
    unknown,      ///< no state to tell (or no locks to tell it by), or not read at all
};

constexpr int job_status_count = 9;

/// The state's word: "new", "running", ...
const char* job_status_name(job_status status);

/// The state named `word`; false if no state has that name.
bool find_job_status(const std::string& word, job_status& status);

/// What -q shows: stale, interrupted, failed and refused, each waiting for someone.
bool is_problem_status(job_status status);

// ---- What the journal's end tells ----

/// What a status needs of a journal, taken from its end backwards: the lines back to the
/// current job's first start, of which only the last few are read in full.
struct journal_glance {
    bool has_last = false;
    journal_line last;  ///< the last whole line
    bool has_totals = false;
    journal_totals totals;          ///< of the last line that carries them
    std::int64_t oldest_start = 0;  ///< the ordinal of the oldest line taken
    bool job_begins = false;        ///< the current job's start line was taken
    std::int64_t job_offset = 0;    ///< where the oldest line taken begins
    std::int64_t job_begin_ms = 0;  ///< and its time
    bool has_done = false;          ///< a done line was taken: the last one's time and elapsed
    std::int64_t done_ms = 0;
    std::int64_t done_elapsed_ms = 0;
};

/// Takes one whole line, read from the end backwards, that begins at `offset` in the
/// journal; true once nothing older is needed.
bool glance_at_journal_line(journal_glance& glance, const std::string& text, std::int64_t offset);

// ---- The facts of one directory ----

struct status_facts {
    std::string job;          ///< the directory as given
    std::string error;        ///< why the directory could not be read at all; empty if read
    std::int64_t now_ms = 0;  ///< the wall clock as the directory was read

    job_settings settings;
    std::string settings_error;  ///< why the settings could not be read

    job_state state;
    std::string state_error;  ///< why the state file's text could not be read
    std::string state_why;    ///< of a damaged or newer state
    state_reading reading = state_reading::empty;

    lock_look lock = lock_look::free;
    std::string lock_error;

    std::string journal_error;
    journal_glance journal;

    std::string progress_text;  ///< of a directory without a state: its first line

    bool settings_read = false;
    bool state_present = false;
    bool state_read = false;      ///< its text was read
    bool writer_stopped = false;  ///< the start the state names is stopped, on this machine
    bool writer_frozen = false;   ///< or its control group is frozen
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

    bool has_journal = false;
    std::int64_t starts = 0;
    std::int64_t failed_runs = 0;  ///< limit_runs not included
    std::int64_t limit_runs = 0;
    std::int64_t last_ms = -1;  ///< the time of the journal's last line
    std::string last_event;

    std::string reason;       ///< why a job is refused, failed or unknown, in full
    bool unreadable = false;  ///< the directory could not be read at all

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

/// The widths of a table's columns; the JOB column's from the directories given, so that
/// each row can be printed as soon as it is read.
struct status_layout {
    std::size_t job_width = 3;
    bool bars = false;  ///< a bar beside the percentage: standard output is a terminal
};

status_layout lay_out_status(const std::string* jobs, std::size_t count, bool bars);

/// The table's heading line, its rows, and the totals line; each without its line feed.
std::string format_status_heading(const status_layout& layout);
std::string format_status_row(const status_row& row, const status_layout& layout,
                              std::int64_t now_ms);

/// The counts of a fleet's states and the latest ETA, gathered row by row.
struct status_totals {
    std::int64_t jobs = 0;
    std::int64_t by_status[job_status_count] = {};
    std::int64_t eta_ms = -1;  ///< the latest ETA of a job that is not done
    bool eta_bound = false;
    std::int64_t without_eta = 0;  ///< jobs not done that have none
    std::int64_t unreadable = 0;   ///< directories that could not be read
};

void count_status(status_totals& totals, const status_row& row);

std::string format_status_totals(const status_totals& totals);

/// One JSON object a line, without its line feed.
std::string format_status_json(const status_row& row, std::int64_t now_ms);
std::string format_status_totals_json(const status_totals& totals, std::int64_t now_ms);

/// Whether the fleet's exit status is 1: a row stale, failed or refused, or a directory
/// that could not be read.
bool status_fails(const status_totals& totals);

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
/// "3" or "3 (1 at limit)": the failed runs and those that hit their hour.
std::string format_failed_runs(const status_row& row);
/// The ETA as the table gives it: a bound marked "<=".
std::string format_eta(const status_row& row);

}  // namespace ostrel
