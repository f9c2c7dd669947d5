// The journal's lines, in-process: each event's line as written and read back, what is not
// a line of the format, the verdict on a run from the shell's status as the supervisor
// reaps it, what a start takes from the last lines, the two ways to reach lines in a file,
// and what the status and the check take of a journal's end.

#include "journal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "job_harness.hpp"
#include "journal_file.hpp"
#include "journal_lines.hpp"
#include "signal_names.hpp"
#include "supervised_run.hpp"

namespace {

using ostrel::journal_event;
using ostrel::journal_line;
using ostrel::run_verdict;

// The defaults are the "1797375185499\t2\t" that begins most expected texts below. Fields not set
// here keep journal_line's own defaults, and the expected texts count on those too, such as the 0
// for the pauses done in the resume line.
journal_line line_of(journal_event event, std::int64_t time_ms = 1797375185499,
                     std::int64_t start = 2) {
    journal_line line;
    line.event = event;
    line.time_ms = time_ms;
    line.start = start;
    return line;
}

// `text` holds the line feed as well, while the parsing functions take a line without it, so the
// tests cut off the last character before they read it back.
struct line_case {
    const char* name;
    journal_line line;
    std::string text;
};

std::vector<line_case> line_cases() {
    std::vector<line_case> cases;
    journal_line start = line_of(journal_event::resume);
    start.pid = 4242;
    start.host = "node 7";  // a space never splits a field
    start.boot_id = "7afc138f-377b-4fca-a484-094872d053f5";
    start.cycles_done = 1;
    start.runs_done = 3;
    start.cut_short = "performance";
    start.earlier_run = "stopped";
    start.totals = {7, 1, 1, 123456};
    cases.push_back({"resume", start,
                     "1797375185499\t2\tresume\t4242\tnode?7\t7afc138f-377b-4fca-a484-094872d053f5"
                     "\t1\t3\t0\tperformance\tstopped\t7\t1\t1\t123456\t.\n"});
    journal_line fresh = line_of(journal_event::start, 5, 1);
    fresh.pid = 1;
    fresh.host = "";
    fresh.boot_id = "";
    cases.push_back({"start", fresh, "5\t1\tstart\t1\t-\t-\t0\t0\t0\t-\t-\t0\t0\t0\t0\t.\n"});
    journal_line begun = line_of(journal_event::run_begin);
    begun.cycle = 9;
    begun.group = "circumvention";
    begun.shell_pid = 31337;
    cases.push_back(
        {"run-begin", begun, "1797375185499\t2\trun-begin\t9\tcircumvention\t31337\t.\n"});
    journal_line ended = line_of(journal_event::run_end);
    ended.cycle = 9;
    ended.group = "unattended";
    ended.verdict = run_verdict::failed;
    ended.status = "3";
    ended.run_ms = 70;
    ended.stderr_from = 49;
    ended.stderr_to = 76;
    ended.totals = {2, 1, 0, 184};
    cases.push_back({"run-end", ended,
                     "1797375185499\t2\trun-end\t9\tunattended\tfailed\t3\tno\t70\t49\t76\t2\t1\t0"
                     "\t184\t.\n"});
    journal_line killed = ended;
    killed.verdict = run_verdict::limit;
    killed.status = "SIGKILL";
    killed.killed = true;
    killed.stderr_from = -1;  // stderr.txt no regular file
    killed.stderr_to = -1;
    cases.push_back({"run-end killed", killed,
                     "1797375185499\t2\trun-end\t9\tunattended\tlimit\tSIGKILL\tyes\t70\t-\t-\t2\t1"
                     "\t0\t184\t.\n"});
    journal_line pauses = line_of(journal_event::pauses_begin);
    pauses.cycle = 0;
    pauses.first = 3;
    pauses.count = 7;
    pauses.pause_ms = 5000000;
    pauses.last_due_ms = 1797405185499;
    pauses.resumed = true;
    cases.push_back({"pauses-begin", pauses,
                     "1797375185499\t2\tpauses-begin\t0\t3\t7\t5000000\t1797405185499\tyes\t.\n"});
    journal_line over = line_of(journal_event::pauses_end);
    over.cycle = 4;
    over.count = 10;
    cases.push_back({"pauses-end", over, "1797375185499\t2\tpauses-end\t4\t10\t.\n"});
    for (const auto& [event, word, name] :
         {std::make_tuple(journal_event::suspended, "suspended", "SIGTSTP"),
          std::make_tuple(journal_event::continued, "continued", "SIGCONT"),
          std::make_tuple(journal_event::stopped, "stopped", "SIGRTMIN+3")}) {
        journal_line taken = line_of(event);
        taken.signal = name;
        cases.push_back(
            {word, taken, std::string("1797375185499\t2\t") + word + "\t" + name + "\t.\n"});
    }
    journal_line done = line_of(journal_event::done);
    done.elapsed_ms = -3600000;  // the clock was set back
    cases.push_back({"done", done, "1797375185499\t2\tdone\t-3600000\t.\n"});
    journal_line failed = line_of(journal_event::failed);
    failed.why = "result_0.dat: writing failed:\tNo space\nleft on device";
    cases.push_back({"failed", failed,
                     "1797375185499\t2\tfailed\tresult_0.dat: writing failed: No space left on "
                     "device\t.\n"});
    journal_line repaired = line_of(journal_event::repaired);
    repaired.pid = 4242;
    repaired.host = "node 7";
    repaired.records = "result_0.dat,progress";
    cases.push_back({"repaired", repaired,
                     "1797375185499\t2\trepaired\t4242\tnode?7\tresult_0.dat,progress\t.\n"});
    return cases;
}

// Every event is one line of tab-separated fields, and reads back as it was written (but for
// what a field cannot hold: a space in a word, a tab or line feed in free text).
TEST(journal_lines, EachEventIsOneLineOfFieldsThatReadsBack) {
    for (const line_case& c : line_cases()) {
        SCOPED_TRACE(c.name);
        const std::string text = ostrel::format_journal_line(c.line);
        EXPECT_EQ(text, c.text);
        journal_line read;
        ASSERT_TRUE(ostrel::parse_journal_line(text.substr(0, text.size() - 1), read));
        EXPECT_EQ(ostrel::format_journal_line(read), text);
        EXPECT_EQ(read.event, c.line.event);
        EXPECT_EQ(read.time_ms, c.line.time_ms);
        EXPECT_EQ(read.start, c.line.start);
        // A reader that passes over lines reads the same time, ordinal and event.
        ostrel::journal_head head;
        ASSERT_TRUE(ostrel::parse_journal_head(text.substr(0, text.size() - 1), head));
        EXPECT_EQ(head.event, c.line.event);
        EXPECT_EQ(head.time_ms, c.line.time_ms);
        EXPECT_EQ(head.start, c.line.start);
    }
    EXPECT_EQ(ostrel::journal_header(),
              "ostrel_ooniprobe journal 1\ttime_ms\tstart\tevent\tfields of the event\t.\n");
}

TEST(journal_lines, WhatIsNotAWholeLineOfTheFormatIsNotRead) {
    const std::string run_end =
        "1797375185499\t2\trun-end\t9\tunattended\tfailed\t3\tno\t70\t49\t76\t2\t1\t0\t184";
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"the header", "ostrel_ooniprobe journal 1\ttime_ms\tstart\tevent\tfields of the event\t."},
        {"no end mark", run_end},
        {"a field too many", run_end + "\t0\t."},
        {"an unknown event", "1797375185499\t2\tlunch\t1\t."},
        {"start 0", "1797375185499\t0\tdone\t12\t."},
        {"a negative time", "-1\t2\tdone\t12\t."},
        {"a time with a sign", "+1797375185499\t2\tdone\t12\t."},
        {"an unknown group", "1797375185499\t2\trun-begin\t0\tweb\t31337\t."},
        {"an unknown verdict",
         "1797375185499\t2\trun-end\t9\tim\tmeh\t3\tno\t70\t49\t76\t2\t1\t0\t184\t."},
        {"a status out of range",
         "1797375185499\t2\trun-end\t9\tim\tfailed\t256\tno\t70\t49\t76\t2\t1\t0\t184\t."},
        {"killed neither yes nor no",
         "1797375185499\t2\trun-end\t9\tim\tfailed\t3\tmaybe\t70\t49\t76\t2\t1\t0\t184\t."},
        {"a signal that is none", "1797375185499\t2\tstopped\tTERM\t."},
        {"a number past 64 bits", "1797375185499\t2\tdone\t99999999999999999999\t."},
        {"an empty reason", "1797375185499\t2\tfailed\t\t."},
        {"a NUL in a number", std::string("1797375185499\t2\tdone\t1") + '\0' + "\t."},
        {"crash debris", std::string(40, '\0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        journal_line line;
        EXPECT_FALSE(ostrel::parse_journal_line(c.text, line));
    }
    // What a reader passing over lines takes for none: their first fields tell.
    for (const char* text :
         {"", "ostrel_ooniprobe journal 1\ttime_ms\tstart\tevent\t.",
          "1797375185499\t2\tlunch\t1\t.", "1797375185499\t0\tdone\t12\t.", "-1\t2\tdone\t12\t.",
          "+1797375185499\t2\tdone\t12\t.", "17973751854991797375\t2\tdone\t12\t.",
          "1797375185499\t2\tdone\t12"}) {
        ostrel::journal_head head;
        EXPECT_FALSE(ostrel::parse_journal_head(text, head)) << text;
    }
}

// A line cut short anywhere, as a crash may leave it, is never read as a whole one: not even
// once the next start has ended it with a line feed.
TEST(journal_lines, ALineCutShortAnywhereIsNotRead) {
    for (const line_case& c : line_cases()) {
        SCOPED_TRACE(c.name);
        for (std::size_t length = 0; length + 1 < c.text.size(); ++length) {
            journal_line line;
            EXPECT_FALSE(ostrel::parse_journal_line(c.text.substr(0, length), line))
                << c.text.substr(0, length);
            ostrel::journal_head head;
            EXPECT_FALSE(ostrel::parse_journal_head(c.text.substr(0, length), head))
                << c.text.substr(0, length);
        }
    }
}

// `status` is the raw wait status, with -1 for one that is not known, and not an exit code: use
// exited() for a code.
ostrel::run_outcome outcome_of(ostrel::run_end end, int status) {
    ostrel::run_outcome outcome;
    outcome.end = end;
    outcome.status = status;
    return outcome;
}

// The shell's wait status as waitpid gives it.
int exited(int code) { return code << 8; }

TEST(journal_lines, ARunIsJudgedByHowItEndedAndItsShellsStatus) {
    using ostrel::run_end;
    // A bare signal number serves as the status of a shell killed by that signal, since the low
    // bits of a wait status hold it, while an exit code sits eight bits higher. 124 is what
    // timeout(1) exits with when its time runs out, so it counts as the limit although the run
    // finished by itself.
    const struct {
        const char* name = nullptr;
        ostrel::run_outcome outcome;
        run_verdict verdict = run_verdict::ok;
        const char* status = nullptr;
    } cases[] = {
        {"exit 0", outcome_of(run_end::finished, exited(0)), run_verdict::ok, "0"},
        {"exit 3", outcome_of(run_end::finished, exited(3)), run_verdict::failed, "3"},
        {"timeout at its hour", outcome_of(run_end::finished, exited(124)), run_verdict::limit,
         "124"},
        {"killed by a signal", outcome_of(run_end::finished, SIGSEGV), run_verdict::failed,
         "SIGSEGV"},
        {"status not known", outcome_of(run_end::finished, -1), run_verdict::failed, "-"},
        {"killed after the limit", outcome_of(run_end::killed_at_limit, SIGKILL),
         run_verdict::limit, "SIGKILL"},
        {"stopped", outcome_of(run_end::stopped, SIGTERM), run_verdict::stopped, "SIGTERM"},
        {"not started", outcome_of(run_end::not_started, -1), run_verdict::not_started, "-"},
    };
    // Kept across the cases: each run is counted with 10 ms, and the sums are checked after the
    // loop. A case added to the table changes the numbers expected there.
    ostrel::journal_totals totals;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ostrel::judge_run(c.outcome), c.verdict);
        EXPECT_EQ(ostrel::format_wait_status(c.outcome.status), c.status);
        ostrel::count_run(totals, c.verdict, 10);
    }
    // Counted: 1 ok; 4 failed, the one not started among them; 2 at the limit; 70 ms. The
    // stopped run is not: it runs again, and counts then.
    EXPECT_EQ(totals.ok, 1);
    EXPECT_EQ(totals.failed, 4);
    EXPECT_EQ(totals.limit, 2);
    EXPECT_EQ(totals.run_ms, 70);
    // SIGRTMIN is a value found at run time, so the name is given relative to it and not as a
    // number.
    EXPECT_EQ(ostrel::journal_signal_name(SIGRTMIN + 3), "SIGRTMIN+3");
    EXPECT_EQ(ostrel::journal_signal_name(SIGKILL), "SIGKILL");
}

