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
// Exit status: 0 when the job ran to its end; 1 when the settings file could not be
// read or a completion record could not be written (one line on standard error).

#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "probe_invocation.hpp"
#include "report_files.hpp"
#include "settings_file.hpp"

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
    // A negative length would reach sleep() as an unsigned count of many years:
    // it means no pause instead.
    if (seconds > 0) {
        // A sleep that a signal cuts short is not resumed; the job goes on.
        static_cast<void>(sleep(static_cast<unsigned>(seconds)));
    }
}

int run_job() {
    const std::int64_t start_ms = current_timestamp();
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
            run_probe_group(group);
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
