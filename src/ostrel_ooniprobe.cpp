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
// SIGTERM, SIGINT, SIGHUP and SIGQUIT (unless ignored at start) stop the job and the
// probe run in progress; SIGTSTP suspends both until SIGCONT. A run still going five
// seconds after its hour is killed.
//
// Exit status: 0 when the job ran to its end; 1 when the settings file could not be
// read or a completion record could not be written (one line on standard error).
// A stopped job ends by the signal that stopped it (128 + its number as PID 1).

#include <sys/time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "probe_invocation.hpp"
#include "report_files.hpp"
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

void pause_for(std::int32_t seconds) {
    // A negative length would reach the system as many years: it means no pause instead.
    if (seconds <= 0) {
        return;
    }
    // Only the program's own handlers cut a sleep short: a suspension, or a leftover
    // process reaped. The pause still ends when it was due, or at the resume if that
    // is later. The monotonic clock goes on while the program is stopped.
    const std::int64_t due_ms = monotonic_ms() + std::int64_t{seconds} * 1000;
    timespec length{seconds, 0};
    while (nanosleep(&length, nullptr) != 0 && errno == EINTR) {
        const std::int64_t rest_ms = due_ms - monotonic_ms();
        if (rest_ms <= 0) {
            return;
        }
        length.tv_sec = static_cast<time_t>(rest_ms / 1000);
        length.tv_nsec = static_cast<long>(rest_ms % 1000 * 1000000);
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
    const run_signals& signals = install_signal_handling();
    const run_limits limits;  // the hour of the command line, and the grace after it
    job_settings settings;
    std::string err;
    if (!read_job_settings(settings, &err)) {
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
            pause_for(settings.pause_seconds);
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
