// The state of a resumable job: its text, how a start reads it, and what it plans from it.

#include "job_state.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "report_files.hpp"

namespace {

using ostrel::job_state;
using ostrel::resume_kind;
using ostrel::run_record;
using ostrel::state_reading;

// Leaves every field but the settings and the start time at its default, so a caller sets just
// what its case needs. The order of the arguments is that of the settings line: state_of(2, 3, 60)
// is written as "settings 2 3 60".
job_state state_of(std::int32_t pauses, std::int32_t cycles, std::int32_t seconds) {
    job_state state;
    state.settings = {pauses, cycles, seconds};
    state.start_ms = 1765800000000;
    return state;
}

// A state part-way through a job of 2 pauses, 3 cycles of 60 s, in a pause.
job_state in_a_pause() {
    job_state state = state_of(2, 3, 60);
    // One whole cycle is behind this state, and in the second one all six runs and the first of
    // two pauses. The pause under way is therefore the second, and its position is the last one
    // before the cycle closes.
    state.cycles_done = 1;
    state.runs_done = 6;
    state.pauses_done = 1;
    state.pause_under_way = true;
    // 100 s after the start time in state_of, which puts 12:00:00 and 12:01:40 into the texts
    // expected of the check.
    state.pause_due_ms = 1765800100000;
    // 3/7: one cycle of two pauses plus one more pause makes 3 pauses completed, and 3 cycles of 2
    // pauses plus one makes 7. Changing the counts above without this text makes the state an
    // impossible one.
    state.progress = "0.428571";
    return state;
}

// The exact text of in_a_pause(), byte for byte. Tests below cut it, replace parts of it by
// searching for their words and plan starts from it, so a change here must keep step with
// in_a_pause() and with those searches.
const char* const in_a_pause_text =
    "ostrel_ooniprobe state 1\n"
    "settings 2 3 60\n"
    "start_ms 1765800000000\n"
    "cycles_done 1\n"
    "runs_done 6\n"
    "pauses_done 1\n"
    "run none\n"
    "pause due 1765800100000\n"
    "progress 0.428571\n"
    "done no\n"
    "end\n";

// Lets the tests pass the reason by reference, where parse_job_state takes a pointer to it.
state_reading parse(const std::string& text, job_state& state, std::string& why) {
    return ostrel::parse_job_state(text, state, &why);
}

// The first check pins the text itself; the loop then needs no field-by-field comparison, because
// a state that formats to the same text again has lost nothing that the text holds.
TEST(job_state, FormatsOneFactALineAndReadsItBack) {
    EXPECT_EQ(ostrel::format_job_state(in_a_pause()), in_a_pause_text);

    // Negative settings, and the negative start time of the shell state below, must survive the
    // round trip as they are. This record has start ticks but no process id set, unlike
    // run_record::shell, which is given both.
    job_state starting = state_of(-1, 2, -5);
    starting.run = run_record::starting;
    starting.run_ticks = 123456;
    job_state shell = state_of(1, 1, 0);
    shell.runs_done = 3;
    shell.run = run_record::shell;
    shell.run_pid = 4242;
    shell.run_ticks = 99;
    shell.start_ms = -7;
    job_state done = state_of(1, 1, 0);
    done.cycles_done = 1;
    done.progress = "1.0";
    done.done = true;
    for (const job_state& original : {in_a_pause(), starting, shell, done}) {
        const std::string text = ostrel::format_job_state(original);
        job_state read;
        std::string why;
        // An assertion that ends the test, since after a failed reading there is no state worth
        // formatting.
        ASSERT_EQ(parse(text, read, why), state_reading::read) << text << why;
        EXPECT_EQ(ostrel::format_job_state(read), text);
    }
}

TEST(job_state, EveryCutShortStateIsDamagedNeverTakenForAnother) {
    const std::string text = in_a_pause_text;
    // Runs from the first byte alone up to the text without its last newline. That longest prefix
    // already has every word of the state, and still counts as damaged, so the closing newline is
    // part of a whole file.
    for (std::size_t length = 1; length < text.size(); ++length) {
        job_state read;
        std::string why;
        EXPECT_EQ(parse(text.substr(0, length), read, why), state_reading::damaged) << length;
        EXPECT_FALSE(why.empty());
    }
}

TEST(job_state, TellsEmptyNewerAndDamagedApart) {
    const std::string good = in_a_pause_text;
    // All the lines after the format line, still well formed. Put behind a changed format line,
    // they leave that line as the one thing wrong, so the reason must name it.
    const std::string body = good.substr(good.find('\n') + 1);
    // Each damaged row spoils one spot of a good text. The replacements work on a copy of `good`,
    // at a position found in `good` itself, and the count is the length of the words replaced: 11
    // for "runs_done 6", 15 for "settings 2 3 60". The number 9999999999 is there because it does
    // not fit 32 bits, whose signed maximum is 2147483647.
    const struct {
        std::string text;
        state_reading reading;
        const char* why;  // part of the reason
    } cases[] = {
        {"", state_reading::empty, ""},
        {" \n\n", state_reading::empty, ""},  // emptied with an editor
        {"ostrel_ooniprobe state 2\nwhatever a later format holds\n", state_reading::newer,
         "format version 2, newer"},
        {"ostrel_ooniprobe state 0\n" + body, state_reading::damaged, "format line"},
        {"ostrel_ooniprobe state one\n" + body, state_reading::damaged, "format line"},
        {"2 3 60\n", state_reading::damaged, "not a state file"},
        {good + "end\n", state_reading::damaged, "goes on after"},
        {good.substr(0, good.size() - 4), state_reading::damaged, "\"end\""},
        {good.substr(0, good.size() - 1), state_reading::damaged, "cut short"},
        {std::string(good).replace(good.find("runs_done 6"), 11, "runs_done x"),
         state_reading::damaged, "\"runs_done\" is malformed"},
        {std::string(good).replace(good.find("runs_done 6"), 11, "runs_done  6"),
         state_reading::damaged, "\"runs_done\" is malformed"},
        {std::string(good).replace(good.find("cycles_done"), 6, "cycleS"), state_reading::damaged,
         "not its line \"cycles_done\""},
        {std::string(good).replace(good.find("settings 2 3 60"), 15, "settings 2 3 9999999999"),
         state_reading::damaged, "\"settings\" is malformed"},
        {std::string(good).replace(good.find("pause due"), 9, "pause soon"), state_reading::damaged,
         "\"pause\" is malformed"},
        {std::string(good).replace(good.find("done no"), 7, "done ok"), state_reading::damaged,
         "\"done\" is malformed"},
        {std::string(good).replace(good.find("run none"), 8, "run shell 0 5"),
         state_reading::damaged, "\"run\" is malformed"},
        {std::string(good).replace(good.find('6'), 1, std::string(1, '\0')), state_reading::damaged,
         ""},
    };
    for (const auto& c : cases) {
        job_state read;
        std::string why;
        EXPECT_EQ(parse(c.text, read, why), c.reading) << c.text;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.text << " -> " << why;
    }
}

// Each step of a whole job, in order, as the job records it.
std::vector<job_state> walk(const ostrel::job_settings& settings) {
    // Replays a job without running anything: each turn of the loop finishes one run or, once the
    // cycle's runs are all done, one pause.
    std::vector<job_state> steps;
    job_state state;
    state.settings = settings;
    // The state before the first run counts as a step too, so a job with no cycles still yields
    // one state.
    steps.push_back(state);
    while (state.cycles_done < settings.cycles) {
        if (state.runs_done < ostrel::probe_group_count) {
            ++state.runs_done;
        } else {
            // Worked out before the pause is counted, because progress_fraction takes the position
            // of the pause that is ending. With 2 pauses and 3 cycles, cycle 1 and pause 0 give
            // 3/7, the 0.428571 that in_a_pause() holds with its count already at 1.
            state.progress = ostrel::format_progress_fraction(ostrel::progress_fraction(
                state.cycles_done, state.pauses_done, settings.cycles, settings.pauses_per_cycle));
            ++state.pauses_done;
        }
        // This is what moves cycles_done on, and so what ends the loop. It has to close a cycle as
        // soon as its last step is done: with no pauses that is right after the sixth run, or the
        // next turn would count a pause the job does not have.
        ostrel::normalize_position(state);
        steps.push_back(state);
    }
    return steps;
}

TEST(job_state, EveryStepOfAJobIsPossibleAndItsProgressFollowsFromIt) {
    // An ordinary job, one without pauses, one without cycles, and one with all its settings
    // negative. For the last two the loop in walk() never turns, and the starting state alone is
    // checked.
    for (const ostrel::job_settings settings :
         {ostrel::job_settings{2, 3, 60}, ostrel::job_settings{0, 2, 1},
          ostrel::job_settings{1, 0, 1}, ostrel::job_settings{-3, -1, -5}}) {
        const std::vector<job_state> steps = walk(settings);
        for (const job_state& step : steps) {
            EXPECT_EQ(ostrel::impossible_state(step), "") << ostrel::format_job_state(step);
            EXPECT_EQ(ostrel::position_progress(step), step.progress);
        }
        // The last step has all cycles done but is not yet marked as done; the end of the job sets
        // the mark and the progress 1.0 together.
        job_state end = steps.back();
        end.done = true;
        end.progress = "1.0";
        EXPECT_EQ(ostrel::impossible_state(end), "");
    }
    // Three cycles of six runs and two pauses, plus the starting state: 25. Closing a cycle must
    // not add a step of its own.
    EXPECT_EQ(walk({2, 3, 60}).size(), 3U * (6 + 2) + 1);
}

TEST(job_state, AStateThatNoJobWithItsSettingsCouldReachIsRefused) {
    // Starts each case from a fresh valid state, so that what the case changes is the sole cause
    // of the refusal. The lambdas capture nothing, which is what lets them convert to the plain
    // function pointer.
    const auto changed = [](void (*change)(job_state&)) {
        job_state state = in_a_pause();
        change(state);
        return state;
    };
    // The counts are judged together, not just by their ranges. Two pauses done after six runs
    // would be a finished cycle, which is recorded as the next cycle with both counts at 0; five
    // runs cannot have a pause after them; and three cycles done leave no runs to count. The case
    // with two runs and no pauses has counts that fit, and fails for its pause alone.
    const struct {
        job_state state;
        const char* why = "";
    } cases[] = {
        {changed([](job_state& s) { s.cycles_done = 4; }), "more cycles done"},
        {changed([](job_state& s) { s.runs_done = 7; }), "do not fit a cycle"},
        {changed([](job_state& s) { s.pauses_done = 2; }), "do not fit a cycle"},
        {changed([](job_state& s) {
             s.runs_done = 5;
             s.pause_under_way = false;
         }),
         "do not fit a cycle"},
        {changed([](job_state& s) { s.cycles_done = 3; }), "do not fit a cycle"},
        {changed([](job_state& s) { s.run = run_record::starting; }), "run under way"},
        {changed([](job_state& s) {
             s.pauses_done = 0;
             s.runs_done = 2;
         }),
         "pause under way"},
        {changed([](job_state& s) { s.done = true; }), "pause under way"},
        {changed([](job_state& s) { s.progress = "0.0"; }), "progress 0.0 is not"},
        {changed([](job_state& s) { s.progress = "0.999999"; }), "progress"},
    };
    for (const auto& c : cases) {
        EXPECT_NE(ostrel::impossible_state(c.state).find(c.why), std::string::npos)
            << ostrel::format_job_state(c.state) << " -> " << ostrel::impossible_state(c.state);
    }
}

TEST(job_state, PlansAStartFromWhatItFound) {
    const ostrel::job_settings settings{2, 3, 60};
    // The times of the cases are offsets from this moment, so they hold whatever due time
    // in_a_pause() uses.
    const std::int64_t due = in_a_pause().pause_due_ms;
    // The pause left is the due time less the current time, kept between 0 and one whole pause. A
    // clock 20 s before the due time leaves 20000 ms and one just past it leaves 0; a clock a day
    // before it would leave 86400000 ms, and is held to the 60000 ms of one pause.
    const struct {
        const char* name;
        std::string text;
        std::int64_t now_ms;
        resume_kind kind;
        const char* reason;
        std::int64_t pause_left_ms;
    } cases[] = {
        {"empty", "", 5, resume_kind::new_job, "", 0},
        {"before due", in_a_pause_text, due - 20000, resume_kind::resume, "", 20000},
        {"after due", in_a_pause_text, due + 1, resume_kind::resume, "", 0},
        {"clock far ahead in the state", in_a_pause_text, due - 86400000, resume_kind::resume, "",
         60000},
        {"settings changed",
         std::string(in_a_pause_text)
             .replace(std::string(in_a_pause_text).find("2 3 60"), 6, "2 3 61"),
         due, resume_kind::refuse,
         "ostrel_ooniprobe_state: the job began with the settings 2 3 61, but "
         "ostrel_ooniprobe_in0 now gives 2 3 60; restore them, or to start a new job here, empty "
         "ostrel_ooniprobe_state",
         0},
        {"damaged", "ostrel", due, resume_kind::refuse,
         "ostrel_ooniprobe_state: damaged: its last line is cut short; to start a new job here, "
         "empty ostrel_ooniprobe_state",
         0},
        {"newer", "ostrel_ooniprobe state 9\n", due, resume_kind::refuse,
         "ostrel_ooniprobe_state: it is of format version 9, newer than this program's 1: a "
         "newer program wrote it; run that one, or to start a new job here, empty "
         "ostrel_ooniprobe_state",
         0},
        {"impossible",
         std::string(in_a_pause_text)
             .replace(std::string(in_a_pause_text).find("0.428571"), 8, "0.5"),
         due, resume_kind::refuse, "damaged: its progress 0.5 is not the job's 0.428571", 0},
        {"done",
         "ostrel_ooniprobe state 1\nsettings 2 3 60\nstart_ms 1\ncycles_done 3\nruns_done 0\n"
         "pauses_done 0\nrun none\npause none\nprogress 1.0\ndone yes\nend\n",
         due, resume_kind::done, "", 0},
    };
    for (const auto& c : cases) {
        job_state found;
        std::string why;
        // Goes through the text as a start does: the reading, the state and the reason of the
        // parser are all handed to plan_resume, which turns a bad reading into a refusal that says
        // how to go on.
        const state_reading reading = ostrel::parse_job_state(c.text, found, &why);
        const ostrel::resume_plan plan =
            ostrel::plan_resume(settings, reading, found, why, c.now_ms);
        EXPECT_EQ(plan.kind, c.kind) << c.name;
        EXPECT_NE(plan.reason.find(c.reason), std::string::npos) << c.name << ": " << plan.reason;
        if (c.kind == resume_kind::resume) {
            EXPECT_EQ(plan.pause_left_ms, c.pause_left_ms) << c.name;
            // What the start records: the pause as it now goes, never longer than one.
            EXPECT_EQ(plan.state.pause_due_ms, c.now_ms + c.pause_left_ms) << c.name;
            // These two hold because every resumed case is made from in_a_pause_text; a case
            // resumed from another state would need its own values here.
            EXPECT_EQ(plan.state.progress, "0.428571");
            EXPECT_EQ(plan.state.start_ms, 1765800000000);
        }
        if (c.kind == resume_kind::new_job) {
            // A new job begins at the time of the start, whatever the state passed in holds.
            EXPECT_EQ(plan.state.start_ms, c.now_ms);
            EXPECT_EQ(plan.state.progress, "0.0");
        }
    }
}

TEST(job_state, AResumedRunIsRunAgainAndTheEarlierOneIsKeptForStopping) {
    // Four runs are finished and the fifth was under way. The plan keeps the count at 4, so the
    // fifth is run again from its beginning and not taken as done.
    job_state found = state_of(2, 3, 60);
    found.runs_done = 4;
    found.run = run_record::shell;
    found.run_pid = 321;
    found.run_ticks = 777;
    const ostrel::resume_plan plan =
        ostrel::plan_resume(found.settings, state_reading::read, found, "", 0);
    ASSERT_EQ(plan.kind, resume_kind::resume);
    EXPECT_EQ(plan.state.runs_done, 4);
    EXPECT_EQ(plan.state.run, run_record::none);
    // The process id and start ticks move to `earlier` while the new state's run is cleared. Both
    // are needed to find the old shell, since the id alone may by now belong to another process.
    EXPECT_EQ(plan.earlier.run_pid, 321);
    EXPECT_EQ(plan.earlier.run_ticks, 777U);
}

// Joins all the lines of the check into one text, so that a test also notices a line too many, one
// missing or a changed order. The settings are fixed at 2 3 60; a text with others would be
// refused.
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

TEST(job_state, TheCheckTellsWhatAStartWillDo) {
    const std::int64_t due = in_a_pause().pause_due_ms;
    // Two cycles and one run are done, which the check tells as the next thing to do: cycle 3 of
    // 3, run 2 of 6. The progress is 4/7, as four pauses are complete.
    job_state running = state_of(2, 3, 60);
    running.cycles_done = 2;
    running.runs_done = 1;
    running.progress = "0.571429";
    running.run = run_record::shell;
    running.run_pid = 10;
    running.run_ticks = 20;
    // The three times around one pause get three different answers: 90 s before it is due is more
    // than the 60 s of a pause, so a whole one is slept; 20 s before, just the rest; after it,
    // none. The running job has no pause, so its time of 0 has no effect on the text.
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
        {"ostrel_ooniprobe state 2\n", 0,
         "error: a start will refuse to go on: ostrel_ooniprobe_state: it is of format version 2, "
         "newer than this program's 1: a newer program wrote it; run that one, or to start a new "
         "job here, empty ostrel_ooniprobe_state\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_lines(c.text, c.now_ms), c.lines) << c.text;
    }
}

// Builds one row of a made-up process table, so the choice of processes is tested without starting
// any. The state is 'S', a sleeping process, so that no entry looks like a zombie.
ostrel::process_entry process(pid_t pid, pid_t parent, unsigned long long start, pid_t group = 0) {
    ostrel::process_entry entry;
    entry.pid = pid;
    entry.parent = parent;
    entry.start_ticks = start;
    entry.group = group;
    entry.state = 'S';
    return entry;
}

TEST(job_state, TheEarlierRunIsItsShellWhatItStartedAndTheGroupsTheyLead) {
    // The shell 10 (started at 100) ran timeout 11, which leads group 11 and ran the probe 12;
    // the probe's child 13 was orphaned (its parent now 1) but stays in group 11. 20 is an
    // older process that happens to have 11 as its group leader's number from long ago; 30 is
    // unrelated; 14 is the probe's child, started after the shell.
    const std::vector<ostrel::process_entry> all = {
        process(1, 0, 1, 1),      process(10, 1, 100, 9),  process(11, 10, 100, 11),
        process(12, 11, 101, 11), process(13, 1, 102, 11), process(14, 12, 103, 11),
        process(20, 1, 50, 11),   process(30, 1, 200, 30),
    };
    // The shell's own group 9 is not one it leads, so membership of it would select nothing.
    // Process 11 started in the same tick as the shell, 100, and must still be taken, while 20
    // started at 50 and is left out although its group is 11. Process 13 can be found by its group
    // alone, since its parent is now 1.
    const std::vector<ostrel::process_entry> run =
        ostrel::select_earlier_run(all, {process(10, 1, 100)}, 100);
    std::vector<pid_t> pids;
    pids.reserve(run.size());
    for (const ostrel::process_entry& entry : run) {
        pids.push_back(entry.pid);
    }
    // Compares the order as well: the processes come out as the table lists them, each one once,
    // even where both parent and group lead to it, as with 12 and 14.
    EXPECT_EQ(pids, (std::vector<pid_t>{10, 11, 12, 13, 14}));

    // A process now under the shell's number, started at another time, is not the shell.
    EXPECT_TRUE(ostrel::select_earlier_run(all, {process(10, 1, 99)}, 99).empty());
}

}  // namespace
