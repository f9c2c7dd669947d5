// End-to-end tests of the journal: the built program in fresh job directories with the
// stand-in probe, its journal read back line by line: a whole job, a job killed at random
// instants and started again until it is done, a suspension and a stop, a journal that
// cannot be written, and a job directory without one.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "job_course.hpp"
#include "job_harness.hpp"
#include "journal.hpp"
#include "journal_lines.hpp"
#include "state_file.hpp"

namespace {

// The harness is this file's vocabulary.
// NOLINTNEXTLINE(google-build-using-namespace)
using namespace job_harness;

using ostrel::journal_event;
using ostrel::journal_line;
using ostrel::run_verdict;

constexpr const char* journal_name = ostrel::journal_file_name;
constexpr const char* state_file = ostrel::state_file_name;
constexpr const char* no_leak_check = "ASAN_OPTIONS=detect_leaks=0";

// A journal's text cut into its lines: each whole line of the format read, and every line
// (the last one without its line feed included) as it is.
struct journal_text {
    std::vector<std::string> raw;
    std::vector<bool> read;  // by raw line
    std::vector<journal_line> lines;
    bool ends_cut_short = false;
};

journal_text read_back(const std::string& text) {
    journal_text journal;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        journal.raw.push_back(text.substr(at, end == std::string::npos ? end : end - at));
        journal_line line;
        const bool whole =
            end != std::string::npos && ostrel::parse_journal_line(journal.raw.back(), line);
        journal.read.push_back(whole);
        if (whole) {
            journal.lines.push_back(line);
        }
        journal.ends_cut_short = end == std::string::npos;
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return journal;
}

// What the check takes of the journal at `name`: its lines read whole from the end back to the
// current job's start.
ostrel::journal_glance glance_at(const std::string& name) {
    ostrel::journal_glance glance;
    const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    EXPECT_TRUE(fd >= 0 && fstat(fd, &st) == 0) << name;
    ostrel::journal_backwards reader;
    ostrel::begin_backwards(reader, fd, st.st_size, -1);
    std::string text;
    bool complete = false;
    while (!complete && ostrel::previous_journal_line(reader, text) == 1) {
        complete = ostrel::glance_at_journal_line(glance, text, reader.line_offset,
                                                  ostrel::journal_depth::whole);
    }
    static_cast<void>(close(fd));
    return glance;
}

std::string events_of(const std::vector<journal_line>& lines) {
    std::string words;
    for (const journal_line& line : lines) {
        words += std::string(words.empty() ? "" : " ") + ostrel::journal_event_name(line.event);
    }
    return words;
}

std::string this_host() { return ostrel::state_word(ostrel::this_machine().host); }
std::string this_boot() { return ostrel::state_word(ostrel::this_machine().boot_id); }

// Where the job's shells find `timeout`: a directory of the job whose `timeout` gives the
// runs of "performance" a second instead of their hour, so that they reach their limit
// within the test.
std::string short_limit_path(const job& j) {
    const char* search = std::getenv("PATH");
    const std::string path = search != nullptr ? search : "/usr/bin:/bin";
    std::string real;
    std::istringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':') && real.empty();) {
        if (!dir.empty() && access((dir + "/timeout").c_str(), X_OK) == 0) {
            real = dir + "/timeout";
        }
    }
    EXPECT_FALSE(real.empty()) << "no timeout in PATH";
    EXPECT_EQ(mkdir(j.path("bin").c_str(), 0755), 0);
    j.put("bin/timeout",
          "#!/bin/sh\n"
          "limit=$1\n"
          "shift\n"
          "case \" $* \" in *\" run performance \"*) limit=1 ;; esac\n"
          "exec " +
              real + " \"$limit\" \"$@\"\n");
    EXPECT_EQ(chmod(j.path("bin/timeout").c_str(), 0755), 0);
    return "PATH=" + j.path("bin") + ":" + path;
}

// What the stand-in makes of each group in these jobs: its verdict and exit status.
struct group_end {
    run_verdict verdict;
    const char* status;
};

group_end expected_end(const std::string& group) {
    if (group == "unattended") {
        return {run_verdict::failed, "3"};
    }
    if (group == "performance") {
        return {run_verdict::limit, "124"};
    }
    return {run_verdict::ok, "0"};
}

