// The journal of a job: a line for each thing the job does (a start, a run, the pauses of
// a cycle, a suspension, a stop, its end), appended to "ostrel_ooniprobe_journal" when the
// job directory holds that file. It is kept for people, and for tools that read it: the
// job never depends on it, and goes on when it cannot be written.
//
// The lines are made and read here without the system (format_journal_line,
// parse_journal_line, read_journal); the functions at the end open the file and append to
// it, each line with one write(2).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "job_constants.hpp"
#include "job_course.hpp"
#include "run_supervisor.hpp"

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

/// The verdict on a run that ended with `outcome`.
run_verdict judge_run(const run_outcome& outcome);

/// The shell's wait status as a word: "0" or "3" for an exit, "SIGKILL" for a signal, "-"
/// when not known (-1).
std::string format_wait_status(int status);

/// A signal's name as the journal gives it: "SIGTERM", "SIGRTMIN+3"; never a space.
std::string journal_signal_name(int sig);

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

/// Reads one line without its line feed; false if it is not a whole line of this format
/// (the header, a line cut short by a crash, anything else).
bool parse_journal_line(const std::string& text, journal_line& line);

/// What a line says before its event's fields.
struct journal_peek {
    std::int64_t time_ms = 0;
    std::int64_t start = 0;
    journal_event event = journal_event::start;
};

/// Reads only a line's time, ordinal and event, and that it ends as a whole line does: what a
/// reader that passes over most lines needs. False if it cannot be a line of this format.
bool peek_journal_line(const std::string& text, journal_peek& peek);

/// Whether lines of `event` carry the job's running counts.
bool carries_totals(journal_event event);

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

/// A journal read from its end backwards, one whole line at a time, a block at a time: what
/// is kept does not grow with the journal.
struct journal_backwards {
    int fd = -1;
    off_t at = 0;                ///< the file's bytes before `at` are not read yet
    off_t end = 0;               ///< where reading began, the journal's size as it was looked at
    off_t limit = -1;            ///< how many bytes back to look at most; -1: to the beginning
    std::size_t block_size = 1;  ///< how much to read at once
    std::string block;           ///< the block read last
    std::size_t left = 0;        ///< its bytes not taken yet, from its start
    std::string pending;         ///< the end of a line whose beginning is not read yet
    bool ended = false;          ///< a line feed follows `pending`
    bool too_long = false;       ///< `pending` is longer than any journal line: passed over
    off_t line_offset = 0;       ///< where the line given last begins in the file
};

/// How much a reader of many journals reads at once: a whole job's journal of ten cycles.
constexpr std::size_t backwards_block_size = 16384;

/// Reads the journal open as `fd`, `size` bytes long, from its end backwards, `block_size`
/// bytes at a time.
void begin_backwards(journal_backwards& reader, int fd, off_t size, off_t limit,
                     std::size_t block_size);

/// 1 with the line before the one given last in `text`, without its line feed; 0 when none
/// is left (or `limit` bytes were looked through); -1 with errno set when it cannot be read.
/// A line cut short by a crash at the very end, and a line too long to be one, are passed
/// over.
int previous_journal_line(journal_backwards& reader, std::string& text);

/// What a start finds in the journal's last whole lines, read from the end backwards.
struct journal_tail {
    std::int64_t last_start = 0;  ///< the ordinal of the last whole line; 0 if none
    bool has_totals = false;
    journal_totals totals;  ///< of the last line that carries them
    bool has_done = false;  ///< a done line follows that one
    std::int64_t done_elapsed_ms = 0;
};

/// Takes one line of a journal read from its end backwards; true once `tail` has all.
bool take_tail_line(journal_tail& tail, const std::string& text);

/// What ended a start, as its lines tell.
enum class start_ending {
    none,     ///< no line says: it still runs, or was killed, or the machine went down
    done,     ///< the job was done
    stopped,  ///< by a stop signal; `detail` names it
    failed,   ///< a record could not be written; `detail` says which and why
};

