#include "signal_handling.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "clock.hpp"
#include "errors.hpp"
#include "job_constants.hpp"
#include "signal_names.hpp"
#include "supervision.hpp"

namespace ostrel {

namespace {

constexpr int highest_signal = 64;

// The stop signals taken over, for allow_stops and hold_stops; none until then.
sigset_t installed_stops;
bool installed = false;

bool ignored_now(int sig) {
    struct sigaction current {};
    return sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

void write_text(const char* text) {
    // Nothing can be done about a standard error that is gone: SIGPIPE is ignored,
    // so a write to a pipe without a reader just fails.
    const ssize_t written = write(STDERR_FILENO, text, std::strlen(text));
    static_cast<void>(written);
}

// Runs only while a file is opened: everywhere else the stop signals are blocked.
void on_stop(int sig) { end_by_signal(sig); }

// Fills `signals` from the dispositions as they stand. Each stop signal is looked at first and
// gets `take_over` only if it is not ignored: one that is never has the action, not even for an
// instant, so that nohup's SIGHUP, or a background job's SIGINT, cannot end the job as it starts.
bool read_run_signals(run_signals& signals, const struct sigaction& take_over) {
    signals = run_signals{};
    sigemptyset(&signals.stop);
    sigemptyset(&signals.waited);
    sigemptyset(&signals.shell_default);
    if (sigprocmask(SIG_BLOCK, nullptr, &signals.start_mask) != 0) {
        return false;
    }
    for (int sig = 1; sig <= highest_signal; ++sig) {
        if (!is_stop_signal(sig)) {
            continue;
        }
        struct sigaction before {};
        bool refused = sigaction(sig, nullptr, &before) != 0;
        const bool ignored = !refused && before.sa_handler == SIG_IGN;
        if (!refused && !ignored) {
            refused = sigaction(sig, &take_over, nullptr) != 0;
        }
        if (refused) {
            // A tool that runs the program (valgrind) may keep a real-time signal for
            // itself; it is not the program's to act on.
            if (errno == EINVAL && sig >= SIGRTMIN) {
                continue;
            }
            return false;
        }
        if (ignored) {
            continue;
        }
        sigaddset(&signals.stop, sig);
        sigaddset(&signals.waited, sig);
    }
    if (!ignored_now(SIGTSTP)) {
        sigaddset(&signals.waited, SIGTSTP);
    }
    sigaddset(&signals.waited, SIGCHLD);
    sigaddset(&signals.waited, SIGCONT);
    // As the C library's shell call does: interrupt and quit reach the shell with
    // their default action unless the program's own parent ignored them. So does
    // SIGPIPE, which the program ignores only for itself.
    for (const int sig : {SIGINT, SIGQUIT, SIGPIPE}) {
        if (!ignored_now(sig)) {
            sigaddset(&signals.shell_default, sig);
        }
    }
    signals.child_ignored = ignored_now(SIGCHLD);
    return true;
}

}  // namespace

bool install_signal_handling(run_signals& signals, std::string* err, std::string* warning) {
    struct sigaction stop_action {};
    stop_action.sa_handler = on_stop;
    sigfillset(&stop_action.sa_mask);  // nothing runs inside it: it ends the program
    // The program reaps its children itself, and only needs to hear of their ends.
    struct sigaction child_action {};
    child_action.sa_handler = SIG_DFL;
    child_action.sa_flags = SA_NOCLDSTOP;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    if (!read_run_signals(signals, stop_action) ||
        sigaction(SIGCHLD, &child_action, nullptr) != 0 ||
        sigaction(SIGPIPE, &ignore, nullptr) != 0 ||
        sigprocmask(SIG_BLOCK, &signals.waited, nullptr) != 0) {
        *err = failure({}, "cannot take over its signals", errno);
        return false;
    }
    installed_stops = signals.stop;
    installed = true;
    // Orphans of a run (timeout when its shell is killed, the probe when timeout is)
    // become the program's own children instead of init's, so that a stop still
    // reaches them and they are reaped here.
    // Without it (a kernel or a filter that refuses it) the job still runs, but a stop
    // reaches only what is still below the shell: say so.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
        *warning = failure({}, "cannot keep the orphans of its probe runs", errno);
    }
    return true;
}

void end_by_signal(int sig) {
    char name[16];
    write_text(job_program_name);
    write_text(": stopped by ");
    write_text(signal_name(sig, name));
    write_text("\n");
    // No core file, even for SIGQUIT: it would land in the job directory. Both are
    // plain system calls, as safe here as kill().
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigaction(sig, &default_action, nullptr);
    // The signal is blocked here (in its handler, or everywhere else), so it waits until
    // it is unblocked alone: no other pending signal runs a handler first.
    kill(getpid(), sig);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    // Still here: PID 1 ignores a signal it has no handler for.
    _exit(128 + sig);
}

void allow_stops() {
    if (installed) {
        sigprocmask(SIG_UNBLOCK, &installed_stops, nullptr);
    }
}

void hold_stops() {
    if (installed) {
        sigprocmask(SIG_BLOCK, &installed_stops, nullptr);
    }
}

int take_signal(const run_signals& signals, std::int64_t due_ms) {
    for (;;) {
        timespec wait{};
        const timespec* limit = nullptr;
        if (due_ms != never) {
            const std::int64_t now = monotonic_ms();
            const std::int64_t left = due_ms > now ? due_ms - now : 0;
            wait.tv_sec = static_cast<time_t>(left / 1000);
            wait.tv_nsec = static_cast<long>(left % 1000 * 1000000);
            limit = &wait;
        }
        const int sig = sigtimedwait(&signals.waited, nullptr, limit);
        if (sig > 0) {
            return sig;
        }
        if (errno == EAGAIN) {
            return 0;
        }
        if (errno != EINTR) {
            // Any other failure would come back at once on every try: without this wait
            // the job can neither be stopped nor time its pauses, so it ends here.
            report_error(job_program_name, failure({}, "waiting for signals failed", errno));
            std::exit(EXIT_FAILURE);
        }
        // EINTR: the program was stopped and continued from outside; wait on.
    }
}

bool signal_pending(const sigset_t& among) {
    sigset_t pending;
    if (sigpending(&pending) != 0) {
        return false;
    }
    sigandset(&pending, &pending, &among);
    return sigisemptyset(&pending) == 0;
}

bool stop_self(const run_signals& signals) {
    if (getpid() == 1) {
        return false;
    }
    // A resume or a stop that has come already is taken instead: SIGSTOP would discard
    // the one, and the other is due at once. What comes between this look and the
    // SIGSTOP is the kernel's window (see the rules above).
    sigset_t wakers = signals.stop;
    sigaddset(&wakers, SIGCONT);
    if (signal_pending(wakers)) {
        return false;
    }
    // SIGSTOP, not SIGTSTP, which an orphaned process group drops. The program stops
    // here; the SIGCONT that resumes it waits, blocked, for the caller's next look.
    return kill(getpid(), SIGSTOP) == 0;
}

}  // namespace ostrel
