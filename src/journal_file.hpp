// The journal being written by this start: opened if the job directory holds one, a line
// appended with one write(2) for each thing the job does, flushed before each state. The job
// never depends on it, and goes on without it when it cannot be written.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "job_course.hpp"
#include "journal.hpp"

namespace ostrel {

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
/// It has ended with `verdict`, its shell's wait status `status` (-1: not known); `killed` by
/// the program, a grace after its limit.
void journal_run_end(journal_file& journal, run_verdict verdict, int status, bool killed);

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

}  // namespace ostrel
