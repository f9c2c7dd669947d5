// Signals: which ones stop the job, suspend it and resume it, and how the program takes
// them without a race, whatever it is doing at the time.
//
// The kernel rules this rests on (signal(7), sigtimedwait(2)):
//  1. SIGCONT resumes a stopped process when it is sent, even while it is blocked; only
//     its handling, here taking it with sigtimedwait, waits until it is unblocked.
//  2. Sending a stop signal (SIGSTOP, SIGTSTP...) discards a pending SIGCONT, and sending
//     SIGCONT discards pending stop signals. So once SIGSTOP is on its way to the program,
//     a SIGCONT sent before it is forgotten: the program looks for a pending SIGCONT just
//     before it stops itself, which leaves a window of a few instructions open.
//  3. sigtimedwait takes the lowest-numbered pending signal first, whatever order they
//     came in: of two stop signals that are both pending, the lower-numbered one wins.
//  4. A signal that is blocked is queued, not lost, even if its default action is to
//     ignore it (SIGCHLD, SIGCONT); a second one of the same kind merges with the first.
//  5. A handler cuts a blocking call short (EINTR), a blocked signal never does.
//  6. A stop signal discards a pending SIGCONT even when it stops nothing: SIGTTIN or
//     SIGTTOU sent to a process of an orphaned process group (one started by setsid, say)
//     is dropped, and the SIGCONT that had come but was not yet taken is gone with it. So
//     as PID 1, which only waits, and while the program is stopping its run, a SIGCONT can
//     be lost; once the program has stopped itself, coming back to life is its resume,
//     whatever became of the SIGCONT after (stop_self). SIGTTIN and SIGTTOU themselves
//     keep their default action: they stop the program alone, as SIGSTOP does.
//  7. A stop signal sent to a stopped process stays pending and acts when it is resumed,
//     so "kill -TERM; kill -CONT" ends a suspended job; PID 1 is never stopped, and takes
//     it at once.
//  8. The kernel drops a signal that would end the init of a namespace with its default
//     action: as PID 1 a stop signal before install_signal_handling does nothing, and
//     after it the program cannot die by its own signal (end_by_signal exits 128 + it).
//  9. The C library keeps signals 32 and 33, below SIGRTMIN, for its threads: they are
//     no stop signals, and a run's shell finds them ignored, as under the C library's own
//     shell call.
//
// The program keeps every signal it acts on blocked for its whole life and takes them
// one at a time with sigtimedwait: during a probe run, and in a pause, which is such a
// wait until it is due. Only while a file is opened are the stop signals let through to
// a handler that ends the program, so that a job blocked opening a FIFO can still be
// stopped; they are held again before a record is emptied and rewritten. A stop that the
// handler takes ends the job without the journal's stopped line, which only the loop
// writes; one that comes while a record is written waits, blocked, until the next open or
// the next run.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>

namespace ostrel {

/// What the job does with signals, fixed at start.
struct run_signals {
    sigset_t stop;           ///< the stop signals it acts on (not ignored at start)
    sigset_t waited;         ///< every signal it takes: stop, SIGTSTP, SIGCHLD and SIGCONT
    sigset_t start_mask;     ///< the signal mask the program started with, which the shell gets
    sigset_t shell_default;  ///< signals the shell must get with their default action
    bool child_ignored;      ///< SIGCHLD was ignored at start, so the shell inherits that
};

/// Blocks every signal the job acts on, gives the stop signals a handler that ends the
/// program (used only while a file is opened), ignores SIGPIPE for the program itself,
/// and makes the program a child subreaper. Called once, before anything else is done;
/// false with `err` set if the signals could not be taken over; `warning` set if the
/// program could not become a subreaper.
bool install_signal_handling(run_signals& signals, std::string* err, std::string* warning);

/// Says on standard error which signal stopped the job, then ends the program by
/// that signal, without a core file; as PID 1, which that cannot kill, exits with
/// 128 + the signal's number. Only async-signal-safe calls.
[[noreturn]] void end_by_signal(int sig);

/// Lets the stop signals that install_signal_handling took over end the program while it
/// may block in opening a file; nothing before that.
void allow_stops();
/// Holds them again, as everywhere else.
void hold_stops();

/// Takes the next of `signals.waited`, waiting at most until `due_ms` on the monotonic
/// clock (for ever if `never`); 0 once that time has come. A wait cut short (EINTR) is
/// waited again; if the wait fails otherwise, the program says so on standard error
/// ("waiting for signals failed: REASON") and exits with status 1 from here, leaving a
/// probe run under way to its time limit.
int take_signal(const run_signals& signals, std::int64_t due_ms);

/// Whether any of `among` is pending for the program (false if that cannot be known).
bool signal_pending(const sigset_t& among);

/// Stops the program itself (a suspension) unless a resume or a stop is already
/// pending, in which case the caller's next take_signal gets it. True once the program
/// has stopped and been resumed: it only gets past its SIGSTOP through a SIGCONT, which
/// another stop signal may yet discard before it is taken, so the caller counts the
/// return itself as the resume. PID 1, which cannot stop itself, returns false at once
/// and waits for SIGCONT in its loop.
bool stop_self(const run_signals& signals);

}  // namespace ostrel
