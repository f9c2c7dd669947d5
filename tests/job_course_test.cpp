// The course of a job: its steps, the state's text, how a start reads it, and what it plans
// from it.

#include "job_course.hpp"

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

// Sets only the settings and the start time; the other members keep the defaults of job_state, so
// a test adds just the facts it is about. The braces fill the settings in the order of the state's
// "settings" line: pauses, cycles, seconds.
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
    state.pause_due_monotonic_ms = 86460000;
    state.progress = "0.428571";
    state.writer_pid = 4321;
    state.writer.host = "node-7";
    state.writer.boot_id = "8c1d2f3e-0000-4000-8000-000000000001";
    state.writer.pid_namespace = 4026531836;
    return state;
}

const char* const in_a_pause_text =
    "ostrel_ooniprobe state 4\n"
    "settings 2 3 60\n"
    "start_ms 1765800000000\n"
    "cycles_done 1\n"
    "runs_done 6\n"
    "pauses_done 1\n"
    "writer 4321 node-7 8c1d2f3e-0000-4000-8000-000000000001 4026531836\n"
    "run none\n"
    "pause due 1765800100000 86460000\n"
    "progress 0.428571\n"
    "done no\n"
    "elapsed_ms none\n"
    "end\n";

state_reading parse(const std::string& text, job_state& state, std::string& why) {
    return ostrel::parse_job_state(text, state, &why);
}

TEST(job_state, FormatsOneFactALineAndReadsItBack) {
    EXPECT_EQ(ostrel::format_job_state(in_a_pause()), in_a_pause_text);

    job_state running = state_of(-1, 2, -5);
    running.run = run_record::under_way;
    running.run_since_ms = 1765800000123;  // on the monotonic clock, not recorded: "-"
    running.writer_pid = 1;
    running.writer.host = "a host\twith spaces";  // written as one word, "a?host?with?spaces"
    job_state done = state_of(1, 1, 0);
    done.cycles_done = 1;
    done.progress = "1.0";
    ostrel::end_job(done, -42);  // a clock set back during the job
    done.start_ms = 0;
    done.writer_pid = 1;
    for (const job_state& original : {in_a_pause(), running, done}) {
        const std::string text = ostrel::format_job_state(original);
        job_state read;
        std::string why;
        ASSERT_EQ(parse(text, read, why), state_reading::read) << text << why;
        EXPECT_EQ(ostrel::format_job_state(read), text);
    }
}

// A state of the first format is still read: its run was recorded by the shell's boot ticks.
TEST(job_state, ReadsTheFirstFormat) {
    // Each case has the "run" line of a first-format state and what the parser must make of it.
    // "run starting 123456" holds ticks but no process id, so the id stays 0; "run shell 4242 99"
    // holds both.
    const struct {
        const char* run_line;
        run_record run;
        pid_t pid;
        unsigned long long ticks;
    } cases[] = {
        {"run none", run_record::none, 0, 0},
        {"run starting 123456", run_record::legacy_starting, 0, 123456},
        {"run shell 4242 99", run_record::legacy_shell, 4242, 99},
    };
    for (const auto& c : cases) {
        // This format has no "writer" line between the pauses and the run, so writer_pid has to
        // come out as 0. The position, 3 runs into the first cycle with no pause, is one a job can
        // reach, and so impossible_state must have nothing to say.
        const std::string text = std::string("ostrel_ooniprobe state 1\nsettings 2 3 60\n") +
                                 "start_ms 1765800000000\ncycles_done 0\nruns_done 3\n" +
                                 "pauses_done 0\n" + c.run_line +
                                 "\npause none\nprogress 0.0\ndone no\nend\n";
        job_state read;
        std::string why;
        ASSERT_EQ(parse(text, read, why), state_reading::read) << text << why;
        EXPECT_EQ(read.run, c.run) << c.run_line;
        EXPECT_EQ(read.run_pid, c.pid) << c.run_line;
        EXPECT_EQ(read.run_ticks, c.ticks) << c.run_line;
        EXPECT_EQ(read.writer_pid, 0) << c.run_line;
        EXPECT_EQ(ostrel::impossible_state(read), "") << c.run_line;
    }
}

