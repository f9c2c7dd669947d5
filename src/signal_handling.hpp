// Signals: a stop (SIGTERM, SIGINT, SIGHUP, SIGQUIT) ends the job, SIGTSTP suspends
// it, and ended children are reaped, whatever the program is doing at the time.
#pragma once

#include <csignal>
#include <cstdint>

namespace ostrel {

/// What a probe run needs to know about the program's signals.
struct run_signals {
    sigset_t stop;           ///< the stop signals the program acts on (not ignored at start)
    sigset_t suspend;        ///< SIGTSTP, unless it was ignored at start
    sigset_t start_mask;     ///< the signal mask the program started with, which the shell gets
    sigset_t shell_default;  ///< signals the shell must get with their default action
    bool child_ignored;      ///< SIGCHLD was ignored at start, so the shell inherits that
};

/// The run signals of a process that has not changed its dispositions: every stop
/// signal not ignored now, and SIGTSTP.
run_signals current_run_signals();

/// Takes over every stop signal and SIGTSTP that was not ignored at start, reaps
/// ended children, ignores SIGPIPE for the program itself, and makes the program a
/// child subreaper. Called once, before anything else is done.
const run_signals& install_signal_handling();

/// "SIGTERM" for SIGTERM, and so on for the stop signals; "a signal" otherwise.
const char* stop_signal_name(int sig);

/// Says on standard error which signal stopped the job, then ends the program by
/// that signal, without a core file; as PID 1, which that cannot kill, exits with
/// 128 + the signal's number. Only async-signal-safe calls.
[[noreturn]] void end_by_signal(int sig);

}  // namespace ostrel
