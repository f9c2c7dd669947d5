// Prints the status table of a fleet of fifteen jobs, one or more in every state, as
// ostrel_ooniprobe_status prints it on a terminal WIDTH columns wide (colour aside), at a
// fixed time: the README's and doc/status_tables.md's tables, which tools/readme_tables.sh
// writes from this and the readme_tables test holds them to.
//
//   status_fleet_tables WIDTH

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "job_check.hpp"
#include "job_course.hpp"
#include "job_status.hpp"
#include "report_texts.hpp"
#include "status_table.hpp"

namespace {

using ostrel::journal_event;
using ostrel::lock_look;
using ostrel::state_reading;
using ostrel::status_facts;

// 2026-12-16 12:00:00 UTC.
constexpr std::int64_t now_ms = 1797422400000;
// Times are in milliseconds throughout, so a number of seconds is multiplied by this before it
// meets now_ms.
constexpr std::int64_t second = 1000;
constexpr std::int64_t hour = 3600 * second;

// A resumable job of "10 10 300" begun an hour ago, `runs` runs into its third cycle, that a
// start holds, with a journal whose runs took 20 s each.
status_facts job(const char* name, std::int32_t runs) {
    // Gives a job that is at rest between two runs while its lock is held; fleet() then changes
    // only what sets each job apart.
    status_facts facts;
    facts.job = name;
    facts.now_ms = now_ms;
    facts.settings_read = true;
    facts.settings.pauses_per_cycle = 10;
    facts.settings.cycles = 10;
    facts.settings.pause_seconds = 300;
    facts.state_present = true;
    facts.state_read = true;
    facts.reading = state_reading::read;
    // The state takes its settings from the facts, so the two agree until a caller changes one of
    // them. The job begins three hours before now_ms, which leaves room for the finished job's two
    // hours and the hour since.
    facts.state = ostrel::new_job(facts.settings, now_ms - 3 * hour);
    facts.state.cycles_done = 2;
    // Comes after cycles_done is set by hand, so that the progress text belongs to the new
    // position and not to a job just begun.
    facts.state.progress = ostrel::position_progress(facts.state);
    // Goes through begin_run and end_run rather than setting a count, so the state moves as a real
    // job's does. With 6 the cycle's runs are all done and a pause can follow.
    for (std::int32_t i = 0; i < runs; ++i) {
        ostrel::begin_run(facts.state, now_ms - 100 * second);
        ostrel::end_run(facts.state);
    }
    facts.lock = lock_look::held;
    facts.journal_present = true;
    facts.journal.has_last = true;
    facts.journal.last.event = journal_event::run_end;
    facts.journal.last.time_ms = now_ms - 12 * second;
    facts.journal.last.start = 1;
    facts.journal.starts = 1;
    facts.journal.has_totals = true;
    // Two whole cycles of six runs, then those of the third, all ok: with 6 runs that is 18 runs
    // and 360000 ms.
    facts.journal.totals = {12 + runs, 0, 0, 20 * second * (12 + runs)};
    return facts;
}

// Several jobs are copies of earlier ones: late of stale, failed and refused of stopped, hopeless
// of fresh. A change to one of those originals reaches its copies, and the printed tables with
// them.
std::vector<status_facts> fleet() {
    std::vector<status_facts> jobs;
    status_facts run = job("jobs/0", 2);
    ostrel::begin_run(run.state, now_ms - 15 * second);
    jobs.push_back(run);

    status_facts pause = job("jobs/1", 6);
    // Due in 200 s, so 100 s of the 300 s pause have passed.
    ostrel::begin_pause(pause.state, now_ms + 200 * second);
    jobs.push_back(pause);

    status_facts suspended = job("jobs/2", 3);
    ostrel::begin_run(suspended.state, now_ms - 40 * second);
    // The lock is still held and a run is under way, as in a running job; this flag is the
    // difference.
    suspended.writer_stopped = true;
    jobs.push_back(suspended);

    status_facts stale = job("jobs/3", 6);
    ostrel::begin_pause(stale.state, now_ms - 600 * second);
    // The pause of 300 s was due 600 s ago, so it began 900 s ago, right after the run whose end
    // is the journal's last line.
    stale.journal.last.time_ms = now_ms - 900 * second;
    jobs.push_back(stale);

    status_facts stopped = job("jobs/4", 1);
    // A free lock with a cycle half done means that no start is at work; the journal's last event
    // then tells a start stopped by a signal from one that was killed.
    stopped.lock = lock_look::free;
    stopped.journal.last.event = journal_event::stopped;
    stopped.journal.last.signal = "SIGTERM";
    stopped.journal.last.start = 2;
    stopped.journal.starts = 2;
    jobs.push_back(stopped);

    status_facts killed = job("jobs/5", 4);
    // The run is begun and never ended, and with the lock free nobody is left to end it. The
    // journal still ends with the run before, so it holds no word of a stop.
    ostrel::begin_run(killed.state, now_ms - 300 * second);
    killed.lock = lock_look::free;
    killed.journal.last.time_ms = now_ms - 300 * second;
    jobs.push_back(killed);

    status_facts done = job("jobs/6", 0);
    done.lock = lock_look::free;
    done.state.cycles_done = 10;
    // Two hours and 1234 ms after a beginning three hours ago, which puts the end about an hour
    // before now_ms, where the journal's last line has it.
    ostrel::end_job(done.state, 2 * hour + 1234);
    done.journal.last.event = journal_event::done;
    done.journal.last.time_ms = now_ms - hour;
    done.journal.has_done = true;
    done.journal.done_ms = done.journal.last.time_ms;
    // Taken from the state, as are the records' texts below, so that state, journal and records
    // tell one and the same duration.
    done.journal.done_elapsed_ms = done.state.elapsed_ms;
    // Replaces the totals that job() gave for two cycles: 58 ok and 2 failed make the 60 runs of
    // ten cycles, at 20 s each.
    done.journal.totals = {58, 2, 0, 20 * second * 60};
    for (const ostrel::record which : {ostrel::record::result, ostrel::record::report}) {
        ostrel::record_look& look = done.records[static_cast<std::size_t>(which)];
        look.regular = true;
        // Holds the text that record_text gives for this duration, so the record agrees with the
        // state.
        look.held = ostrel::record_text(which, done.state.elapsed_ms);
    }
    jobs.push_back(done);

    status_facts failed = stopped;
    failed.job = "jobs/7";
    failed.journal.last.event = journal_event::failed;
    failed.journal.last.why = "result_0.dat: opening for writing failed: Permission denied";
    // 58 ok, 3 failed and 1 stopped at its limit make 62 runs, at 20 s each.
    failed.journal.totals = {58, 3, 1, 20 * second * 62};
    jobs.push_back(failed);

    status_facts refused = stopped;
    refused.job = "jobs/8";
    // The state was made with 300, so the settings now disagree with the job they belong to.
    refused.settings.pause_seconds = 600;
    jobs.push_back(refused);

    status_facts fresh = job("jobs/9", 0);
    fresh.lock = lock_look::free;
    // An empty state under a free lock is a job waiting for its first start; the one with the held
    // lock further down is being started.
    fresh.reading = state_reading::empty;
    fresh.state = {};
    fresh.journal = {};
    fresh.journal_present = false;
    jobs.push_back(fresh);

    // Begins from empty facts and not from job(): no state, journal or settings, just a progress
    // file to go by.
    status_facts records;
    records.job = "jobs/10";
    records.now_ms = now_ms;
    records.progress_present = true;
    records.progress_text = "0.450000";
    jobs.push_back(records);

    status_facts gone;
    gone.job = "jobs/11";
    gone.error = "cannot read the directory: Permission denied";
    jobs.push_back(gone);

    status_facts starting = job("jobs/12", 0);
    starting.reading = state_reading::empty;
    starting.state = {};
    starting.journal.last.event = journal_event::start;
    starting.journal.last.time_ms = now_ms - 2 * second;
    starting.journal.job_begins = true;
    starting.journal.job_begin_ms = now_ms - 2 * second;
    // The totals that job() filled in are still there, so the flag has to say that they don't
    // count: this start has ended no run yet.
    starting.journal.has_totals = false;
    jobs.push_back(starting);

    // Overdue only by this machine's clock: the start that holds it runs elsewhere.
    status_facts late = stale;
    late.job = "jobs/13";
    late.writer_elsewhere = true;
    jobs.push_back(late);

    status_facts hopeless = fresh;
    hopeless.job = "jobs/14";
    hopeless.settings.pauses_per_cycle = 0;
    hopeless.settings.cycles = 0;
    hopeless.settings.pause_seconds = 0;
    // Given by hand, as nothing here checks the settings: the zeros above alone would not put the
    // problem into the facts.
    hopeless.settings_problems = {
        ostrel::code_line("plan-no-cycles", ostrel::settings_file_name, {"0"})};
    jobs.push_back(hopeless);
    return jobs;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        static_cast<void>(std::fputs("usage: status_fleet_tables WIDTH\n", stderr));
        return 2;
    }
    // Text that begins with no number gives 0, and a width of 0 turns the bars off below.
    const auto width = static_cast<std::size_t>(std::strtoul(argv[1], nullptr, 10));
    const std::vector<status_facts> jobs = fleet();
    // The layout is made from all the names at once, before the first row is written, so that
    // every row and the heading share the same columns.
    std::vector<std::string> names;
    names.reserve(jobs.size());
    for (const status_facts& facts : jobs) {
        names.push_back(facts.job);
    }
    ostrel::status_table_options options;
    options.width = width;
    options.bars = width > 0;
    const ostrel::status_layout layout = ostrel::lay_out_status(names, options);
    std::string text = ostrel::format_status_heading(layout) + "\n";
    ostrel::status_totals totals;
    // Each row is counted and written in the same pass, so the totals are complete only after the
    // loop.
    for (const status_facts& facts : jobs) {
        const ostrel::status_row row = ostrel::describe_status(facts);
        ostrel::count_status(totals, row);
        // Uses the same fixed time as the facts, so the output doesn't change from one day to the
        // next.
        text += ostrel::format_status_row(row, layout, now_ms) + "\n";
    }
    for (const std::string& line : ostrel::wrap_text(ostrel::format_status_totals(totals), width)) {
        text += line + "\n";
    }
    // Output is buffered, so a full disk may show only at the flush; both results are checked, or
    // a table cut short would pass as whole.
    return std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0 ? 1 : 0;
}
