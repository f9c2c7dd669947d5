/*
 * Turns the facts gathered about one job directory into a status row, and rows into table text,
 * JSON and totals. `describe_status` is the way in: it picks a branch by what could be read and by
 * whether the lock is held, the branch sets the status, position, schedule and NEXT, and
 * `time_the_job` comes last because it depends on the status. The facts are passed in with their
 * own "now", so a row rests on one moment. A negative time or percentage means "not known", which
 * the formatters show as "-", an empty text or null. `count_status` then sums rows, and
 * `status_fails` draws the exit status from the sums.
 */
#include "job_status.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>

#include "display_text.hpp"
#include "numbers.hpp"

namespace ostrel {

namespace {

// Indexed by the value of `job_status`, and `find_job_status` casts an index back, so the order
// must match the enum. A name too few still compiles and leaves a null pointer at the end. The
// names are also keys in the JSON totals.
constexpr const char* status_names[job_status_count] = {
    "new",         "invalid", "running", "suspended", "late",    "stale",
    "interrupted", "done",    "failed",  "refused",   "unknown",
};

// The steps as --json names them, in the order of next_step.
constexpr const char* step_names[] = {"run", "pause", "end", "done"};
// Holds because `done` is the last step. It catches a step added without a name, but checks the
// count only, not the order.
static_assert(std::size(step_names) == static_cast<std::size_t>(next_step::done) + 1);

// What NEXT says of a job whose settings can never make useful work: the check's code follows.
constexpr const char* invalid_next = "fixed settings: ";

// The fraction that "progress" holds as a percentage from 0 to 100; -1 when it holds no
// number, or one no job writes (an infinity, say).
double percent_of(const std::string& progress) {
    // `strtod` leaves `end` at the start of the text when it finds no number, which is how an
    // empty or wordy "progress" is told from a real 0. It also accepts "inf" and "nan", hence the
    // test for a finite value. Text after the number is ignored.
    char* end = nullptr;
    const double fraction = std::strtod(progress.c_str(), &end);
    if (end == progress.c_str() || !std::isfinite(fraction)) {
        return -1;
    }
    // "0.25" gives 25. A finite value out of range is pulled in rather than rejected, so "1.2"
    // gives 100.
    return std::clamp(fraction * 100, 0.0, 100.0);
}

// Where `state` stands, into the row's AT.
void place(const job_state& state, status_row& row) {
    // In 64 bits: a damaged state may hold any 32-bit count, and one more must not overflow.
    const job_settings& settings = state.settings;
    // `format_position` and the JSON read the position fields only once this is set, so a row that
    // was never placed shows no position.
    row.has_position = true;
    row.step = step_due(state);
    row.cycles = settings.cycles;
    // While a run or a pause is due, the cycle shown is the one in progress, counted from 1: with
    // 2 cycles done it is cycle 3. At the end there is no such cycle, so the last one is shown,
    // "cycle 5 of 5" and not "6 of 5".
    row.cycle = row.step == next_step::run || row.step == next_step::pause
                    ? std::int64_t{state.cycles_done} + 1
                    : std::max<std::int64_t>(settings.cycles, 0);
    row.pauses = settings.pauses_per_cycle;
    if (row.step == next_step::run) {
        row.run = std::int64_t{state.runs_done} + 1;
        // The clamp keeps the index within the six groups whatever count the state holds. With 2
        // runs done, the row shows run 3 and takes the group at index 2.
        row.group = probe_groups[static_cast<std::size_t>(std::clamp(state.runs_done, 0, 5))];
    } else if (row.step == next_step::pause) {
        row.pause = std::int64_t{state.pauses_done} + 1;
    }
    row.progress = state.progress;
    row.percent = percent_of(state.progress);
}

// What a job that holds its lock is doing, as NEXT says it: "run im since 13:12".
std::string step_under_way(const job_state& state, const status_row& row, std::int64_t now_ms,
                           std::int64_t& at_ms) {
    // `row` must have been placed from the same state, since the group and the pause number come
    // from it. `at_ms` is written only where the state records a time, so the caller's -1 survives
    // in the other cases.
    if (state.run != run_record::none) {
        if (state.run == run_record::under_way) {
            at_ms = state.run_since_ms;
            return "run " + row.group + " since " + format_time_of_day(at_ms, now_ms);
        }
        // A run recorded by format 1 has boot ticks and no wall-clock time, so none is named and
        // `at_ms` stays as it was.
        return "run " + row.group;
    }
    if (state.pause_under_way) {
        at_ms = state.pause_due_ms;
        return "pause until " + format_time_of_day(at_ms, now_ms);
    }
    // Neither a run nor a pause is recorded, so the job is between two steps, and the step due
    // next stands for what it is doing.
    switch (row.step) {
        case next_step::run:
            return "run " + row.group;
        case next_step::pause:
            return "pause " + decimal(row.pause);
        case next_step::end:
        case next_step::done:
            break;
    }
    return "the records";
}

// When the step under way, whose time NEXT names as `at_ms`, must be over: a pause at its due
// time, a run within its hour and the grace after it; -1 when no time is known.
std::int64_t step_due_ms(const job_state& state, std::int64_t at_ms) {
    if (at_ms < 0) {
        return -1;
    }
    // For a pause `at_ms` is already the due time. For a run it is the beginning, so the limit is
    // added, and the sum stops at the latest time a state may hold.
    return state.run == run_record::under_way
               ? saturating_add(at_ms, longest_run_ms, latest_state_ms)
               : at_ms;
}

// The mean time of a run in the journal, its suspensions left out; -1 without one.
std::int64_t mean_run_ms(const status_facts& facts) {
    if (!facts.journal.has_totals) {
        return -1;
    }
    const journal_totals& totals = facts.journal.totals;
    // Runs that failed or hit the limit took time too, so they count in the mean. With 3,600,000
    // ms in the journal, 600,000 of them suspended, and 6 runs, the mean is 500,000 ms.
    const std::int64_t runs = totals.ok + totals.failed + totals.limit;
    const std::int64_t run_ms =
        std::max<std::int64_t>(totals.run_ms - facts.journal.suspended_run_ms, 0);
    return runs > 0 ? run_ms / runs : -1;
}

// Sets the time remaining, and the finishing time only when `eta` is true. Callers pass false for
// a job that is suspended or that no start holds: the work left can be told, but not when it will
// be over.
void schedule(const job_state& state, const status_facts& facts, status_row& row, bool eta) {
    const std::int64_t mean = mean_run_ms(facts);
    // The run under way has taken as long as it ran, not as long as it was suspended.
    job_state ran = state;
    const journal_glance& glance = facts.journal;
    if (ran.run == run_record::under_way) {
        std::int64_t suspended = glance.run_suspended_ms;
        // A suspension that has not ended yet is counted up to now. The maximum keeps a clock that
        // reads earlier than its beginning from taking time away.
        if (glance.run_suspended_since_ms >= 0) {
            suspended += std::max<std::int64_t>(facts.now_ms - glance.run_suspended_since_ms, 0);
        }
        // Moving the start later by the suspended time makes "now minus start" the time really
        // run. A run begun 100 s ago and suspended for 30 s is treated as begun 30 s later, so 70
        // s count. Only the copy is changed; the caller's state keeps the recorded time.
        ran.run_since_ms = saturating_add(ran.run_since_ms, suspended, latest_state_ms);
    }
    // Without a mean from the journal each run is counted at its longest, which makes the result
    // an upper bound. `format_eta` then puts "<=" before it.
    row.eta_bound = mean < 0;
    row.remaining_ms = remaining_schedule_ms(ran, facts.now_ms, mean, row.eta_bound);
    if (eta) {
        row.eta_ms = saturating_add(facts.now_ms, row.remaining_ms, latest_state_ms);
    }
}

// A job not yet started whose settings can never make useful work, as the check says it.
void describe_invalid(const status_facts& facts, status_row& row) {
    row.status = job_status::invalid;
    if (!facts.settings_read) {
        row.reason = facts.settings_error;
        row.next = "a settings file it can read";
        return;
    }
    // `front()` needs at least one problem. The callers come here only with unread settings,
    // handled above, or with a list that is not empty. NEXT has room for the first code; the
    // reason joins the texts of them all.
    row.next = invalid_next + facts.settings_problems.front().code;
    for (const check_line& problem : facts.settings_problems) {
        row.reason += (row.reason.empty() ? "" : "; ") + problem.text;
    }
}

// What the records of a directory without a state show.
std::string records_shown(const status_facts& facts) {
    if (facts.marker_present && facts.report_present) {
        return "records written";
    }
    std::string text;
    // Both records present has returned above, so "only" is true here. The text ends in a comma
    // and a space because a word on "progress" follows.
    if (facts.marker_present || facts.report_present) {
        text = std::string("only ") +
               (facts.marker_present ? result_marker_name : output_report_name) + " written, ";
    }
    if (!facts.progress_present) {
        return text.empty() ? "nothing yet" : text + "no progress";
    }
    return text + "progress " + (facts.progress_text.empty() ? "empty" : facts.progress_text);
}

// What a job that a start would refuse waits for, in a few words.
std::string refusal_waits_for(const status_facts& facts) {
    if (!facts.settings_read) {
        return "a settings file it can read";
    }
    if (facts.reading == state_reading::newer) {
        return "a newer program";
    }
    const job_settings& kept = facts.state.settings;
    const job_settings& now = facts.settings;
    // The settings are compared only when the state was read, because otherwise it holds none to
    // go back to. The newer format is ruled out before this for the same reason.
    if (facts.reading == state_reading::read &&
        (kept.pauses_per_cycle != now.pauses_per_cycle || kept.cycles != now.cycles ||
         kept.pause_seconds != now.pause_seconds)) {
        return "its settings back to " + format_settings(kept);
    }
    return "its damaged state emptied";
}

// Without a last line the row keeps `has_journal` false, and the JSON then gives null for the
// counts instead of a misleading 0. The run totals are guarded on their own because a journal may
// have lines without them.
void take_journal(const status_facts& facts, status_row& row) {
    const journal_glance& glance = facts.journal;
    if (!facts.journal_present || !glance.has_last) {
        return;
    }
    row.has_journal = true;
    row.starts = glance.starts;
    if (glance.has_totals) {
        row.failed_runs = glance.totals.failed;
        row.limit_runs = glance.totals.limit;
    }
    row.last_ms = glance.last.time_ms;
    row.last_event = journal_event_name(glance.last.event);
}

// Why a job no start holds is not going on, from how its last start ended.
// `reason` gets the whole of it; the few words returned fit NEXT.
std::string how_it_ended(const status_facts& facts, std::string& reason) {
    // The caller has already dealt with a last line of `failed`, so only `stopped` needs telling
    // apart here. The empty text returned without a journal makes NEXT a plain "a start".
    reason = "no start holds its lock, and it is not done";
    if (!facts.journal_present || !facts.journal.has_last) {
        return {};
    }
    const journal_line& last = facts.journal.last;
    if (last.event == journal_event::stopped) {
        reason += ": its last start was stopped by " + last.signal;
        return "stopped by " + last.signal;
    }
    reason += ": its last start ended without a line, so it was killed, or its machine stopped";
    return "killed or crashed";
}

// Whether the lock file records a start other than the one that wrote the state.
bool holder_is_another(const status_facts& facts) {
    // A state that was not read names no writer to compare with, so a recorded holder then counts
    // as another start.
    return facts.holder_read &&
           (facts.reading != state_reading::read || !holder_wrote(facts.holder, facts.state));
}

// The start that holds the lock: as the lock file records it, unless that is a start known to
// be gone; else the journal's last line if it is that start's first; else the state's writer
// while it runs.
void name_the_start(const status_facts& facts, status_row& row) {
    const journal_line& last = facts.journal.last;
    // A holder that is not the state's writer is taken as it stands, because `writer_gone` speaks
    // only of that writer. If holder and writer are the same start, the record counts only while
    // the writer is not known to be gone; otherwise it is a leftover in the lock file.
    if (facts.holder_read && (holder_is_another(facts) || !facts.writer_gone)) {
        row.start_pid = facts.holder.pid;
        row.start_host = facts.holder.machine.host;
    } else if (facts.journal.has_last &&
               (last.event == journal_event::start || last.event == journal_event::resume)) {
        row.start_pid = last.pid;
        row.start_host = last.host;
    } else if (facts.reading == state_reading::read && facts.state.writer_pid > 0 &&
               !facts.writer_gone) {
        row.start_pid = facts.state.writer_pid;
        row.start_host = facts.state.writer.host;
    }
}

// When the start that holds the lock, not the one the state names, began; -1 if not known.
std::int64_t new_start_since(const status_facts& facts) {
    const journal_line& last = facts.journal.last;
    if (holder_is_another(facts)) {
        return facts.holder.since_ms;
    }
    // Only a start's first line gives the time it began. If the last line is of another kind, that
    // line's time would say nothing of when the start took the lock.
    if (facts.journal.has_last &&
        (last.event == journal_event::start || last.event == journal_event::resume)) {
        return last.time_ms;
    }
    return -1;
}

// The step under way of a job that a start holds, if it is overdue: stale, or from another
// machine late. False when it is on time.
bool describe_overdue(const status_facts& facts, const job_state& state, std::int64_t at_ms,
                      status_row& row) {
    // `row.next` must already name the step, since the words for overdue are appended to it,
    // giving for example "pause until 13:12, overdue here". A step counts as overdue only after
    // `status_grace_ms` more than its own limit, so a job just finishing a step is not reported.
    const std::int64_t now = facts.now_ms;
    const bool pause_overdue =
        state.pause_under_way &&
        now > saturating_add(state.pause_due_ms, status_grace_ms, latest_state_ms);
    const bool run_overdue =
        state.run == run_record::under_way &&
        now > saturating_add(state.run_since_ms, longest_run_ms + status_grace_ms, latest_state_ms);
    if (!pause_overdue && !run_overdue) {
        return false;
    }
    // The job times its steps on its own machine's monotonic clock: from another machine, or
    // after a reboot, only this machine's wall clock says it is overdue.
    const bool here = !facts.writer_elsewhere;
    row.status = here ? job_status::stale : job_status::late;
    row.next += pause_overdue ? ", overdue" : ", past its hour";
    row.next += here ? "" : " here";
    row.reason = pause_overdue ? "the pause was due at " + format_date_time(at_ms) + " UTC"
                               : "the run began at " + format_date_time(at_ms) +
                                     " UTC and should have ended within " +
                                     decimal(longest_run_ms / 1000) + " s";
    // The reason built above is kept and wrapped, so the reader sees both the plain times and why
    // they may mislead from this machine.
    if (!here) {
        row.reason = "by this machine's clock, " + row.reason + "; the job times it on " +
                     state.writer.host +
                     "'s monotonic clock, which cannot be read from here: a clock set since, "
                     "or that machine asleep, looks the same as a job that hangs";
    }
    return true;
}

// The state with the times of its step under way as this machine's wall clock gives them now.
// The job times a run and a pause on the monotonic clock of its boot: read here, on that boot,
// it moves them by however far a wall clock set since, or a sleep, moved the wall clock.
job_state on_the_jobs_clock(const status_facts& facts) {
    job_state state = facts.state;
    // A monotonic time has meaning only on the boot it was taken on. From elsewhere, without a
    // recorded writer, or without a reading of this clock, the recorded wall-clock times are used
    // unchanged.
    if (facts.writer_elsewhere || state.writer_pid <= 0 || facts.monotonic_now_ms < 0) {
        return state;
    }
    // Adding this to a monotonic time gives the wall-clock time now in force for it. With the wall
    // clock at 1,000,000 and the monotonic one at 400,000 the offset is 600,000, so a pause due at
    // 450,000 is due at 1,050,000, which is 50 s from now whatever wall time was recorded.
    const std::int64_t offset = facts.now_ms - facts.monotonic_now_ms;
    const auto now_wall = [offset](std::int64_t wall, std::int64_t monotonic) {
        if (monotonic < 0) {
            return wall;
        }
        const std::int64_t moved = std::clamp<std::int64_t>(monotonic + offset, 0, latest_state_ms);
        // A difference below `clocks_apart_ms` keeps the recorded time, so the time shown stays
        // the same from one look to the next. Only a larger one is taken as a clock that was
        // moved.
        return std::abs(moved - wall) < clocks_apart_ms ? wall : moved;
    };
    if (state.run == run_record::under_way) {
        state.run_since_ms = now_wall(state.run_since_ms, state.run_since_monotonic_ms);
    }
    if (state.pause_under_way) {
        state.pause_due_ms = now_wall(state.pause_due_ms, state.pause_due_monotonic_ms);
    }
    return state;
}

// The order of the tests matters. Suspended comes before overdue, or a stopped job would be called
// stale once its step's time had passed. Starting comes before overdue too, because the step in
// the state may then belong to an earlier start.
void describe_held(const status_facts& facts, status_row& row) {
    name_the_start(facts, row);
    const job_state state = on_the_jobs_clock(facts);
    std::int64_t at_ms = -1;
    if (facts.reading != state_reading::read) {
        row.status = job_status::running;
        // The start has the lock but has not written a state. An empty state with readable
        // settings means a new job, so the position and schedule are those of a whole job begun
        // now.
        if (facts.reading == state_reading::empty && facts.settings_read) {
            place(new_job(facts.settings, facts.now_ms), row);
            row.next = "a first run";
            schedule(new_job(facts.settings, facts.now_ms), facts, row, true);
        }
        row.reason = facts.state_why;
        return;
    }
    place(state, row);
    // The lock may still be held when the state already says done. Nothing remains, so no step or
    // finishing time is worked out.
    if (state.done) {
        row.status = job_status::done;
        row.remaining_ms = 0;
        return;
    }
    // Must follow `place`, which fills in the group and pause number used here.
    const std::string doing = step_under_way(state, row, facts.now_ms, at_ms);
    // A start holds the lock before it writes its first state: until then the state is the
    // one an earlier start left, whose step may have been due long ago. The lock file, the
    // journal's start line, or on this machine that earlier start's end tell it.
    const std::int64_t since = new_start_since(facts);
    const bool starting = since >= 0 || facts.writer_gone;
    // Any one of the three signs is enough: the process itself stopped or frozen, as seen on this
    // machine, or a journal whose last line is a suspension, which can be read from elsewhere too.
    const bool suspended =
        facts.writer_stopped || facts.writer_frozen ||
        (facts.journal.has_last && facts.journal.last.event == journal_event::suspended);
    if (suspended) {
        row.status = job_status::suspended;
        row.next = (facts.writer_frozen ? "a thaw, in " : "SIGCONT, in ") + doing;
        row.next_ms = at_ms;
        row.due_ms = step_due_ms(state, at_ms);
        schedule(state, facts, row, false);
        return;
    }
    if (starting) {
        // The earlier start's step did not finish, so it is cleared in a copy. The schedule then
        // counts that run or pause in full instead of giving credit for the time since it began.
        job_state at = state;
        at.run = run_record::none;
        at.pause_under_way = false;
        row.status = job_status::running;
        row.next = since >= 0 ? "its start, since " + format_time_of_day(since, facts.now_ms)
                              : std::string("its start");
        row.next_ms = since;
        schedule(at, facts, row, true);
        return;
    }
    row.next = doing;
    row.next_ms = at_ms;
    row.due_ms = step_due_ms(state, at_ms);
    // An overdue job returns without a remaining time or ETA, because a step past its limit gives
    // nothing to reckon from. `next_ms` and `due_ms` are set before this and stay in the row.
    if (describe_overdue(facts, state, at_ms, row)) {
        return;
    }
    row.status = job_status::running;
    schedule(state, facts, row, true);
}

// Where a job that a start would refuse stands, if its state tells that at all.
void place_refused(const status_facts& facts, status_row& row) {
    // Counts that no job can reach would give a position that means nothing, so such a row is left
    // without one.
    if (facts.reading == state_reading::read && impossible_state(facts.state).empty()) {
        place(facts.state, row);
    }
}

// A done job whose records a power cut cut short has failed until a start writes them again:
// its exit status said success, and what it left is not that. "progress" is a courtesy to
// the watcher, not a record of the job's end: the check tells it.
bool describe_lost_records(const status_facts& facts, const job_state& done, status_row& row) {
    const done_records records =
        records_of(done, facts.journal.has_done, facts.journal.done_elapsed_ms);
    std::string lost;
    bool unknown_time = false;
    for (const record which : {record::result, record::report}) {
        if (record_lost(which, facts.records[static_cast<std::size_t>(which)], records)) {
            lost += (lost.empty() ? "" : ", ") + std::string(record_name(which));
            // Only the report contains the elapsed time. If just the result is lost, a start can
            // write it again even when that time is not known.
            unknown_time = unknown_time || (which == record::report && !records.elapsed_known);
        }
    }
    if (lost.empty()) {
        return false;
    }
    row.status = job_status::failed;
    row.next = "a start (" + lost + " lost)";
    row.reason = "done, but a power cut cut short what it wrote in " + lost +
                 (unknown_time ? "; the report's elapsed time is not known, so a start cannot "
                                 "write it again"
                               : "; a start writes it again");
    return true;
}

// The decision comes from `plan_resume`, so the row foretells what a start at this moment would
// do. Unread settings are handled first because the plan needs them.
void describe_free(const status_facts& facts, status_row& row) {
    if (!facts.settings_read) {
        place_refused(facts, row);
        row.status = job_status::refused;
        row.reason = facts.settings_error;
        row.next = refusal_waits_for(facts);
        return;
    }
    const resume_plan plan =
        plan_resume(facts.settings, facts.reading, facts.state, facts.state_why, facts.now_ms);
    switch (plan.kind) {
        case resume_kind::new_job:
            place(plan.state, row);
            schedule(plan.state, facts, row, false);
            // Position and schedule are set before this test, so a new job with bad settings still
            // shows how long it would take.
            if (!facts.settings_problems.empty()) {
                describe_invalid(facts, row);
                return;
            }
            row.status = job_status::new_job;
            row.next = "a start";
            return;
        case resume_kind::done:
            place(plan.state, row);
            if (describe_lost_records(facts, plan.state, row)) {
                return;
            }
            row.status = job_status::done;
            row.remaining_ms = 0;
            // The time of the end comes from the journal alone. Without its done line the job is
            // still done, but `format_eta` has no end to show.
            if (facts.journal.has_done) {
                row.ended_ms = facts.journal.done_ms;
            }
            return;
        case resume_kind::refuse:
            place_refused(facts, row);
            row.status = job_status::refused;
            row.reason = plan.reason;
            row.next = refusal_waits_for(facts);
            return;
        case resume_kind::resume:
            break;
    }
    place(plan.state, row);
    schedule(plan.state, facts, row, false);
    // A start that failed wrote down why, so the job is reported as failed with that reason. Any
    // other last line leaves it merely interrupted.
    if (facts.journal.has_last && facts.journal.last.event == journal_event::failed) {
        row.status = job_status::failed;
        row.reason = facts.journal.last.why;
        row.next = "a start (failed: " + row.reason + ")";
        return;
    }
    row.status = job_status::interrupted;
    const std::string ended = how_it_ended(facts, row.reason);
    row.next = ended.empty() ? "a start" : "a start (" + ended + ")";
}

// A job without a state: only its records tell.
void describe_records(const status_facts& facts, status_row& row) {
    const bool started = facts.progress_present || facts.marker_present || facts.report_present ||
                         (facts.journal_present && facts.journal.has_last);
    // Bad settings decide the row only while nothing shows that the job ever started. Once there
    // is a record or a journal line, that evidence is shown instead, and the status is left as the
    // row began.
    if (!started && (!facts.settings_read || !facts.settings_problems.empty())) {
        describe_invalid(facts, row);
        return;
    }
    row.next = "no state; " + records_shown(facts);
    row.reason = "no state file, so only the records tell: " + records_shown(facts);
    if (facts.progress_present) {
        row.progress = facts.progress_text;
        row.percent = percent_of(facts.progress_text);
    }
}

// A job whose lock cannot tell whether a start runs it.
void describe_unlocked(const status_facts& facts, status_row& row) {
    place_refused(facts, row);
    // The lock file could not be looked at, so the error fills both columns. The position found
    // above stays, as the state can be read whether or not the lock can.
    if (facts.lock != lock_look::no_locks) {
        row.next = row.reason = facts.lock_error;
        return;
    }
    const std::string state =
        facts.reading == state_reading::read && facts.state.done ? "done" : "not done";
    row.next = "no locks; state " + state;
    row.reason =
        "this file system keeps no locks, so whether a start runs cannot be told; the state "
        "says the job is " +
        state;
}

// `value` must already be JSON, quoted or a bare number, because it is copied as it is. Each field
// brings its own comma in front, so the object must already hold something, which `json_head` sees
// to.
void add_field(std::string& json, const char* name, const std::string& value) {
    json += ",\"";
    json += name;
    json += "\":";
    json += value;
}

std::string json_number_or_null(std::int64_t value, bool known) {
    return known ? decimal(value) : std::string("null");
}

std::string json_text_or_null(const std::string& text) {
    return text.empty() ? std::string("null") : json_string(text);
}

// Leaves the object open. Both callers append fields and close it with the final brace.
std::string json_head(const char* type) {
    return std::string("{\"format\":") + json_string(status_json_format_name) +
           ",\"version\":" + decimal(status_json_format_version) + ",\"type\":" + json_string(type);
}

}  // namespace

const char* job_status_name(job_status status) { return status_names[static_cast<int>(status)]; }

// Compares by content, since one side is a `std::string`. For an unknown word `status` is left
// untouched.
bool find_job_status(const std::string& word, job_status& status) {
    const auto* found = std::find(std::begin(status_names), std::end(status_names), word);
    if (found == std::end(status_names)) {
        return false;
    }
    status = static_cast<job_status>(found - std::begin(status_names));
    return true;
}

// An unreadable row is tested separately because `describe_status` returns it without setting a
// status.
bool shown_when_quiet(const status_row& row) {
    const job_status status = row.status;
    return status == job_status::invalid || status == job_status::late ||
           status == job_status::stale || status == job_status::interrupted ||
           status == job_status::failed || status == job_status::refused || row.unreadable;
}

std::int64_t remaining_schedule_ms(const job_state& state, std::int64_t now_ms, std::int64_t run_ms,
                                   bool bound) {
    const job_settings& settings = state.settings;
    // Also covers settings with no cycles at all, so from here on at least one cycle is left.
    if (state.done || state.cycles_done >= settings.cycles) {
        return 0;
    }
    // Whole cycles are counted first, then what the current one has done is taken off. With 3
    // cycles, 1 done, 5 pauses a cycle, and 2 runs and 1 pause done in the current one, 2 * 6 - 2
    // = 10 runs and 2 * 5 - 1 = 9 pauses are left.
    const std::int64_t cycles_left = std::int64_t{settings.cycles} - state.cycles_done;
    std::int64_t runs_left = cycles_left * probe_group_count - state.runs_done;
    std::int64_t pauses_left =
        cycles_left * std::max<std::int32_t>(settings.pauses_per_cycle, 0) - state.pauses_done;
    const std::int64_t each_run = bound ? longest_run_ms : std::max<std::int64_t>(run_ms, 0);
    const std::int64_t each_pause =
        std::int64_t{std::max<std::int32_t>(settings.pause_seconds, 0)} * 1000;
    std::int64_t under_way = 0;
    // The step under way is taken out of the count and replaced by the part of it still to come,
    // or it would be counted twice. With runs of 600 s, one that began 200 s ago adds 400 s, and
    // one past 600 s adds nothing. A run without a wall-clock start counts in full.
    if (state.run != run_record::none && runs_left > 0) {
        --runs_left;
        under_way = each_run;
        if (state.run == run_record::under_way) {
            const std::int64_t elapsed = std::max<std::int64_t>(now_ms - state.run_since_ms, 0);
            under_way = std::max<std::int64_t>(each_run - elapsed, 0);
        }
    } else if (state.pause_under_way && pauses_left > 0) {
        --pauses_left;
        // The upper limit keeps a wall clock that was set back from stretching the wait beyond one
        // whole pause.
        under_way = std::clamp<std::int64_t>(state.pause_due_ms - now_ms, 0, each_pause);
    }
    // Counts from a damaged state can be huge, so the products and sums stop at this cap instead
    // of overflowing.
    const std::int64_t cap = latest_state_ms;
    return saturating_add(
        under_way,
        saturating_add(saturating_multiply(std::max<std::int64_t>(runs_left, 0), each_run, cap),
                       saturating_multiply(std::max<std::int64_t>(pauses_left, 0), each_pause, cap),
                       cap),
        cap);
}

// When the current job began and how long it has gone: from its first start, as its state or
// its journal's start line tells, to the end a done job's report gives, or to now.
void time_the_job(const status_facts& facts, status_row& row) {
    // The state's start time is preferred. The journal's is used only when the state gives none,
    // and with neither the row keeps both times unknown.
    const bool state_told = facts.state_present && facts.reading == state_reading::read;
    if (state_told && facts.state.start_ms > 0) {
        row.started_ms = facts.state.start_ms;
    } else if (facts.journal.has_last && facts.journal.job_begins) {
        row.started_ms = facts.journal.job_begin_ms;
    }
    if (row.started_ms < 0) {
        return;
    }
    const bool ended = row.status == job_status::done ||
                       (facts.journal.has_last && facts.journal.last.event == journal_event::done);
    // The journal's last line matters for a directory without a state, whose status is not set to
    // done even though the job ended.
    if (ended) {
        if (state_told && facts.state.done && facts.state.elapsed_known) {
            row.elapsed_ms = facts.state.elapsed_ms;
        } else if (facts.journal.has_done) {
            row.elapsed_ms = facts.journal.done_elapsed_ms;
        }
        row.elapsed_ms = row.elapsed_ms < 0 ? -1 : row.elapsed_ms;
        return;
    }
    // A clock that reads earlier than the start gives "not known" rather than a negative duration.
    row.elapsed_ms = facts.now_ms >= row.started_ms ? facts.now_ms - row.started_ms : -1;
}

// The tests run from the least known to the most. An error or a directory that is no job ends the
// row at once, a missing state leaves only the records, and a lock that cannot be judged rules out
// both the held and the free branch.
status_row describe_status(const status_facts& facts) {
    status_row row;
    row.job = facts.job;
    row.read_ms = facts.now_ms;
    if (!facts.error.empty()) {
        row.reason = facts.error;
        row.next = facts.error;
        row.unreadable = true;
        return row;
    }
    // All three files must be missing. A directory with just a journal or a state is still a job,
    // and its missing settings are reported by the branches below.
    if (facts.settings_missing && !facts.state_present && !facts.journal_present) {
        row.not_job = true;
        row.next = "not a job directory";
        row.reason = std::string("no ") + settings_file_name + ", " + state_file_name + " or " +
                     journal_file_name + ": not a job directory";
        return row;
    }
    take_journal(facts, row);
    if (!facts.state_present) {
        describe_records(facts, row);
    } else if (facts.lock == lock_look::no_locks || facts.lock == lock_look::failed) {
        describe_unlocked(facts, row);
    } else if (!facts.state_read) {
        // The state cannot be read, so the lock alone decides: a start that holds it is running,
        // and otherwise a new start would be refused.
        row.status = facts.lock == lock_look::held ? job_status::running : job_status::refused;
        row.reason = facts.state_error;
        row.next = row.reason;
    } else if (facts.lock == lock_look::held) {
        describe_held(facts, row);
    } else {
        describe_free(facts, row);
    }
    if (!facts.journal_error.empty()) {
        // Appended, so that trouble with the journal does not hide the reason the branch gave.
        row.reason += (row.reason.empty() ? "" : "; ") + facts.journal_error;
    }
    time_the_job(facts, row);
    return row;
}

void count_status(status_totals& totals, const status_row& row) {
    // Counted apart from the jobs, so the numbers by status add up to `jobs`.
    if (row.not_job) {
        ++totals.not_jobs;
        return;
    }
    ++totals.jobs;
    ++totals.by_status[static_cast<int>(row.status)];
    totals.unreadable += row.unreadable ? 1 : 0;
    // A done job needs no ETA, so it is in neither of the two counts that follow.
    if (row.status == job_status::done) {
        return;
    }
    if (row.eta_ms < 0) {
        ++totals.without_eta;
        return;
    }
    ++totals.with_eta;
    // The latest ETA is when the last of these jobs is over. One ETA that is only a bound makes
    // the whole a bound.
    totals.eta_ms = std::max(totals.eta_ms, row.eta_ms);
    totals.eta_bound = totals.eta_bound || row.eta_bound;
}

std::string format_status_totals(const status_totals& totals) {
    std::string line = decimal(totals.jobs) + (totals.jobs == 1 ? " job" : " jobs");
    // Changes after the first status that is printed, giving "3 jobs: 2 running, 1 done". Statuses
    // with no job are left out.
    const char* separator = ": ";
    for (int i = 0; i < job_status_count; ++i) {
        if (totals.by_status[i] > 0) {
            line += separator + decimal(totals.by_status[i]) + " " + status_names[i];
            separator = ", ";
        }
    }
    if (totals.not_jobs > 0) {
        line += "; " + decimal(totals.not_jobs) +
                (totals.not_jobs == 1 ? " not a job directory" : " not job directories");
    }
    // Set only if some job gave an ETA. Those without one are then named as well, so the time is
    // not read as the end of all the work.
    if (totals.eta_ms >= 0) {
        line += "; the " + decimal(totals.with_eta) + " with an ETA done " +
                (totals.eta_bound ? "by " : "at ") + format_date_time(totals.eta_ms) + " UTC";
        if (totals.without_eta > 0) {
            line += " (" + decimal(totals.without_eta) + " more not done without one)";
        }
    }
    return line;
}

std::string format_status_json(const status_row& row, std::int64_t now_ms) {
    std::string json = json_head("job");
    add_field(json, "job", json_string(row.job));
    add_field(json, "state", json_string(job_status_name(row.status)));
    add_field(json, "at", json_text_or_null(format_position(row)));
    const bool positioned = row.has_position;
    add_field(json, "step",
              positioned ? json_string(step_names[static_cast<int>(row.step)]) : "null");
    add_field(json, "cycle", json_number_or_null(row.cycle, positioned));
    add_field(json, "cycles", json_number_or_null(row.cycles, positioned));
    const bool run = positioned && row.step == next_step::run;
    const bool pause = positioned && row.step == next_step::pause;
    add_field(json, "run", json_number_or_null(row.run, run));
    add_field(json, "runs", json_number_or_null(probe_group_count, positioned));
    add_field(json, "group", run ? json_string(row.group) : "null");
    add_field(json, "pause", json_number_or_null(row.pause, pause));
    add_field(json, "pauses", json_number_or_null(row.pauses, positioned));
    add_field(json, "progress", json_text_or_null(row.progress));
    // Starts as the JSON word null, which stays when there is no percentage.
    char percent[32] = "null";
    if (row.percent >= 0) {
        static_cast<void>(std::snprintf(percent, sizeof percent, "%.1f", row.percent));
    }
    add_field(json, "percent", percent);
    add_field(json, "next", json_text_or_null(row.next));
    add_field(json, "next_ms", json_number_or_null(row.next_ms, row.next_ms >= 0));
    add_field(json, "eta", json_text_or_null(row.eta_ms >= 0 ? format_date_time(row.eta_ms) : ""));
    add_field(json, "eta_ms", json_number_or_null(row.eta_ms, row.eta_ms >= 0));
    // `schedule` sets the bound even when it gives no ETA, so both must hold before it is
    // reported.
    add_field(json, "eta_bound", row.eta_bound && row.eta_ms >= 0 ? "true" : "false");
    add_field(json, "remaining_ms", json_number_or_null(row.remaining_ms, row.remaining_ms >= 0));
    add_field(json, "started",
              json_text_or_null(row.started_ms >= 0 ? format_date_time(row.started_ms) : ""));
    add_field(json, "started_ms", json_number_or_null(row.started_ms, row.started_ms >= 0));
    add_field(json, "elapsed_ms", json_number_or_null(row.elapsed_ms, row.elapsed_ms >= 0));
    add_field(json, "starts", json_number_or_null(row.starts, row.has_journal));
    add_field(json, "failed_runs", json_number_or_null(row.failed_runs, row.has_journal));
    add_field(json, "limit_runs", json_number_or_null(row.limit_runs, row.has_journal));
    add_field(json, "last_event", json_text_or_null(row.last_event));
    add_field(json, "last_ms", json_number_or_null(row.last_ms, row.last_ms >= 0));
    // Negative when the machine that wrote the line has its clock ahead. The number is kept here,
    // while `format_age` shows "-" for it.
    add_field(json, "last_age_ms", json_number_or_null(now_ms - row.last_ms, row.last_ms >= 0));
    add_field(json, "reason", json_text_or_null(row.reason));
    add_field(json, "start_pid", json_number_or_null(row.start_pid, row.start_pid > 0));
    add_field(json, "start_host", json_text_or_null(row.start_pid > 0 ? row.start_host : ""));
    add_field(json, "ended",
              json_text_or_null(row.ended_ms >= 0 ? format_date_time(row.ended_ms) : ""));
    add_field(json, "ended_ms", json_number_or_null(row.ended_ms, row.ended_ms >= 0));
    // Three answers: null when the directory could not be looked at, false when it is no job, true
    // otherwise.
    add_field(json, "job_directory", row.unreadable ? "null" : row.not_job ? "false" : "true");
    add_field(json, "now_ms", decimal(now_ms));
    return json + "}";
}

std::string format_status_totals_json(const status_totals& totals, std::int64_t now_ms) {
    std::string json = json_head("totals");
    add_field(json, "jobs", decimal(totals.jobs));
    // Unlike the text line, this writes each status even at 0, so a reader of the JSON can rely on
    // the key being there.
    for (int i = 0; i < job_status_count; ++i) {
        add_field(json, status_names[i], decimal(totals.by_status[i]));
    }
    const bool eta = totals.eta_ms >= 0;
    add_field(json, "eta", eta ? json_string(format_date_time(totals.eta_ms)) : "null");
    add_field(json, "eta_ms", json_number_or_null(totals.eta_ms, eta));
    add_field(json, "eta_bound", totals.eta_bound && eta ? "true" : "false");
    add_field(json, "with_eta", decimal(totals.with_eta));
    add_field(json, "without_eta", decimal(totals.without_eta));
    add_field(json, "not_job_directories", decimal(totals.not_jobs));
    add_field(json, "exit_status", status_fails(totals) ? "1" : "0");
    add_field(json, "now_ms", decimal(now_ms));
    return json + "}";
}

// Late and interrupted jobs do not count as failures, though `shown_when_quiet` shows them: the
// first may be only a matter of clocks, and the second can go on with a start. The last test fails
// a look that found directories but not one job among them.
bool status_fails(const status_totals& totals) {
    return totals.by_status[static_cast<int>(job_status::invalid)] > 0 ||
           totals.by_status[static_cast<int>(job_status::stale)] > 0 ||
           totals.by_status[static_cast<int>(job_status::failed)] > 0 ||
           totals.by_status[static_cast<int>(job_status::refused)] > 0 || totals.unreadable > 0 ||
           (totals.jobs == 0 && totals.not_jobs > 0);
}

std::string format_time_of_day(std::int64_t ms, std::int64_t now_ms) {
    // Whole days of 86,400,000 ms since the epoch, so the day changes at midnight UTC, in step
    // with the UTC text. A time on another day gets its month and day as well, since the hour
    // alone would mislead.
    const bool same_day = ms / 86400000 == now_ms / 86400000;
    std::string text;
    return format_utc(ms, same_day ? "%H:%M" : "%b %d %H:%M", text) ? text : decimal(ms) + " ms";
}

std::string format_date_time(std::int64_t ms) {
    std::string text;
    return format_utc(ms, "%Y-%m-%d %H:%M", text) ? text : decimal(ms) + " ms";
}

std::string format_age(std::int64_t ms) {
    if (ms < 0) {
        return "-";  // the clock of the machine that wrote it is ahead of this one
    }
    // Fractions are dropped, not rounded: 59,999 ms gives "59s", 3,725,000 ms gives "1h02m" and
    // 90,000,000 ms gives "1d01h". The second unit has two digits so that the column keeps its
    // shape.
    const std::int64_t seconds = ms / 1000;
    char text[32];
    if (seconds < 60) {
        static_cast<void>(
            std::snprintf(text, sizeof text, "%llds", static_cast<long long>(seconds)));
    } else if (seconds < 3600) {
        static_cast<void>(
            std::snprintf(text, sizeof text, "%lldm", static_cast<long long>(seconds / 60)));
    } else if (seconds < 86400) {
        static_cast<void>(std::snprintf(text, sizeof text, "%lldh%02lldm",
                                        static_cast<long long>(seconds / 3600),
                                        static_cast<long long>(seconds % 3600 / 60)));
    } else {
        static_cast<void>(std::snprintf(text, sizeof text, "%lldd%02lldh",
                                        static_cast<long long>(seconds / 86400),
                                        static_cast<long long>(seconds % 86400 / 3600)));
    }
    return text;
}

std::string format_position(const status_row& row) {
    // The empty text becomes null in the JSON.
    if (!row.has_position) {
        return {};
    }
    const std::string cycle = "cycle " + decimal(row.cycle) + " of " + decimal(row.cycles);
    switch (row.step) {
        case next_step::run:
            return cycle + ", run " + decimal(row.run) + " of " + decimal(probe_group_count);
        case next_step::pause:
            return cycle + ", pause " + decimal(row.pause) + " of " + decimal(row.pauses);
        case next_step::end:
            return cycle + ", the records";
        case next_step::done:
            break;
    }
    return cycle + ", done";
}

std::string format_percent(double percent) {
    if (percent < 0) {
        return "-";
    }
    char text[32];
    static_cast<void>(std::snprintf(text, sizeof text, "%.1f%%", std::min(percent, 100.0)));
    return text;
}

std::string format_failed_runs(const status_row& row) {
    // Runs cut off at the limit are included in the first number: 2 failed and 1 at the limit give
    // "3 (1 at limit)".
    const std::string failed = decimal(row.failed_runs + row.limit_runs);
    return row.limit_runs > 0 ? failed + " (" + decimal(row.limit_runs) + " at limit)" : failed;
}

std::string format_eta(const status_row& row) {
    // For a done job the column holds the time it ended, or nothing if the journal did not tell
    // it.
    if (row.status == job_status::done) {
        return row.ended_ms >= 0 ? format_date_time(row.ended_ms) : std::string();
    }
    if (row.eta_ms < 0) {
        return {};
    }
    return (row.eta_bound ? "<=" : "") + format_date_time(row.eta_ms);
}

}  // namespace ostrel