// The lines of one start of the job "1 2 1" (two cycles of six runs and one pause of a
// second), from `at`: every line in order and each field, as the program `pid` wrote them
// between `from_ms` and `to_ms`; `probe_errors` is stderr.txt. The totals go on from `totals`.
void expect_whole_start(const std::vector<journal_line>& lines, std::size_t at,
                        std::int64_t ordinal, pid_t pid, long long from_ms, long long to_ms,
                        const std::string& probe_errors) {
    ASSERT_GE(lines.size(), at + 30);
    const journal_line& start = lines[at];
    EXPECT_EQ(start.event, journal_event::start);
    EXPECT_EQ(start.pid, pid);
    EXPECT_EQ(start.host, this_host());
    EXPECT_EQ(start.boot_id, this_boot());
    EXPECT_EQ(start.cycles_done + start.runs_done + start.pauses_done, 0);
    EXPECT_EQ(start.cut_short, "-");
    EXPECT_EQ(start.earlier_run, "-");
    EXPECT_EQ(start.totals.ok + start.totals.failed + start.totals.limit + start.totals.run_ms, 0);
    ostrel::journal_totals totals;
    std::int64_t previous_to = -1;
    std::size_t i = at + 1;
    for (std::int64_t cycle = 0; cycle < 2; ++cycle) {
        for (const char* group : groups) {
            SCOPED_TRACE(testing::Message() << "cycle " << cycle << ", " << group);
            const journal_line& begun = lines[i++];
            const journal_line& ended = lines[i++];
            EXPECT_EQ(begun.event, journal_event::run_begin);
            EXPECT_EQ(begun.cycle, cycle);
            EXPECT_EQ(begun.group, group);
            EXPECT_GT(begun.shell_pid, 0);
            EXPECT_NE(begun.shell_pid, pid);
            ASSERT_EQ(ended.event, journal_event::run_end);
            EXPECT_EQ(ended.cycle, cycle);
            EXPECT_EQ(ended.group, group);
            const group_end expected = expected_end(group);
            EXPECT_EQ(ended.verdict, expected.verdict);
            EXPECT_EQ(ended.status, expected.status);
            EXPECT_FALSE(ended.killed);
            // From before the shell started (after the line before) to the end.
            EXPECT_GE(ended.run_ms, ended.time_ms - begun.time_ms - 2);
            EXPECT_LE(ended.run_ms, ended.time_ms - lines[i - 3].time_ms + 2);
            EXPECT_LT(ended.run_ms, run_limit_ms / 2);
            if (expected.verdict == run_verdict::limit) {
                EXPECT_GE(ended.run_ms, 990);
            }
            // Each run's complaints, cut out by its offsets, and nothing else.
            ASSERT_GE(ended.stderr_from, 0);
            ASSERT_GE(ended.stderr_to, ended.stderr_from);
            if (previous_to >= 0) {
                EXPECT_EQ(ended.stderr_from, previous_to);
            }
            previous_to = ended.stderr_to;
            EXPECT_EQ(
                probe_errors.substr(static_cast<std::size_t>(ended.stderr_from),
                                    static_cast<std::size_t>(ended.stderr_to - ended.stderr_from)),
                expected.verdict == run_verdict::limit
                    ? std::string()
                    : "stand-in stderr " + std::string(group) + "\n");
            ostrel::count_run(totals, ended.verdict, ended.run_ms);
            EXPECT_EQ(ended.totals.ok, totals.ok);
            EXPECT_EQ(ended.totals.failed, totals.failed);
            EXPECT_EQ(ended.totals.limit, totals.limit);
            EXPECT_EQ(ended.totals.run_ms, totals.run_ms);
        }
        const journal_line& pauses = lines[i++];
        const journal_line& over = lines[i++];
        EXPECT_EQ(pauses.event, journal_event::pauses_begin);
        EXPECT_EQ(pauses.cycle, cycle);
        EXPECT_EQ(pauses.first, 0);
        EXPECT_EQ(pauses.count, 1);
        EXPECT_EQ(pauses.pause_ms, 1000);
        EXPECT_EQ(pauses.last_due_ms, pauses.time_ms + 1000);
        EXPECT_FALSE(pauses.resumed);
        EXPECT_EQ(over.event, journal_event::pauses_end);
        EXPECT_EQ(over.cycle, cycle);
        EXPECT_EQ(over.count, 1);
        EXPECT_GE(over.time_ms, pauses.last_due_ms - 20);
    }
    EXPECT_EQ(totals.ok, 8);
    EXPECT_EQ(totals.failed, 2);
    EXPECT_EQ(totals.limit, 2);
    const journal_line& done = lines[i++];
    EXPECT_EQ(done.event, journal_event::done);
    EXPECT_GE(done.elapsed_ms, 2000);
    EXPECT_LE(done.elapsed_ms, done.time_ms - from_ms);
    for (std::size_t j = at; j < i; ++j) {
        EXPECT_EQ(lines[j].start, ordinal) << j;
        EXPECT_GE(lines[j].time_ms, j == at ? from_ms : lines[j - 1].time_ms) << j;
        EXPECT_LE(lines[j].time_ms, to_ms) << j;
    }
}