// A state of the second format is still read; a done one records no elapsed time, so its
// records were not known to be on disk when it was written.
TEST(job_state, ReadsTheSecondFormat) {
    const std::string head =
        "ostrel_ooniprobe state 2\nsettings 1 1 0\nstart_ms 0\n"
        "cycles_done 1\nruns_done 0\npauses_done 0\nwriter 1 - - 0\n"
        "run none\npause none\nprogress ";
    job_state read;
    std::string why;
    ASSERT_EQ(parse(head + "1.0\ndone yes\nend\n", read, why), state_reading::read) << why;
    EXPECT_TRUE(read.done);
    EXPECT_FALSE(read.elapsed_known);
    EXPECT_EQ(ostrel::impossible_state(read), "");
    EXPECT_EQ(parse(head + "1.0\ndone yes\nelapsed_ms 5\nend\n", read, why),
              state_reading::damaged);
    job_state done = read;
    ostrel::end_job(done, 5012);
    ASSERT_EQ(parse(ostrel::format_job_state(done), read, why), state_reading::read) << why;
    EXPECT_TRUE(read.elapsed_known);
    EXPECT_EQ(read.elapsed_ms, 5012);
    // Only a done state has an elapsed time.
    const std::string undone = ostrel::format_job_state(in_a_pause());
    const std::string with_time =
        undone.substr(0, undone.find("elapsed_ms none")) + "elapsed_ms 5\nend\n";
    EXPECT_EQ(parse(with_time, read, why), state_reading::damaged);
    EXPECT_NE(why.find("elapsed_ms"), std::string::npos) << why;
}

// A state of the third format is still read: its run and its pause have no time on the
// monotonic clock, and a fourth-format line without one is damaged.
TEST(job_state, ReadsTheThirdFormat) {
    const std::string head =
        "ostrel_ooniprobe state 3\nsettings 2 3 60\nstart_ms 1765800000000\ncycles_done 1\n"
        "runs_done 6\npauses_done 1\nwriter 1 - - 0\nrun none\n";
    const std::string tail = "\nprogress 0.428571\ndone no\nelapsed_ms none\nend\n";
    job_state read;
    std::string why;
    ASSERT_EQ(parse(head + "pause due 1765800100000" + tail, read, why), state_reading::read)
        << why;
    EXPECT_EQ(read.pause_due_ms, 1765800100000);
    EXPECT_EQ(read.pause_due_monotonic_ms, -1);
    EXPECT_EQ(parse(head + "pause due 1765800100000 5" + tail, read, why), state_reading::damaged);
    std::string fourth = head + "pause due 1765800100000" + tail;
    fourth.replace(fourth.find("state 3"), 7, "state 4");
    EXPECT_EQ(parse(fourth, read, why), state_reading::damaged);
    fourth.replace(fourth.find("1765800100000"), 13, "1765800100000 -");
    ASSERT_EQ(parse(fourth, read, why), state_reading::read) << why;
    EXPECT_EQ(read.pause_due_monotonic_ms, -1);
    // A run begun, its limit timed on the monotonic clock, and the pause after it.
    job_state run = read;
    run.pause_under_way = false;
    run.runs_done = 5;
    run.pauses_done = 0;
    run.progress = "0.285714";
    ostrel::begin_run(run, 1765800000123, 7000);
    ASSERT_EQ(parse(ostrel::format_job_state(run), read, why), state_reading::read) << why;
    EXPECT_EQ(read.run_since_monotonic_ms, 7000);
    ostrel::end_run(run);
    EXPECT_EQ(run.run_since_monotonic_ms, -1);
}

TEST(job_state, EveryCutShortStateIsDamagedNeverTakenForAnother) {
    const std::string text = in_a_pause_text;
    // Starts at 1 because a text of length 0 is read as empty, not as damaged. The last length
    // tried leaves off just the final line end, and even that must count as damage, since a write
    // that stopped there can't be told from a longer one.
    for (std::size_t length = 1; length < text.size(); ++length) {
        job_state read;
        std::string why;
        EXPECT_EQ(parse(text.substr(0, length), read, why), state_reading::damaged) << length;
        EXPECT_FALSE(why.empty());
    }
}

