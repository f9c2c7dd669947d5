// The check's reading of a resumable job's state: where a start goes on, or why it will
// refuse to. Only the check links it, and with it the check's wording.
#include "state_check.hpp"

#include <ctime>
#include <string>

#include "display_text.hpp"
#include "job_course.hpp"
#include "journal.hpp"
#include "numbers.hpp"
#include "report_texts.hpp"

namespace ostrel {

namespace {

std::string where_it_resumes(const job_state& state) {
    const job_settings& settings = state.settings;
    const std::string cycle =
        "cycle " + decimal(state.cycles_done + 1) + " of " + decimal(settings.cycles);
    if (state.cycles_done >= settings.cycles) {
        return "the end: a start writes the records again and marks the job done";
    }
    if (state.runs_done < probe_group_count) {
        return cycle + ", test group " + probe_groups[static_cast<std::size_t>(state.runs_done)] +
               " (run " + decimal(state.runs_done + 1) + " of " + decimal(probe_group_count) + ")";
    }
    return cycle + ", pause " + decimal(state.pauses_done + 1) + " of " +
           decimal(settings.pauses_per_cycle);
}

void add(std::vector<check_line>& lines, const char* code, const std::vector<std::string>& values) {
    lines.push_back(code_line(code, state_file_name, values));
}

// The pause under way by the wall clock, which went on while the job was down.
void describe_pause(const resume_plan& plan, std::int64_t now_ms, std::vector<check_line>& lines) {
    const std::int64_t due_ms = plan.earlier.pause_due_ms;
    const std::int64_t left_ms = due_ms - now_ms;
    const std::string due = format_wall_time(due_ms);
    if (left_ms <= 0) {
        add(lines, "state-pause-passed", {due});
    } else if (plan.pause_left_ms < left_ms) {
        add(lines, "state-pause-capped",
            {due, format_duration(static_cast<job_total>(plan.pause_left_ms / 1000))});
    } else {
        add(lines, "state-pause",
            {due, format_duration(static_cast<job_total>((left_ms + 999) / 1000))});
    }
}

// A start looks for what an earlier one left running only on the machine and boot where that
// one ran, as a state of the second format tells; the first format does not tell.
void describe_writer(const job_state& earlier, const machine_identity& here,
                     std::vector<check_line>& lines) {
    if (earlier.writer_pid == 0) {
        return;
    }
    if (earlier.writer.host != state_word(here.host)) {
        add(lines, "state-other-host", {quote_bytes(earlier.writer.host)});
    } else if (earlier.writer.boot_id != state_word(here.boot_id)) {
        add(lines, "state-other-boot", {});
    }
}

// A start that goes on, to a new job or a resumed one, takes the job's lock first, and is
// refused while another start holds it; one that stops short never looks at the lock.
void describe_lock(const state_facts& state, std::vector<check_line>& lines) {
    const std::string lock = state_lock_file_name;
    switch (state.lock) {
        case lock_look::free:
            return;
        case lock_look::held:
            lines.push_back(code_line("state-running", lock, {lock}));
            return;
        case lock_look::no_locks:
            lines.push_back(code_line("state-no-locks", lock, {lock}));
            return;
        case lock_look::failed:
            lines.push_back(code_line("state-lock-failed", lock, {state.lock_error}));
            return;
    }
}

// What the check read of a record, as a start looks at it: a regular file, no link.
record_look look_of(const file_facts& file) {
    record_look look;
    look.missing = file.kind == file_kind::absent && !file.link;
    look.regular = file.kind == file_kind::regular && !file.link && file.error == 0;
    look.held = file.head.bytes;
    look.more = file.head.cut;
    return look;
}

// What a power cut left of a done job's records; false when it left them whole.
bool describe_lost_records(const directory_facts& facts, const job_state& done,
                           std::vector<check_line>& lines) {
    const done_records records =
        records_of(done, facts.journal.read && facts.journal.glance.has_done,
                   facts.journal.glance.done_elapsed_ms);
    const std::pair<record, file_role> roles[] = {{record::result, file_role::result},
                                                  {record::report, file_role::report},
                                                  {record::progress, file_role::progress}};
    bool lost = false;
    for (const auto& [which, role] : roles) {
        const file_facts& file = facts.files[job_file_index(role)];
        const record_look look = look_of(file);
        if (!record_lost(which, look, records)) {
            continue;
        }
        lost = true;
        const std::string name = record_name(which);
        const std::string held = look.missing        ? std::string("missing")
                                 : look.held.empty() ? std::string("empty")
                                                     : "holding " + quote_bytes(look.held);
        const char* code = which == record::progress ? "progress-lost"
                           : which == record::report && !records.elapsed_known
                               ? "record-lost-time-unknown"
                               : "record-lost";
        lines.push_back(code_line(code, name, {name, held}));
    }
    return lost;
}

std::string ending_of(const journal_start_record& start) {
    switch (start.ending) {
        case start_ending::done:
            return "the job was done";
        case start_ending::stopped:
            return "stopped by " + start.detail;
        case start_ending::failed:
            return "failed: " + start.detail;
        case start_ending::none:
            break;
    }
    return "no end recorded (it still runs, or was killed)";
}

}  // namespace

void describe_job_state(const directory_facts& facts, std::vector<check_line>& lines) {
    const file_facts& file = facts.files[job_file_index(file_role::state)];
    if (file.link) {
        add(lines, "state-link", {state_file_name, quote_bytes(file.link_target)});
        return;
    }
    // What the file is stands in the way whatever the settings; what it holds is read
    // against the settings, which a start that cannot read them never gets to.
    if (file.kind != file_kind::absent && !facts.state.read) {
        add(lines, "state-unreadable", {facts.state.read_error});
        return;
    }
    if (!facts.settings.read) {
        return;
    }
    if (file.kind == file_kind::absent) {
        add(lines, "state-absent", {state_file_name});
        return;
    }
    job_state found;
    std::string why;
    const state_reading reading = parse_job_state(facts.state.text, found, &why);
    const resume_plan plan =
        plan_resume(facts.settings.settings, reading, found, why, facts.now_ms);
    const bool goes_on = plan.kind == resume_kind::new_job || plan.kind == resume_kind::resume;
    if (goes_on) {
        describe_lock(facts.state, lines);
    }
    // While a start runs the job, a start now begins or resumes nothing: the running line
    // stands in place of the one that says what it would begin.
    const bool running = goes_on && facts.state.lock == lock_look::held;
    switch (plan.kind) {
        case resume_kind::new_job:
            if (!running) {
                add(lines, "state-new", {state_file_name});
            }
            return;
        case resume_kind::refuse:
            add(lines, "state-refused", {plan.reason});
            return;
        case resume_kind::done:
            add(lines,
                describe_lost_records(facts, plan.state, lines) ? "state-done-lost" : "state-done",
                {state_file_name});
            return;
        case resume_kind::resume:
            break;
    }
    if (running) {
        // What a start would do with this state is for the start that holds it: its run
        // and its pause are that start's own, not an earlier one's.
        return;
    }
    add(lines, "state-resumes",
        {format_wall_time(plan.state.start_ms), where_it_resumes(plan.state)});
    add(lines, "state-progress", {plan.state.progress, progress_file_name});
    if (plan.earlier.pause_under_way) {
        describe_pause(plan, facts.now_ms, lines);
    }
    describe_writer(plan.earlier, facts.here, lines);
    if (plan.earlier.run != run_record::none) {
        add(lines, "state-run-again", {});
    }
}

void describe_journal(const directory_facts& facts, std::vector<check_line>& lines) {
    const journal_facts& journal = facts.journal;
    if (!journal.present) {
        return;
    }
    const std::string name = journal_file_name;
    if (!journal.read) {
        lines.push_back(code_line("journal-unreadable", name, {journal.error}));
        return;
    }
    const journal_glance& glance = journal.glance;
    for (std::size_t i = 0; i < probe_group_count; ++i) {
        const journal_totals& runs = glance.groups[i];
        if (runs.ok + runs.failed + runs.limit > 0) {
            lines.push_back(code_line("journal-group", name,
                                      {name, probe_groups[i], decimal(runs.ok),
                                       decimal(runs.failed), decimal(runs.limit)}));
        }
    }
    // The job's last starts one by one, the earlier ones counted: what is told of a job
    // started again and again does not grow with it.
    const std::int64_t earlier = glance.starts - static_cast<std::int64_t>(glance.shown_count);
    if (earlier > 0) {
        lines.push_back(code_line("journal-earlier-starts", name, {name, decimal(earlier)}));
    }
    for (std::size_t i = glance.shown_count; i > 0; --i) {
        const journal_start_record& start = glance.shown[i - 1];
        lines.push_back(code_line("journal-start", name,
                                  {name, decimal(start.start), journal_event_name(start.event),
                                   format_wall_time(start.time_ms), ending_of(start)}));
    }
    if (glance.has_last) {
        lines.push_back(code_line(
            "journal-last", name,
            {name, journal_event_name(glance.last.event), format_wall_time(glance.last.time_ms)}));
    }
}

}  // namespace ostrel
