#include "signal_handling.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <initializer_list>

namespace ostrel {

namespace {

constexpr int stop_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

run_signals job_signals{};

volatile sig_atomic_t continued = 0;

bool ignored_now(int sig) {
    struct sigaction current {};
    return sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// The signals that must not interrupt a handler of ours: no handler runs inside another,
// and the first stop signal is the one the program ends by.
sigset_t handler_mask() {
    sigset_t mask;
    sigemptyset(&mask);
    for (const int sig : stop_signals) {
        sigaddset(&mask, sig);
    }
    sigaddset(&mask, SIGTSTP);
    sigaddset(&mask, SIGCHLD);
    return mask;
}

void write_text(const char* text) {
    // Nothing can be done about a standard error that is gone: SIGPIPE is ignored,
    // so a write to a pipe without a reader just fails.
    const ssize_t written = write(STDERR_FILENO, text, std::strlen(text));
    static_cast<void>(written);
}

void on_stop(int sig) { end_by_signal(sig); }

void on_continue(int /*sig*/) { continued = 1; }

// PID 1 cannot stop itself; it waits for SIGCONT instead, still open to a stop.
// SIGCONT is blocked all along, so one sent right after SIGTSTP waits here for
// the handler instead of being dropped; and a SIGTSTP discards any older one.
void wait_for_continue() {
    continued = 0;
    struct sigaction note {};
    note.sa_handler = on_continue;
    struct sigaction previous {};
    sigaction(SIGCONT, &note, &previous);
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    for (const int sig : stop_signals) {
        sigdelset(&mask, sig);
    }
    sigdelset(&mask, SIGCONT);
    sigdelset(&mask, SIGCHLD);
    while (continued == 0) {
        sigsuspend(&mask);
    }
    sigaction(SIGCONT, &previous, nullptr);
}

// Outside a run there is no run to suspend: the program stops itself. A pause
// interrupted here goes on afterwards until it was due.
void on_suspend(int /*sig*/) {
    const int saved_errno = errno;
    if (getpid() == 1) {
        wait_for_continue();
    } else {
        kill(getpid(), SIGSTOP);
    }
    errno = saved_errno;
}

// Leftovers of earlier runs, and any orphan when the program is PID 1, are reaped
// as they end. During a run SIGCHLD is blocked and the run reaps its own.
void on_child(int /*sig*/) {
    const int saved_errno = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved_errno;
}

void install(int sig, void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_mask = handler_mask();
    action.sa_flags = flags;
    sigaction(sig, &action, nullptr);
}

}  // namespace

run_signals current_run_signals() {
    run_signals signals{};
    sigemptyset(&signals.stop);
    sigemptyset(&signals.suspend);
    sigemptyset(&signals.shell_default);
    sigprocmask(SIG_BLOCK, nullptr, &signals.start_mask);
    for (const int sig : stop_signals) {
        if (!ignored_now(sig)) {
            sigaddset(&signals.stop, sig);
        }
    }
    if (!ignored_now(SIGTSTP)) {
        sigaddset(&signals.suspend, SIGTSTP);
    }
    // As the C library's shell call does: interrupt and quit reach the shell with
    // their default action unless the program's own parent ignored them. So does
    // SIGPIPE, which the program ignores only for itself.
    for (const int sig : {SIGINT, SIGQUIT, SIGPIPE}) {
        if (!ignored_now(sig)) {
            sigaddset(&signals.shell_default, sig);
        }
    }
    signals.child_ignored = ignored_now(SIGCHLD);
    return signals;
}

const run_signals& install_signal_handling() {
    job_signals = current_run_signals();
    for (const int sig : stop_signals) {
        // One that was ignored at start stays so: nohup and background jobs rely on it.
        if (sigismember(&job_signals.stop, sig) == 1) {
            install(sig, on_stop, 0);
        }
    }
    if (sigismember(&job_signals.suspend, SIGTSTP) == 1) {
        install(SIGTSTP, on_suspend, SA_RESTART);
    }
    if (!job_signals.child_ignored) {
        install(SIGCHLD, on_child, SA_RESTART | SA_NOCLDSTOP);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);
    // A mask inherited from the parent must not hold back a stop; the shell still
    // starts with that mask. SIGCONT still resumes the program when blocked, and
    // waits for whoever asks for it (see wait_for_continue).
    const sigset_t ours = handler_mask();
    sigprocmask(SIG_UNBLOCK, &ours, nullptr);
    sigset_t resume;
    sigemptyset(&resume);
    sigaddset(&resume, SIGCONT);
    sigprocmask(SIG_BLOCK, &resume, nullptr);
    // Orphans of a run (timeout when its shell is killed, the probe when timeout is)
    // become the program's own children instead of init's, so that a stop still
    // reaches them and they are reaped here.
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    return job_signals;
}

const char* stop_signal_name(int sig) {
    switch (sig) {
        case SIGHUP:
            return "SIGHUP";
        case SIGINT:
            return "SIGINT";
        case SIGQUIT:
            return "SIGQUIT";
        case SIGTERM:
            return "SIGTERM";
        default:
            return "a signal";
    }
}

void end_by_signal(int sig) {
    write_text("ostrel_ooniprobe: stopped by ");
    write_text(stop_signal_name(sig));
    write_text("\n");
    // No core file, even for SIGQUIT: it would land in the job directory. Both are
    // plain system calls, as safe here as kill().
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigaction(sig, &default_action, nullptr);
    // The signal is blocked here (in its handler, or during a run), so it waits until
    // it is unblocked alone: no other pending signal runs a handler first.
    kill(getpid(), sig);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    // Still here: PID 1 ignores a signal it has no handler for.
    _exit(128 + sig);
}

}  // namespace ostrel
