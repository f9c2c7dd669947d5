// The job's one signal loop, as a pure function: what it watches (a probe run, the run an
// earlier start left going, or nothing in a pause), the phase it is in, and for each event (a
// signal taken, a deadline come, what a look at the run's processes found) the next phase and
// what to do. It reads no clock, the time coming with each event, and touches no process: the
// run supervisor carries out what it says and tells it what it found.
#pragma once

#include <cstdint>
#include <limits>

#include "job_constants.hpp"

namespace ostrel {

/// A deadline that never comes: what the job waits for then is a signal.
constexpr std::int64_t never = std::numeric_limits<std::int64_t>::max();

/// How a run ended, as far as the job is concerned: the probe's own outcome is not looked at.
enum class run_end {
    finished,         ///< the shell ended
    not_started,      ///< the shell could not be started; `error` says why
    killed_at_limit,  ///< still going a grace after its limit, so it was killed
    stopped,          ///< a stop signal came; `signal` is the one the job ends by
};

/// How long a run may take, and how long it gets to end once asked to stop.
struct run_limits {
    std::int64_t limit_ms = std::int64_t{probe_time_limit_seconds} * 1000;
    std::int64_t grace_ms = std::int64_t{probe_kill_grace_seconds} * 1000;
};

/// What the loop watches.
enum class watched {
    nothing,      ///< a pause: no run, only leftovers of earlier runs to reap
    run,          ///< a probe run whose shell is the program's child
    earlier_run,  ///< an earlier start's run, whose ends no SIGCHLD tells: looked at by a poll
};

enum class phase {
    pausing,     ///< no run: waiting for the pause's end; due: that end
    running,     ///< waiting for the shell; due: a grace past the run's limit
    suspending,  ///< its processes were sent SIGSTOP; due: the next look at whether all stopped
    suspended,   ///< all stopped (or no run), and the program with them; nothing due until SIGCONT
    stopping,    ///< its processes were sent SIGTERM; due: the end of the grace
    killing,     ///< they were sent SIGKILL; due: the moment to leave what is stuck behind
    ending,      ///< a stop came with no run to take down: over once what came is taken
};

/// Everything the loop knows. The times are on the monotonic clock, in milliseconds.
struct supervision {
    watched what = watched::nothing;
    phase at = phase::pausing;
    std::int64_t grace_ms = 0;
    std::int64_t due_ms = never;  ///< the phase's deadline
    /// A grace past the run's limit, where a resumed run goes back to.
    std::int64_t limit_ms = never;
    /// Suspending: the program stops then even if not all of the run has.
    std::int64_t give_up_ms = never;
    std::int64_t look_every_ms = 1;  ///< suspending: the wait between two looks, doubling
    bool look_again = false;         ///< suspending: the look that came with SIGTSTP is not trusted
    std::int64_t poll_ms = never;    ///< an earlier run: the next look at it
    std::int64_t poll_every_ms = 1;  ///< the wait between two of those looks, doubling
    bool pause_over = false;
    bool shell_gone = false;    ///< the run's shell has been reaped
    bool anything_left = true;  ///< what the last look found, while stopping or killing
    run_end end = run_end::finished;
    int signal = 0;  ///< the first stop signal taken, which the job ends by
};

enum class event_kind {
    stop,          ///< a stop signal, `sig`
    suspend,       ///< SIGTSTP
    resume,        ///< SIGCONT
    child,         ///< SIGCHLD
    time,          ///< no signal came before next_wake_ms
    looked,        ///< the answer to ask_to_stop, kill_all or stop_in_place
    reaped,        ///< the answer to reap
    self_stopped,  ///< the answer to stop_self
};

/// What happened; each of the facts belongs to the kinds of event it names.
struct event {
    event_kind kind = event_kind::time;
    std::int64_t now_ms = 0;
    int sig = 0;                 ///< stop
    bool all_stopped = false;    ///< looked, after stop_in_place: the whole run is stopped
    bool anything_left = false;  ///< looked, after ask_to_stop or kill_all: the run had processes
    bool shell_gone = false;     ///< looked, reaped: the shell has been reaped, then or before
    bool resumed = false;        ///< self_stopped: and resumed (false: PID 1, or a waker pending)
};

/// A look at the run's processes, each of which reaps the program's ended children first.
enum class look {
    none,
    reap,           ///< only that
    stop_in_place,  ///< SIGSTOP to every process of the run that is not stopped
    ask_to_stop,    ///< SIGTERM then SIGCONT, once to each process of the run
    kill_all,       ///< SIGKILL to each process of the run
};

/// What to do, in this order. Each look, and stop_self, is answered by one event; no two of
/// them come at once.
struct actions {
    bool journal_suspended = false;
    bool journal_continued = false;
    bool resume_stopped = false;  ///< SIGCONT to what the suspension stopped
    look then = look::none;
    bool stop_self = false;  ///< the program stops itself until SIGCONT
};

/// The supervision of a run started at `now_ms`; its shell may be `shell_gone` already (the
/// system reaps it when SIGCHLD was ignored at start).
supervision run_supervision(std::int64_t now_ms, const run_limits& limits, bool shell_gone);
/// A pause of `pause_ms` from `now_ms`. A pause of nothing (or less) is over from its start:
/// only the signals that came meanwhile are taken.
supervision pause_supervision(std::int64_t now_ms, std::int64_t pause_ms);
/// The stop of a run an earlier start left going, from `now_ms`, as a stop of a run would
/// begin: `first` is what to do at once. Not a stop of this job: only a stop signal meanwhile
/// makes it one.
supervision earlier_run_supervision(std::int64_t now_ms, const run_limits& limits, actions& first);

/// The next phase of `s` after `e`, and what to do.
actions take_event(supervision& s, const event& e);

/// When the loop has to act of its own if no signal comes first.
std::int64_t next_wake_ms(const supervision& s);

/// Whether the supervision is over, once no signal is pending: never while the run's processes
/// wait, stopped, for a resume.
bool supervision_over(const supervision& s);

}  // namespace ostrel