// Runs `command` as a job runs its probe, with short limits.
ostrel::run_outcome run_briefly(const char* command, std::int64_t limit_ms) {
    static_cast<void>(signal(SIGTERM, SIG_DFL));
    const ostrel::run_signals signals = supervised_run::job_signals();
    sigset_t before;
    sigprocmask(SIG_BLOCK, &signals.waited, &before);
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    const ostrel::run_outcome outcome =
        supervised_run::run(ostrel::shell_path, command, signals, {limit_ms, 300});
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return outcome;
}

// The supervisor keeps the status of the shell it reaps, which the verdict is made of: the
// program's own kill after the limit included.
TEST(journal_lines, TheSupervisorKeepsTheShellsStatus) {
    // Two cases end by SIGKILL with different verdicts. `kill -KILL $$` is the shell killing
    // itself, a failure. In the last case the shell ignores SIGTERM, and so does the sleep that
    // inherits this, so it takes the kill after the 200 ms limit to end them.
    const struct {
        const char* command;
        const char* status;
        std::int64_t limit_ms;
        run_verdict verdict;
        bool killed;
    } cases[] = {
        {"exit 0", "0", 5000, run_verdict::ok, false},
        {"exit 3", "3", 5000, run_verdict::failed, false},
        {"timeout 0.1 sleep 5", "124", 5000, run_verdict::limit, false},
        {"kill -KILL $$", "SIGKILL", 5000, run_verdict::failed, false},
        {"trap '' TERM; sleep 5", "SIGKILL", 200, run_verdict::limit, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const ostrel::run_outcome outcome = run_briefly(c.command, c.limit_ms);
        EXPECT_EQ(ostrel::judge_run(outcome), c.verdict);
        EXPECT_EQ(ostrel::format_wait_status(outcome.status), c.status);
        // The status alone cannot tell the two SIGKILL cases apart; `end` does, and the verdict
        // rests on it.
        EXPECT_EQ(outcome.end == ostrel::run_end::killed_at_limit, c.killed);
    }
}

TEST(journal_lines, AStartLineSaysWhatTheStartFound) {
    ostrel::job_state at;
    at.cycles_done = 2;
    at.runs_done = 4;
    // Differs from `at` in the run record alone, so a difference between the lines comes from that
    // record and from whether the earlier run was found.
    ostrel::job_state under_way = at;
    under_way.run = ostrel::run_record::under_way;
    // An earlier run that is found gives "stopped", recorded or not. One that is recorded but not
    // found gives "not-found", and with neither the field is "-". `cut_short` follows the record
    // alone and names the group that comes after the runs done: middlebox when four are done.
    const struct {
        const char* name;
        // A reference, so both states have to outlive the table.
        const ostrel::job_state& found;
        const char* cut_short;
        const char* earlier_run;
        bool resume;
        bool earlier_found;
    } cases[] = {
        {"a new job", at, "-", "-", false, false},
        {"between two runs", at, "-", "-", true, false},
        {"a run cut short, still going", under_way, "middlebox", "stopped", true, true},
        {"a run cut short, gone", under_way, "middlebox", "not-found", true, false},
        {"a run not recorded, still going", at, "-", "stopped", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const journal_line line = ostrel::describe_start(c.resume, at, c.found, c.earlier_found);
        EXPECT_EQ(line.event, c.resume ? journal_event::resume : journal_event::start);
        EXPECT_EQ(line.cycles_done, 2);
        EXPECT_EQ(line.runs_done, 4);
        EXPECT_EQ(line.pauses_done, 0);
        EXPECT_EQ(line.cut_short, c.cut_short);
        EXPECT_EQ(line.earlier_run, c.earlier_run);
    }
}

TEST(journal_lines, TheLastPauseIsDueAfterAllOfThem) {
    // `first_left_ms` is what remains of a first pause already begun, and -1 means that it is
    // still whole. With 1500 left of the first of three pauses, the last is due at 1000 + 1500 + 2
    // * 5000 = 12500. With no pauses the result is the time given. The last case's product is past
    // 64 bits and has to come out as the latest time allowed, not wrapped around.
    const struct {
        const char* name;
        std::int64_t count, pause_ms, first_left_ms, due;
    } cases[] = {
        {"ten of five seconds", 10, 5000, -1, 1000 + 50000},
        {"one", 1, 5000, -1, 1000 + 5000},
        {"the first under way, 1.5 s left", 3, 5000, 1500, 1000 + 1500 + 10000},
        {"of no length", 1000000, 0, -1, 1000},
        {"none", 0, 5000, -1, 1000},
        {"past any calendar", 2147483647, 2147483647000, -1, ostrel::latest_state_ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ostrel::last_pause_due(1000, c.count, c.pause_ms, c.first_left_ms), c.due);
    }
}

// Lines of a journal, each with its line feed, from `journal_line`s.
std::string journal_of(const std::vector<journal_line>& lines) {
    // The header comes with each call, so a text joined from two calls has to cut it off the
    // second, as the test of read_journal does.
    std::string text = ostrel::journal_header();
    for (const journal_line& line : lines) {
        text += ostrel::format_journal_line(line);
    }
    return text;
}

// The totals are the caller's and are not worked out from the verdict, so a test can give each
// line numbers that show which line was used.
journal_line run_end_line(std::int64_t start, const char* group, run_verdict verdict,
                          ostrel::journal_totals totals) {
    journal_line line = line_of(journal_event::run_end, 1797375185499, start);
    line.group = group;
    line.verdict = verdict;
    line.totals = totals;
    return line;
}

// A start takes its ordinal from the last whole line, and a resumed job's counts from the
// last line that carries them, whatever lies between.
TEST(journal_tail, TakesTheOrdinalAndTheCountsFromTheLastWholeLines) {
    journal_line resumed = line_of(journal_event::resume, 1797375185499, 3);
    resumed.totals = {4, 1, 0, 900};
    const std::string text =
        journal_of({line_of(journal_event::start, 1, 1),
                    run_end_line(1, "im", run_verdict::ok, {4, 1, 0, 800}), resumed,
                    run_end_line(3, "im", run_verdict::ok, {5, 1, 0, 950}),
                    line_of(journal_event::pauses_end, 1797375185499, 3)}) +
        "1797375185499\t3\tsusp";  // cut short by a crash
    const std::vector<std::string> lines = job_harness::split_lines(text);
    ostrel::journal_tail tail;
    std::size_t taken = 0;
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        ++taken;
        if (ostrel::take_tail_line(tail, *line)) {
            break;
        }
    }
    EXPECT_EQ(taken, 3U);  // the cut line, pauses-end, run-end
    EXPECT_EQ(tail.last_start, 3);
    EXPECT_FALSE(tail.has_done);
    ASSERT_TRUE(tail.has_totals);
    EXPECT_EQ(tail.totals.ok, 5);
    EXPECT_EQ(tail.totals.failed, 1);
    EXPECT_EQ(tail.totals.run_ms, 950);

    // A done job's elapsed time, from its done line after its last run; a repair after it
    // takes the ordinal of the start that did the job.
    journal_line done = line_of(journal_event::done, 1797375185499, 3);
    done.elapsed_ms = 5012;
    journal_line repaired = line_of(journal_event::repaired, 1797375185600, 3);
    repaired.records = "result_0.dat";
    const std::vector<std::string> ended = job_harness::split_lines(
        journal_of({line_of(journal_event::start, 1, 1),
                    run_end_line(1, "im", run_verdict::ok, {1, 0, 0, 8}), done, repaired}));
    ostrel::journal_tail done_tail;
    for (auto line = ended.rbegin(); line != ended.rend(); ++line) {
        if (ostrel::take_tail_line(done_tail, *line)) {
            break;
        }
    }
    EXPECT_EQ(done_tail.last_start, 3);
    ASSERT_TRUE(done_tail.has_done);
    EXPECT_EQ(done_tail.done_elapsed_ms, 5012);

    ostrel::journal_tail header_only;
    EXPECT_FALSE(ostrel::take_tail_line(header_only, "ostrel_ooniprobe journal 1\ttime_ms"));
    EXPECT_EQ(header_only.last_start, 0);
    EXPECT_FALSE(header_only.has_totals);
}

// A journal that cannot be written is told once, and nothing more is tried: the job goes on.
TEST(journal_file, AWriteThatFailsIsToldOnceAndTheJournalIsLeft) {
    // An array and not a pointer to a literal, because mkstemp writes the name it chose over the
    // Xs.
    char name[] = "/tmp/ostrel_journal_err_XXXXXX";
    const int err_file = mkstemp(name);
    ASSERT_GE(err_file, 0);
    ostrel::journal_file journal;
    // /dev/full opens like any file, but writing to it fails with ENOSPC, so the failure comes at
    // the first line and not at the opening.
    journal.fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(journal.fd, 0);
    journal.start = 1;
    // What is still buffered has to reach the real stderr before the descriptor is swapped, or it
    // would end up in the file that is compared. The flush after the calls does the same the other
    // way round.
    static_cast<void>(std::fflush(stderr));
    const int saved = dup(STDERR_FILENO);
    ASSERT_EQ(dup2(err_file, STDERR_FILENO), STDERR_FILENO);
    // This first write fails, is told, and leaves the journal's descriptor at -1. The two calls
    // after it must find that and stay silent.
    ostrel::journal_signal(journal, journal_event::suspended, SIGTSTP);
    ostrel::journal_done(journal, 12);
    ostrel::sync_journal(journal);
    static_cast<void>(std::fflush(stderr));
    static_cast<void>(dup2(saved, STDERR_FILENO));
    close(saved);
    close(err_file);
    EXPECT_EQ(journal.fd, -1);
    // Compared as a whole, so a second message would fail the test as surely as a missing one.
    EXPECT_EQ(job_harness::read_file(name),
              job_harness::error_line(ostrel::journal_file_name, "writing failed", ENOSPC));
    static_cast<void>(std::remove(name));
}

}  // namespace

