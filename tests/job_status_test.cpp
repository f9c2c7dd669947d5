// The status view's rows, in-process: the state that each set of facts gives, where the job
// stands, what it waits for and when it will be done; the schedule left; the table's and the
// JSON's texts.

#include "job_status.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "display_text.hpp"
#include "status_table.hpp"

namespace {

using ostrel::job_status;
using ostrel::journal_event;
using ostrel::lock_look;
using ostrel::state_reading;
using ostrel::status_facts;

// 2026-12-16 12:00:00 UTC.
constexpr std::int64_t now_ms = 1797422400000;
// Times here are in milliseconds, so a count of seconds is multiplied by this: `now_ms - 4 *
// second` is 4 s before noon.
constexpr std::int64_t second = 1000;

// The arguments go in the order that the "2 2 100" text of the "settings changed" row uses: pauses
// per cycle, cycles, then seconds per pause. Three integers of one type are easy to swap without a
// compile error.
ostrel::job_settings settings_of(std::int32_t pauses, std::int32_t cycles, std::int32_t seconds) {
    ostrel::job_settings settings;
    settings.pauses_per_cycle = pauses;
    settings.cycles = cycles;
    settings.pause_seconds = seconds;
    return settings;
}

// A resumable job of two cycles of six runs and two pauses of 100 s, that a start holds,
// `runs` runs into its first cycle, with a journal whose runs took 10 s each.
status_facts running_job(std::int32_t runs) {
    status_facts facts;
    facts.job = "jobs/7";
    facts.now_ms = now_ms;
    facts.settings_read = true;
    facts.settings = settings_of(2, 2, 100);
    facts.state_present = true;
    facts.state_read = true;
    facts.reading = state_reading::read;
    facts.state = ostrel::new_job(facts.settings, now_ms - 3600 * second);
    for (std::int32_t i = 0; i < runs; ++i) {
        ostrel::begin_run(facts.state, now_ms - 3000 * second);
        ostrel::end_run(facts.state);
    }
    facts.lock = lock_look::held;
    facts.journal_present = true;
    facts.journal.has_last = true;
    facts.journal.last.event = journal_event::run_end;
    facts.journal.last.time_ms = now_ms - 5 * second;
    facts.journal.last.start = 3;
    facts.journal.has_totals = true;
    facts.journal.totals = {runs - 1, 1, 0, second * 10 * runs};
    return facts;
}

// One set of facts and the row expected from it. The cases fill this by position, so the order of
// the fields matters.
struct row_case {
    const char* name;
    status_facts facts;
    job_status status;
    std::string at;
    std::string next;
    std::int64_t eta_ms;  // -1: none
    bool eta_bound;
};

std::vector<row_case> row_cases() {
    std::vector<row_case> cases;

    status_facts run = running_job(2);
    ostrel::begin_run(run.state, now_ms - 4 * second);
    // 6 s of the run under way left, 9 runs of 10 s and 4 pauses of 100 s after it.
    cases.push_back({"a run under way", run, job_status::running, "cycle 1 of 2, run 3 of 6",
                     "run unattended since 11:59", now_ms + 6 * second + 90 * second + 400 * second,
                     false});

    status_facts pause = running_job(6);
    ostrel::begin_pause(pause.state, now_ms + 30 * second);
    cases.push_back({"a pause under way", pause, job_status::running, "cycle 1 of 2, pause 1 of 2",
                     "pause until 12:00",
                     now_ms + 30 * second + 100 * second + 60 * second + 200 * second, false});

    status_facts fresh = running_job(0);
    fresh.journal.has_totals = false;
    ostrel::begin_run(fresh.state, now_ms - second);
    // No run has ended: each is bounded by its hour and the grace after it.
    cases.push_back({"no run ended yet", fresh, job_status::running, "cycle 1 of 2, run 1 of 6",
                     "run im since 11:59",
                     now_ms + second * 3604 + second * 3605 * 11 + second * 400, true});

    status_facts stopped = running_job(3);
    ostrel::begin_run(stopped.state, now_ms - second);
    stopped.writer_stopped = true;
    cases.push_back({"its start is stopped", stopped, job_status::suspended,
                     "cycle 1 of 2, run 4 of 6", "SIGCONT, in run performance since 11:59", -1,
                     false});

    status_facts frozen = stopped;
    frozen.writer_stopped = false;
    frozen.writer_frozen = true;  // its control group, as a scheduler suspends a job
    cases.push_back({"its start is frozen", frozen, job_status::suspended,
                     "cycle 1 of 2, run 4 of 6", "a thaw, in run performance since 11:59", -1,
                     false});

    status_facts told = stopped;
    told.writer_stopped = false;  // on another machine: only the journal tells
    told.journal.last.event = journal_event::suspended;
    cases.push_back({"its journal says suspended", told, job_status::suspended,
                     "cycle 1 of 2, run 4 of 6", "SIGCONT, in run performance since 11:59", -1,
                     false});

    status_facts late_pause = running_job(6);
    ostrel::begin_pause(late_pause.state, now_ms - 61 * second);
    cases.push_back({"a pause past its due time and the grace", late_pause, job_status::stale,
                     "cycle 1 of 2, pause 1 of 2", "pause until 11:58, overdue", -1, false});

    status_facts resuming = late_pause;  // an earlier start's pause, long overdue
    resuming.journal.last.event = journal_event::resume;
    resuming.journal.last.time_ms = now_ms - 2 * second;
    cases.push_back({"a start that has not written its state yet", resuming, job_status::running,
                     "cycle 1 of 2, pause 1 of 2", "its start, since 11:59",
                     now_ms + second * 60 + second * 400, false});

    // A start holds the lock before it writes its first state, and the state still names the
    // earlier start: the lock file records the new one, or on this machine the earlier is gone.
    status_facts holder_recorded = late_pause;
    holder_recorded.state.writer_pid = 4242;
    holder_recorded.holder_read = true;
    holder_recorded.holder.pid = 5151;
    holder_recorded.holder.since_ms = now_ms - 3 * second;
    cases.push_back({"the lock file records another start", holder_recorded, job_status::running,
                     "cycle 1 of 2, pause 1 of 2", "its start, since 11:59",
                     now_ms + second * 60 + second * 400, false});
    status_facts writer_gone = late_pause;
    writer_gone.writer_gone = true;
    cases.push_back({"the start that the state names is gone", writer_gone, job_status::running,
                     "cycle 1 of 2, pause 1 of 2", "its start", now_ms + second * 60 + second * 400,
                     false});
    status_facts same_holder = holder_recorded;  // the start that wrote the state holds the lock
    same_holder.holder.pid = 4242;
    cases.push_back({"the lock file records the state's writer", same_holder, job_status::stale,
                     "cycle 1 of 2, pause 1 of 2", "pause until 11:58, overdue", -1, false});

    // On the job's boot, its step is judged by the monotonic clock it waits on: a wall clock
    // set forward since the pause began (or a machine that slept) leaves it on time, one set
    // back leaves it overdue.
    constexpr std::int64_t monotonic_now = 86400 * second;  // a day after boot
    status_facts set_forward = late_pause;
    set_forward.state.writer_pid = 4242;
    set_forward.monotonic_now_ms = monotonic_now;
    set_forward.state.pause_due_monotonic_ms = monotonic_now + 30 * second;
    cases.push_back({"a pause on time by the clock it waits on", set_forward, job_status::running,
                     "cycle 1 of 2, pause 1 of 2", "pause until 12:00",
                     now_ms + 30 * second + 100 * second + 60 * second + 200 * second, false});
    status_facts set_back = set_forward;
    set_back.state.pause_due_ms = now_ms + 30 * second;
    set_back.state.pause_due_monotonic_ms = monotonic_now - 61 * second;
    cases.push_back({"a pause overdue by the clock it waits on", set_back, job_status::stale,
                     "cycle 1 of 2, pause 1 of 2", "pause until 11:58, overdue", -1, false});

    // From another machine only this one's wall clock says the step is overdue: the job's
    // monotonic clock is of another boot.
    status_facts far_pause = set_forward;
    far_pause.writer_elsewhere = true;
    cases.push_back({"a pause overdue by this machine's clock", far_pause, job_status::late,
                     "cycle 1 of 2, pause 1 of 2", "pause until 11:58, overdue here", -1, false});

    status_facts overflowing = late_pause;  // a count one more of which passes 32 bits
    overflowing.state.settings = settings_of(INT32_MAX, 1, 0);
    overflowing.state.pauses_done = INT32_MAX - 1;
    overflowing.state.pause_under_way = false;
    ++overflowing.state.pauses_done;
    cases.push_back({"a count at its limit", overflowing, job_status::running,
                     "cycle 1 of 1, pause 2147483648 of 2147483647", "pause 2147483648", now_ms,
                     false});

    status_facts slow_pause = running_job(6);
    ostrel::begin_pause(slow_pause.state, now_ms - 59 * second);
    cases.push_back({"a pause late within the grace", slow_pause, job_status::running,
                     "cycle 1 of 2, pause 1 of 2", "pause until 11:59",
                     now_ms + 100 * second + 60 * second + 200 * second, false});

    status_facts late_run = running_job(1);
    ostrel::begin_run(late_run.state, now_ms - (3605 + 61) * second);
    cases.push_back({"a run past its hour and the grace", late_run, job_status::stale,
                     "cycle 1 of 2, run 2 of 6", "run circumvention since 10:58, past its hour", -1,
                     false});

    status_facts run_set_forward = late_run;
    run_set_forward.state.writer_pid = 4242;
    run_set_forward.monotonic_now_ms = monotonic_now;
    run_set_forward.state.run_since_monotonic_ms = monotonic_now - 4 * second;
    cases.push_back({"a run on time by the clock it is timed on", run_set_forward,
                     job_status::running, "cycle 1 of 2, run 2 of 6",
                     "run circumvention since 11:59",
                     now_ms + 6 * second + second * 10 * 10 + second * 400, false});
    status_facts far_run = late_run;
    far_run.writer_elsewhere = true;
    cases.push_back({"a run past its hour by this machine's clock", far_run, job_status::late,
                     "cycle 1 of 2, run 2 of 6",
                     "run circumvention since 10:58, past its hour here", -1, false});

    status_facts long_run = running_job(1);
    ostrel::begin_run(long_run.state, now_ms - (3605 + 59) * second);
    cases.push_back({"a run late within the grace", long_run, job_status::running,
                     "cycle 1 of 2, run 2 of 6", "run circumvention since 10:58",
                     now_ms + second * 10 * 10 + second * 400, false});

    status_facts begun = running_job(0);
    begun.reading = state_reading::empty;
    begun.state = {};
    begun.journal_present = false;
    begun.journal = {};
    cases.push_back({"a start holds a new job", begun, job_status::running,
                     "cycle 1 of 2, run 1 of 6", "a first run",
                     now_ms + second * 3605 * 12 + second * 400, true});

    status_facts killed = running_job(2);
    ostrel::begin_run(killed.state, now_ms - 4 * second);
    killed.lock = lock_look::free;
    cases.push_back({"killed in a run", killed, job_status::interrupted, "cycle 1 of 2, run 3 of 6",
                     "a start (killed or crashed)", -1, false});

    status_facts ended = running_job(2);
    ended.lock = lock_look::free;
    ended.journal.last.event = journal_event::stopped;
    ended.journal.last.signal = "SIGTERM";
    cases.push_back({"stopped", ended, job_status::interrupted, "cycle 1 of 2, run 3 of 6",
                     "a start (stopped by SIGTERM)", -1, false});

    status_facts failed = ended;
    failed.journal.last.event = journal_event::failed;
    failed.journal.last.why = "result_0.dat: cannot open: Is a directory";
    cases.push_back({"a record not written", failed, job_status::failed, "cycle 1 of 2, run 3 of 6",
                     "a start (failed: result_0.dat: cannot open: Is a directory)", -1, false});

    status_facts done = running_job(0);
    done.lock = lock_look::free;
    done.state.cycles_done = 2;
    ostrel::end_job(done.state, 1234);
    done.journal.last.event = journal_event::done;
    done.journal.has_done = true;
    done.journal.done_ms = done.journal.last.time_ms;
    done.journal.done_elapsed_ms = 1234;
    // Done: no time to be done by, its end in a field of its own.
    cases.push_back({"done", done, job_status::done, "cycle 2 of 2, done", "", -1, false});

    // A power cut after the job's end left its marker empty: failed until a start repairs it.
    status_facts cut = done;
    cut.records.front().regular = true;
    cases.push_back({"done, a record lost", cut, job_status::failed, "cycle 2 of 2, done",
                     "a start (result_0.dat lost)", -1, false});

    status_facts fresh_free = begun;
    fresh_free.lock = lock_look::free;
    cases.push_back({"a new job", fresh_free, job_status::new_job, "cycle 1 of 2, run 1 of 6",
                     "a start", -1, false});

    status_facts changed = ended;
    changed.settings = settings_of(2, 3, 100);
    cases.push_back({"settings changed", changed, job_status::refused, "cycle 1 of 2, run 3 of 6",
                     "its settings back to 2 2 100", -1, false});

    status_facts damaged = ended;
    damaged.reading = state_reading::damaged;
    cases.push_back({"a damaged state", damaged, job_status::refused, "",
                     "its damaged state emptied", -1, false});

    status_facts newer = damaged;
    newer.reading = state_reading::newer;
    cases.push_back(
        {"a newer state", newer, job_status::refused, "", "a newer program", -1, false});

    status_facts unreadable_settings = ended;
    unreadable_settings.settings_read = false;
    unreadable_settings.settings_error = "ostrel_ooniprobe_in0: cannot look at: Permission denied";
    cases.push_back({"settings not read", unreadable_settings, job_status::refused,
                     "cycle 1 of 2, run 3 of 6", "a settings file it can read", -1, false});

    status_facts no_locks = run;
    no_locks.lock = lock_look::no_locks;
    cases.push_back({"no locks", no_locks, job_status::unknown, "cycle 1 of 2, run 3 of 6",
                     "no locks; state not done", -1, false});

    status_facts no_state;
    no_state.now_ms = now_ms;
    no_state.progress_present = true;
    no_state.progress_text = "0.350000";
    cases.push_back({"no state, progress only", no_state, job_status::unknown, "",
                     "no state; progress 0.350000", -1, false});

    status_facts recorded = no_state;
    recorded.marker_present = true;
    recorded.report_present = true;
    cases.push_back({"no state, records written", recorded, job_status::unknown, "",
                     "no state; records written", -1, false});

    status_facts gone;
    gone.error = "cannot read the directory: No such file or directory";
    cases.push_back({"a directory not read", gone, job_status::unknown, "",
                     "cannot read the directory: No such file or directory", -1, false});

    // Settings that can never make useful work, as the check says, in a job not yet started.
    const ostrel::check_line no_cycles =
        ostrel::code_line("plan-no-cycles", ostrel::settings_file_name, {"0"});
    status_facts hopeless = fresh_free;
    hopeless.settings = settings_of(0, 0, 0);
    hopeless.settings_problems = {no_cycles};
    cases.push_back({"a new job that can never run", hopeless, job_status::invalid,
                     "cycle 0 of 0, the records", "fixed settings: plan-no-cycles", -1, false});

    status_facts hopeless_unsaved;  // without a state file, nothing written yet
    hopeless_unsaved.now_ms = now_ms;
    hopeless_unsaved.settings_read = true;
    hopeless_unsaved.settings_problems = {no_cycles};
    cases.push_back({"a job without a state that can never run", hopeless_unsaved,
                     job_status::invalid, "", "fixed settings: plan-no-cycles", -1, false});

    status_facts unreadable_unsaved;
    unreadable_unsaved.now_ms = now_ms;
    unreadable_unsaved.settings_error = "ostrel_ooniprobe_in0: cannot open: Permission denied";
    cases.push_back({"a job without a state whose settings cannot be read", unreadable_unsaved,
                     job_status::invalid, "", "a settings file it can read", -1, false});

    // A job that has begun keeps its state, whatever its settings.
    status_facts hopeless_begun = no_state;
    hopeless_begun.settings_read = true;
    hopeless_begun.settings_problems = {no_cycles};
    cases.push_back({"a job without a state that wrote its progress", hopeless_begun,
                     job_status::unknown, "", "no state; progress 0.350000", -1, false});
    status_facts hopeless_done = done;
    hopeless_done.settings_problems = {no_cycles};
    cases.push_back({"a done job whose settings can never run", hopeless_done, job_status::done,
                     "cycle 2 of 2, done", "", -1, false});
    status_facts hopeless_running = run;
    hopeless_running.settings_problems = {no_cycles};
    cases.push_back({"a running job whose settings can never run", hopeless_running,
                     job_status::running, "cycle 1 of 2, run 3 of 6", "run unattended since 11:59",
                     now_ms + 6 * second + 90 * second + 400 * second, false});

    status_facts not_a_job;
    not_a_job.now_ms = now_ms;
    not_a_job.settings_missing = true;
    cases.push_back({"no settings, state or journal", not_a_job, job_status::unknown, "",
                     "not a job directory", -1, false});
    status_facts settings_gone = ended;  // a state: a job's, which a start would refuse
    settings_gone.settings_missing = true;
    settings_gone.settings_read = false;
    settings_gone.settings_error =
        "ostrel_ooniprobe_in0: cannot look at: No such file or directory";
    cases.push_back({"a job whose settings file is gone", settings_gone, job_status::refused,
                     "cycle 1 of 2, run 3 of 6", "a settings file it can read", -1, false});

    // Suspensions say nothing of how long runs take: 20 s of two runs, 10 s of it suspended,
    // is a mean of 5 s; the run under way began 4 s ago, 3 s of which it was suspended.
    status_facts suspended_runs = run;
    suspended_runs.journal.totals = {1, 1, 0, 20 * second};
    suspended_runs.journal.suspended_run_ms = 10 * second;
    suspended_runs.journal.run_suspended_ms = 3 * second;
    cases.push_back({"runs with suspensions", suspended_runs, job_status::running,
                     "cycle 1 of 2, run 3 of 6", "run unattended since 11:59",
                     now_ms + 4 * second + 45 * second + 400 * second, false});
    return cases;
}

TEST(job_status, EachSetOfFactsGivesItsStatePlaceWaitAndEta) {
    for (const row_case& c : row_cases()) {
        SCOPED_TRACE(c.name);
        const ostrel::status_row row = ostrel::describe_status(c.facts);
        EXPECT_STREQ(ostrel::job_status_name(row.status), ostrel::job_status_name(c.status));
        EXPECT_EQ(ostrel::format_position(row), c.at);
        EXPECT_EQ(row.next, c.next);
        EXPECT_EQ(row.eta_ms, c.eta_ms);
        EXPECT_EQ(row.eta_bound && row.eta_ms >= 0, c.eta_bound);
        // Every row that is not plainly going on says why, in full.
        const bool fine = row.status == job_status::running || row.status == job_status::done ||
                          row.status == job_status::new_job || row.status == job_status::suspended;
        EXPECT_EQ(row.reason.empty(), fine) << row.reason;
        if (row.status == job_status::invalid && !c.facts.settings_problems.empty()) {
            EXPECT_EQ(row.reason, c.facts.settings_problems.front().text);  // the check's words
        }
    }
}

TEST(job_status, AProgressThatIsNoFractionIsNotShownAsOne) {
    for (const char* text : {"inf", "-inf", "nan", "1e309", "x", ""}) {
        status_facts facts;
        facts.progress_present = true;
        facts.progress_text = text;
        const ostrel::status_row row = ostrel::describe_status(facts);
        EXPECT_LT(row.percent, 0) << text;
        EXPECT_NE(ostrel::format_status_json(row, now_ms).find("\"percent\":null"),
                  std::string::npos)
            << text;
        ostrel::status_table_options terminal;
        terminal.bars = true;
        const ostrel::status_layout layout = ostrel::lay_out_status({row.job}, terminal);
        EXPECT_NE(ostrel::format_status_row(row, layout, now_ms).find("[..........]      -"),
                  std::string::npos)
            << text;
    }
}

// STARTED and ELAPSED: from the job's first start, as its state tells, to now for a job
// going on and to its end for a done one; nothing for a job not started.
TEST(job_status, TheStartAndTheTimeAJobHasGone) {
    const status_facts running = running_job(2);
    const ostrel::status_row row = ostrel::describe_status(running);
    EXPECT_EQ(row.started_ms, now_ms - 3600 * second);
    EXPECT_EQ(row.elapsed_ms, 3600 * second);
    const std::string json = ostrel::format_status_json(row, now_ms);
    EXPECT_NE(json.find(",\"started\":\"2026-12-16 11:00\",\"started_ms\":1797418800000,"
                        "\"elapsed_ms\":3600000,"),
              std::string::npos)
        << json;

    status_facts done = running_job(0);
    done.lock = lock_look::free;
    done.state.cycles_done = 2;
    ostrel::end_job(done.state, 1234);
    const ostrel::status_row ended = ostrel::describe_status(done);
    EXPECT_EQ(ended.status, job_status::done);
    EXPECT_EQ(ended.started_ms, now_ms - 3600 * second);
    EXPECT_EQ(ended.elapsed_ms, 1234);

    // A job that no start has begun, and one whose start has not written its state yet but
    // its journal's line.
    status_facts fresh = running_job(0);
    fresh.lock = lock_look::free;
    fresh.reading = state_reading::empty;
    fresh.journal = {};
    fresh.journal_present = false;
    const ostrel::status_row waiting = ostrel::describe_status(fresh);
    EXPECT_EQ(waiting.status, job_status::new_job);
    EXPECT_EQ(waiting.started_ms, -1);
    EXPECT_EQ(waiting.elapsed_ms, -1);
    EXPECT_NE(ostrel::format_status_json(waiting, now_ms)
                  .find(",\"started\":null,\"started_ms\":null,\"elapsed_ms\":null,"),
              std::string::npos);
    status_facts starting = fresh;
    starting.lock = lock_look::held;
    starting.journal_present = true;
    starting.journal.has_last = true;
    starting.journal.job_begins = true;
    starting.journal.job_begin_ms = now_ms - 2 * second;
    starting.journal.last.event = journal_event::start;
    starting.journal.last.time_ms = now_ms - 2 * second;
    const ostrel::status_row begun = ostrel::describe_status(starting);
    EXPECT_EQ(begun.status, job_status::running);
    EXPECT_EQ(begun.started_ms, now_ms - 2 * second);
    EXPECT_EQ(begun.elapsed_ms, 2 * second);
}

// A lock does not tell who holds it: the state names the start, or, until that start has
// written its first state, its line in the journal.
TEST(job_status, TheStartThatHoldsTheLockIsNamed) {
    status_facts facts = running_job(2);
    facts.state.writer_pid = 4242;
    facts.state.writer.host = "node7";
    EXPECT_EQ(ostrel::describe_status(facts).start_pid, 4242);
    EXPECT_EQ(ostrel::describe_status(facts).start_host, "node7");
    facts.journal.last.event = journal_event::resume;
    facts.journal.last.pid = 5151;
    facts.journal.last.host = "node8";
    const ostrel::status_row resuming = ostrel::describe_status(facts);
    EXPECT_EQ(resuming.start_pid, 5151);
    EXPECT_NE(ostrel::format_status_json(resuming, now_ms)
                  .find("\"start_pid\":5151,\"start_host\":\"node8\""),
              std::string::npos);
    // The lock file's record names it first; a record of the state's writer, gone, does not.
    facts.holder_read = true;
    facts.holder.pid = 6161;
    facts.holder.machine.host = "node9";
    EXPECT_EQ(ostrel::describe_status(facts).start_pid, 6161);
    facts.journal.last.event = journal_event::run_end;
    facts.holder.pid = 4242;
    facts.holder.machine = facts.state.writer;
    facts.writer_gone = true;
    EXPECT_EQ(ostrel::describe_status(facts).start_pid, 0);
    facts.lock = lock_look::free;
    EXPECT_NE(ostrel::format_status_json(ostrel::describe_status(facts), now_ms)
                  .find("\"start_pid\":null,\"start_host\":null"),
              std::string::npos);
}

TEST(job_status, TheJournalGivesTheStartsOfTheJobAndItsFailedRuns) {
    status_facts facts = running_job(4);
    facts.journal.totals = {2, 1, 1, 40 * second};
    facts.journal.starts = 2;  // the start and resume lines read back to the job's start
    const ostrel::status_row row = ostrel::describe_status(facts);
    EXPECT_EQ(row.starts, 2);
    EXPECT_EQ(ostrel::format_failed_runs(row), "2 (1 at limit)");
    EXPECT_EQ(row.last_event, "run-end");
    EXPECT_EQ(ostrel::format_age(now_ms - row.last_ms), "5s");
}

TEST(job_status, TheScheduleLeftSaturatesInsteadOfOverflowing) {
    ostrel::job_state huge = ostrel::new_job(settings_of(INT32_MAX, INT32_MAX, INT32_MAX), 0);
    EXPECT_EQ(ostrel::remaining_schedule_ms(huge, now_ms, 10 * second, false),
              ostrel::latest_state_ms);
    EXPECT_EQ(ostrel::remaining_schedule_ms(huge, now_ms, -1, true), ostrel::latest_state_ms);
    // Negative settings run no pause, as the job runs none.
    ostrel::job_state none = ostrel::new_job(settings_of(-3, 1, -5), 0);
    EXPECT_EQ(ostrel::remaining_schedule_ms(none, now_ms, 10 * second, false), 60 * second);
    ostrel::job_state over = none;
    ostrel::end_job(over, 1234);
    EXPECT_EQ(ostrel::remaining_schedule_ms(over, now_ms, 10 * second, false), 0);

    status_facts far = running_job(0);
    far.settings = settings_of(INT32_MAX, INT32_MAX, INT32_MAX);
    far.state = ostrel::new_job(far.settings, now_ms);
    const ostrel::status_row row = ostrel::describe_status(far);
    EXPECT_EQ(row.eta_ms, ostrel::latest_state_ms);
    EXPECT_EQ(ostrel::format_eta(row), "<=9999-12-31 23:59");  // no run has ended
}

TEST(job_status, TheTotalsCountEveryJobAndFailOnInvalidStaleFailedRefusedOrUnread) {
    const struct {
        job_status status;
        bool unreadable;
        bool fails;
    } cases[] = {
        {job_status::running, false, false},     {job_status::done, false, false},
        {job_status::new_job, false, false},     {job_status::suspended, false, false},
        {job_status::interrupted, false, false}, {job_status::unknown, false, false},
        {job_status::stale, false, true},        {job_status::failed, false, true},
        {job_status::refused, false, true},      {job_status::unknown, true, true},
        {job_status::invalid, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ostrel::job_status_name(c.status));
        ostrel::status_totals totals;
        ostrel::status_row fine;
        fine.status = job_status::done;
        ostrel::count_status(totals, fine);
        ostrel::status_row row;
        row.status = c.status;
        row.unreadable = c.unreadable;
        ostrel::count_status(totals, row);
        EXPECT_EQ(totals.jobs, 2);
        EXPECT_EQ(ostrel::status_fails(totals), c.fails);
        EXPECT_NE(ostrel::format_status_totals_json(totals, now_ms)
                      .find(std::string("\"exit_status\":") + (c.fails ? "1" : "0")),
                  std::string::npos);
        // Every row that makes the exit status 1 is one that -q shows.
        EXPECT_TRUE(!c.fails || ostrel::shown_when_quiet(row));
    }
}

// A directory that is no job's is counted apart, and fails the fleet only when it is all.
TEST(job_status, DirectoriesThatAreNoJobsAreCountedApart) {
    status_facts facts;
    facts.settings_missing = true;
    const ostrel::status_row stray = ostrel::describe_status(facts);
    EXPECT_TRUE(stray.not_job);
    EXPECT_NE(ostrel::format_status_json(stray, now_ms).find("\"job_directory\":false"),
              std::string::npos);
    ostrel::status_totals totals;
    ostrel::count_status(totals, stray);
    EXPECT_EQ(totals.jobs, 0);
    EXPECT_TRUE(ostrel::status_fails(totals));
    EXPECT_EQ(ostrel::format_status_totals(totals), "0 jobs; 1 not a job directory");
    ostrel::status_row done;
    done.status = job_status::done;
    ostrel::count_status(totals, done);
    ostrel::count_status(totals, stray);
    EXPECT_FALSE(ostrel::status_fails(totals));
    EXPECT_EQ(ostrel::format_status_totals(totals), "1 job: 1 done; 2 not job directories");
    EXPECT_NE(ostrel::format_status_totals_json(totals, now_ms)
                  .find("\"not_job_directories\":2,\"exit_status\":0"),
              std::string::npos);
}

// A done job's end is its own field; its ETA is none, and the totals say which jobs theirs
// covers.
TEST(job_status, ADoneJobsEndIsNoEtaAndTheTotalsSayWhatTheirsCovers) {
    status_facts facts = running_job(0);
    facts.lock = lock_look::free;
    facts.state.cycles_done = 2;
    ostrel::end_job(facts.state, 1234);
    facts.journal.last.event = journal_event::done;
    facts.journal.has_done = true;
    facts.journal.done_ms = facts.journal.last.time_ms;
    const ostrel::status_row done = ostrel::describe_status(facts);
    EXPECT_EQ(done.ended_ms, now_ms - 5 * second);
    const std::string json = ostrel::format_status_json(done, now_ms);
    EXPECT_NE(json.find("\"eta\":null,\"eta_ms\":null,\"eta_bound\":false"), std::string::npos)
        << json;
    EXPECT_NE(json.find("\"ended\":\"2026-12-16 11:59\",\"ended_ms\":1797422395000"),
              std::string::npos)
        << json;
    EXPECT_EQ(ostrel::format_eta(done), "2026-12-16 11:59");  // the table's ETA, as ever

    ostrel::status_totals totals;
    ostrel::count_status(totals, done);
    ostrel::status_row running = ostrel::describe_status(running_job(6));
    ostrel::count_status(totals, running);
    ostrel::status_row waiting;
    waiting.status = job_status::interrupted;
    ostrel::count_status(totals, waiting);
    EXPECT_EQ(ostrel::format_status_totals(totals),
              "3 jobs: 1 running, 1 interrupted, 1 done; the 1 with an ETA done at " +
                  ostrel::format_date_time(running.eta_ms) + " UTC (1 more not done without one)");
}

TEST(job_status, TextsStayOnOneLineAndJsonStaysValid) {
    EXPECT_EQ(ostrel::json_string("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\u000a\\u0001\"");
    EXPECT_EQ(ostrel::json_string("caf\xc3\xa9 \xe2\x9c\x93"), "\"caf\xc3\xa9 \xe2\x9c\x93\"");
    // A byte that is no part of UTF-8, a lone continuation byte, an overlong form, a surrogate.
    EXPECT_EQ(ostrel::json_string("\xff\x80\xc0\xaf\xed\xa0\x80"),
              "\"\\u00ff\\u0080\\u00c0\\u00af\\u00ed\\u00a0\\u0080\"");

    ostrel::status_row row;
    row.job = "jobs/\x1b[2Jevil";
    row.next = "a\nb";
    const ostrel::status_layout layout = ostrel::lay_out_status({row.job}, {});
    const std::string line = ostrel::format_status_row(row, layout, now_ms);
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line.find("jobs/\\x1b[2Jevil"), 0U);
    EXPECT_EQ(ostrel::format_status_heading(layout).find("STATE"), line.find("unknown"));
}

TEST(job_status, TimesAndAgesAreShortAndInUtc) {
    EXPECT_EQ(ostrel::format_time_of_day(now_ms + second * 60 * 65, now_ms), "13:05");
    // 13 hours after noon is 01:00 on the next day, where the time alone would mislead, so the
    // date is added.
    EXPECT_EQ(ostrel::format_time_of_day(now_ms + second * 3600 * 13, now_ms), "Dec 17 01:00");
    EXPECT_EQ(ostrel::format_date_time(now_ms), "2026-12-16 12:00");
    // The pairs sit on both sides of each change of unit. Ages are cut, not rounded: 59999 ms is
    // 59 s. A negative age means none.
    const struct {
        std::int64_t ms;
        const char* text;
    } ages[] = {{0, "0s"},          {59999, "59s"},       {60000, "1m"},       {3599999, "59m"},
                {3600000, "1h00m"}, {86399999, "23h59m"}, {86400000, "1d00h"}, {-1, "-"}};
    for (const auto& age : ages) {
        EXPECT_EQ(ostrel::format_age(age.ms), age.text) << age.ms;
    }
}

}  // namespace
