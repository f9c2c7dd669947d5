#include "run_processes.hpp"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace ostrel {

void signal_process(const process_entry& process, int sig) {
    // A process that is not our child may be reaped at any moment and its id given to a
    // new process, and so may our own once reaped: hold the process by a descriptor,
    // then check that it is still the one that was listed before signalling it.
    process_entry now;
    // Through syscall(): the C library's wrappers are newer than some that build this.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, process.pid, 0U));
    if (pidfd < 0) {
        // Gone; or descriptors refused (kernels before 5.3, filters that deny them): the
        // check then narrows the window to a few instructions, all that can be done.
        if (errno != ESRCH && read_process(process.pid, now) &&
            now.start_ticks == process.start_ticks) {
            kill(process.pid, sig);
        }
        return;
    }
    if (read_process(process.pid, now) && now.start_ticks == process.start_ticks &&
        syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0U) != 0 && errno != ESRCH &&
        read_process(process.pid, now) && now.start_ticks == process.start_ticks) {
        kill(process.pid, sig);
    }
    close(pidfd);
}

std::vector<process_entry> current_run(const run_identity& run, bool shell_reaped) {
    std::vector<process_entry> all;
    if (list_processes(all)) {
        return select_run_processes(all, run);
    }
    process_entry shell;
    if (run.shell != 0 && !shell_reaped && read_process(run.shell, shell)) {
        return {shell};
    }
    return {};
}

bool reap_children(pid_t shell, int* shell_status) {
    bool shell_gone = false;
    for (;;) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid > 0) {
            if (pid == shell && shell_status != nullptr) {
                *shell_status = status;
            }
            shell_gone = shell_gone || pid == shell;
            continue;
        }
        // No child at all: the shell is gone too (reaped by the system when SIGCHLD
        // was ignored as it started).
        return shell_gone || (pid < 0 && errno == ECHILD);
    }
}

}  // namespace ostrel
