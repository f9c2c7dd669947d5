#include "run_supervisor.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <utility>
#include <vector>

#include "clock.hpp"
#include "run_processes.hpp"

namespace ostrel {

namespace {

// What `timeout` exits with when it stopped its command at the limit.
constexpr int timeout_status = 124;

// What the loop has done to the processes it watches: facts of the system, apart from the
// supervision's own state.
struct watched_run {
    run_identity identity;  ///< none in a pause; an earlier start's holds no shell of ours
    bool shell_reaped = false;
    int shell_status = -1;
    std::vector<process_entry> asked_to_stop;  ///< sent SIGTERM and SIGCONT
    std::vector<process_entry> stopped;        ///< sent SIGSTOP and not resumed since
};

std::vector<process_entry> look_at(watched_run& run) {
    run.shell_reaped = reap_children(run.identity.shell, &run.shell_status) || run.shell_reaped;
    return current_run(run.identity, run.shell_reaped);
}

// SIGTERM, as timeout itself sends at the limit, then SIGCONT so that a stopped process
// can act on it; once per process, since a second SIGTERM means "now" to some programs.
// Once more after an exec: a child that got it between fork and exec may have caught it
// with its parent's handler, which the exec then forgot. True if the run had processes.
bool ask_to_stop(watched_run& run) {
    const std::vector<process_entry> processes = look_at(run);
    for (const process_entry& process : processes) {
        if (!listed(run.asked_to_stop, process)) {
            signal_process(process, SIGTERM);
            signal_process(process, SIGCONT);
            run.asked_to_stop.push_back(process);
        }
    }
    return !processes.empty();
}

bool kill_all(watched_run& run) {
    const std::vector<process_entry> processes = look_at(run);
    for (const process_entry& process : processes) {
        signal_process(process, SIGKILL);
    }
    return !processes.empty();
}

// SIGSTOP to every process of the run that is not stopped: one that was being started as
// /proc was read, the child of a process stopped in the middle of a fork, and one that
// another process of the run has resumed since. True once a look finds them all stopped.
bool stop_in_place(watched_run& run) {
    bool all_stopped = true;
    for (const process_entry& process : look_at(run)) {
        // A process whose first thread has ended shows as ended while its other threads
        // go on: it gets SIGSTOP too, which does nothing to one that has really ended.
        const bool ended = process.state == 'Z' || process.state == 'X';
        if (!is_stopped(process) || ended) {
            signal_process(process, SIGSTOP);
            all_stopped = all_stopped && ended;
            // Only what the suspension stopped is resumed: not a process stopped for
            // reasons of its own before.
            if (!listed(run.stopped, process)) {
                run.stopped.push_back(process);
            }
        }
    }
    return all_stopped;
}

// Resumes what the suspension stopped, what has left the run since included.
void resume_stopped(watched_run& run) {
    for (const process_entry& process : run.stopped) {
        signal_process(process, SIGCONT);
    }
    run.stopped.clear();
}

// Carries out `todo` in its order; true, with `answer` set, when a look or the program's own
// stop found what the supervision has to hear of.
bool carry_out(const actions& todo, watched_run& run, const run_signals& signals,
               journal_file& journal, event& answer) {
    if (todo.journal_suspended) {
        journal_signal(journal, journal_event::suspended, SIGTSTP);
    }
    if (todo.journal_continued) {
        journal_signal(journal, journal_event::continued, SIGCONT);
    }
    if (todo.resume_stopped) {
        resume_stopped(run);
    }
    answer = event{};
    answer.kind = event_kind::looked;
    switch (todo.then) {
        case look::none:
            break;
        case look::reap:
            answer.kind = event_kind::reaped;
            run.shell_reaped =
                reap_children(run.identity.shell, &run.shell_status) || run.shell_reaped;
            break;
        case look::stop_in_place:
            answer.all_stopped = stop_in_place(run);
            break;
        case look::ask_to_stop:
            answer.anything_left = ask_to_stop(run);
            break;
        case look::kill_all:
            answer.anything_left = kill_all(run);
            break;
    }
    if (todo.stop_self) {  // never with a look
        answer.kind = event_kind::self_stopped;
        answer.resumed = stop_self(signals);
    } else if (todo.then == look::none) {
        return false;
    }
    answer.shell_gone = run.shell_reaped;
    answer.now_ms = monotonic_ms();
    return true;
}

// The next signal, or the time once the supervision has to act of its own.
event next_event(const supervision& s, const run_signals& signals) {
    const int sig = take_signal(signals, next_wake_ms(s));
    event e;
    e.now_ms = monotonic_ms();
    if (sig == 0) {
        e.kind = event_kind::time;
    } else if (sigismember(&signals.stop, sig) == 1) {
        e.kind = event_kind::stop;
        e.sig = sig;
    } else if (sig == SIGTSTP) {
        e.kind = event_kind::suspend;
    } else if (sig == SIGCONT) {
        e.kind = event_kind::resume;
    } else {
        e.kind = event_kind::child;  // SIGCHLD, the last of signals.waited
    }
    return e;
}

// The loop, from whatever phase `s` is in, `todo` first, until the supervision is over. Signals
// are taken one at a time, synchronously, so none can land between a look and what is done
// about it, and no child is reaped between being listed and being signalled.
run_outcome supervise(supervision& s, actions todo, watched_run& run, const run_signals& signals,
                      journal_file& journal) {
    for (;;) {
        event answer;
        while (carry_out(todo, run, signals, journal, answer)) {
            todo = take_event(s, answer);
        }
        if (supervision_over(s) && !signal_pending(signals.waited)) {
            break;
        }
        todo = take_event(s, next_event(s, signals));
    }
    run_outcome outcome;
    outcome.end = s.end;
    outcome.signal = s.signal;
    outcome.status = run.shell_status;
    return outcome;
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

run_outcome supervise_run(started_run& run, const run_signals& signals, const run_limits& limits,
                          journal_file& journal) {
    // Lent to the loop and given back: a copy would cost each run an allocation.
    watched_run watched;
    watched.identity = std::move(run.identity);
    watched.shell_reaped = run.shell_reaped;
    watched.shell_status = run.shell_status;
    supervision s = run_supervision(monotonic_ms(), limits, run.shell_reaped);
    const run_outcome outcome = supervise(s, {}, watched, signals, journal);
    run.identity = std::move(watched.identity);
    run.shell_reaped = watched.shell_reaped;
    run.shell_status = watched.shell_status;
    return outcome;
}

run_outcome stop_earlier_run(const run_identity& earlier, const run_signals& signals,
                             const run_limits& limits, journal_file& journal) {
    watched_run watched;
    watched.identity = earlier;
    actions first;
    supervision s = earlier_run_supervision(monotonic_ms(), limits, first);
    return supervise(s, first, watched, signals, journal);
}

run_outcome supervise_pause(std::int64_t pause_ms, const run_signals& signals,
                            journal_file& journal) {
    watched_run nothing;
    supervision s = pause_supervision(monotonic_ms(), pause_ms);
    return supervise(s, {}, nothing, signals, journal);
}

run_verdict judge_run(const run_outcome& outcome) {
    switch (outcome.end) {
        case run_end::not_started:
            return run_verdict::not_started;
        case run_end::killed_at_limit:
            return run_verdict::limit;
        case run_end::stopped:
            return run_verdict::stopped;
        case run_end::finished:
            break;
    }
    // A status that could not be known (the system reaped the shell) is no success.
    if (outcome.status >= 0 && WIFEXITED(outcome.status)) {
        const int code = WEXITSTATUS(outcome.status);
        if (code == 0) {
            return run_verdict::ok;
        }
        if (code == timeout_status) {
            return run_verdict::limit;
        }
    }
    return run_verdict::failed;
}

}  // namespace ostrel