std::int64_t report_elapsed(const std::string& report) {
    return std::stoll(report.substr(report.find("\n0;") + 3));
}

struct journal_whole_job : job, testing::WithParamInterface<bool> {
    [[nodiscard]] static bool resumable() { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(journal, journal_whole_job, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& param) {
                             return param.param ? "WithAState" : "WithoutAState";
                         });

// A job with a failing group and a group that reaches its limit: every line in order, each
// field right, the complaints of each run cut out exactly by its offsets; and what a reader
// makes of it.
TEST_P(journal_whole_job, HasEveryLineInOrderWithItsFields) {
    put(settings_file, "1 2 1");
    put(journal_name, "");
    if (resumable()) {
        put(state_file, "");
    }
    start_options options;
    options.env = {short_limit_path(*this), "STANDIN_FAIL=unattended:3", "STANDIN_SLEEP=30",
                   "STANDIN_SLOW=performance", "STANDIN_KILLED=1"};
    const int starts = resumable() ? 1 : 2;  // without a state, each start is a new job
    std::vector<std::pair<long long, long long>> spans;
    std::vector<pid_t> pids;
    for (int n = 0; n < starts; ++n) {
        started_program program = start(options);
        const run_result r = finish_program(program);
        ASSERT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, "");
        spans.emplace_back(program.start_ms, wall_ms());
        pids.push_back(program.pid);
    }
    const std::string text = get(journal_name);
    ASSERT_EQ(text.rfind(ostrel::journal_header(), 0), 0U) << text;
    const journal_text journal = read_back(text);
    EXPECT_FALSE(journal.ends_cut_short);
    ASSERT_EQ(journal.lines.size(), static_cast<std::size_t>(30 * starts)) << text;
    for (int n = 0; n < starts; ++n) {
        SCOPED_TRACE(testing::Message() << "start " << n + 1);
        expect_whole_start(journal.lines, static_cast<std::size_t>(n) * 30, n + 1,
                           pids[static_cast<std::size_t>(n)],
                           spans[static_cast<std::size_t>(n)].first,
                           spans[static_cast<std::size_t>(n)].second, get("stderr.txt"));
    }
    EXPECT_EQ(journal.lines.back().elapsed_ms, report_elapsed(get(report_file)));

    // The current job's runs by group, and its start, done.
    const ostrel::journal_glance glance = glance_at(path(journal_name));
    for (std::size_t g = 0; g < std::size(groups); ++g) {
        SCOPED_TRACE(groups[g]);
        const group_end expected = expected_end(groups[g]);
        EXPECT_EQ(glance.groups[g].ok, expected.verdict == run_verdict::ok ? 2 : 0);
        EXPECT_EQ(glance.groups[g].failed, expected.verdict == run_verdict::failed ? 2 : 0);
        EXPECT_EQ(glance.groups[g].limit, expected.verdict == run_verdict::limit ? 2 : 0);
    }
    EXPECT_TRUE(glance.job_begins);
    EXPECT_EQ(glance.starts, 1);
    ASSERT_EQ(glance.shown_count, 1U);
    EXPECT_EQ(glance.shown[0].start, starts);
    EXPECT_EQ(glance.shown[0].ending, ostrel::start_ending::done);
    EXPECT_EQ(glance.last.event, journal_event::done);