namespace {

// The whole lines of `text` with where each begins, as a forward reading finds them: every
// line ended by a line feed, not longer than a journal line may be.
std::vector<std::pair<std::string, std::int64_t>> whole_lines(const std::string& text,
                                                              std::size_t longest) {
    std::vector<std::pair<std::string, std::int64_t>> lines;
    std::size_t from = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos;
         from = end + 1, end = text.find('\n', from)) {
        // The length is without the line feed. A line too long is left out whole, and the search
        // goes on after its line feed, so the offsets of later lines still hold. Text after the
        // last line feed is not reached at all.
        if (end - from <= longest) {
            lines.emplace_back(text.substr(from, end - from), static_cast<std::int64_t>(from));
        }
    }
    return lines;
}

}  // namespace

// Both ways to reach lines give every whole line, and only those, wherever the blocks end:
// backwards from the end (as far as a limit lets it), forwards from any line's beginning.
TEST(journal_lines_in_a_file, GiveEveryWholeLineWhereverTheBlocksEnd) {
    constexpr std::size_t longest = ostrel::journal_line_limit;
    const std::string long_line(longest + 1, 'x');
    const std::string longest_line(longest, 'y');
    // Lines of many lengths, so that line feeds fall on, before and after every block's edge.
    std::string many;
    for (int i = 0; i < 3000; ++i) {
        many +=
            std::string(static_cast<std::size_t>(i % 37), static_cast<char>('a' + i % 26)) + "\n";
    }
    struct read_case {
        const char* name;
        std::string text;
    };
    const read_case cases[] = {
        {"empty", ""},
        {"one line", "one\n"},
        {"a line cut short at the end", "one\ntwo\nthr"},
        {"only a line cut short", "thr"},
        {"empty lines", "\n\n\n"},
        {"lines across blocks", many},
        {"a line too long between others", "a\n" + long_line + "\nb\n"},
        {"a line just long enough", "a\n" + longest_line + "\n"},
        {"a line too long at the start", long_line + "\nb\n"},
        {"long lines across blocks", many + long_line + "\n" + many + longest_line + "\nend"},
        {"lines longer than a block, cut short", many + longest_line + "\n" + long_line},
    };
    for (const read_case& c : cases) {
        SCOPED_TRACE(c.name);
        FILE* file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fwrite(c.text.data(), 1, c.text.size(), file), c.text.size());
        ASSERT_EQ(std::fflush(file), 0);
        const auto forwards = whole_lines(c.text, longest);
        auto expected = forwards;
        std::reverse(expected.begin(), expected.end());
        ostrel::journal_backwards reader;
        ostrel::begin_backwards(reader, fileno(file), static_cast<off_t>(c.text.size()), -1);
        std::vector<std::pair<std::string, std::int64_t>> read;
        std::string text;
        int got = 0;
        while ((got = ostrel::previous_journal_line(reader, text)) == 1) {
            read.emplace_back(text, static_cast<std::int64_t>(reader.line_offset));
        }
        EXPECT_EQ(got, 0);
        EXPECT_EQ(read, expected);
        // As far back as a limit lets it, and no further: what it gives is the end of the
        // same, and it reads no more than a block past the limit.
        ostrel::begin_backwards(reader, fileno(file), static_cast<off_t>(c.text.size()), 100);
        std::size_t limited = 0;
        while (ostrel::previous_journal_line(reader, text) == 1) {
            ASSERT_LT(limited, expected.size());
            EXPECT_EQ(text, expected[limited].first);
            ++limited;
        }
        EXPECT_LT(static_cast<off_t>(c.text.size()) - reader.at,
                  off_t{100} + static_cast<off_t>(ostrel::journal_block_size));
        // Forwards from the beginning, and from where each of a few lines begins, as a page
        // reads the current job from its start line on.
        for (std::size_t from = 0; from < forwards.size() + 1; from += 1 + forwards.size() / 7) {
            const off_t offset = from < forwards.size() ? forwards[from].second : 0;
            const std::size_t first = from < forwards.size() ? from : 0;
            ostrel::journal_forward ahead;
            ostrel::begin_forward(ahead, fileno(file), offset);
            std::vector<std::string> lines;
            while ((got = ostrel::next_journal_line(ahead, text)) == 1) {
                lines.push_back(text);
            }
            EXPECT_EQ(got, 0);
            ASSERT_EQ(lines.size(), forwards.size() - first) << offset;
            for (std::size_t i = 0; i < lines.size(); ++i) {
                EXPECT_EQ(lines[i], forwards[first + i].first) << offset;
            }
        }
        static_cast<void>(std::fclose(file));
    }
}

