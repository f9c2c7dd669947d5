// The status's metrics, in-process: what each kind of row gives, the exposition text of a
// fleet to the byte, and the mapping of a path to a label's value, which must keep every
// path apart and stay valid UTF-8 whatever its bytes.

#include "status_metrics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "display_text.hpp"

namespace {

using ostrel::job_status;
using ostrel::journal_event;
using ostrel::lock_look;
using ostrel::metrics_job;
using ostrel::state_reading;
using ostrel::status_facts;

// 2026-12-16 12:00:00 UTC.
constexpr std::int64_t now_ms = 1797422400000;
constexpr std::int64_t second = 1000;
constexpr std::int64_t started_ms = now_ms - 3600 * second;

// A resumable job of two cycles of six runs and two pauses of 100 s, that a start holds, two
// runs into its first cycle (one ok, one failed), with a journal of its two starts.
status_facts held_job() {
    // Most cases of take_cases() start from a copy of this, and the counters expected in the test
    // are the ones set here.
    status_facts facts;
    facts.job = "jobs/7";
    facts.now_ms = now_ms;
    facts.settings_read = true;
    facts.settings.pauses_per_cycle = 2;
    facts.settings.cycles = 2;
    facts.settings.pause_seconds = 100;
    facts.state_present = true;
    facts.state_read = true;
    facts.reading = state_reading::read;
    facts.state = ostrel::new_job(facts.settings, started_ms);
    for (int i = 0; i < 2; ++i) {
        // Both runs get the same moment: the position is what counts here, and no run is left
        // under way.
        ostrel::begin_run(facts.state, now_ms - 3000 * second);
        ostrel::end_run(facts.state);
    }
    facts.lock = lock_look::held;
    facts.journal_present = true;
    facts.journal.has_last = true;
    facts.journal.last.event = journal_event::run_end;
    facts.journal.last.time_ms = now_ms - 5 * second;
    // Differs from the 2 starts below on purpose: a count taken from the last line's ordinal would
    // give 3 and fail the test.
    facts.journal.last.start = 3;
    facts.journal.starts = 2;
    facts.journal.has_totals = true;
    // One ok, one failed, none at its limit. The odd 7 ms show whether the time is carried in
    // milliseconds or cut to seconds.
    facts.journal.totals = {1, 1, 0, 20 * second + 7};
    return facts;
}

// One row of facts and the values the metrics must have for it. The counters and the ratio are not
// listed, as the test derives them from the facts.
struct take_case {
    const char* name;
    status_facts facts;
    job_status status;
    std::int64_t due_ms;    // -1: none
    // Only whether there is an ETA is fixed here; its value is compared with the row's, so this
    // test doesn't repeat how it is worked out.
    bool eta;               // an ETA, as the row has it
    std::int64_t start_ms;  // -1: none
    bool journal;
};

// The cases build on one another by copies, so a change to run or cycle_run reaches those made
// from it.
std::vector<take_case> take_cases() {
    std::vector<take_case> cases;
    const std::int64_t since = now_ms - 4 * second;

    status_facts run = held_job();
    // A run has no due time of its own in the state: it is the beginning plus the longest a run
    // may take.
    ostrel::begin_run(run.state, since);
    cases.push_back({"a run under way", run, job_status::running, since + ostrel::longest_run_ms,
                     true, started_ms, true});

    status_facts cycle_run = held_job();
    // Four more runs after the two of held_job() make the cycle's six, after which a pause can
    // begin.
    for (int i = 0; i < 4; ++i) {
        ostrel::begin_run(cycle_run.state, since);
        ostrel::end_run(cycle_run.state);
    }
    status_facts pause = cycle_run;
    ostrel::begin_pause(pause.state, now_ms + 30 * second);
    cases.push_back({"a pause under way", pause, job_status::running, now_ms + 30 * second, true,
                     started_ms, true});

    status_facts stopped = run;
    // A suspended start keeps the due time of its step but has no ETA, since nobody can tell when
    // it will go on.
    stopped.writer_stopped = true;
    cases.push_back({"suspended in a run", stopped, job_status::suspended,
                     since + ostrel::longest_run_ms, false, started_ms, true});

    status_facts late = cycle_run;
    // A due time that has passed is still given, as that is how a reader of the metrics sees that
    // the job is late; the ETA is dropped.
    ostrel::begin_pause(late.state, now_ms - 61 * second);
    cases.push_back({"a pause overdue", late, job_status::stale, now_ms - 61 * second, false,
                     started_ms, true});

    // A new start whose state is not written yet: the step the state names is not its own.
    status_facts resuming = late;
    // The pause in the state is 61 s overdue, as in the case before, but it belongs to the earlier
    // start. The job counts as running, with an ETA and without a due time.
    resuming.journal.last.event = journal_event::resume;
    cases.push_back({"a start that has not written its state", resuming, job_status::running, -1,
                     true, started_ms, true});

    status_facts killed = run;
    // The state still has its run under way, yet without a start to hold the lock nothing is due
    // any more.
    killed.lock = lock_look::free;
    cases.push_back(
        {"killed in a run", killed, job_status::interrupted, -1, false, started_ms, true});

    status_facts done = held_job();
    done.lock = lock_look::free;
    // The position is moved to the end by hand, both cycles done and no run of a further one,
    // before end_job closes the job.
    done.state.cycles_done = 2;
    done.state.runs_done = 0;
    ostrel::end_job(done.state, 1234);
    done.journal.last.event = journal_event::done;
    done.journal.has_done = true;  // its end, which the row gives apart from any ETA
    done.journal.done_ms = done.journal.last.time_ms;
    done.journal.done_elapsed_ms = 1234;
    cases.push_back({"done, its end no ETA", done, job_status::done, -1, false, started_ms, true});

    status_facts quiet = run;
    quiet.journal_present = false;
    // The contents go with the flag, so the case has no totals left and expects counters of zero;
    // the start time still comes from the state.
    quiet.journal = {};
    cases.push_back({"no journal", quiet, job_status::running, since + ostrel::longest_run_ms, true,
                     started_ms, false});

    // Without a state, the journal's start line gives the job's start.
    status_facts records;
    records.job = "plain";
    records.now_ms = now_ms;
    records.settings_read = true;
    records.journal_present = true;
    records.journal.has_last = true;
    // A last line without any totals: the journal counts as present, while its counters stay at
    // zero.
    records.journal.last.event = journal_event::run_begin;
    records.journal.job_begins = true;
    records.journal.job_begin_ms = now_ms - 60 * second;
    records.progress_present = true;
    // The one case whose ratio comes from a progress file: 0.5, which the test expects when there
    // is no state.
    records.progress_text = "0.5";
    cases.push_back(
        {"no state", records, job_status::unknown, -1, false, now_ms - 60 * second, true});

    status_facts unread;
    unread.job = "gone";
    // With an error set there is nothing else to read, so each time is -1 and so is the ratio.
    unread.error = "cannot read the directory: No such file or directory";
    cases.push_back(
        {"a directory that cannot be read", unread, job_status::unknown, -1, false, -1, false});
    return cases;
}

// Takes each case along the path the status itself uses: the facts become a row, and the facts and
// the row together become the metrics.
TEST(status_metrics, EachRowGivesItsStateStepTimesAndCounters) {
    for (const take_case& c : take_cases()) {
        SCOPED_TRACE(c.name);
        const ostrel::status_row row = ostrel::describe_status(c.facts);
        // The directory is handed in apart from the facts, whose own job name is "jobs/7" or
        // another; the check below shows that the one handed in is used.
        const metrics_job job = ostrel::take_metrics(c.facts, row, "/srv/jobs/7");
        EXPECT_EQ(job.dir, "/srv/jobs/7");
        EXPECT_EQ(job.status, c.status);
        EXPECT_EQ(job.due_ms, c.due_ms);
        // For a case without an ETA this demands -1 and not whatever the row may hold, which
        // matters most for the finished job.
        EXPECT_EQ(job.eta_ms, c.eta ? row.eta_ms : -1);
        if (c.status == job_status::done) {
            EXPECT_GE(row.ended_ms, 0);  // the job's end, in a field of its own
        }
        if (c.eta) {
            EXPECT_GE(job.eta_ms, now_ms);
        }
        EXPECT_EQ(job.start_ms, c.start_ms);
        EXPECT_EQ(job.has_journal, c.journal);
        // The journal's last line gives the time even where it has no totals, so this is checked
        // apart from the counters.
        EXPECT_EQ(job.last_ms, c.journal ? c.facts.journal.last.time_ms : -1);
        if (c.journal && c.facts.journal.has_totals) {
            EXPECT_EQ(job.runs.ok, 1);
            EXPECT_EQ(job.runs.failed, 1);
            EXPECT_EQ(job.runs.limit, 0);
            EXPECT_EQ(job.runs.run_ms, 20 * second + 7);
            EXPECT_EQ(job.starts, 2);
        } else {
            // The sum stands for four checks: counters don't go below zero, so it is zero only
            // when each of them is.
            EXPECT_EQ(job.runs.ok + job.runs.failed + job.runs.limit + job.runs.run_ms, 0);
        }
        // A job with a state has not finished its first runs and pauses, so its ratio is 0; the
        // one without a state has the 0.5 of its progress file.
        double ratio = c.facts.state_present ? 0.0 : 0.5;
        // Settles the two exceptions: a finished job has 1, and a directory that could not be read
        // has -1, which stands for no value at all.
        ratio = c.status == job_status::done ? 1.0 : c.facts.error.empty() ? ratio : -1;
        EXPECT_DOUBLE_EQ(job.ratio, ratio);
    }
    // The starts are the current job's start lines, counted: whatever ordinals a damaged or
    // foreign journal gives them, never below zero, as a counter cannot go down.
    status_facts foreign = held_job();
    foreign.journal.last.start = 9;
    EXPECT_EQ(ostrel::take_metrics(foreign, ostrel::describe_status(foreign), "/j").starts, 2);
}

// The one-hot lines of a job's state, every state listed.
std::string state_lines(const std::string& dir, job_status status) {
    // Builds its lines from the status names themselves, in the order of the enum, so a state
    // added there is expected here without a change. The directory goes in as it is given: the
    // caller passes it already escaped.
    std::string lines;
    for (int s = 0; s < ostrel::job_status_count; ++s) {
        const auto each = static_cast<job_status>(s);
        lines += "ostrel_ooniprobe_job_state{dir=\"" + dir + "\",state=\"" +
                 ostrel::job_status_name(each) + "\"} " + (each == status ? "1" : "0") + "\n";
    }
    return lines;
}

// The fleet's counts of its jobs' states, every state listed.
std::string jobs_lines(const std::string& file, const std::vector<job_status>& jobs) {
    // States that no job is in are written with 0 and not left out, so a series doesn't vanish
    // when its last job leaves the state.
    std::string lines;
    for (int s = 0; s < ostrel::job_status_count; ++s) {
        const auto each = static_cast<job_status>(s);
        const auto count = std::count(jobs.begin(), jobs.end(), each);
        lines += "ostrel_ooniprobe_jobs{file=\"" + file + "\",state=\"" +
                 ostrel::job_status_name(each) + "\"} " + std::to_string(count) + "\n";
    }
    return lines;
}

// Compares the whole text, so the order of the metrics, their help lines and the number of digits
// are all held fast.
TEST(status_metrics, AFleetIsWrittenWholeEachSeriesOnceWithFixedHelpAndNoTimestamps) {
    metrics_job running;
    running.dir = "/srv/jobs/7";
    running.status = job_status::running;
    running.ratio = 0.016667;
    running.due_ms = 1797422430000;
    // The milliseconds become three decimals, zeros included: this one ends in ".123", the start
    // below in ".005" and the due time above in ".000".
    running.eta_ms = 1797509000123;
    running.start_ms = 1797418800005;
    running.last_ms = 1797422395000;
    running.has_journal = true;
    // The time of the runs, 3605007 ms, is written as 3605.007 seconds.
    running.runs = {6, 2, 1, 3605007};
    running.starts = 2;
    metrics_job hostile;  // as metric_label_text gives a path with a quote and a line feed
    // Has no other values, and its defaults mean none: the expected text gives it the lines of its
    // state and leaves it out of the times, the ratio and the counters.
    hostile.dir = R"(/srv/a "b"\\x0a\xff)";
    hostile.status = job_status::interrupted;
    metrics_job again = running;  // the same directory given twice: told and counted once
    // The status differs from the first one's to show which of the two is kept: the expected
    // counts have one running, one interrupted and none done.
    again.status = job_status::done;
    ostrel::metrics_round round;
    round.file = "/var/lib/prometheus/node-exporter/ostrel.prom";
    round.read_ms = 1797422400042;
    // In microseconds, unlike the times above, and so written with six decimals: 1.234567.
    round.read_us = 1234567;
    round.version = "1.0.0";
    // The label's text escaped once more for its place inside quotes: each quote and each
    // backslash gets a backslash before it, so the two before x0a become four and the one before
    // xff becomes two.
    const std::string dir_hostile = R"(/srv/a \"b\"\\\\x0a\\xff)";
    const std::string file = "/var/lib/prometheus/node-exporter/ostrel.prom";
    // All lines of one metric stand together under its help and type, one directory after another,
    // rather than all metrics of a directory in a row.
    const std::string expected =
        "# HELP ostrel_ooniprobe_job_state Whether the job in the directory dir is in the state "
        "state (1) or not (0); every state is listed for every job.\n"
        "# TYPE ostrel_ooniprobe_job_state gauge\n" +
        state_lines("/srv/jobs/7", job_status::running) +
        state_lines(dir_hostile, job_status::interrupted) +
        "# HELP ostrel_ooniprobe_job_progress_ratio The fraction of the job done, from 0 to 1, as "
        "its progress file holds it.\n"
        "# TYPE ostrel_ooniprobe_job_progress_ratio gauge\n"
        "ostrel_ooniprobe_job_progress_ratio{dir=\"/srv/jobs/7\"} 0.016667\n"
        "# HELP ostrel_ooniprobe_job_next_due_timestamp_seconds When the step under way must be "
        "over, in seconds since the epoch: a pause at its due time, a run an hour and its kill "
        "grace after it began.\n"
        "# TYPE ostrel_ooniprobe_job_next_due_timestamp_seconds gauge\n"
        "ostrel_ooniprobe_job_next_due_timestamp_seconds{dir=\"/srv/jobs/7\"} 1797422430.000\n"
        "# HELP ostrel_ooniprobe_job_eta_timestamp_seconds When the job will be done, in seconds "
        "since the epoch, from the rest of its schedule.\n"
        "# TYPE ostrel_ooniprobe_job_eta_timestamp_seconds gauge\n"
        "ostrel_ooniprobe_job_eta_timestamp_seconds{dir=\"/srv/jobs/7\"} 1797509000.123\n"
        "# HELP ostrel_ooniprobe_job_start_timestamp_seconds When the current job began, in "
        "seconds since the epoch.\n"
        "# TYPE ostrel_ooniprobe_job_start_timestamp_seconds gauge\n"
        "ostrel_ooniprobe_job_start_timestamp_seconds{dir=\"/srv/jobs/7\"} 1797418800.005\n"
        "# HELP ostrel_ooniprobe_job_last_event_timestamp_seconds When the job's journal got its "
        "last line, in seconds since the epoch.\n"
        "# TYPE ostrel_ooniprobe_job_last_event_timestamp_seconds gauge\n"
        "ostrel_ooniprobe_job_last_event_timestamp_seconds{dir=\"/srv/jobs/7\"} 1797422395.000\n"
        "# HELP ostrel_ooniprobe_job_runs_total The current job's runs by how they ended, from its "
        "journal: ok, failed, or stopped at their time limit.\n"
        "# TYPE ostrel_ooniprobe_job_runs_total counter\n"
        "ostrel_ooniprobe_job_runs_total{dir=\"/srv/jobs/7\",outcome=\"ok\"} 6\n"
        "ostrel_ooniprobe_job_runs_total{dir=\"/srv/jobs/7\",outcome=\"failed\"} 2\n"
        "ostrel_ooniprobe_job_runs_total{dir=\"/srv/jobs/7\",outcome=\"limit\"} 1\n"
        "# HELP ostrel_ooniprobe_job_run_seconds_total The time the current job's counted runs "
        "took, added up, in seconds, from its journal.\n"
        "# TYPE ostrel_ooniprobe_job_run_seconds_total counter\n"
        "ostrel_ooniprobe_job_run_seconds_total{dir=\"/srv/jobs/7\"} 3605.007\n"
        "# HELP ostrel_ooniprobe_job_starts_total How many times the current job was started, "
        "from its journal.\n"
        "# TYPE ostrel_ooniprobe_job_starts_total counter\n"
        "ostrel_ooniprobe_job_starts_total{dir=\"/srv/jobs/7\"} 2\n"
        "# HELP ostrel_ooniprobe_jobs How many of the directories read are in the state state.\n"
        "# TYPE ostrel_ooniprobe_jobs gauge\n" +
        jobs_lines(file, {job_status::running, job_status::interrupted}) +
        "# HELP ostrel_ooniprobe_status_read_timestamp_seconds When the status began reading the "
        "directories, in seconds since the epoch.\n"
        "# TYPE ostrel_ooniprobe_status_read_timestamp_seconds gauge\n"
        "ostrel_ooniprobe_status_read_timestamp_seconds{file=\"" +
        file +
        "\"} 1797422400.042\n"
        "# HELP ostrel_ooniprobe_status_read_duration_seconds How long the status took to read "
        "every directory, in seconds.\n"
        "# TYPE ostrel_ooniprobe_status_read_duration_seconds gauge\n"
        "ostrel_ooniprobe_status_read_duration_seconds{file=\"" +
        file +
        "\"} 1.234567\n"
        "# HELP ostrel_ooniprobe_status_build_info The version of the status that wrote the file; "
        "always 1.\n"
        "# TYPE ostrel_ooniprobe_status_build_info gauge\n"
        "ostrel_ooniprobe_status_build_info{file=\"" +
        file + "\",version=\"1.0.0\"} 1\n";
    EXPECT_EQ(ostrel::format_metrics({running, hostile, again}, round), expected);

    // No directory at all: the fleet's series alone, every state counted as none.
    const std::string empty = ostrel::format_metrics({}, round);
    // The underscore at the end keeps ostrel_ooniprobe_jobs, which must be there, from matching:
    // only the metrics of single jobs are ruled out.
    EXPECT_EQ(empty.find("ostrel_ooniprobe_job_"), std::string::npos) << empty;
    // Searching backwards from position 0 can match only at the very start, so this asks that the
    // text begin with the fleet's heading.
    EXPECT_EQ(empty.rfind("# HELP ostrel_ooniprobe_jobs ", 0), 0U) << empty;
    // The next metric's heading is part of what is looked for, so no further line can stand after
    // the counts of zero.
    EXPECT_NE(empty.find("# TYPE ostrel_ooniprobe_jobs gauge\n" + jobs_lines(file, {}) +
                         "# HELP ostrel_ooniprobe_status_read_timestamp_seconds "),
              std::string::npos)
        << empty;
}

// Undoes metric_label_text, as its documentation says it can be: "\\" a backslash, "\xNN" a
// byte, any other character itself. False when the text is not one it gives.
bool label_bytes(const std::string& text, std::string& bytes) {
    bytes.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            const auto byte = static_cast<unsigned char>(text[i]);
            // The mapping writes these as \xNN, so one that stands bare in the text was missed.
            if (byte < 0x20 || byte == 0x7f) {
                return false;
            }
            if (byte >= 0x80) {
                // Characters of several bytes are taken whole, since a single byte of one says
                // nothing about whether the sequence is valid.
                const std::size_t sequence = ostrel::utf8_sequence(text, i);
                if (sequence < 2) {
                    return false;  // not valid UTF-8
                }
                bytes.append(text, i, sequence);
                // One less than the length, as the loop adds the last step itself. The escapes
                // below do the same: 1 for a form of two characters, 3 for one of four.
                i += sequence - 1;
                continue;
            }
            bytes += text[i];
        } else if (text.compare(i, 2, "\\\\") == 0) {
            bytes += '\\';
            ++i;
        } else if (text.compare(i, 2, "\\x") == 0 && i + 3 < text.size() &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2])) != 0 &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 3])) != 0) {
            // The two digits are read in base 16: "ff" gives 255, which becomes the one byte 0xff.
            bytes += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            // Also reached by a backslash at the very end of the text, which is too short to match
            // either form.
            return false;
        }
    }
    return true;
}