    if (resumable()) {
        // A start that finds the job done, or refuses to go on, touches nothing: the journal
        // included.
        for (const char* settings : {"1 2 1", "1 2 2"}) {
            SCOPED_TRACE(settings);
            put(settings_file, settings);
            const run_result again = run("", "");
            EXPECT_EQ(again.exit_code, std::string(settings) == "1 2 1" ? 0 : 1);
            EXPECT_EQ(get(journal_name), text);
        }
    }
}

// ---- Killed at random instants, and started again until the job is done ----

struct journal_restarted : job {
    // Every start and run that the state counts has its line, and every pause it counts lies
    // within its cycle's pauses line; a line that is not whole is the last before a start.
    void expect_state_covered(const std::string& journal_bytes) const {
        const std::string state_text = get(state_file);
        const journal_text journal = read_back(journal_bytes);
        for (std::size_t i = 1; i < journal.raw.size(); ++i) {
            if (!journal.read[i - 1] && i - 1 > 0) {
                journal_line next;
                EXPECT_TRUE(
                    ostrel::parse_journal_line(journal.raw[i], next) &&
                    (next.event == journal_event::start || next.event == journal_event::resume))
                    << "after the line cut short \"" << journal.raw[i - 1]
                    << "\": " << journal.raw[i];
            }
        }
        if (state_text.empty()) {
            return;
        }
        ostrel::job_state state;
        std::string why;
        ASSERT_EQ(ostrel::parse_job_state(state_text, state, &why), ostrel::state_reading::read)
            << why;
        const auto has = [&journal](const std::function<bool(const journal_line&)>& match) {
            return std::any_of(journal.lines.begin(), journal.lines.end(), match);
        };
        EXPECT_TRUE(has([&state](const journal_line& l) {
            return (l.event == journal_event::start || l.event == journal_event::resume) &&
                   l.pid == state.writer_pid;
        })) << "no start line of the state's writer "
            << state.writer_pid;
        for (std::int32_t cycle = 0; cycle <= state.cycles_done; ++cycle) {
            const int runs = cycle < state.cycles_done
                                 ? ostrel::probe_group_count
                                 : std::min<int>(state.runs_done, ostrel::probe_group_count);
            for (int g = 0; g < runs; ++g) {
                EXPECT_TRUE(has([cycle, g](const journal_line& l) {
                    return l.event == journal_event::run_end && l.cycle == cycle &&
                           l.group == groups[g] && l.verdict == run_verdict::ok;
                })) << "no run-end of cycle "
                    << cycle << ", " << groups[g];
            }
            const bool pauses_counted =
                cycle < state.cycles_done || state.pauses_done > 0 || state.pause_under_way;
            if (pauses_counted) {
                EXPECT_TRUE(has([cycle](const journal_line& l) {
                    return l.event == journal_event::pauses_begin && l.cycle == cycle;
                })) << "no pauses-begin of cycle "
                    << cycle;
            }
            if (cycle < state.cycles_done) {
                EXPECT_TRUE(has([cycle](const journal_line& l) {
                    return l.event == journal_event::pauses_end && l.cycle == cycle;
                })) << "no pauses-end of cycle "
                    << cycle;
            }
        }
    }