TEST(job_state, TellsEmptyNewerAndDamagedApart) {
    const std::string good = in_a_pause_text;
    const std::string body = good.substr(good.find('\n') + 1);
    const struct {
        std::string text;
        state_reading reading;
        const char* why;  // part of the reason
    } cases[] = {
        {"", state_reading::empty, ""},
        {" \n\n", state_reading::empty, ""},  // emptied with an editor
        {"ostrel_ooniprobe state 99\nwhatever a later format holds\n", state_reading::newer,
         "format version 99, newer"},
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
        {std::string(good).replace(good.find("run none"), 8, "run shell 4 5"),
         state_reading::damaged, "\"run\" is malformed"},  // the first format's, in the second
        {std::string(good).replace(good.find("writer 4321"), 11, "writer 0"),
         state_reading::damaged, "\"writer\" is malformed"},
        // Times that no job could have written: before the epoch, after the year 9999.
        {std::string(good).replace(good.find("1765800000000"), 13, "-9223372036854775808"),
         state_reading::damaged, "\"start_ms\" is malformed"},
        {std::string(good).replace(good.find("1765800000000"), 13, "253402300800000"),
         state_reading::damaged, "\"start_ms\" is malformed"},
        {std::string(good).replace(good.find("due 1765800100000"), 17, "due -1"),
         state_reading::damaged, "\"pause\" is malformed"},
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

// Each state of a whole job, in order, as the job's own steps make them.
std::vector<job_state> walk(const ostrel::job_settings& settings) {
    std::vector<job_state> states;
    job_state state = ostrel::new_job(settings, 1765800000000);
    states.push_back(state);
    for (ostrel::next_step step = ostrel::step_due(state); step != ostrel::next_step::done;
         step = ostrel::step_due(state)) {
        switch (step) {
            case ostrel::next_step::run:
                ostrel::begin_run(state, 1765800000001);
                states.push_back(state);
                ostrel::end_run(state);
                break;
            case ostrel::next_step::pause:
                ostrel::begin_pause(state, 1765800000002);
                states.push_back(state);
                ostrel::end_pause(state);
                break;
            case ostrel::next_step::end:
            case ostrel::next_step::done:
                ostrel::end_job(state, 1234);
                break;
        }
        states.push_back(state);
    }
    return states;
}

TEST(job_state, EveryStepOfAJobIsPossibleAndItsProgressFollowsFromIt) {
    // Besides an ordinary job, the settings cover one without pauses, one of 0 cycles and one with
    // negative numbers throughout. Each of them must still come to a done state with progress
    // "1.0".
    for (const ostrel::job_settings settings :
         {ostrel::job_settings{2, 3, 60}, ostrel::job_settings{0, 2, 1},
          ostrel::job_settings{1, 0, 1}, ostrel::job_settings{-3, -1, -5}}) {
        const std::vector<job_state> states = walk(settings);
        for (const job_state& state : states) {
            EXPECT_EQ(ostrel::impossible_state(state), "") << ostrel::format_job_state(state);
            // The position's own fraction is compared only while the job goes on. For the finished
            // job the test asks for "1.0" instead, after the loop.
            if (!state.done) {
                EXPECT_EQ(ostrel::position_progress(state), state.progress);
            }
        }
        EXPECT_TRUE(states.back().done);
        EXPECT_EQ(states.back().progress, "1.0");
        // Progress only ever goes forward along the way.
        for (std::size_t i = 1; i < states.size(); ++i) {
            EXPECT_FALSE(ostrel::progress_goes_back(states[i - 1].progress, states[i].progress))
                << states[i - 1].progress << " then " << states[i].progress;
        }
    }
    // Each run and pause begun and ended, the end, and the start.
    EXPECT_EQ(walk({2, 3, 60}).size(), 3U * (6 + 2) * 2 + 2);
}

TEST(job_state, AStateThatNoJobWithItsSettingsCouldReachIsRefused) {
    // Every case starts from a state that is possible, so what the change breaks is what gets it
    // refused. The changes are passed as plain function pointers, so their lambdas can't capture
    // anything.
    const auto changed = [](void (*change)(job_state&)) {
        job_state state = in_a_pause();
        change(state);
        return state;
    };
    // A cycle is 6 runs and then the pauses, which decides the cases: 7 runs are too many, and 6
    // runs with both pauses done would already be the next cycle. With 3 of 3 cycles done no run
    // may be counted in a further one. The case of 2 runs and no pause fits a cycle by itself, so
    // there the pause under way is what is wrong.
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
        {changed([](job_state& s) { s.run = run_record::under_way; }), "run under way"},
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
        // For a state it accepts, impossible_state gives an empty text. None of the reasons can be
        // found in that, so a state wrongly accepted fails here as well.
        EXPECT_NE(ostrel::impossible_state(c.state).find(c.why), std::string::npos)
            << ostrel::format_job_state(c.state) << " -> " << ostrel::impossible_state(c.state);
    }
}

TEST(job_state, PlansAStartFromWhatItFound) {
    const ostrel::job_settings settings{2, 3, 60};
    const std::int64_t due = in_a_pause().pause_due_ms;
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
         "ostrel_ooniprobe_state: it is of format version 9, newer than this program's 4: a "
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
        const state_reading reading = ostrel::parse_job_state(c.text, found, &why);
        const ostrel::resume_plan plan =
            ostrel::plan_resume(settings, reading, found, why, c.now_ms);
        EXPECT_EQ(plan.kind, c.kind) << c.name;
        EXPECT_NE(plan.reason.find(c.reason), std::string::npos) << c.name << ": " << plan.reason;
        if (c.kind == resume_kind::resume) {
            EXPECT_EQ(plan.pause_left_ms, c.pause_left_ms) << c.name;
            // What the start records: the pause as it now goes, never longer than one.
            EXPECT_EQ(plan.state.pause_due_ms, c.now_ms + c.pause_left_ms) << c.name;
            // Its monotonic time is the new start's to read: the earlier one's is of its boot.
            EXPECT_EQ(plan.state.pause_due_monotonic_ms, -1) << c.name;
            EXPECT_EQ(plan.state.progress, "0.428571");
            EXPECT_EQ(plan.state.start_ms, 1765800000000);
        }
        if (c.kind == resume_kind::new_job) {
            EXPECT_EQ(plan.state.start_ms, c.now_ms);
            EXPECT_EQ(plan.state.progress, "0.0");
        }
    }
}

