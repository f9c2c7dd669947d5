// The check's reading of a resumable job's state: what a start will do, in its words.

#include "state_check.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using ostrel::job_state;
using ostrel::run_record;
using ostrel::state_reading;

job_state state_of(std::int32_t pauses, std::int32_t cycles, std::int32_t seconds) {
    job_state state;
    state.settings = {pauses, cycles, seconds};
    state.start_ms = 1765800000000;
    return state;
}

// A state part-way through a job of 2 pauses, 3 cycles of 60 s, in a pause.
job_state in_a_pause() {
    job_state state = state_of(2, 3, 60);
    state.cycles_done = 1;
    state.runs_done = 6;
    state.pauses_done = 1;
    state.pause_under_way = true;
    state.pause_due_ms = 1765800100000;
    state.progress = "0.428571";
    state.writer_pid = 4321;
    return state;
}

const std::string in_a_pause_text = ostrel::format_job_state(in_a_pause());

std::string check_lines(const std::string& text, std::int64_t now_ms) {
    job_state found;
    std::string why;
    const state_reading reading = ostrel::parse_job_state(text, found, &why);
    std::vector<ostrel::check_line> lines;
    ostrel::describe_job_state(ostrel::plan_resume({2, 3, 60}, reading, found, why, now_ms), now_ms,
                               lines);
    std::string out;
    for (const ostrel::check_line& line : lines) {
        out += ostrel::format_check_line(line) + "\n";
    }
    return out;
}

TEST(state_check, TellsWhatAStartWillDo) {
    const std::int64_t due = in_a_pause().pause_due_ms;
    job_state running = state_of(2, 3, 60);
    running.cycles_done = 2;
    running.runs_done = 1;
    running.progress = "0.571429";
    running.run = run_record::under_way;
    running.run_since_ms = 1765800000000;
    running.writer_pid = 10;
    const struct {
        std::string text;
        std::int64_t now_ms;
        const char* lines;
    } cases[] = {
        {"", 0, "note: ostrel_ooniprobe_state is empty: a start begins a new resumable job\n"},
        {in_a_pause_text, due - 90000,
         "plan: a start resumes the job begun at 2025-12-15 12:00:00 UTC at cycle 2 of 3, pause 2 "
         "of 2\n"
         "progress: a start writes 0.428571 to progress first\n"
         "plan: the pause under way was due at 2025-12-15 12:01:40 UTC, more than one pause from "
         "now (the clock was set back?): a start sleeps one whole pause, 60 s (1 minute)\n"},
        {in_a_pause_text, due - 20000,
         "plan: a start resumes the job begun at 2025-12-15 12:00:00 UTC at cycle 2 of 3, pause 2 "
         "of 2\n"
         "progress: a start writes 0.428571 to progress first\n"
         "plan: the pause under way was due at 2025-12-15 12:01:40 UTC: a start sleeps the rest, "
         "20 s\n"},
        {in_a_pause_text, due + 1,
         "plan: a start resumes the job begun at 2025-12-15 12:00:00 UTC at cycle 2 of 3, pause 2 "
         "of 2\n"
         "progress: a start writes 0.428571 to progress first\n"
         "plan: the pause under way was due at 2025-12-15 12:01:40 UTC, which has passed: a start "
         "goes straight on\n"},
        {ostrel::format_job_state(running), 0,
         "plan: a start resumes the job begun at 2025-12-15 12:00:00 UTC at cycle 3 of 3, test "
         "group circumvention (run 2 of 6)\n"
         "progress: a start writes 0.571429 to progress first\n"
         "note: a run of the earlier start was under way: a start stops it first if it is still "
         "going, then runs it again\n"},
        {"ostrel_ooniprobe state 3\n", 0,
         "error: a start will refuse to go on: ostrel_ooniprobe_state: it is of format version 3, "
         "newer than this program's 2: a newer program wrote it; run that one, or to start a new "
         "job here, empty ostrel_ooniprobe_state\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_lines(c.text, c.now_ms), c.lines) << c.text;
    }
}

}  // namespace
