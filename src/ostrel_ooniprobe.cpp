// ostrel_ooniprobe: runs one long measurement job in the directory it is started in.
//
// It reads three integers from "ostrel_ooniprobe_in0" (pauses per cycle, cycles,
// seconds per pause), then for each cycle runs the probe once for each of six test
// groups, each through "/bin/sh -c" under "timeout 3600", and sleeps through the
// cycle's pauses. "progress" holds the share of the job done; "result_0.dat" and
// "ostrel_ooniprobe_out0" record its end; the probe's error output is appended to
// "stderr.txt". Arguments, environment and standard input are not read, and nothing
// is written to standard output.
//
// SIGTERM, SIGINT, SIGHUP, SIGQUIT and every other signal that would end it (unless
// ignored at start) stop the job and the probe run in progress; SIGTSTP suspends both
// until SIGCONT. A run still going five seconds after its hour is killed.
//
// Exit status: 0 when the job ran to its end; 1 when the settings file could not be
// read or a completion record could not be written (one line on standard error).
// A stopped job ends by the signal that stopped it (128 + its number as PID 1).

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "job_constants.hpp"
#include "probe_invocation.hpp"
#include "report_files.hpp"
#include "run_processes.hpp"
#include "run_supervisor.hpp"
#include "settings_file.hpp"
#include "signal_handling.hpp"

namespace ostrel {

namespace {

/// Wall-clock milliseconds since the epoch; a clock change during the job shows in its elapsed
/// time.
std::int64_t current_timestamp() {
    timeval now{};
    gettimeofday(&now, nullptr);
    return std::int64_t{now.tv_sec} * 1000 + std::int64_t{now.tv_usec} / 1000;
}

void report_error(const std::string& message) {
    static_cast<void>(std::fprintf(stderr, "ostrel_ooniprobe: %s\n", message.c_str()));
}

// Progress is a courtesy to whoever watches the job: a failed write never stops
// it, and is told once rather than after every pause.
void note_progress(const char* text, bool& failure_told) {
    std::string err;
    if (!write_progress(text, &err) && !failure_told) {
        report_error(err);
        failure_told = true;
    }
}

// A pause is a wait for the job's signals until it is due, on the monotonic clock: a
// suspension neither cuts it short nor lengthens it, and it ends when it was due or at
// the resume if that is later. Leftovers of earlier runs are reaped as they end.
void pause_for(std::int32_t seconds, const run_signals& signals) {
    // A negative length would reach the system as many years: it means no pause instead.
    if (seconds <= 0) {
        return;
    }
    const std::int64_t due_ms = monotonic_ms() + std::int64_t{seconds} * 1000;
    bool suspended = false;
    for (;;) {
        const int sig = take_signal(signals, suspended ? -1 : due_ms);
        if (sig == 0) {
            return;
        }
        if (sigismember(&signals.stop, sig) == 1) {
            end_by_signal(sig);
        } else if (sig == SIGTSTP) {
            suspended = true;
            stop_self(signals);
        } else if (sig == SIGCONT) {
            suspended = false;
        } else if (sig == SIGCHLD) {
            reap_children(0);
        }
    }
}

// A closed standard stream would make the next file opened take its number: a record
// would then be the program's standard error, and a stop message would land in it.
void fill_standard_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            const int null_fd = open("/dev/null", O_RDWR | O_NOCTTY);
            if (null_fd >= 0 && null_fd != fd) {  // the lowest free number, so not expected
                close(null_fd);
            }
        }
    }
}

// Where a run that could not be started or had to be killed is told; the job goes
// on either way. A stop ends the job here.
void note_run(const char* group, const run_outcome& outcome) {
    switch (outcome.end) {
        case run_end::finished:
            break;
        case run_end::not_started:
            report_error(std::string(group) + ": cannot start " + shell_path + ": " +
                         std::strerror(outcome.error));
            break;
        case run_end::killed_at_limit:
            report_error(std::string(group) + ": killed " +
                         std::to_string(probe_kill_grace_seconds) + " s after its time limit");
            break;
        case run_end::stopped:
            end_by_signal(outcome.signal);
    }
}

int run_job() {
    const std::int64_t start_ms = current_timestamp();
    fill_standard_streams();
    run_signals signals{};
    std::string err;
    std::string warning;
    if (!install_signal_handling(signals, &err, &warning)) {
        report_error(err);
        return 1;
    }
    if (!warning.empty()) {
        report_error(warning);
    }
    const run_limits limits;  // the hour of the command line, and the grace after it
    job_settings settings;
    // Nothing is written yet: a stop may end the program while it reads (a FIFO, say).
    allow_stops();
    const bool settings_read = read_job_settings(settings, &err);
    hold_stops();
    if (!settings_read) {
        report_error(err);
        return 1;
    }
    bool progress_failure_told = false;
    note_progress(progress_start_text, progress_failure_told);

    for (std::int32_t cycle = 0; cycle < settings.cycles; ++cycle) {
        for (const char* group : probe_groups) {
            note_run(group, run_probe_group(group, signals, limits));
        }
        for (std::int32_t pause = 0; pause < settings.pauses_per_cycle; ++pause) {
            pause_for(settings.pause_seconds, signals);
            const float fraction =
                progress_fraction(cycle, pause, settings.cycles, settings.pauses_per_cycle);
            note_progress(format_progress_fraction(fraction).c_str(), progress_failure_told);
        }
    }

    // Without its result marker the job has not succeeded, whatever the report would say.
    if (!write_result_marker(&err)) {
        report_error(err);
        return 1;
    }
    const std::int64_t end_ms = current_timestamp();
    if (!write_output_report(end_ms - start_ms, &err)) {
        report_error(err);
        return 1;
    }
    note_progress(progress_end_text, progress_failure_told);
    return 0;
}

}  // namespace

}  // namespace ostrel

int main() { return ostrel::run_job(); }