TEST(job_state, AResumedRunIsRunAgainAndTheEarlierOneIsKeptForStopping) {
    job_state found = state_of(2, 3, 60);
    found.runs_done = 4;
    found.run = run_record::legacy_shell;
    found.run_pid = 321;
    found.run_ticks = 777;
    // The interrupted run does not count as done: runs_done stays 4, so the fifth run of the cycle
    // is the next one again. The new state no longer records it as under way; its process id and
    // ticks move to plan.earlier, and both are needed, since the system may give an ended
    // process's id to another.
    const ostrel::resume_plan plan =
        ostrel::plan_resume(found.settings, state_reading::read, found, "", 0);
    ASSERT_EQ(plan.kind, resume_kind::resume);
    EXPECT_EQ(plan.state.runs_done, 4);
    EXPECT_EQ(plan.state.run, run_record::none);
    EXPECT_EQ(plan.earlier.run_pid, 321);
    EXPECT_EQ(plan.earlier.run_ticks, 777U);
}

TEST(job_state, ProgressGoesBackOnlyBelowWhatTheFileHolds) {
    // Only a held number above the next one counts as going back. Equal values don't, so the same
    // progress may be written again, and text that is no number never blocks a write. A line end
    // after the held number changes nothing: "1.0\n" still counts as 1.0.
    const struct {
        const char* held;
        const char* next;
        bool back;
    } cases[] = {
        {"1.0", "0.500000", true},       // a kill between "1.0" and the done record
        {"0.500000", "0.333333", true},  // a fraction that a later state could not record
        {"0.500000", "0.500000", false},
        {"0.0", "0.500000", false},
        {"", "0.0", false},         // emptied, or never written
        {"garbage", "0.0", false},  // not this program's: overwritten
        {"1.0\n", "0.5", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ostrel::progress_goes_back(c.held, c.next), c.back) << c.held << " " << c.next;
    }
}

// The lock file's record of its holder: one line, read back whole or not at all, and told apart
// from the start that wrote the state.
TEST(lock_holder, IsOneLineReadBackWholeOrNotAtAll) {
    ostrel::lock_holder holder;
    holder.pid = 4242;
    holder.machine = {"node 7", "b0", 4026531836};
    holder.since_ms = 1797422400000;
    const std::string text = ostrel::format_lock_holder(holder);
    EXPECT_EQ(text, "holder 4242 node?7 b0 4026531836 1797422400000\n");
    ostrel::lock_holder read;
    ASSERT_TRUE(ostrel::parse_lock_holder(text + "an earlier holder's longer line\n", read));
    EXPECT_EQ(read.pid, 4242);
    EXPECT_EQ(read.machine.host, "node?7");
    EXPECT_EQ(read.since_ms, 1797422400000);
    for (const std::string& bad :
         {std::string(), text.substr(0, text.size() - 1), std::string("holder 0 h b 1 2\n"),
          std::string("writer 4242 node7 b0 1 2\n"), std::string("holder 4242 node7 b0 1\n")}) {
        EXPECT_FALSE(ostrel::parse_lock_holder(bad, read)) << bad;
    }
    ostrel::job_state state;
    state.writer_pid = read.pid;
    state.writer = read.machine;
    EXPECT_TRUE(ostrel::holder_wrote(read, state));
    state.writer.boot_id = "b1";  // the same pid, after a reboot: another start
    EXPECT_FALSE(ostrel::holder_wrote(read, state));
}

}  // namespace
