// The journal of a job: a line for each thing the job does (a start, a run, the pauses of
// a cycle, a suspension, a stop, its end), appended to "ostrel_ooniprobe_journal" when the
// job directory holds that file. It is kept for people, and for tools that read it: the
// job never depends on it, and goes on when it cannot be written.
//
// This unit owns the journal's format: its lines are made, read and summed up here without
// the system. journal_file writes them, journal_lines reads them from the file.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "job_constants.hpp"
#include "job_course.hpp"

namespace ostrel {

/// A journal line is a few hundred bytes; a longer one is not one, and is passed over.
constexpr std::size_t journal_line_limit = 4096;

// ---- What a line holds ----

enum class journal_event {
    start,         ///< a new job begins
    resume,        ///< a job goes on from its state
    run_begin,     ///< a run's shell has been started
    run_end,       ///< a run is over, however it ended
    pauses_begin,  ///< the pauses of a cycle begin, or go on after a resume
    pauses_end,    ///< the last pause of a cycle is over
    suspended,     ///< SIGTSTP: the job and its run are suspended
    continued,     ///< SIGCONT: they go on
    stopped,       ///< a stop signal ends the job
    done,          ///< the job's records are written
    failed,        ///< a record could not be written: the job ends with status 1
    repaired,      ///< a start of a done job wrote again records that a power cut had lost
};

/// The event's word in a line: "run-end" for run_end, and so on.
const char* journal_event_name(journal_event event);

/// How a run ended, as the journal counts it.
enum class run_verdict {
    ok,           ///< the shell exited 0
    failed,       ///< any other end but those below
    limit,        ///< timeout's status 124 at its hour, or killed by the program after it
    stopped,      ///< taken down by a stop of the job: counted nowhere, as it runs again
    not_started,  ///< no shell could be started: counted as failed
};

const char* run_verdict_name(run_verdict verdict);

/// The shell's wait status as a word: "0" or "3" for an exit, "SIGKILL" for a signal, "-"
/// when not known (-1).
std::string format_wait_status(int status);

/// The running counts of a job's runs, which each run-end, start and resume line carries:
/// a reader of the journal's last lines has them there.
struct journal_totals {
    std::int64_t ok = 0;
    std::int64_t failed = 0;  ///< not_started included
    std::int64_t limit = 0;
    std::int64_t run_ms = 0;  ///< the time of every run counted, added up
};

/// Counts a run that ended with `verdict` after `run_ms`; a stopped run is not counted.
void count_run(journal_totals& totals, run_verdict verdict, std::int64_t run_ms);

/// One line of the journal. Only the fields of its event are written and read.
struct journal_line {
    std::int64_t time_ms = 0;  ///< wall clock, milliseconds since the epoch
    std::int64_t start = 0;    ///< the ordinal of the start that wrote it, from 1
    journal_event event = journal_event::start;

    // start and resume: who started, where, and what it found.
    std::int64_t pid = 0;
    std::string host = "-";
    std::string boot_id = "-";
    std::int64_t cycles_done = 0;
    std::int64_t runs_done = 0;
    std::int64_t pauses_done = 0;
    std::string cut_short = "-";    ///< the group of the run an earlier start left unfinished
    std::string earlier_run = "-";  ///< "stopped", "not-found", or "-" when none was looked for

    // run_begin, run_end, pauses_begin, pauses_end: where in the job.
    std::int64_t cycle = 0;  ///< counted from 0
    std::string group;       ///< run_begin and run_end
    std::int64_t shell_pid = 0;

    // run_end
    run_verdict verdict = run_verdict::ok;
    std::string status = "-";
    bool killed = false;  ///< by the program, a grace after the limit
    std::int64_t run_ms = 0;
    std::int64_t stderr_from = -1;  ///< stderr.txt's size before the run; -1 when unknown
    std::int64_t stderr_to = -1;    ///< and after it
    journal_totals totals;          ///< also of start and resume

    // pauses_begin: pauses `first` to `first + count - 1` of the cycle; pauses_end: `count`.
    std::int64_t first = 0;
    std::int64_t count = 0;
    std::int64_t pause_ms = 0;     ///< the length of a whole pause
    std::int64_t last_due_ms = 0;  ///< when the last of them is due, if none is held up
    bool resumed = false;          ///< they go on from an earlier start