namespace {

journal_line glance_line(journal_event event, std::int64_t start, std::int64_t time_ms) {
    journal_line line;
    line.event = event;
    line.start = start;
    line.time_ms = time_ms;
    line.group = "im";
    line.signal = "SIGTSTP";
    return line;
}

// What a reader takes of a journal of `lines`, read backwards.
ostrel::journal_glance glance_over(const std::vector<journal_line>& lines,
                                   ostrel::journal_depth depth = ostrel::journal_depth::head) {
    std::string text = ostrel::journal_header();
    for (const journal_line& line : lines) {
        text += ostrel::format_journal_line(line);
    }
    ostrel::journal_glance glance;
    FILE* file = std::tmpfile();
    EXPECT_NE(file, nullptr);
    if (file == nullptr) {
        return glance;
    }
    EXPECT_EQ(std::fwrite(text.data(), 1, text.size(), file), text.size());
    EXPECT_EQ(std::fflush(file), 0);
    ostrel::journal_backwards reader;
    ostrel::begin_backwards(reader, fileno(file), static_cast<off_t>(text.size()), -1);
    std::string line;
    bool complete = false;
    while (!complete && ostrel::previous_journal_line(reader, line) == 1) {
        complete = ostrel::glance_at_journal_line(glance, line, reader.line_offset, depth);
    }
    static_cast<void>(std::fclose(file));
    return glance;
}

TEST(journal_glance, ReadsBackToTheCurrentJobsStartAndNoFurther) {
    journal_line end = glance_line(journal_event::run_end, 3, 40);
    end.totals = {4, 1, 0, 5000};
    std::vector<journal_line> lines = {
        glance_line(journal_event::start, 1, 10),
        glance_line(journal_event::done, 1, 11),
        glance_line(journal_event::start, 2, 20),
        glance_line(journal_event::run_begin, 2, 21),
        glance_line(journal_event::resume, 3, 30),
        glance_line(journal_event::run_begin, 3, 31),
        end,
        glance_line(journal_event::suspended, 3, 41),
    };
    lines[7].signal = "SIGTSTP";
    std::string text = ostrel::journal_header();
    std::int64_t second_job = 0;
    for (const journal_line& line : lines) {
        if (line.start == 2 && line.event == journal_event::start) {
            second_job = static_cast<std::int64_t>(text.size());
        }
        text += ostrel::format_journal_line(line);
    }
    text += "99\t3\trun-beg";  // cut short by a crash
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), file), text.size());
    ASSERT_EQ(std::fflush(file), 0);
    ostrel::journal_backwards reader;
    ostrel::begin_backwards(reader, fileno(file), static_cast<off_t>(text.size()), -1);
    ostrel::journal_glance glance;
    std::string line;
    bool complete = false;
    while (!complete && ostrel::previous_journal_line(reader, line) == 1) {
        complete = ostrel::glance_at_journal_line(glance, line, reader.line_offset,
                                                  ostrel::journal_depth::head);
    }
    static_cast<void>(std::fclose(file));
    EXPECT_TRUE(complete);
    EXPECT_TRUE(glance.job_begins);
    EXPECT_EQ(glance.last.event, journal_event::suspended);
    EXPECT_EQ(glance.last.time_ms, 41);
    EXPECT_TRUE(glance.has_totals);
    EXPECT_EQ(glance.totals.ok, 4);
    EXPECT_EQ(glance.totals.run_ms, 5000);
    EXPECT_EQ(glance.job_offset, second_job);
    EXPECT_EQ(glance.job_begin_ms, 20);
    EXPECT_EQ(glance.starts, 2);
}

