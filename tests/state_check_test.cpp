// The check's reading of a resumable job's state: what a start will do, in its words, as the
// one description of a job directory's facts tells it.

#include "state_check.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "directory_check.hpp"

namespace {

using ostrel::file_kind;
using ostrel::job_state;
using ostrel::run_record;

// The writer of each state built here and the facts' own host and boot both start from this value,
// so by default the earlier start counts as one of this host and boot. A case about another host
// or boot changes the writer's side alone.
const ostrel::machine_identity here = {"node1", "boot-a", 4026531836};

// Gives what the two states below share and leaves the position in the job at its defaults, for
// the caller to fill in.
job_state state_of(std::int32_t pauses, std::int32_t cycles, std::int32_t seconds) {
    job_state state;
    state.settings = {pauses, cycles, seconds};
    // The expected plan lines print this instant as 2025-12-15 12:00:00 UTC, so it can't change
    // without them.
    state.start_ms = 1765800000000;
    state.writer_pid = 4321;
    state.writer = here;
    return state;
}

// A state part-way through a job of 2 pauses, 3 cycles of 60 s, in a pause.
job_state in_a_pause() {
    // The counts are of finished things and the printed lines count from one: one cycle done of 3
    // reads as "cycle 2 of 3", and one pause done of 2 as "pause 2 of 2".
    job_state state = state_of(2, 3, 60);
    state.cycles_done = 1;
    // All six runs of the cycle are done, since its pauses come after its runs.
    state.runs_done = 6;
    state.pauses_done = 1;
    state.pause_under_way = true;
    // 100 s after the job's start, hence the 12:01:40 of the expected lines.
    state.pause_due_ms = 1765800100000;
    // The text is expected back unchanged in writes_progress, so the two change together.
    state.progress = "0.428571";
    return state;
}

// In the second run of the last cycle, that run under way.
job_state in_a_run() {
    // Two cycles done of 3 and one run done read as "cycle 3 of 3" and "run 2 of 6".
    job_state state = state_of(2, 3, 60);
    state.cycles_done = 2;
    state.runs_done = 1;
    state.progress = "0.571429";
    // This is what brings the note that a start stops the earlier run and then runs it again; the
    // pause state, which leaves it unset, gets no such note.
    state.run = run_record::under_way;
    state.run_since_ms = 1765800000000;
    return state;
}

// Takes the state by value, so the caller's own stays as it was. The writer's pid is kept: only
// the host and boot decide whether a start looks for that process.
job_state written_elsewhere(job_state state, const char* host, const char* boot_id) {
    state.writer.host = host;
    state.writer.boot_id = boot_id;
    return state;
}

// A directory whose settings read "2 3 60", its state file holding `text`, looked at `now_ms`.
ostrel::directory_facts directory_with_state(const std::string& text, std::int64_t now_ms) {
    // Builds the facts by hand and reads no disk, so a case can name any moment and any state
    // text. The lock is left at its default, which adds no line in the cases that don't set it.
    ostrel::directory_facts facts;
    facts.directory = "job";
    facts.settings.read = true;
    // The same three numbers as in the states above and in the literal state text of the first
    // format, so that no case is about settings that differ from the job's.
    facts.settings.settings = {2, 3, 60};
    facts.files[ostrel::job_file_index(ostrel::file_role::state)].kind = file_kind::regular;
    // Set even for an empty text: a file that was read and holds nothing is a case of its own, a
    // new job, and not the same as a file that could not be read.
    facts.state.read = true;
    facts.state.text = text;
    facts.here = here;
    facts.now_ms = now_ms;
    return facts;
}

// The lines about the state file and its lock, as printed.
std::string state_lines(const ostrel::directory_facts& facts) {
    // Keeps the order in which describe_directory gives the lines, so the comparisons check the
    // order as well as the words.
    std::string out;
    for (const ostrel::check_line& line : ostrel::describe_directory(facts)) {
        // Chosen by the file a line is about, not by the word it starts with: the line beginning
        // "progress:" passes too, as it is told of the state. Lines about the job's other files
        // are dropped, so these tests don't depend on them.
        if (line.file == ostrel::state_file_name || line.file == ostrel::state_lock_file_name) {
            out += ostrel::format_check_line(line) + "\n";
        }
    }
    return out;
}

// Fits in_a_pause alone; the lines for in_a_run name a test group and a run in place of the pause.
const std::string resumes_in_pause =
    "plan: a start resumes the job begun at 2025-12-15 12:00:00 UTC at cycle 2 of 3, pause 2 of "
    "2\n";
const std::string writes_progress = "progress: a start writes 0.428571 to progress first\n";

// Compares the whole text for each case, so a line too many, a missing one or a changed order
// fails as surely as a wrong word.
TEST(state_check, TellsWhatAStartWillDo) {
    const std::string pause_text = ostrel::format_job_state(in_a_pause());
    // Taken from the state itself, so that the cases can give their moment as a distance from it.
    const std::int64_t due = in_a_pause().pause_due_ms;
    // The pause is 60 s long, and the cases stand on both sides of that length. At 60000 ms before
    // the due time the rest is one whole pause; at 60001 ms it is more than a pause, which only a
    // changed clock explains, and the sleep is cut to 60 s. At 59500 ms the rest is rounded up to
    // 60 s, and at 1 ms past the due time there is no sleep.
    const struct {
        std::string text;
        // Matters to the pause cases only; the others give 0, as nothing in their lines depends on
        // the time.
        std::int64_t now_ms;
        std::string lines;
    } cases[] = {
        {"", 0, "note: ostrel_ooniprobe_state is empty: a start begins a new resumable job\n"},
        {pause_text, due - 90000,
         resumes_in_pause +
             "plan: the pause under way was due at 2025-12-15 12:01:40 UTC, more than one pause "
             "from now (the clock was set back?): a start sleeps one whole pause, 60 s (1 "
             "minute)\n" +
             writes_progress},
        {pause_text, due - 20000,
         resumes_in_pause +
             "plan: the pause under way was due at 2025-12-15 12:01:40 UTC: a start sleeps the "
             "rest, 20 s\n" +
             writes_progress},
        // A pause just begun, in its first second or at its very start, is a whole pause away,
        // not more: nothing was set back.
        {pause_text, due - 59500,
         resumes_in_pause +
             "plan: the pause under way was due at 2025-12-15 12:01:40 UTC: a start sleeps the "
             "rest, 60 s (1 minute)\n" +
             writes_progress},
        {pause_text, due - 60000,
         resumes_in_pause +
             "plan: the pause under way was due at 2025-12-15 12:01:40 UTC: a start sleeps the "
             "rest, 60 s (1 minute)\n" +
             writes_progress},
        {pause_text, due - 60001,
         resumes_in_pause +
             "plan: the pause under way was due at 2025-12-15 12:01:40 UTC, more than one pause "
             "from now (the clock was set back?): a start sleeps one whole pause, 60 s (1 "
             "minute)\n" +
             writes_progress},
        {pause_text, due + 1,
         resumes_in_pause +
             "plan: the pause under way was due at 2025-12-15 12:01:40 UTC, which has passed: a "
             "start goes straight on\n" +
             writes_progress},
        {ostrel::format_job_state(in_a_run()), 0,
         "note: a run of the earlier start was under way: a start stops it first if it is still "
         "going, then runs it again\n"
         "plan: a start resumes the job begun at 2025-12-15 12:00:00 UTC at cycle 3 of 3, test "
         "group circumvention (run 2 of 6)\n"
         "progress: a start writes 0.571429 to progress first\n"},
        // Where the earlier start ran: a start looks for nothing of another host or boot.
        {ostrel::format_job_state(written_elsewhere(in_a_run(), "node2", "boot-a")), 0,
         "note: the earlier start ran on another host (\"node2\"): a start looks for no process "
         "of it, and stops none that may still run there\n"
         "note: a run of the earlier start was under way: a start stops it first if it is still "
         "going, then runs it again\n"
         "plan: a start resumes the job begun at 2025-12-15 12:00:00 UTC at cycle 3 of 3, test "
         "group circumvention (run 2 of 6)\n"
         "progress: a start writes 0.571429 to progress first\n"},
        {ostrel::format_job_state(written_elsewhere(in_a_pause(), "node1", "boot-b")), due + 1,
         "note: the earlier start ran on another boot of this host: a start looks for no "
         "process of it, none of that boot being left\n" +
             resumes_in_pause +
             "plan: the pause under way was due at 2025-12-15 12:01:40 UTC, which has passed: a "
             "start goes straight on\n" +
             writes_progress},
        // The first format does not tell where its start ran.
        {"ostrel_ooniprobe state 1\nsettings 2 3 60\nstart_ms 1765800000000\ncycles_done 2\n"
         "runs_done 1\npauses_done 0\nrun shell 77 12345\npause none\nprogress 0.571429\n"
         "done no\nend\n",
         0,
         "note: a run of the earlier start was under way: a start stops it first if it is still "
         "going, then runs it again\n"
         "plan: a start resumes the job begun at 2025-12-15 12:00:00 UTC at cycle 3 of 3, test "
         "group circumvention (run 2 of 6)\n"
         "progress: a start writes 0.571429 to progress first\n"},
        {"ostrel_ooniprobe state 99\n", 0,
         "error: a start will refuse to go on: ostrel_ooniprobe_state: it is of format version 99, "
         "newer than this program's 4: a newer program wrote it; run that one, or to start a new "
         "job here, empty ostrel_ooniprobe_state\n"},
    };
    for (const auto& c : cases) {
        // The cases have no names, so a failure is told by the state text it was given.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(state_lines(directory_with_state(c.text, c.now_ms)), c.lines);
    }
}

// A start that goes on takes the job's lock first: while another start holds it, a start now
// begins and resumes nothing. One that stops short, the job done or refused, never meets it.
TEST(state_check, TheLockOfAStartRunningNow) {
    using ostrel::lock_look;
    // Moves the state of a run to the end of the job: all 3 cycles done, no run begun in a further
    // one and none under way, before end_job marks it done.
    job_state done = in_a_run();
    done.cycles_done = 3;
    done.runs_done = 0;
    done.run = run_record::none;
    done.progress = "1.0";
    // The second argument is the time the job took, in milliseconds.
    ostrel::end_job(done, 1234);
    // Expected alone when the lock is held and the job could go on: the same state that gives
    // three parts with a free lock gives just this line, since none of what they promise would
    // happen.
    const std::string running =
        "warning: the job is running now: a start holds its lock, ostrel_ooniprobe_state.lock, "
        "so a start now would be refused as locked\n";
    // Kept in parts because the case of a free lock and that of a file system without locks expect
    // the same three, the latter after a warning of its own.
    const std::string run_again =
        "note: a run of the earlier start was under way: a start stops it first if it is still "
        "going, then runs it again\n";
    const std::string resumes =
        "plan: a start resumes the job begun at 2025-12-15 12:00:00 UTC at cycle 3 of 3, test "
        "group circumvention (run 2 of 6)\n";
    const std::string progress = "progress: a start writes 0.571429 to progress first\n";
    // The held lock is tried with four texts. With a run under way or an empty state the warning
    // stands alone; with a finished job or a state of a newer format the lock isn't mentioned,
    // because such a start ends before it would take it.
    const struct {
        std::string text;
        lock_look lock;
        std::string lines;
    } cases[] = {
        {ostrel::format_job_state(in_a_run()), lock_look::free, run_again + resumes + progress},
        {ostrel::format_job_state(in_a_run()), lock_look::held, running},
        {"", lock_look::held, running},
        {ostrel::format_job_state(done), lock_look::held,
         "note: the resumable job is done: a start changes nothing; to start a new job here, "
         "empty ostrel_ooniprobe_state\n"},
        {"ostrel_ooniprobe state 99\n", lock_look::held,
         "error: a start will refuse to go on: ostrel_ooniprobe_state: it is of format version "
         "99, newer than this program's 4: a newer program wrote it; run that one, or to start a "
         "new job here, empty ostrel_ooniprobe_state\n"},
        // What cannot be known leaves the rest as it is.
        {ostrel::format_job_state(in_a_run()), lock_look::no_locks,
         "warning: ostrel_ooniprobe_state.lock: this file system carries no locks, so whether a "
         "start runs the job now cannot be known; a start here may be unable to take its lock\n" +
             run_again + resumes + progress},
        {"", lock_look::failed,
         "warning: whether a start runs the job now cannot be known: "
         "ostrel_ooniprobe_state.lock: not a regular file: a directory\n"
         "note: ostrel_ooniprobe_state is empty: a start begins a new resumable job\n"},
    };
    for (const auto& c : cases) {
        // Some texts come more than once with different locks, so the text alone would not tell
        // which case failed; the lock's number is added.
        SCOPED_TRACE(c.text + " " + std::to_string(static_cast<int>(c.lock)));
        ostrel::directory_facts facts = directory_with_state(c.text, 0);
        facts.state.lock = c.lock;
        // Set in every case though only lock_look::failed is expected to print it, which also
        // checks that the other looks ignore it.
        facts.state.lock_error = "ostrel_ooniprobe_state.lock: not a regular file: a directory";
        EXPECT_EQ(state_lines(facts), c.lines);
    }
}

// What the state file is tells before what it holds, and whatever the settings.
TEST(state_check, TheFileBeforeWhatItHolds) {
    // One set of facts is changed step by step from here on, and each expectation rests on the
    // changes before it, so the steps can't be moved about freely.
    ostrel::directory_facts facts = directory_with_state("", 0);
    // A reference into the facts: each change made through it is seen by the next call of
    // state_lines.
    ostrel::file_facts& file = facts.files[ostrel::job_file_index(ostrel::file_role::state)];
    file.kind = file_kind::absent;
    // An absent file has neither been read nor has a text, so what directory_with_state filled in
    // is cleared as well.
    facts.state = {};
    EXPECT_EQ(state_lines(facts),
              "note: the job is not resumable: a restart begins it again from the start; create "
              "an empty ostrel_ooniprobe_state to make it resumable\n");
    // Settings that a start cannot read end it before it reads any state.
    facts.settings.read = false;
    // Nothing at all is said now: the note on a job that is not resumable tells of a restart, and
    // none gets that far with these settings.
    EXPECT_EQ(state_lines(facts), "");

    // A start never follows a link there, wherever it leads.
    file.kind = file_kind::regular;
    // The kind stays regular, so the refusal expected here comes from the link alone and not from
    // what it leads to.
    file.link = true;
    file.link_target = "../shared/state";
    const std::string link =
        "error: ostrel_ooniprobe_state: a symbolic link to \"../shared/state\"; a start will "
        "refuse to go on, since it follows no link there: put the state file itself in its "
        "place\n";
    // The settings are still unreadable here. Unlike the absent file, a link is an error to be
    // told whatever they say, and the next check repeats it with readable ones.
    EXPECT_EQ(state_lines(facts), link);
    facts.settings.read = true;
    EXPECT_EQ(state_lines(facts), link);

    // The link is taken back first, so that the FIFO is refused for its kind.
    file.link = false;
    file.kind = file_kind::fifo;
    // The reader's own message, expected word for word after "a start will refuse to go on: ".
    facts.state.read_error = "ostrel_ooniprobe_state: not a regular file: a FIFO";
    const std::string refused =
        "error: a start will refuse to go on: ostrel_ooniprobe_state: not a regular file: a FIFO\n";
    EXPECT_EQ(state_lines(facts), refused);
    // The other order of the same pair of checks: first readable settings, then unreadable ones,
    // with the same line both times.
    facts.settings.read = false;
    EXPECT_EQ(state_lines(facts), refused);
}

}  // namespace