    std::string signal;           ///< suspended, continued, stopped
    std::int64_t elapsed_ms = 0;  ///< done: the report's, negative if the clock went back
    std::string why;              ///< failed: the message on standard error
    std::string records;          ///< repaired: the records written again, parted by commas
};

/// The first line of a journal: the format, its version and the columns common to all
/// lines, tab-separated, with its line feed. Every line ends with a field ".", which a line
/// cut short by a crash lacks.
std::string journal_header();

/// `line` as the journal holds it: its event's fields, tab-separated, and a line feed.
std::string format_journal_line(const journal_line& line);

/// What every line says before its event's fields.
struct journal_head {
    std::int64_t time_ms = 0;
    std::int64_t start = 0;
    journal_event event = journal_event::start;
};

/// Reads a line's head without its line feed, and that the line ends as a whole line does
/// within journal_line_limit: all that a reader passing over most lines needs. False if it
/// cannot be a whole line of this format (the header, a line cut short by a crash, an event
/// this reader does not know, anything else).
bool parse_journal_head(std::string_view text, journal_head& head);

/// Reads a whole line without its line feed: its head as parse_journal_head reads it, then its
/// event's fields; false if it is not a whole line of this format (`line` is then of no use).
bool parse_journal_line(std::string_view text, journal_line& line);

/// How much of the lines a reader of the journal's end reads: the heads of most (the status),
/// or whole every line it counts (the check).
enum class journal_depth { head, whole };

/// What a start line says of a job that is at `at` and whose state was found as `found`:
/// the position, the run that an earlier start left unfinished, and whether a run of an
/// earlier start was found (and so stopped). Time, ordinal, pid, host and totals aside.
journal_line describe_start(bool resume, const job_state& at, const job_state& found,
                            bool earlier_found);

/// When the last of `count` pauses of `pause_ms` is due from `now_ms`, the first of them
/// ending after `first_left_ms` if it is one under way (else -1).
std::int64_t last_pause_due(std::int64_t now_ms, std::int64_t count, std::int64_t pause_ms,
                            std::int64_t first_left_ms);

// ---- Reading a journal ----

/// What a start finds in the journal's last whole lines, read from the end backwards.
struct journal_tail {
    std::int64_t last_start = 0;  ///< the ordinal of the last whole line; 0 if none
    bool has_totals = false;
    journal_totals totals;  ///< of the last line that carries them
    bool has_done = false;  ///< a done line follows that one
    std::int64_t done_elapsed_ms = 0;
};

/// Takes one line of a journal read from its end backwards; true once `tail` has all.
bool take_tail_line(journal_tail& tail, std::string_view text);

/// What ended a start, as its lines tell.
enum class start_ending {
    none,     ///< no line says: it still runs, or was killed, or the machine went down
    done,     ///< the job was done
    stopped,  ///< by a stop signal; `detail` names it
    failed,   ///< a record could not be written; `detail` says which and why
};

/// A start or resume line of the current job and what ended that start.
struct journal_start_record {
    std::int64_t start = 0;  ///< its ordinal
    journal_event event = journal_event::start;
    std::int64_t time_ms = 0;
    start_ending ending = start_ending::none;
    std::string detail;
};

/// How many of the current job's starts the check tells one by one: it counts the others.
constexpr std::size_t journal_starts_shown = 5;

/// What a reader needs of a journal, taken from its end backwards: the lines back to the
/// current job's start line, of which only the few it keeps are read whole. What it keeps
/// does not grow with the journal.
struct journal_glance {
    journal_line last;              ///< the last whole line, if `has_last`
    journal_totals totals;          ///< of the last line that carries them, if `has_totals`
    std::int64_t job_offset = 0;    ///< where the oldest line taken begins
    std::int64_t job_begin_ms = 0;  ///< and its time
    std::int64_t starts = 0;        ///< the start and resume lines taken
    std::int64_t done_ms = 0;       ///< of the last done line, if `has_done`
    std::int64_t done_elapsed_ms = 0;

    // A run's time counts the suspensions in it, which say nothing of how long runs take:
    // the suspended and continued lines between a run's two lines give them.
    std::int64_t suspended_run_ms = 0;         ///< suspended in the runs that `totals` counts
    std::int64_t run_suspended_ms = 0;         ///< in the run under way, suspensions that ended
    std::int64_t run_suspended_since_ms = -1;  ///< and since when it is suspended; -1: it is not

    // Where the reading backwards stands between a run's lines.
    std::int64_t span_suspended_ms = 0;  ///< the suspensions of the span so far
    std::int64_t continued_ms = -1;      ///< a continued line whose suspended line is still ahead
    std::string run_end_text;            ///< the run-end line of the run being read back
    int span = 0;                        ///< 0: after the last run line; 1: in a run; 2: neither

    bool has_last = false;
    bool has_totals = false;
    bool job_begins = false;  ///< the current job's start line was taken
    bool has_done = false;    ///< a done line was taken

    // Taken only when the lines are glanced at `whole` (the check's reading): the current
    // job's runs by group, in the order of probe_groups, and its last starts, the last
    // first, with what ended each. The ending lines of a start come after it: those read
    // before their start wait in `endings`.
    std::array<journal_totals, probe_group_count> groups;
    std::array<journal_start_record, journal_starts_shown> shown;
    std::size_t shown_count = 0;
    std::array<journal_start_record, journal_starts_shown> endings;
    std::size_t ending_count = 0;
};

/// Takes one whole line, read from the end backwards, that begins at `offset` in the
/// journal; true once nothing older is needed. At `head`, run-end lines are read whole only
/// where the status needs them; at `whole`, as the runs by group and the endings of the
/// shown starts need them.
bool glance_at_journal_line(journal_glance& glance, std::string_view text, std::int64_t offset,
                            journal_depth depth);

}  // namespace ostrel
