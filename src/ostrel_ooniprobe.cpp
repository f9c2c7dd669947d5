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
// With a file "ostrel_ooniprobe_state" in the directory, the job is resumable: it keeps
// its state there, written whole and durably at each step, and a later start goes on
// from the first step not done instead of beginning again. Without one, no state is
// written and every start is a new job.
//
// With a file "ostrel_ooniprobe_journal" in the directory, the job appends a line to it for
// each start, run, cycle's pauses, suspension, stop and end: a record for people, which
// the job goes on without when it cannot be written.
//
// Exit status: 0 when the job ran to its end, or its state says it did; 1 when the
// settings file could not be read, a completion record could not be written, the
// signals could not be taken over or waited for, or the state forbids going on (one line
// on standard error). A stopped job ends by the
// signal that stopped it (128 + its number as PID 1).

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "clock.hpp"
#include "errors.hpp"
#include "file_reading.hpp"
#include "file_writing.hpp"
#include "job_constants.hpp"
#include "job_course.hpp"
#include "journal_file.hpp"
#include "numbers.hpp"
#include "probe_invocation.hpp"
#include "process_table.hpp"
#include "report_files.hpp"
#include "run_supervisor.hpp"
#include "settings_file.hpp"
#include "signal_handling.hpp"
#include "state_file.hpp"
#include "state_writer.hpp"

