// The check's reading of a resumable job's state: where a start goes on, or why it will
// refuse to. Only the check links it, and with it the check's wording.
#include "state_check.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "report_files.hpp"
#include "state_file.hpp"

namespace ostrel {

namespace {

// "2026-12-15 16:00:00 UTC" for a wall-clock time in milliseconds.
std::string format_wall_time(std::int64_t ms) {
    const auto seconds = static_cast<time_t>(ms / 1000);
    tm parts{};
    char text[64];
    if (gmtime_r(&seconds, &parts) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0) {
        return std::to_string(ms) + " ms after the epoch";
    }
    return text;
}

std::string where_it_resumes(const job_state& state) {
    const job_settings& settings = state.settings;
    const std::string cycle =
        "cycle " + std::to_string(state.cycles_done + 1) + " of " + std::to_string(settings.cycles);
    if (state.cycles_done >= settings.cycles) {
        return "the end: a start writes the records again and marks the job done";
    }
    if (state.runs_done < probe_group_count) {
        return cycle + ", test group " + probe_groups[static_cast<std::size_t>(state.runs_done)] +
               " (run " + std::to_string(state.runs_done + 1) + " of " +
               std::to_string(probe_group_count) + ")";
    }
    return cycle + ", pause " + std::to_string(state.pauses_done + 1) + " of " +
           std::to_string(settings.pauses_per_cycle);
}

void add_state_line(std::vector<check_line>& lines, line_label label, const char* code,
                    const std::string& text) {
    check_line line;
    line.label = label;
    line.code = code;
    line.file = state_file_name;
    line.text = text;
    lines.push_back(line);
}

}  // namespace

void describe_job_state(const resume_plan& plan, std::int64_t now_ms,
                        std::vector<check_line>& lines) {
    switch (plan.kind) {
        case resume_kind::new_job:
            add_state_line(
                lines, line_label::note, "state-new",
                std::string(state_file_name) + " is empty: a start begins a new resumable job");
            return;
        case resume_kind::refuse:
            add_state_line(lines, line_label::error, "state-refused",
                           "a start will refuse to go on: " + plan.reason);
            return;
        case resume_kind::done:
            add_state_line(
                lines, line_label::note, "state-done",
                "the resumable job is done: a start changes nothing; " + start_over_advice());
            return;
        case resume_kind::resume:
            break;
    }
    const job_state& state = plan.state;
    add_state_line(lines, line_label::plan, "state-resumes",
                   "a start resumes the job begun at " + format_wall_time(state.start_ms) + " at " +
                       where_it_resumes(state));
    add_state_line(lines, line_label::progress, "state-progress",
                   "a start writes " + state.progress + " to " + progress_file_name + " first");
    if (plan.earlier.pause_under_way) {
        const std::int64_t left_ms = plan.earlier.pause_due_ms - now_ms;
        std::string text =
            "the pause under way was due at " + format_wall_time(plan.earlier.pause_due_ms);
        if (left_ms <= 0) {
            text += ", which has passed: a start goes straight on";
        } else if (plan.pause_left_ms < left_ms) {
            text +=
                ", more than one pause from now (the clock was set back?): a start sleeps "
                "one whole pause, " +
                format_duration(static_cast<job_total>(plan.pause_left_ms / 1000));
        } else {
            text += ": a start sleeps the rest, " +
                    format_duration(static_cast<job_total>((left_ms + 999) / 1000));
        }
        add_state_line(lines, line_label::plan, "state-pause", text);
    }
    if (plan.earlier.run != run_record::none) {
        add_state_line(lines, line_label::note, "state-run-again",
                       "a run of the earlier start was under way: a start stops it first if it "
                       "is still going, then runs it again");
    }
}

void describe_no_job_state(std::vector<check_line>& lines) {
    add_state_line(lines, line_label::note, "state-absent",
                   std::string("the job is not resumable: a restart begins it again from the "
                               "start; create an empty ") +
                       state_file_name + " to make it resumable");
}

void describe_unreadable_job_state(const std::string& reason, std::vector<check_line>& lines) {
    add_state_line(lines, line_label::error, "state-unreadable",
                   "a start will refuse to go on: " + reason);
}

void check_job_state(const job_settings& settings, std::int64_t now_ms,
                     std::vector<check_line>& lines) {
    std::string err;
    std::string text;
    bool present = false;
    if (!read_job_state_file(text, present, &err)) {
        if (present) {
            describe_unreadable_job_state(err, lines);
        } else {
            describe_no_job_state(lines);
        }
        return;
    }
    job_state found;
    std::string why;
    const state_reading reading = parse_job_state(text, found, &why);
    describe_job_state(plan_resume(settings, reading, found, why, now_ms), now_ms, lines);
}

}  // namespace ostrel
