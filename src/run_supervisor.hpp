// The run supervisor: starts one shell command as the C library's shell call would, and
// waits for it while it acts on the job's signals: a stop takes the run down (SIGTERM,
// then SIGKILL after a grace), SIGTSTP suspends it with the program until SIGCONT, and a
// run still going a grace after its limit is killed.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "job_constants.hpp"
#include "journal.hpp"
#include "run_processes.hpp"
#include "signal_handling.hpp"

namespace ostrel {

/// How a run ended, as far as the job is concerned: the probe's own outcome is not looked at.
enum class run_end {
    finished,         ///< the shell ended
    not_started,      ///< the shell could not be started; `error` says why
    killed_at_limit,  ///< still going a grace after its limit, so it was killed
    stopped,          ///< a stop signal came; `signal` is the one the job ends by
};

struct run_outcome {
    run_end end = run_end::finished;
    int error = 0;
    int signal = 0;
    int status = -1;  ///< the shell's wait status, -1 when not known (not reaped here)
};

/// How long a run may take, and how long it gets to end once asked to stop.
struct run_limits {
    std::int64_t limit_ms = std::int64_t{probe_time_limit_seconds} * 1000;
    std::int64_t grace_ms = std::int64_t{probe_kill_grace_seconds} * 1000;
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

/// Waits for the run's shell to end, acting on every signal of `signals.waited` meanwhile,
/// and takes every pending one before it says that the run is over.
run_outcome supervise_run(started_run& run, const run_signals& signals, const run_limits& limits);

/// Stops a run that an earlier start of the job left going, as a stop of a run would:
/// SIGTERM, the grace, then SIGKILL. A stop signal meanwhile counts as a second stop:
/// SIGKILL to what is left at once, and the outcome says `stopped` with that signal.
run_outcome stop_earlier_run(const run_identity& earlier, const run_signals& signals,
                             const run_limits& limits);

/// The verdict on a run that ended with `outcome`, as the journal counts it.
run_verdict judge_run(const run_outcome& outcome);

}  // namespace ostrel