// The starts are the start and resume lines of the current job, whatever their ordinals say:
// lines another journal left at the end count none.
TEST(journal_glance, CountsTheStartsOfTheCurrentJob) {
    const ostrel::journal_glance glance = glance_over({
        glance_line(journal_event::start, 5, 10), glance_line(journal_event::resume, 6, 20),
        glance_line(journal_event::run_begin, 2, 30),  // a foreign tail
    });
    EXPECT_EQ(glance.starts, 2);
}

// The check reads the current job whole: its runs by group, and its last starts with what
// ended each; the earlier starts of the job are counted, the starts of earlier jobs not.
TEST(journal_glance, TheChecksReadingTellsTheJobsRunsAndItsLastStarts) {
    const auto ended = [](journal_event event, std::int64_t start, const char* detail) {
        journal_line line = glance_line(event, start, start * 10 + 9);
        line.signal = detail;
        line.why = detail;
        return line;
    };
    const auto run = [](std::int64_t start, const char* group, run_verdict verdict) {
        journal_line line = glance_line(journal_event::run_end, start, start * 10 + 5);
        line.group = group;
        line.verdict = verdict;
        line.run_ms = 100;
        return line;
    };
    const char* const full = "ostrel_ooniprobe_out0: writing failed: No space left on device";
    std::vector<journal_line> lines = {
        // An earlier job: its runs and its start are not the current job's.
        glance_line(journal_event::start, 1, 10),
        run(1, "middlebox", run_verdict::failed),
        ended(journal_event::done, 1, ""),
        // The current job, over eight starts.
        glance_line(journal_event::start, 2, 20),
        run(2, "im", run_verdict::ok),
        run(2, "circumvention", run_verdict::stopped),
        ended(journal_event::stopped, 2, "SIGTERM"),
    };
    for (std::int64_t start = 3; start <= 6; ++start) {
        lines.push_back(glance_line(journal_event::resume, start, start * 10));
        lines.push_back(ended(journal_event::stopped, start, "SIGINT"));
    }
    lines.push_back(glance_line(journal_event::resume, 7, 70));
    lines.push_back(run(7, "circumvention", run_verdict::failed));
    lines.push_back(run(7, "unattended", run_verdict::not_started));
    lines.push_back(run(7, "performance", run_verdict::limit));
    lines.push_back(ended(journal_event::stopped, 7, "SIGHUP"));
    lines.push_back(ended(journal_event::stopped, 7, "SIGTERM"));  // the last one tells
    lines.push_back(glance_line(journal_event::resume, 8, 80));    // no end: it still runs
    lines.push_back(glance_line(journal_event::resume, 9, 90));
    lines.push_back(run(9, "performance", run_verdict::ok));
    lines.push_back(ended(journal_event::failed, 9, full));
    const ostrel::journal_glance glance = glance_over(lines, ostrel::journal_depth::whole);
    const std::int64_t expected[ostrel::probe_group_count][3] = {{1, 0, 0}, {0, 1, 0}, {0, 1, 0},
                                                                 {1, 0, 1}, {0, 0, 0}, {0, 0, 0}};
    for (std::size_t g = 0; g < std::size(ostrel::probe_groups); ++g) {
        SCOPED_TRACE(ostrel::probe_groups[g]);
        EXPECT_EQ(glance.groups[g].ok, expected[g][0]);
        EXPECT_EQ(glance.groups[g].failed, expected[g][1]);
        EXPECT_EQ(glance.groups[g].limit, expected[g][2]);
    }
    EXPECT_EQ(glance.starts, 8);
    ASSERT_EQ(glance.shown_count, ostrel::journal_starts_shown);
    const struct {
        std::int64_t start;
        journal_event event;
        ostrel::start_ending ending;
        const char* detail;
    } shown[] = {
        {9, journal_event::resume, ostrel::start_ending::failed, full},
        {8, journal_event::resume, ostrel::start_ending::none, ""},
        {7, journal_event::resume, ostrel::start_ending::stopped, "SIGTERM"},
        {6, journal_event::resume, ostrel::start_ending::stopped, "SIGINT"},
        {5, journal_event::resume, ostrel::start_ending::stopped, "SIGINT"},
    };
    for (std::size_t i = 0; i < std::size(shown); ++i) {
        SCOPED_TRACE(shown[i].start);
        EXPECT_EQ(glance.shown[i].start, shown[i].start);
        EXPECT_EQ(glance.shown[i].event, shown[i].event);
        EXPECT_EQ(glance.shown[i].time_ms, shown[i].start * 10);
        EXPECT_EQ(glance.shown[i].ending, shown[i].ending);
        EXPECT_EQ(glance.shown[i].detail, shown[i].detail);
    }
    EXPECT_EQ(glance.last.event, journal_event::failed);

    // A job of two starts, the first done: a start of a done job that repairs its records
    // writes with the ordinal of the start that did the job.
    const ostrel::journal_glance few = glance_over(
        {glance_line(journal_event::start, 1, 10), ended(journal_event::stopped, 1, "SIGTERM"),
         glance_line(journal_event::resume, 2, 20), ended(journal_event::done, 2, ""),
         glance_line(journal_event::repaired, 2, 30)},
        ostrel::journal_depth::whole);
    EXPECT_EQ(few.starts, 2);
    ASSERT_EQ(few.shown_count, 2U);
    EXPECT_EQ(few.shown[0].ending, ostrel::start_ending::done);
    EXPECT_EQ(few.shown[1].ending, ostrel::start_ending::stopped);
    EXPECT_TRUE(few.has_done);
    // The status's reading of the same lines reads no run whole and keeps no start.
    EXPECT_EQ(glance_over(lines).shown_count, 0U);
}