namespace ostrel {

namespace {

// Progress is a courtesy to whoever watches the job: a failed write never stops
// it, and is told once rather than after every pause.
void note_failed_progress(const std::string& err, bool& failure_told) {
    if (!failure_told) {
        report_error(job_program_name, err);
        failure_told = true;
    }
}

void note_progress(const char* text, bool& failure_told) {
    std::string err;
    if (!write_progress(text, &err)) {
        note_failed_progress(err, failure_told);
    }
}

// A stop ends the job here, with its journal's line.
void end_if_stopped(journal_file& journal, const run_outcome& outcome) {
    if (outcome.end == run_end::stopped) {
        journal_signal(journal, journal_event::stopped, outcome.signal);
        end_by_signal(outcome.signal);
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
void note_run(const char* group, const run_outcome& outcome, journal_file& journal) {
    switch (outcome.end) {
        case run_end::finished:
            break;
        case run_end::not_started:
            report_error(job_program_name,
                         failure(group, std::string("cannot start ") + shell_path, outcome.error));
            break;
        case run_end::killed_at_limit:
            report_error(job_program_name, std::string(group) + ": killed " +
                                               decimal(probe_kill_grace_seconds) +
                                               " s after its time limit");
            break;
        case run_end::stopped:
            end_if_stopped(journal, outcome);
    }
}

// What a start that ends before its course exits with; none for a start that goes on.
using early_exit = std::optional<int>;
constexpr early_exit go_on = std::nullopt;

// The job's state, and whether it is kept in a state file.
struct resumable_job {
    job_state state;
    bool resumable = false;
    bool resumed = false;                // goes on from an earlier start's state
    bool failure_told = false;           // of a state write
    bool progress_failure_told = false;  // of a progress write
    std::int64_t resumed_pause_ms = -1;  // what is left of a pause under way at the start
    int lock_fd = -1;                    // the lock file this start holds locked
    journal_file journal;                // if the job directory holds one
};

// A job that cannot go on says why, in its journal too; its exit status.
int fail(resumable_job& job, const std::string& err) {
    report_error(job_program_name, err);
    journal_failed(job.journal, err);
    return 1;
}

// A start whose lock file was removed or replaced may no longer be the only one: another
// may have taken a lock of its own and gone on with the job. It stops before its next step,
// said once; true while the lock is still its own (always, for a job that keeps no state).
bool still_locked(const resumable_job& job) {
    std::string err;
    if (job.resumable && !lock_still_held(job.lock_fd, &err)) {
        report_error(job_program_name, err);
        return false;
    }
    return true;
}

// The journal's lines first, on disk: no state ever counts a step whose line could be lost.
bool write_state(resumable_job& job, std::string* err) {
    sync_journal(job.journal);
    return write_job_state_file(job.state, err);
}

// A state that cannot be written is told once and the job goes on: the next write may
// succeed, and a start that finds the older state only repeats some steps. False when the
// job must stop, its lock lost, without writing it.
bool save_state(resumable_job& job) {
    if (!still_locked(job)) {
        return false;
    }
    std::string err;
    if (job.resumable && !write_state(job, &err) && !job.failure_told) {
        report_error(job_program_name, err);
        job.failure_told = true;
    }
    return true;
}

// What a start makes of the state file as it reads it now.
bool plan_from_state_file(const job_settings& settings, std::int64_t start_ms, bool& present,
                          resume_plan& plan, std::string* err) {
    std::string text;
    if (!read_job_state_file(text, present, err)) {
        return false;
    }
    job_state found;
    std::string why;
    const state_reading reading = parse_job_state(text, found, &why);
    plan = plan_resume(settings, reading, found, why, start_ms);
    return true;
}

bool any_lost(const done_records& records) {
    const record all[] = {record::result, record::report, record::progress};
    return std::any_of(std::begin(all), std::end(all), [&records](record which) {
        return record_lost(which, look_at_record(which), records);
    });
}

// A done job whose records a power cut cut short gets them again, byte for byte and on disk,
// and a journal line that names them; nothing else of the job changes. A report whose
// elapsed time nothing records cannot be made again: the start says so and fails.
int repair_records(resumable_job& job, const job_state& done) {
    static_cast<void>(open_journal(job.journal));
    const done_records records =
        records_of(done, job.journal.tail.has_done, job.journal.tail.done_elapsed_ms);
    int status = 0;
    std::string repaired;
    for (const record which : {record::result, record::report, record::progress}) {
        if (!record_lost(which, look_at_record(which), records)) {
            continue;
        }
        std::string err;
        if (which == record::report && !records.elapsed_known) {
            report_error(
                job_program_name,
                std::string(output_report_name) +
                    ": lost at a power cut, and its elapsed time is not known: not written "
                    "again");
            status = 1;
            continue;
        }
        int kept = -1;
        const bool written =
            write_record(which, record_text(which, records.elapsed_ms), kept, &err) &&
            flush_record(which, kept, &err);
        if (!written && which == record::progress) {
            note_failed_progress(err, job.progress_failure_told);
        } else if (!written) {
            report_error(job_program_name, err);
            status = 1;
        } else {
            repaired += (repaired.empty() ? "" : ",") + std::string(record_name(which));
        }
    }
    if (repaired.empty()) {
        return status;
    }
    std::string err;
    if (!flush_job_directory(&err)) {
        report_error(job_program_name, err);
        return 1;
    }
    journal_repaired(job.journal, repaired, getpid(), this_machine());
    sync_journal(job.journal);
    return status;
}

// The exit status of a start that does not go on (a refused job, or a done one with nothing
// to repair); none for one that does. A done job's records are judged again under the lock.
early_exit stop_short(const resume_plan& plan, resumable_job& job, bool locked) {
    switch (plan.kind) {
        case resume_kind::refuse:
            report_error(job_program_name, plan.reason);
            return 1;
        case resume_kind::done:
            if (locked) {
                return repair_records(job, plan.state);
            }
            // Nothing but the records is looked at until one is found lost.
            if (!any_lost(records_of(plan.state, job.journal.tail.has_done,
                                     job.journal.tail.done_elapsed_ms))) {
                return 0;
            }
            break;
        case resume_kind::new_job:
        case resume_kind::resume:
            break;
    }
    return go_on;
}

// What an earlier start of this job left running: found by what only a run of this job
// directory has, never by a process id that the state names. A state of the first format
// names the run's shell, which is taken only if it still works here and runs that command.
run_identity find_earlier_run(const job_state& earlier, const machine_identity& here,
                              const probe_commands& commands) {
    const bool group_known = earlier.runs_done >= 0 && earlier.runs_done < probe_group_count;
    const auto group = static_cast<std::size_t>(earlier.runs_done);
    switch (earlier.run) {
        case run_record::legacy_shell:
            return group_known
                       ? find_first_format_run(commands, group, earlier.run_pid, earlier.run_ticks)
                       : run_identity{};
        case run_record::legacy_starting:
            return group_known ? find_first_format_run(commands, group, 0, earlier.run_ticks)
                               : run_identity{};
        case run_record::none:
        case run_record::under_way:
            break;
    }
    // Processes of another boot or host are not there to be found; their ids here are
    // other processes'.
    if (earlier.writer_pid != 0 && (earlier.writer.boot_id != state_word(here.boot_id) ||
                                    earlier.writer.host != state_word(here.host))) {
        return {};
    }
    return find_earlier_probe_runs(commands);
}

// Reads the state of a resumable job and decides how it goes on: the exit status of a start
// that ends here, or none to go on. Without a state file only its open is tried.
early_exit begin_course(const job_settings& settings, std::int64_t start_ms,
                        const run_signals& signals, const run_limits& limits,
                        const probe_commands& commands, resumable_job& job) {
    bool present = false;
    std::string err;
    resume_plan plan;
    job.state = new_job(settings, start_ms);
    if (!plan_from_state_file(settings, start_ms, present, plan, &err)) {
        if (!present) {
            if (open_journal(job.journal)) {  // every start a new job
                journal_start(job.journal, false, job.state, job.state, false, this_machine());
            }
            return go_on;
        }
        report_error(job_program_name, err);
        return 1;
    }
    // A start that does not go on touches nothing, not even the lock file. The state is
    // only ever replaced whole, so it can be read before the lock is held.
    if (const early_exit status = stop_short(plan, job, false); status.has_value()) {
        return status;
    }
    // The start says who it is as soon as it holds the lock, before it looks for an earlier
    // start's run: until it writes its state, the state names that earlier start.
    const machine_identity here = this_machine();
    const lock_holder holder{getpid(), here, wall_clock_ms()};
    switch (lock_job_directory(job.lock_fd, holder, &err)) {
        case lock_outcome::held:
            break;
        case lock_outcome::busy:
        case lock_outcome::failed:
            report_error(job_program_name, err);
            return 1;
    }
    // Another start may have gone on meanwhile: what counts is read under the lock.
    if (!plan_from_state_file(settings, start_ms, present, plan, &err)) {
        report_error(job_program_name,
                     present ? err : std::string(state_file_name) + ": removed at the start");
        return 1;
    }
    if (const early_exit status = stop_short(plan, job, true); status.has_value()) {
        return status;
    }
    // No two runs overlap, even across starts; a stop meanwhile ends the job as in a run.
    const run_identity earlier = find_earlier_run(plan.earlier, here, commands);
    const bool earlier_found = !earlier.sessions.empty() || !earlier.roots.empty();
    // Before the earlier run is stopped: a stop meanwhile has its start to belong to.
    if (open_journal(job.journal)) {
        journal_start(job.journal, plan.kind == resume_kind::resume, plan.state, plan.earlier,
                      earlier_found, here);
    }
    if (earlier_found) {
        end_if_stopped(job.journal, stop_earlier_run(earlier, signals, limits, job.journal));
    }
    job.resumable = true;
    if (!still_locked(job)) {  // stopping an earlier run can take a while
        return 1;
    }
    job.state = plan.state;
    job.state.writer_pid = getpid();
    job.state.writer = here;
    job.resumed = plan.kind == resume_kind::resume;
    if (plan.state.pause_under_way) {
        job.resumed_pause_ms = plan.pause_left_ms;
        job.state.pause_due_monotonic_ms = monotonic_ms() + plan.pause_left_ms;
    }
    if (!write_state(job, &err)) {
        return fail(job, err);
    }
    return go_on;
}

// False when the job stops, its lock lost.
bool run_group(resumable_job& job, const run_signals& signals, const run_limits& limits,
               const probe_commands& commands) {
    job_state& state = job.state;
    const auto index = static_cast<std::size_t>(state.runs_done);
    const char* group = probe_groups[index];
    // What came while the program wrote its files is taken first: a stop then ends the job
    // before another run starts, and a suspension holds it here.
    end_if_stopped(job.journal, supervise_pause(0, signals, job.journal));
    // A start that finds this finds the run by its session, not by anything written here.
    begin_run(state, wall_clock_ms(), monotonic_ms());
    if (!save_state(job)) {
        return false;
    }
    journal_run_begin(job.journal, state.cycles_done, group);
    started_run run;
    run_outcome outcome;
    if (start_run(shell_path, commands[index].c_str(), signals, run, outcome.error)) {
        journal_run_shell(job.journal, run.identity.shell);
        outcome = supervise_run(run, signals, limits, job.journal);
    } else {
        outcome.end = run_end::not_started;
    }
    journal_run_end(job.journal, judge_run(outcome), outcome.status,
                    outcome.end == run_end::killed_at_limit);
    // A stop ends the job here, the run not recorded as done.
    note_run(group, outcome, job.journal);
    end_run(state);
    return save_state(job);
}

// False when the job stops, its lock lost.
bool make_pause(resumable_job& job, const run_signals& signals) {
    job_state& state = job.state;
    const std::int64_t whole_ms = std::int64_t{state.settings.pause_seconds} * 1000;
    std::int64_t length_ms = whole_ms;
    if (job.resumed_pause_ms >= 0) {
        length_ms = job.resumed_pause_ms;  // already recorded, with its due time
        job.resumed_pause_ms = -1;
        journal_pauses_begin(job.journal, state, whole_ms, length_ms);
    } else {
        journal_pauses_begin(job.journal, state, whole_ms, -1);
        const std::int64_t length = std::max<std::int64_t>(whole_ms, 0);
        begin_pause(state, wall_clock_ms() + length, monotonic_ms() + length);
        if (!save_state(job)) {
            return false;
        }
    }
    end_if_stopped(job.journal, supervise_pause(length_ms, signals, job.journal));
    journal_pause_end(job.journal, state);
    // The state first: a restart then never writes an older progress than the file held.
    end_pause(state);
    if (!save_state(job)) {
        return false;
    }
    note_progress(state.progress.c_str(), job.progress_failure_told);
    return true;
}

void close_kept(const int (&kept)[record_count]) {
    for (const int fd : kept) {
        if (fd >= 0) {
            static_cast<void>(close(fd));
        }
    }
}

// The three records are written in place, in their order, and only then put on disk with
// the directory that names them: nothing says the job is done (its journal's line, its done
// state, exit status 0) before they would outlast a power cut.
int end_job_records(resumable_job& job, const run_signals& signals) {
    // A stop that came while the program wrote its files ends the job before it ends as done.
    end_if_stopped(job.journal, supervise_pause(0, signals, job.journal));
    if (!still_locked(job)) {  // the records are the job's too
        return 1;
    }
    std::string err;
    int kept[record_count] = {-1, -1, -1};
    // Without its result marker the job has not succeeded, whatever the report would say.
    if (!write_record(record::result, result_marker_text, kept[0], &err)) {
        return fail(job, err);
    }
    const std::int64_t end_ms = wall_clock_ms();
    // From the first start of a resumable job, restarts and time off included.
    const std::int64_t elapsed_ms = end_ms - job.state.start_ms;
    if (!write_record(record::report, format_output_report(elapsed_ms), kept[1], &err)) {
        close_kept(kept);
        return fail(job, err);
    }
    if (!write_record(record::progress, progress_end_text, kept[2], &err)) {
        note_failed_progress(err, job.progress_failure_told);
    }
    for (const record which : {record::result, record::report}) {
        int& fd = kept[static_cast<int>(which)];
        const bool flushed = flush_record(which, fd, &err);
        fd = -1;
        if (!flushed) {
            close_kept(kept);
            return fail(job, err);
        }
    }
    if (!flush_record(record::progress, kept[2], &err)) {
        note_failed_progress(err, job.progress_failure_told);
    }
    if (!flush_job_directory(&err)) {
        return fail(job, err);
    }
    journal_done(job.journal, elapsed_ms);
    end_job(job.state, elapsed_ms);
    if (!still_locked(job)) {
        return 1;
    }
    if (job.resumable && !write_state(job, &err)) {
        return fail(job, err);
    }
    return 0;
}

int run_job() {
    const std::int64_t start_ms = wall_clock_ms();
    fill_standard_streams();
    run_signals signals{};
    std::string err;
    std::string warning;
    if (!install_signal_handling(signals, &err, &warning)) {
        report_error(job_program_name, err);
        return 1;
    }
    if (!warning.empty()) {
        report_error(job_program_name, warning);
    }
    // Without it a run's processes cannot be found: a stop reaches only the shell.
    if (!process_table_usable()) {
        report_error(job_program_name,
                     "/proc: missing, or of another process namespace; a stop or a suspension "
                     "reaches only the shell of a probe run");
    }
    const run_limits limits;  // the hour of the command line, and the grace after it
    const probe_commands commands = format_probe_commands();
    job_settings settings;
    // Nothing is written yet: a stop may end the program while it reads (a FIFO, say).
    allow_stops();
    const bool settings_read = read_job_settings(settings, &err);
    hold_stops();
    if (!settings_read) {
        report_error(job_program_name, err);
        return 1;
    }
    resumable_job job;
    if (const early_exit status = begin_course(settings, start_ms, signals, limits, commands, job);
        status.has_value()) {
        return *status;
    }
    job_state& state = job.state;
    // A restart after "1.0", or after a fraction that a later state could not record,
    // leaves "progress" as it is: it never goes back.
    std::string held;
    if (!job.resumed || !read_progress(held) || !progress_goes_back(held, state.progress)) {
        note_progress(state.progress.c_str(), job.progress_failure_told);
    }

    for (next_step step = step_due(state); step == next_step::run || step == next_step::pause;
         step = step_due(state)) {
        const bool went_on = step == next_step::run ? run_group(job, signals, limits, commands)
                                                    : make_pause(job, signals);
        if (!went_on) {
            return 1;
        }
    }

    return end_job_records(job, signals);
}

}  // namespace

}  // namespace ostrel

int main() { return ostrel::run_job(); }