struct journal_start_record {
    journal_line line;  ///< its start or resume line
    start_ending ending = start_ending::none;
    std::string detail;
};

struct journal_reading {
    int version = 0;  ///< of the journal's first line; 0 if it has none
    /// The current job's runs (since the last start line, resumes included) and their time,
    /// by group in the order of probe_groups.
    journal_totals groups[probe_group_count];
    std::vector<journal_start_record> starts;  ///< every start, in order
    bool has_last = false;
    journal_line last;                 ///< the last whole line
    std::int64_t skipped = 0;          ///< lines that are not whole lines of this format
    bool has_done = false;             ///< the current job has a done line
    std::int64_t done_elapsed_ms = 0;  ///< the elapsed time of its last
};

/// Reads a whole journal's text.
journal_reading read_journal(const std::string& text);

// ---- The file ----

/// A journal being written by this start.
struct journal_file {
    int fd = -1;  ///< -1: none, or given up
    /// What goes in front of the next line: the header of an empty journal, or the line feed
    /// that a line cut short by a crash lacks.
    std::string prefix;
    bool unsynced = false;     ///< a line was added since the last flush to disk
    bool told = false;         ///< a failure was told on standard error
    bool pauses_open = false;  ///< the pauses of the current cycle have their line
    journal_tail tail;         ///< what the journal's last lines said as it was opened
    std::int64_t start = 0;
    journal_totals totals;
    // The run under way.
    std::int64_t run_cycle = 0;
    const char* run_group = "";
    std::int64_t run_began_ms = 0;  ///< monotonic
    std::int64_t run_stderr_from = -1;
};

/// Opens the journal if the job directory holds one as a regular file; false, with one
/// look at the name, when it holds none. A journal that cannot be used is told once.
bool open_journal(journal_file& journal);

/// The start line: the journal's next ordinal, this process, this machine, and
/// describe_start's facts.
void journal_start(journal_file& journal, bool resume, const job_state& at, const job_state& found,
                   bool earlier_found, const machine_identity& here);

/// A run of `group` in cycle `cycle` is about to start: what stderr.txt holds, and when.
void journal_run_begin(journal_file& journal, std::int32_t cycle, const char* group);
/// Its shell has started.
void journal_run_shell(journal_file& journal, pid_t shell);
/// It has ended.
void journal_run_end(journal_file& journal, const run_outcome& outcome);

/// A pause of the cycle of `state` begins, pause `state.pauses_done`, of `pause_ms`;
/// `first_left_ms` is what is left of a pause under way at a resume, else -1. Only the first
/// that this start makes in a cycle has a line, for them all: the journal grows with the
/// cycles, not with the pauses.
void journal_pauses_begin(journal_file& journal, const job_state& state, std::int64_t pause_ms,
                          std::int64_t first_left_ms);
/// Pause `state.pauses_done` of the cycle of `state` is over; the last one has a line.
void journal_pause_end(journal_file& journal, const job_state& state);

void journal_signal(journal_file& journal, journal_event event, int sig);
void journal_done(journal_file& journal, std::int64_t elapsed_ms);
void journal_failed(journal_file& journal, const std::string& why);
/// A start of a done job wrote `records` (names parted by commas) again: with the ordinal of
/// the start that did the job, as no start of the job it is.
void journal_repaired(journal_file& journal, const std::string& records, pid_t pid,
                      const machine_identity& here);

/// Flushes the lines added since the last flush to disk: called before each write of the
/// state, so that no state counts a step whose line could be lost.
void sync_journal(journal_file& journal);

/// Makes `journal` the one that journal_attached_signal writes to (nullptr: none).
void attach_journal(journal_file* journal);

/// A suspension, resume or stop taken where the driver's journal is not at hand (the run
/// supervisor): written to the attached journal, if any.
void journal_attached_signal(journal_event event, int sig);

}  // namespace ostrel