// A line of an event that this reader does not know, as a later version may write, is passed
// over by the readers of the journal's end, the status's and the check's, as by a page.
TEST(journal_glance, PassesOverEventsItDoesNotKnow) {
    const std::string unknown = "1797375185499\t3\tlunch\t1\t.";
    const std::string lines[] = {
        // From the end backwards.
        ostrel::format_journal_line(glance_line(journal_event::pauses_end, 3, 50)), unknown,
        ostrel::format_journal_line(glance_line(journal_event::resume, 3, 30)),     unknown,
        ostrel::format_journal_line(glance_line(journal_event::start, 2, 20)),
    };
    for (const ostrel::journal_depth depth :
         {ostrel::journal_depth::head, ostrel::journal_depth::whole}) {
        ostrel::journal_glance glance;
        bool complete = false;
        for (const std::string& line : lines) {
            const std::string text = line.substr(0, line.find('\n'));
            EXPECT_FALSE(complete);
            complete = ostrel::glance_at_journal_line(glance, text, 0, depth);
        }
        EXPECT_TRUE(complete);
        EXPECT_EQ(glance.last.event, journal_event::pauses_end);
        EXPECT_EQ(glance.starts, 2);
        EXPECT_EQ(glance.job_begin_ms, 20);
    }
    journal_line line;
    EXPECT_FALSE(ostrel::parse_journal_line(unknown, line));
}