    // Each start line carries the next ordinal and every line its start's; a resumed job's
    // counts go on from the last lines; a run cut short is shown as such, then runs again.
    static void expect_starts_and_counts(const journal_text& journal) {
        std::int64_t ordinal = 0;
        ostrel::journal_totals totals;
        bool resumed_any = false;
        for (std::size_t i = 0; i < journal.lines.size(); ++i) {
            const journal_line& line = journal.lines[i];
            SCOPED_TRACE(testing::Message() << "line " << i << ": " << events_of({line}));
            if (line.event == journal_event::start || line.event == journal_event::resume) {
                EXPECT_EQ(line.start, ++ordinal);
                // A new job only while no start has written a state, and so before any run.
                if (line.event == journal_event::start) {
                    EXPECT_EQ(totals.ok, 0);
                }
                // A resumed job's counts go on from the last lines of the journal.
                EXPECT_EQ(line.totals.ok, totals.ok);
                EXPECT_EQ(line.totals.run_ms, totals.run_ms);
                resumed_any = resumed_any || line.event == journal_event::resume;
                // A run cut short is shown as such, then runs again before any other.
                if (line.cut_short != "-") {
                    const auto next_run = std::find_if(
                        journal.lines.begin() + static_cast<std::ptrdiff_t>(i), journal.lines.end(),
                        [](const journal_line& l) { return l.event == journal_event::run_begin; });
                    ASSERT_NE(next_run, journal.lines.end());
                    EXPECT_EQ(next_run->group, line.cut_short);
                    EXPECT_EQ(next_run->cycle, line.cycles_done);
                    EXPECT_NE(line.earlier_run, "-");
                }
            } else {
                EXPECT_EQ(line.start, ordinal);
            }
            if (line.event == journal_event::run_end) {
                EXPECT_EQ(line.verdict, run_verdict::ok);
                ostrel::count_run(totals, line.verdict, line.run_ms);
                EXPECT_EQ(line.totals.ok, totals.ok);
                EXPECT_EQ(line.totals.run_ms, totals.run_ms);
            }
        }
        EXPECT_TRUE(resumed_any);
        EXPECT_GE(totals.ok, 12);
    }
};

// The program alone gets SIGKILL at random instants (its run lives on, and the next start
// stops it), then is started again, until a start runs the job to its end. Once a line cut
// short by a crash is left at the end of the journal: the next start begins on a new line.
TEST_F(journal_restarted, EveryStartAndRunThatTheStateCountsHasItsLine) {
    put(settings_file, "1 2 1");
    put(state_file, "");
    put(journal_name, "");
    constexpr int cut_after = 3;  // the start after which a crash's cut line is left
    const std::string cut_line = "1797375185499\t3\trun-e";
    restart_loop loop;
    loop.seed = 20261215;
    loop.start = {{}, {"STANDIN_SLEEP=0.02", "STANDIN_KILLED=1", no_leak_check}, {}, false};
    loop.stop = [](started_program& program) { kill(program.pid, SIGKILL); };
    loop.after_each = [&](const run_result& /*r*/, int starts) {
        std::string text = get(journal_name);
        expect_state_covered(text);
        if (starts == cut_after) {
            text += text.empty() || text.back() == '\n' ? cut_line : "\n" + cut_line;
            put(journal_name, text);
        }
    };
    const restart_outcome done = restart_until_done(*this, loop);
    ASSERT_EQ(done.exit_code, 0) << done.starts << " starts";
    const std::string text = get(journal_name);
    const journal_text journal = read_back(text);
    EXPECT_NE(text.find(cut_line + "\n"), std::string::npos);
    EXPECT_FALSE(journal.ends_cut_short);
    ASSERT_FALSE(journal.lines.empty());
    EXPECT_EQ(journal.lines.back().event, journal_event::done);
    expect_starts_and_counts(journal);
}

// ---- A suspension and a stop, as a child and as process 1 ----

struct journal_stop : job_as_child_or_pid1 {
    [[nodiscard]] bool journal_holds(const char* event) const {
        return get(journal_name).find(std::string("\t") + event + "\t") != std::string::npos;
    }
};

INSTANTIATE_TEST_SUITE_P(, journal_stop, testing::Values(false, true), child_or_pid1_name);

