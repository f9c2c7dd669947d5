// A shell command run in-process as the job runs a probe run, for the tests of the supervisor
// with real processes: the signals as the job takes them over, filled here by hand.
#pragma once

#include <csignal>

#include "run_supervisor.hpp"

namespace supervised_run {

inline bool ignored_now(int sig) {
    struct sigaction current {};
    return sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// Stopped by SIGTERM and SIGINT, suspended by SIGTSTP; the shell gets the caller's mask, and
// SIGINT, SIGQUIT and SIGPIPE with their default action unless the caller ignores them.
inline ostrel::run_signals job_signals() {
    ostrel::run_signals signals{};
    sigemptyset(&signals.stop);
    sigaddset(&signals.stop, SIGTERM);
    sigaddset(&signals.stop, SIGINT);
    signals.waited = signals.stop;
    for (const int sig : {SIGTSTP, SIGCHLD, SIGCONT}) {
        sigaddset(&signals.waited, sig);
    }
    sigprocmask(SIG_BLOCK, nullptr, &signals.start_mask);
    sigemptyset(&signals.shell_default);
    for (const int sig : {SIGINT, SIGQUIT, SIGPIPE}) {
        if (!ignored_now(sig)) {
            sigaddset(&signals.shell_default, sig);
        }
    }
    signals.child_ignored = ignored_now(SIGCHLD);
    return signals;
}

// Starts `command` through `shell` and supervises it to its end.
inline ostrel::run_outcome run(const char* shell, const char* command,
                               const ostrel::run_signals& signals,
                               const ostrel::run_limits& limits) {
    ostrel::started_run started;
    ostrel::run_outcome outcome;
    if (!ostrel::start_run(shell, command, signals, started, outcome.error)) {
        outcome.end = ostrel::run_end::not_started;
        return outcome;
    }
    ostrel::journal_file no_journal;
    return ostrel::supervise_run(started, signals, limits, no_journal);
}

}  // namespace supervised_run