// The suspensions between a run's two lines are left out of the time runs take: of the runs
// the totals count, and of the run under way.
TEST(journal_glance, TellsTheSuspensionsOfRunsApart) {
    auto end_of = [](std::int64_t time_ms, ostrel::run_verdict verdict) {
        journal_line line = glance_line(journal_event::run_end, 1, time_ms);
        line.verdict = verdict;
        return line;
    };
    const journal_line start = glance_line(journal_event::start, 1, 0);
    const journal_line begin = glance_line(journal_event::run_begin, 1, 10);
    const journal_line pauses = glance_line(journal_event::pauses_begin, 1, 10);
    const auto at = [](journal_event event, std::int64_t time_ms) {
        return glance_line(event, 1, time_ms);
    };
    const journal_event suspended = journal_event::suspended;
    const journal_event continued = journal_event::continued;
    const struct {
        const char* name;
        std::vector<journal_line> lines;
        std::int64_t in_runs;
        std::int64_t in_run;
        std::int64_t since;
    } cases[] = {
        {"in a run that ended",
         {start, begin, at(suspended, 100), at(continued, 400), at(suspended, 500),
          at(continued, 550), end_of(600, ostrel::run_verdict::ok)},
         350,
         0,
         -1},
        {"in a run under way",
         {start, begin, end_of(20, ostrel::run_verdict::failed), begin, at(suspended, 100),
          at(continued, 300)},
         0,
         200,
         -1},
        {"in a run under way, still",
         {start, begin, at(suspended, 100), at(continued, 300), at(suspended, 400)},
         0,
         200,
         400},
        {"in a pause", {start, pauses, at(suspended, 100), at(continued, 300)}, 0, 0, -1},
        {"in a run that a stop took down, which is not counted",
         {start, begin, at(suspended, 100), at(continued, 300),
          end_of(400, ostrel::run_verdict::stopped)},
         0,
         0,
         -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ostrel::journal_glance glance = glance_over(c.lines);
        EXPECT_EQ(glance.suspended_run_ms, c.in_runs);
        EXPECT_EQ(glance.run_suspended_ms, c.in_run);
        EXPECT_EQ(glance.run_suspended_since_ms, c.since);
    }
}

}  // namespace
