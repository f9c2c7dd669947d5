#include "run_supervisor.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <vector>

#include "journal.hpp"

namespace ostrel {

namespace {

enum class run_phase {
    running,     // waiting for the shell; due: a grace past the run's limit
    suspending,  // its processes were sent SIGSTOP; due: the next look at whether all stopped
    suspended,   // all stopped, and the program with them; nothing is due until SIGCONT
    stopping,    // its processes were sent SIGTERM; due: the end of the grace
    killing,     // they were sent SIGKILL; due: the moment to leave what is stuck behind
};

// The longest wait between two looks at a run that is being stopped in place.
constexpr std::int64_t longest_look_ms = 100;

// Everything the loop knows; each event changes the phase and when the next step is due,
// and sends signals.
struct supervision {
    run_phase phase = run_phase::running;
    std::int64_t due_ms = 0;
    std::int64_t limit_due_ms = 0;   // a grace past the limit, where a resumed run goes back to
    std::int64_t look_every_ms = 1;  // while suspending: doubles up to longest_look_ms
    std::int64_t give_up_ms = 0;     // while suspending: stop the program even if not all stopped
    bool anything_left = true;       // what the last look found, while stopping or killing
    std::vector<process_entry> asked_to_stop;
    std::vector<process_entry> stopped;  // sent SIGSTOP and not resumed since
    std::int64_t next_look_ms = -1;      // for a run not of our children, whose ends we miss
    run_outcome outcome;
};

std::vector<process_entry> look(started_run& run) {
    run.shell_reaped = reap_children(run.identity.shell, &run.shell_status) || run.shell_reaped;
    return current_run(run.identity, run.shell_reaped);
}

// SIGTERM, as timeout itself sends at the limit, then SIGCONT so that a stopped process
// can act on it; once per process, since a second SIGTERM means "now" to some programs.
// Once more after an exec: a child that got it between fork and exec may have caught it
// with its parent's handler, which the exec then forgot.
void ask_to_stop(started_run& run, supervision& s) {
    const std::vector<process_entry> processes = look(run);
    signal_each_once(processes, s.asked_to_stop, SIGTERM, SIGCONT);
    s.anything_left = !processes.empty();
}

void kill_all(started_run& run, supervision& s) {
    const std::vector<process_entry> processes = look(run);
    for (const process_entry& process : processes) {
        signal_process(process, SIGKILL);
    }
    s.anything_left = !processes.empty();
}

// SIGSTOP to every process of the run that is not stopped: one that was being started as
// /proc was read, the child of a process stopped in the middle of a fork, and one that
// another process of the run has resumed since. True once a look finds them all stopped.
bool stop_in_place(started_run& run, supervision& s) {
    bool all_stopped = true;
    for (const process_entry& process : look(run)) {
        // A process whose first thread has ended shows as ended while its other threads
        // go on: it gets SIGSTOP too, which does nothing to one that has really ended.
        const bool ended = process.state == 'Z' || process.state == 'X';
        if (!is_stopped(process) || ended) {
            signal_process(process, SIGSTOP);
            all_stopped = all_stopped && ended;
            // Only what the suspension stopped is resumed: not a process stopped for
            // reasons of its own before.
            if (!listed(s.stopped, process)) {
                s.stopped.push_back(process);
            }
        }
    }
    return all_stopped;
}

// Resumes what the suspension stopped, what has left the run since included.
void resume(supervision& s) {
    for (const process_entry& process : s.stopped) {
        signal_process(process, SIGCONT);
    }
    s.stopped.clear();
}

void begin_stop(started_run& run, supervision& s, std::int64_t grace_ms) {
    resume(s);
    ask_to_stop(run, s);
    s.phase = run_phase::stopping;
    s.due_ms = monotonic_ms() + grace_ms;
}

void begin_kill(started_run& run, supervision& s, std::int64_t grace_ms) {
    kill_all(run, s);
    s.phase = run_phase::killing;
    s.due_ms = monotonic_ms() + grace_ms;
}

void on_stop_signal(started_run& run, supervision& s, int sig, std::int64_t grace_ms) {
    if (s.outcome.end != run_end::stopped) {
        s.outcome.end = run_end::stopped;
        s.outcome.signal = sig;
    }
    switch (s.phase) {
        case run_phase::running:
        case run_phase::suspending:
        case run_phase::suspended:
            begin_stop(run, s, grace_ms);
            break;
        case run_phase::stopping:  // a second stop: no more grace
            begin_kill(run, s, grace_ms);
            break;
        case run_phase::killing:
            break;
    }
}

void on_suspend_signal(started_run& run, supervision& s, std::int64_t grace_ms) {
    if (s.phase != run_phase::running && s.phase != run_phase::suspended) {
        return;
    }
    journal_attached_signal(journal_event::suspended, SIGTSTP);
    // A process ends the system call it is in before it stops (a write to a log, say),
    // and one held in the kernel cannot stop at all: give them as long as a stop would.
    s.phase = run_phase::suspending;
    s.look_every_ms = 1;
    s.give_up_ms = monotonic_ms() + grace_ms;
    stop_in_place(run, s);
    s.due_ms = monotonic_ms() + s.look_every_ms;
}

void on_continue_signal(supervision& s, std::int64_t grace_ms) {
    switch (s.phase) {
        case run_phase::suspending:
        case run_phase::suspended:
            journal_attached_signal(journal_event::continued, SIGCONT);
            resume(s);
            s.phase = run_phase::running;
            s.due_ms = s.limit_due_ms;
            break;
        case run_phase::running:  // resumed from outside, with its whole session say
            break;
        case run_phase::stopping:
        case run_phase::killing:
            return;
    }
    // Stopped, by SIGTSTP or from outside: timeout's own hour may have passed meanwhile.
    // It acts on it now, and the run gets its grace from here.
    s.due_ms = std::max(s.due_ms, monotonic_ms() + grace_ms);
    s.limit_due_ms = s.due_ms;
}

void on_due(started_run& run, supervision& s, const run_signals& signals, std::int64_t grace_ms) {
    switch (s.phase) {
        // A grace past the limit that timeout enforces. busybox's timeout needs it: it runs
        // the probe in its own place and watches it from a process in a session of its own
        // (not the run's: a suspension does not stop it, and it outlives each run by up to
        // a second), and at the limit signals the probe alone, not what the probe started.
        case run_phase::running:
            s.outcome.end = run_end::killed_at_limit;
            begin_kill(run, s, grace_ms);
            break;
        case run_phase::suspending:
            if (stop_in_place(run, s) || monotonic_ms() >= s.give_up_ms) {
                // The run is held; now the program. A SIGCONT or a stop that came
                // meanwhile is taken instead, by the next turn of the loop.
                s.phase = run_phase::suspended;
                if (stop_self(signals)) {
                    on_continue_signal(s, grace_ms);
                }
            } else {
                s.look_every_ms = std::min(s.look_every_ms * 2, longest_look_ms);
                s.due_ms = monotonic_ms() + s.look_every_ms;
            }
            break;
        case run_phase::suspended:
            break;
        case run_phase::stopping:
            begin_kill(run, s, grace_ms);
            break;
        case run_phase::killing:
            // What even SIGKILL has not ended in a grace (stuck in the kernel) is
            // left behind rather than waited for without end.
            s.anything_left = false;
            break;
    }
}

bool nothing_pending(const run_signals& signals) {
    sigset_t pending;
    if (sigpending(&pending) != 0) {
        return true;
    }
    sigandset(&pending, &pending, &signals.waited);
    return sigisemptyset(&pending) == 1;
}

// Never while the run's processes wait, stopped, for a resume; and not before every
// signal that came meanwhile has been taken.
bool run_is_over(const started_run& run, const supervision& s, const run_signals& signals) {
    bool over = false;
    switch (s.phase) {
        case run_phase::running:
            over = run.shell_reaped;
            break;
        case run_phase::suspending:
        case run_phase::suspended:
            break;
        case run_phase::stopping:
        case run_phase::killing:
            over = !s.anything_left;
            break;
    }
    return over && nothing_pending(signals);
}

void set_child_action(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = SA_NOCLDSTOP;
    sigaction(SIGCHLD, &action, nullptr);
}

int spawn_shell(const char* shell, const char* command, const run_signals& signals, pid_t& pid) {
    posix_spawnattr_t attributes;
    int error = posix_spawnattr_init(&attributes);
    if (error != 0) {
        return error;
    }
    error = posix_spawnattr_setsigmask(&attributes, &signals.start_mask);
    if (error == 0) {
        error = posix_spawnattr_setsigdefault(&attributes, &signals.shell_default);
    }
    if (error == 0) {
        // A session of its own: what the run is, apart from the program and from anything
        // an earlier run left behind, whatever it starts or becomes. It has no controlling
        // terminal, so a terminal's keys and hangup reach the program alone, which passes
        // them on. Should something kill the shell while the run is stopped, the kernel
        // hangs up (SIGHUP, then SIGCONT) the process group that this leaves orphaned with
        // a stopped member: what is left of the run ends, and the job goes on when resumed.
        error = posix_spawnattr_setflags(
            &attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    }
    // posix_spawn takes the arguments as non-const, as execve does, and changes none.
    char shell_name[] = "sh";
    char option[] = "-c";
    char* const argv[] = {shell_name, option, const_cast<char*>(command), nullptr};
    if (error == 0) {
        error = posix_spawn(&pid, shell, nullptr, &attributes, argv, environ);
    }
    posix_spawnattr_destroy(&attributes);
    return error;
}

}  // namespace

bool start_run(const char* shell, const char* command, const run_signals& signals, started_run& run,
               int& error) {
    run = started_run{};
    // SIGCHLD ignored at start passes to the shell as ignored, as the C library's shell
    // call leaves it; the program itself hears of its children's ends all along.
    if (signals.child_ignored) {
        set_child_action(SIG_IGN);
    }
    error = spawn_shell(shell, command, signals, run.identity.shell);
    if (signals.child_ignored) {
        set_child_action(SIG_DFL);
    }
    if (error != 0) {
        return false;
    }
    run.identity.sessions = {run.identity.shell};
    // The system may have reaped the shell already, as SIGCHLD was ignored: no SIGCHLD
    // will come for it, and its status is not known.
    if (signals.child_ignored) {
        int status = 0;
        const pid_t reaped = waitpid(run.identity.shell, &status, WNOHANG);
        run.shell_reaped = reaped != 0;
        if (reaped == run.identity.shell) {
            run.shell_status = status;
        }
    }
    return true;
}

namespace {

// The loop of a supervision, from whatever phase `s` is in until the run is over.
run_outcome supervise(started_run& run, supervision& s, const run_signals& signals,
                      const run_limits& limits) {
    // Signals are taken one at a time, synchronously, so none can land between a look
    // and what is done about it, and no child is reaped between being listed and being
    // signalled.
    while (!run_is_over(run, s, signals)) {
        std::int64_t due_ms = s.phase == run_phase::suspended ? -1 : s.due_ms;
        if (s.next_look_ms >= 0 && s.next_look_ms < due_ms) {
            due_ms = s.next_look_ms;
        }
        const int sig = take_signal(signals, due_ms);
        if (sig == 0 && s.next_look_ms >= 0 && monotonic_ms() < s.due_ms) {
            // No SIGCHLD tells of the ends of processes that are not our children: look.
            s.look_every_ms = std::min(s.look_every_ms * 2, longest_look_ms);
            s.next_look_ms = monotonic_ms() + s.look_every_ms;
            if (s.phase == run_phase::stopping) {
                ask_to_stop(run, s);
            } else if (s.phase == run_phase::killing) {
                kill_all(run, s);
            }
        } else if (sig == 0) {
            on_due(run, s, signals, limits.grace_ms);
        } else if (sigismember(&signals.stop, sig) == 1) {
            on_stop_signal(run, s, sig, limits.grace_ms);
        } else if (sig == SIGTSTP) {
            on_suspend_signal(run, s, limits.grace_ms);
        } else if (sig == SIGCONT) {
            on_continue_signal(s, limits.grace_ms);
        } else if (sig == SIGCHLD) {
            // While stopping, each end is a moment to look again: what the run started
            // since it was last looked at gets the same treatment as the rest.
            if (s.phase == run_phase::stopping) {
                ask_to_stop(run, s);
            } else if (s.phase == run_phase::killing) {
                kill_all(run, s);
            } else {
                run.shell_reaped =
                    reap_children(run.identity.shell, &run.shell_status) || run.shell_reaped;
            }
        }
    }
    s.outcome.status = run.shell_status;
    return s.outcome;
}

}  // namespace

run_outcome supervise_run(started_run& run, const run_signals& signals, const run_limits& limits) {
    supervision s;
    s.limit_due_ms = monotonic_ms() + limits.limit_ms + limits.grace_ms;
    s.due_ms = s.limit_due_ms;
    return supervise(run, s, signals, limits);
}

run_outcome stop_earlier_run(const run_identity& earlier, const run_signals& signals,
                             const run_limits& limits) {
    started_run run;
    run.identity = earlier;
    run.identity.shell = 0;
    run.shell_reaped = true;
    supervision s;
    s.look_every_ms = 1;
    s.next_look_ms = monotonic_ms() + s.look_every_ms;
    begin_stop(run, s, limits.grace_ms);
    // Not a stop of this job: only a stop signal that comes meanwhile makes it one.
    s.outcome = run_outcome{};
    return supervise(run, s, signals, limits);
}

run_outcome run_shell_command(const char* shell, const char* command, const run_signals& signals,
                              const run_limits& limits) {
    started_run run;
    run_outcome outcome;
    if (!start_run(shell, command, signals, run, outcome.error)) {
        outcome.end = run_end::not_started;
        return outcome;
    }
    return supervise_run(run, signals, limits);
}

}  // namespace ostrel
