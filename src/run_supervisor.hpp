// The run supervisor: starts one shell command as the C library's shell call would, and
// carries out the job's one signal loop (supervision) on the system: it takes the signals,
// looks at the run's processes, signals them and the program itself. In a run, a stop takes
// the run down (SIGTERM, then SIGKILL after a grace), SIGTSTP suspends it with the program
// until SIGCONT, and a run still going a grace after its limit is killed; a pause is the same
// loop with no run; so is the stop of a run an earlier start left going.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "journal.hpp"
#include "journal_file.hpp"
#include "process_table.hpp"
#include "signal_handling.hpp"
#include "supervision.hpp"

namespace ostrel {

struct run_outcome {
    run_end end = run_end::finished;
    int error = 0;
    int signal = 0;
    int status = -1;  ///< the shell's wait status, -1 when not known (not reaped here)
};

/// A shell started for one run.
struct started_run {
    run_identity identity;      ///< the shell, its start time, and what ran before it
    bool shell_reaped = false;  ///< the shell has ended and been reaped
    int shell_status = -1;      ///< its wait status, once reaped here
};

/// Starts `command` through `shell` -c, as the C library's shell call does: the same
/// arguments and environment, the program's signal mask and dispositions from its start.
/// False with `error` set if the shell could not be started.
bool start_run(const char* shell, const char* command, const run_signals& signals, started_run& run,
               int& error);

/// Waits for the run's shell to end, acting on every signal of `signals.waited` meanwhile
/// (a suspension and its resume have their lines in `journal`), and takes every pending one
/// before it says that the run is over.
run_outcome supervise_run(started_run& run, const run_signals& signals, const run_limits& limits,
                          journal_file& journal);

/// Stops a run that an earlier start of the job left going, as a stop of a run would:
/// SIGTERM, the grace, then SIGKILL. A stop signal meanwhile counts as a second stop:
/// SIGKILL to what is left at once, and the outcome says `stopped` with that signal.
run_outcome stop_earlier_run(const run_identity& earlier, const run_signals& signals,
                             const run_limits& limits, journal_file& journal);

/// Pauses for `pause_ms` on the monotonic clock: a suspension neither cuts it short nor
/// lengthens it, and it ends when it was due or at the resume if that is later; leftovers of
/// earlier runs are reaped as they end. A pause of nothing takes only the signals that came
/// meanwhile. The outcome says `stopped`, with its signal, if a stop came: not journaled here.
run_outcome supervise_pause(std::int64_t pause_ms, const run_signals& signals,
                            journal_file& journal);

/// The verdict on a run that ended with `outcome`, as the journal counts it.
run_verdict judge_run(const run_outcome& outcome);

}  // namespace ostrel