TEST(status_metrics, APathsLabelIsValidUtf8AndNeverAnotherPaths) {
    struct label_case {
        const char* bytes;
        const char* text;
    };
    // The literal with \xff before a "b" is written in two pieces because a hex escape in C++
    // takes every hex digit that follows, and b is one.
    const label_case cases[] = {
        {"/srv/jobs/7", "/srv/jobs/7"},
        {"/srv/r\xc3\xa9sum\xc3\xa9", "/srv/r\xc3\xa9sum\xc3\xa9"},              // UTF-8 kept
        {"/srv/\xf0\x9f\x90\xa7 {x=\"1\"}", "/srv/\xf0\x9f\x90\xa7 {x=\"1\"}"},  // and quotes
        {"/srv/a\\b", "/srv/a\\\\b"},                                            // a backslash
        {"/srv/a\xff"
         "b",
         "/srv/a\\xffb"},                    // a lone byte
        {"/srv/a\\xffb", "/srv/a\\\\xffb"},  // the text of one, told apart from it
        {"/srv/l\ni\tn\re\x7f", R"(/srv/l\x0ai\x09n\x0de\x7f)"},  // control characters
        {"/srv/\xc0\xaf", "/srv/\\xc0\\xaf"},                     // an overlong "/"
        {"/srv/\xed\xa0\x80", R"(/srv/\xed\xa0\x80)"},            // a surrogate
        {"/srv/\xe2\x82", "/srv/\\xe2\\x82"},                     // a character cut short
        {"/srv/\xf4\x90\x80\x80", R"(/srv/\xf4\x90\x80\x80)"},    // past U+10FFFF
    };
    for (const label_case& c : cases) {
        // The raw bytes of the path name the case when it fails.
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(ostrel::metric_label_text(c.bytes), c.text);
    }
    // Any bytes at all come back from their label, so no two paths share one: every string
    // of up to five bytes from those where the mapping's cases meet.
    const std::string alphabet("\\x\"f\n\xc3\xa9\xff\xe2\x82\xac", 11);
    std::vector<std::string> strings = {""};
    // Each round adds one byte to every string of the round before, which are those from `from` up
    // to `to`. Five rounds give 1 + 11 + 121 + 1331 + 14641 + 161051 = 177156 strings, the empty
    // one included.
    for (std::size_t from = 0, length = 0; length < 5; ++length) {
        // Fixed before the inner loops, which append to the same vector: without it the round
        // would go on to the strings it has just made and never end.
        const std::size_t to = strings.size();
        for (std::size_t i = from; i < to; ++i) {
            for (const char byte : alphabet) {
                // Reached by index, as appending may move the vector's contents and would leave an
                // iterator or reference dangling.
                strings.push_back(strings[i] + byte);
            }
        }
        from = to;
    }
    // If two paths had the same label, decoding it could give back only one of them, so the round
    // trip proves them apart without comparing pairs.
    for (const std::string& bytes : strings) {
        std::string back;
        const std::string text = ostrel::metric_label_text(bytes);
        // ASSERT ends the test at the first failure; with this many strings, a fault in the
        // mapping would otherwise print thousands.
        ASSERT_TRUE(label_bytes(text, back)) << ostrel::escaped(bytes) << " -> " << text;
        ASSERT_EQ(back, bytes) << text;
    }
    // The exposition's own escaping, inside the quotes.
    EXPECT_EQ(ostrel::exposition_label_value("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
}

}  // namespace