TEST_P(journal_stop, ASuspensionAndTheStopHaveTheirLines) {
    for (const bool in_a_pause : {false, true}) {
        SCOPED_TRACE(in_a_pause ? "in a pause" : "in a run");
        fresh();
        put(journal_name, "");
        started_program program =
            begin("1 1 30", in_a_pause ? "" : "STANDIN_SIGNALS=1 STANDIN_SLEEP=30 STANDIN_SLOW=im");
        const pid_t target = program_pid(program);
        // Between two quick runs the program waits as in a pause: its line tells them apart.
        ASSERT_TRUE(wait_until([&] {
            return in_a_pause ? journal_holds("pauses-begin") && in_pause(target) : in_run();
        }));
        kill(target, SIGTSTP);
        // Taken before the resume is sent: of two pending signals the lower goes first.
        ASSERT_TRUE(wait_until([&] { return journal_holds("suspended"); }));
        ASSERT_TRUE(wait_until([&] { return all_stopped(target); }, grace_ms + 2000));
        kill(target, SIGCONT);
        ASSERT_TRUE(wait_until([&] { return journal_holds("continued"); }));
        kill(target, SIGTERM);
        expect_stopped(program, end_within(program, grace_ms + 3000), SIGTERM, "SIGTERM");

        const journal_text journal = read_back(get(journal_name));
        std::string expected = "start";
        for (int g = 0; g < (in_a_pause ? 6 : 0); ++g) {
            expected += " run-begin run-end";
        }
        expected += in_a_pause ? " pauses-begin suspended continued stopped"
                               : " run-begin suspended continued run-end stopped";
        ASSERT_EQ(events_of(journal.lines), expected);
        EXPECT_EQ(journal.lines.front().pid, as_pid1() ? 1 : program.pid);
        const journal_line& stopped = journal.lines.back();
        EXPECT_EQ(stopped.signal, "SIGTERM");
        const journal_line& resumed = journal.lines[journal.lines.size() - (in_a_pause ? 2 : 3)];
        const journal_line& suspended = journal.lines[journal.lines.size() - (in_a_pause ? 3 : 4)];
        EXPECT_EQ(suspended.signal, "SIGTSTP");
        EXPECT_EQ(resumed.signal, "SIGCONT");
        if (in_a_pause) {
            const journal_line& pauses = journal.lines[journal.lines.size() - 4];
            EXPECT_EQ(pauses.pause_ms, 30000);
            EXPECT_EQ(pauses.last_due_ms, pauses.time_ms + 30000);
            for (std::size_t i = 2; i <= 12; i += 2) {
                EXPECT_EQ(journal.lines[i].verdict, run_verdict::ok);
            }
        } else {
            const journal_line& ended = journal.lines[journal.lines.size() - 2];
            EXPECT_EQ(ended.group, "im");
            EXPECT_EQ(ended.verdict, run_verdict::stopped);
            EXPECT_FALSE(ended.killed);
            EXPECT_EQ(ended.totals.ok + ended.totals.failed + ended.totals.limit, 0);
        }
    }
}

// ---- A journal that cannot be written ----

struct unusable_case {
    const char* name;
    void (*make)(const std::string& path);
    const char* kind;  // as the one line names it
};

std::ostream& operator<<(std::ostream& os, const unusable_case& c) { return os << c.name; }

struct journal_unusable : job, testing::WithParamInterface<unusable_case> {};

const unusable_case unusable_cases[] = {
    {"ADirectory", [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); },
     "a directory"},
    {"AFifo", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }, "a FIFO"},
    {"ALinkToAFile",
     [](const std::string& path) { ASSERT_EQ(symlink("elsewhere", path.c_str()), 0); },
     "a symbolic link"},
};

INSTANTIATE_TEST_SUITE_P(journal, journal_unusable, testing::ValuesIn(unusable_cases),
                         [](const testing::TestParamInfo<unusable_case>& param) {
                             return std::string(param.param.name);
                         });

// The job runs as it would without it, with one line on standard error; nothing is written
// into it, or through it.
TEST_P(journal_unusable, TheJobGoesOnWithTheSameRecordsAndOneLine) {
    put(settings_file, "1 1 0");
    put(state_file, "");
    put("elsewhere", "not a journal");
    GetParam().make(path(journal_name));
    const run_result r = run();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err,
              std::string("ostrel_ooniprobe: ostrel_ooniprobe_journal: not a regular file: ") +
                  GetParam().kind + "\n");
    EXPECT_EQ(get("runs.log"), expected_runs("0.0"));
    EXPECT_EQ(get("stderr.txt"), expected_probe_stderr(1));
    expect_records("0", a_report, "1.0");
    EXPECT_NE(get(state_file).find("done yes\n"), std::string::npos);
    EXPECT_EQ(get("elsewhere"), "not a journal");
    struct stat st {};
    ASSERT_EQ(lstat(path(journal_name).c_str(), &st), 0);
    EXPECT_FALSE(S_ISREG(st.st_mode));
    if (S_ISDIR(st.st_mode)) {
        EXPECT_EQ(entries(path(journal_name)), std::set<std::string>{});
    }
}

}  // namespace
