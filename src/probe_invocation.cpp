#include "probe_invocation.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

#include "run_processes.hpp"

namespace ostrel {

namespace {

enum class run_phase {
    running,   // waiting for the shell to end
    stopping,  // its processes were sent SIGTERM; waiting for them, at most the grace
    killing,   // they were sent SIGKILL; waiting for them to vanish
};

struct run_state {
    pid_t self = 0;
    pid_t shell = 0;
    bool shell_reaped = false;
    // The shell's start time: what started no earlier, below the program, is the run's.
    unsigned long long start_ticks = 0;
    bool start_known = false;
    run_phase phase = run_phase::running;
    bool suspended = false;
    std::int64_t deadline_ms = 0;
    run_outcome outcome;
    std::vector<process_entry> asked_to_stop;
    // What earlier runs left running as this one started, and so is not the run's.
    std::vector<process_entry> earlier;
};

void reap_children(run_state& run) {
    for (;;) {
        const pid_t pid = waitpid(-1, nullptr, WNOHANG);
        if (pid > 0) {
            run.shell_reaped = run.shell_reaped || pid == run.shell;
            continue;
        }
        // No child at all: the shell is gone too (reaped by the system when SIGCHLD
        // was ignored at start).
        if (pid < 0 && errno == ECHILD) {
            run.shell_reaped = true;
        }
        return;
    }
}

// The run's processes still there, zombies of other parents included; reaps ours first.
std::vector<process_entry> current_run(run_state& run) {
    // The shell's start time, while it is certainly there: it may have ended already,
    // killed by the same Ctrl-C that stops the job, and be reaped below.
    process_entry shell;
    if (!run.start_known && !run.shell_reaped && read_process(run.shell, shell)) {
        run.start_ticks = shell.start_ticks;
        run.start_known = true;
    }
    reap_children(run);
    std::vector<process_entry> all;
    if (run.start_known && list_processes(all)) {
        return select_run_processes(all, run.self, run.start_ticks, run.earlier);
    }
    // Without /proc only the shell itself can be reached.
    if (!run.shell_reaped) {
        shell.pid = run.shell;
        shell.parent = run.self;
        return {shell};
    }
    return {};
}

// Sends `sig` to every process of the run; false once none is left.
bool signal_run(run_state& run, int sig) {
    const std::vector<process_entry> processes = current_run(run);
    for (const process_entry& process : processes) {
        signal_process(process, run.self, sig);
    }
    return !processes.empty();
}

// Sends `sig`, then `then` unless 0, to each of `processes` not on `done`, and puts
// it there; true if any was new. Once more after an exec (see same_program).
bool signal_unlisted(const run_state& run, const std::vector<process_entry>& processes,
                     std::vector<process_entry>& done, int sig, int then = 0) {
    bool found_new = false;
    for (const process_entry& process : processes) {
        if (!listed(done, process)) {
            signal_process(process, run.self, sig);
            if (then != 0) {
                signal_process(process, run.self, then);
            }
            done.push_back(process);
            found_new = true;
        }
    }
    return found_new;
}

// SIGTERM, as timeout itself sends at the limit, then SIGCONT so that a suspended
// process can act on it; once per process, since a second SIGTERM means "now" to
// some programs. Once more after an exec: a child that got it between fork and exec
// may have caught it with its parent's handler, which the exec then forgot.
bool ask_run_to_stop(run_state& run) {
    const std::vector<process_entry> processes = current_run(run);
    signal_unlisted(run, processes, run.asked_to_stop, SIGTERM, SIGCONT);
    return !processes.empty();
}

// Returns true once the run is over.
bool kill_run(run_state& run, std::int64_t grace_ms) {
    run.phase = run_phase::killing;
    run.deadline_ms = monotonic_ms() + grace_ms;
    return !signal_run(run, SIGKILL);
}

bool on_stop_signal(run_state& run, int sig, std::int64_t grace_ms) {
    if (run.outcome.end != run_end::stopped) {
        run.outcome.end = run_end::stopped;
        run.outcome.signal = sig;
    }
    switch (run.phase) {
        case run_phase::running:
            run.phase = run_phase::stopping;
            run.suspended = false;
            run.deadline_ms = monotonic_ms() + grace_ms;
            return !ask_run_to_stop(run);
        case run_phase::stopping:  // a second stop: no more grace
            return kill_run(run, grace_ms);
        case run_phase::killing:
            return false;
    }
    return false;
}

bool on_deadline(run_state& run, std::int64_t grace_ms) {
    switch (run.phase) {
        case run_phase::running:  // a grace past the limit that timeout enforces
            run.outcome.end = run_end::killed_at_limit;
            return kill_run(run, grace_ms);
        case run_phase::stopping:
            return kill_run(run, grace_ms);
        case run_phase::killing:
            // What even SIGKILL has not ended in a grace (stuck in the kernel) is
            // left behind rather than waited for without end.
            return true;
    }
    return true;
}

// SIGSTOP to every process of the run. One that was being started as the list was
// read would escape it, and so would the child of a process stopped in the middle
// of a fork, which stops only once the fork is done. So the list is read again until
// every process on it has stopped and none is new. The short waits for that happen
// only here, at a suspension, and end at the latest after a grace (a process stuck in
// the kernel cannot stop).
void stop_run_in_place(run_state& run, std::int64_t grace_ms) {
    constexpr timespec a_moment{0, 1000000};
    // A process ends the system call it is in before it stops (a write to a log, say):
    // on a loaded machine that can take a while, so give it as long as a stop would.
    const std::int64_t give_up_ms = monotonic_ms() + grace_ms;
    std::vector<process_entry> stopped;
    while (monotonic_ms() < give_up_ms) {
        const std::vector<process_entry> processes = current_run(run);
        const bool all_stopped =
            std::all_of(processes.begin(), processes.end(), [](const process_entry& process) {
                return process.state == 'T' || process.state == 't' || process.state == 'Z' ||
                       process.state == 'X';
            });
        const bool found_new = signal_unlisted(run, processes, stopped, SIGSTOP);
        if (!found_new && all_stopped) {
            return;
        }
        if (!found_new) {
            nanosleep(&a_moment, nullptr);
        }
    }
}

// Each SIGTSTP stops the run and the program, even one that comes while they are
// suspended: it has discarded the SIGCONT that would have resumed them.
void on_suspend_signal(run_state& run, std::int64_t grace_ms) {
    if (run.phase != run_phase::running) {
        return;
    }
    stop_run_in_place(run, grace_ms);
    run.suspended = true;
    // SIGSTOP, not the default action of SIGTSTP, which an orphaned process group drops.
    // The program stops right here; its SIGCONT then waits, blocked, for the loop.
    // PID 1 cannot stop itself and waits in the loop for SIGCONT instead.
    if (run.self != 1) {
        kill(run.self, SIGSTOP);
    }
}

void on_continue_signal(run_state& run, std::int64_t grace_ms) {
    if (run.phase != run_phase::running) {
        return;
    }
    if (run.suspended) {
        run.suspended = false;
        signal_run(run, SIGCONT);
    }
    // Suspended, by SIGTSTP or with its whole session: timeout's own hour may have
    // passed meanwhile. It acts on it now, and the run gets its grace from here.
    run.deadline_ms = std::max(run.deadline_ms, monotonic_ms() + grace_ms);
}

bool on_signal(run_state& run, int sig, const run_signals& signals, const run_limits& limits) {
    if (sig == SIGCHLD) {
        // After a stop, each end is a moment to look again: what the run started
        // since it was last looked at gets the same treatment as the rest.
        switch (run.phase) {
            case run_phase::running:
                reap_children(run);
                return run.shell_reaped;
            case run_phase::stopping:
                return !ask_run_to_stop(run);
            case run_phase::killing:
                return !signal_run(run, SIGKILL);
        }
    }
    if (sigismember(&signals.stop, sig) == 1) {
        return on_stop_signal(run, sig, limits.grace_ms);
    }
    if (sig == SIGTSTP) {
        on_suspend_signal(run, limits.grace_ms);
    } else if (sig == SIGCONT) {
        on_continue_signal(run, limits.grace_ms);
    }
    return false;
}

// Signals are taken one at a time, synchronously, so none can land between a
// check and the wait that follows it; and no child is reaped between finding it
// and signalling it.
run_outcome wait_for_run(run_state& run, const sigset_t& waited, const run_signals& signals,
                         const run_limits& limits) {
    for (;;) {
        timespec timeout{};
        const timespec* wait_limit = nullptr;
        // A run that waits with the program for a resume has no deadline meanwhile.
        if (!(run.suspended && run.phase == run_phase::running)) {
            const std::int64_t left = std::max<std::int64_t>(0, run.deadline_ms - monotonic_ms());
            timeout.tv_sec = static_cast<time_t>(left / 1000);
            timeout.tv_nsec = static_cast<long>(left % 1000 * 1000000);
            wait_limit = &timeout;
        }
        const int sig = sigtimedwait(&waited, nullptr, wait_limit);
        if (sig < 0) {
            if (errno == EAGAIN && on_deadline(run, limits.grace_ms)) {
                return run.outcome;
            }
            continue;
        }
        if (on_signal(run, sig, signals, limits)) {
            return run.outcome;
        }
    }
}

// Only when the program has children left (a run leaves processes behind rarely) is
// /proc read, to tell them from the run about to start.
void note_earlier_processes(pid_t self, std::vector<process_entry>& earlier) {
    pid_t ended = 0;
    while ((ended = waitpid(-1, nullptr, WNOHANG)) > 0) {
    }
    if (ended < 0) {  // no child at all, so no descendant either
        return;
    }
    std::vector<process_entry> all;
    if (list_processes(all)) {
        earlier = select_run_processes(all, self, 0);
    }
}

void set_child_action(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = SA_NOCLDSTOP;
    sigaction(SIGCHLD, &action, nullptr);
}

}  // namespace

std::int64_t monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

bool format_probe_command(char (&command)[probe_command_size], const char* group) {
    const int length =
        std::snprintf(command, sizeof command, probe_command_template, probe_name, probe_version,
                      probe_platform, probe_version, group, software_version);
    return length >= 0 && static_cast<std::size_t>(length) < sizeof command;
}

bool start_shell_run(const char* shell, const char* command, const run_signals& signals,
                     started_run& run, int* error) {
    sigemptyset(&run.waited);
    sigorset(&run.waited, &signals.stop, &signals.suspend);
    sigaddset(&run.waited, SIGCHLD);
    sigaddset(&run.waited, SIGCONT);
    // Blocked before the shell exists: a signal from here on waits for the loop,
    // which then knows the run it belongs to.
    sigprocmask(SIG_BLOCK, &run.waited, &run.previous);

    // The shell starts as the C library's shell call starts it: the same arguments
    // and environment, the program's signal mask from its start, and the default
    // action for what the program handles or ignores only for itself.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigmask(&attributes, &signals.start_mask);
    posix_spawnattr_setsigdefault(&attributes, &signals.shell_default);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char shell_name[] = "sh";
    char option[] = "-c";
    // posix_spawn takes the arguments as non-const, as execve does, and changes none.
    char* const argv[] = {shell_name, option, const_cast<char*>(command), nullptr};
    run.self = getpid();
    note_earlier_processes(run.self, run.earlier);
    const int spawn_error = posix_spawn(&run.shell, shell, nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    if (spawn_error != 0) {
        sigprocmask(SIG_SETMASK, &run.previous, nullptr);
        *error = spawn_error;
        return false;
    }
    // SIGCHLD ignored at start passes to the shell as ignored, but the run needs to
    // hear of its shell's end, and to keep its id until reaped.
    if (signals.child_ignored) {
        set_child_action(SIG_DFL);
        // The system may have reaped the shell already, and no SIGCHLD will come.
        run.shell_reaped = waitpid(run.shell, nullptr, WNOHANG) != 0;
    }
    return true;
}

bool note_run_start(started_run& run) {
    // Not reaped, the shell keeps its id: what /proc shows under it is the shell.
    process_entry entry;
    if (run.start_ticks == 0 && !run.shell_reaped && read_process(run.shell, entry)) {
        run.start_ticks = entry.start_ticks;
    }
    return run.start_ticks != 0;
}

bool start_probe_run(const char* group, const run_signals& signals, started_run& run, int* error) {
    char command[probe_command_size];
    if (!format_probe_command(command, group)) {
        *error = ENAMETOOLONG;  // never: the groups are built in and all fit
        return false;
    }
    return start_shell_run(shell_path, command, signals, run, error);
}

run_outcome supervise_run(started_run& run, const run_signals& signals, const run_limits& limits) {
    run_state state;
    state.self = run.self;
    state.shell = run.shell;
    state.shell_reaped = run.shell_reaped;
    state.start_ticks = run.start_ticks;
    state.start_known = run.start_ticks != 0;
    state.earlier = std::move(run.earlier);
    state.deadline_ms = monotonic_ms() + limits.limit_ms + limits.grace_ms;
    if (!state.shell_reaped) {
        wait_for_run(state, run.waited, signals, limits);
    }
    if (signals.child_ignored) {
        set_child_action(SIG_IGN);
    }
    if (state.outcome.end != run_end::stopped) {
        sigprocmask(SIG_SETMASK, &run.previous, nullptr);
    }
    return state.outcome;
}

run_outcome run_shell_command(const char* shell, const char* command, const run_signals& signals,
                              const run_limits& limits) {
    started_run run;
    int error = 0;
    if (!start_shell_run(shell, command, signals, run, &error)) {
        run_outcome outcome;
        outcome.end = run_end::not_started;
        outcome.error = error;
        return outcome;
    }
    return supervise_run(run, signals, limits);
}

run_outcome run_probe_group(const char* group, const run_signals& signals,
                            const run_limits& limits) {
    started_run run;
    int error = 0;
    if (!start_probe_run(group, signals, run, &error)) {
        run_outcome outcome;
        outcome.end = run_end::not_started;
        outcome.error = error;
        return outcome;
    }
    return supervise_run(run, signals, limits);
}

}  // namespace ostrel
