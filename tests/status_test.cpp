// End-to-end tests of the status program: real jobs, run with the stand-in probe in job
// directories side by side until each is in the state a row must tell (in a run, in a pause,
// suspended, overdue, killed, done, failed, refused, never started, without a state), then
// the status over all of them, its JSON Lines read back field by field. Its exit status over
// such fleets, the rows that -q and --state leave out, directories that cannot be read, FIFOs
// that must never be opened, a running job's directory left as it was, and a row that comes
// out before the next directory is read.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "job_harness.hpp"
#include "job_status.hpp"
#include "journal.hpp"

namespace {

// The harness is this file's vocabulary.
// NOLINTNEXTLINE(google-build-using-namespace)
using namespace job_harness;

constexpr const char* state_file = ostrel::state_file_name;
constexpr const char* journal_name = ostrel::journal_file_name;
constexpr std::int64_t longest_run_ms = ostrel::longest_run_ms;
constexpr std::int64_t grace_ms_of_status = ostrel::status_grace_ms;
// Statically linked programs, which no LD_PRELOAD (faketime's) reaches.
constexpr bool programs_static = OSTREL_PROGRAMS_STATIC;
// How long the status may take over a few directories on a busy machine: it reads a few
// small files each, so anything near this means it waited on something.
constexpr long long prompt_ms = 5000;
// A time of day as NEXT gives it, "14:05", or "Dec 17 14:05" when it is not today.
const std::string time_of_day = R"((\w{3} \d{2} )?\d{2}:\d{2})";

// ---- JSON Lines read back ----

// A value of a flat object: a string's text, or a number's or a literal's spelling.
struct json_value {
    bool null = false;
    bool text = false;
    std::string value;
};
using json_object = std::map<std::string, json_value>;

bool read_json_string(const std::string& line, std::size_t& at, std::string& out) {
    if (at >= line.size() || line[at] != '"') {
        return false;
    }
    for (++at; at < line.size() && line[at] != '"'; ++at) {
        if (line[at] != '\\') {
            out += line[at];
            continue;
        }
        if (++at >= line.size()) {
            return false;
        }
        switch (line[at]) {
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                if (line.size() - at < 5) {
                    return false;
                }
                const unsigned long code = std::stoul(line.substr(at + 1, 4), nullptr, 16);
                if (code < 0x80) {
                    out += static_cast<char>(code);
                } else {  // the status gives no character past U+00FF this way
                    out += static_cast<char>(0xc0 | (code >> 6));
                    out += static_cast<char>(0x80 | (code & 0x3f));
                }
                at += 4;
                break;
            }
            default:
                out += line[at];
        }
    }
    return at++ < line.size();
}

// A string, a number, true, false or null, from `at` on.
bool read_json_value(const std::string& line, std::size_t& at, json_value& value) {
    static const std::regex literal(R"(-?[0-9]+(\.[0-9]+)?|true|false|null)");
    if (at < line.size() && line[at] == '"') {
        value.text = true;
        return read_json_string(line, at, value.value);
    }
    const std::size_t end = line.find_first_of(",}", at);
    value.value = line.substr(at, end == std::string::npos ? end : end - at);
    value.null = value.value == "null";
    at = end == std::string::npos ? line.size() : end;
    return std::regex_match(value.value, literal);
}

// One object of strings, numbers, true, false and null; false if the line is anything else.
bool read_json_object(const std::string& line, json_object& object) {
    std::size_t at = 1;
    if (line.empty() || line[0] != '{') {
        return false;
    }
    for (;;) {
        std::string key;
        if (!read_json_string(line, at, key) || at >= line.size() || line[at++] != ':') {
            return false;
        }
        json_value value;
        if (!read_json_value(line, at, value) || !object.emplace(key, value).second ||
            at >= line.size()) {
            return false;
        }
        if (line[at] == '}') {
            return at + 1 == line.size();
        }
        if (line[at++] != ',') {
            return false;
        }
    }
}

// A field as text: a string's text, "null", or a number's spelling.
std::string field(const json_object& object, const std::string& key) {
    const auto found = object.find(key);
    return found == object.end() ? "(missing)" : found->second.value;
}

bool is_null(const json_object& object, const std::string& key) {
    const auto found = object.find(key);
    return found != object.end() && found->second.null;
}

std::int64_t number(const json_object& object, const std::string& key) {
    const auto found = object.find(key);
    if (found == object.end() || found->second.null || found->second.text) {
        ADD_FAILURE() << key << " is no number: " << field(object, key);
        return -1;
    }
    return std::stoll(found->second.value);
}

// What the status printed with --json: a row for each job shown, by job, in order, then
// the totals, which must come last.
struct status_lines {
    std::vector<std::string> order;
    std::map<std::string, json_object> rows;
    json_object totals;
};

status_lines read_status_json(const std::string& out) {
    status_lines read;
    const std::vector<std::string> lines = split_lines(out);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        json_object object;
        EXPECT_TRUE(read_json_object(lines[i], object)) << lines[i];
        EXPECT_EQ(field(object, "format"), ostrel::status_json_format_name) << lines[i];
        EXPECT_EQ(field(object, "version"), std::to_string(ostrel::status_json_format_version));
        const std::string type = field(object, "type");
        if (type == "totals") {
            EXPECT_EQ(i + 1, lines.size()) << "the totals are not last:\n" << out;
            read.totals = object;
        } else {
            EXPECT_EQ(type, "job") << lines[i];
            read.order.push_back(field(object, "job"));
            read.rows[field(object, "job")] = object;
        }
    }
    EXPECT_FALSE(read.totals.empty()) << "no totals:\n" << out;
    return read;
}

// The row of `job`; an empty one, and a failure, if there is none.
const json_object& row_of(const status_lines& read, const std::string& job) {
    static const json_object none;
    const auto found = read.rows.find(job);
    if (found == read.rows.end()) {
        ADD_FAILURE() << "no row for " << job;
        return none;
    }
    return found->second;
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) {
        text += (text.empty() ? "" : " ") + word;
    }
    return text;
}

// ---- Job directories side by side ----

struct status_fleet : job {
    // A job directory inside the test's own, laid out as an operator does: the probe, the
    // settings and, for a resumable job, an empty state file and journal.
    std::string lay_out(const std::string& name, const char* settings,
                        bool resumable = true) const {
        EXPECT_EQ(mkdir(path(name).c_str(), 0755), 0) << name;
        put(name + "/" + probe_file, get(probe_file));
        EXPECT_EQ(chmod(path(name + "/" + probe_file).c_str(), 0755), 0);
        put(name + "/" + settings_file, std::string(settings) + "\n");
        if (resumable) {
            put(name + "/" + state_file, "");
            put(name + "/" + journal_name, "");
        }
        return name;
    }

    started_program start_in(const std::string& name, const char* env) {
        started_program program = start_program(path(name), {{}, split_words(env), {}, false});
        sessions.push_back(program.pid);
        return program;
    }

    // Runs the job in `name` to its end; its exit status.
    [[nodiscard]] int run_in(const std::string& name, const char* env = "") const {
        return run_program(path(name), {{}, split_words(env), {}, false}).exit_code;
    }

    // The status program in the test's directory, the job directories named relative to it.
    [[nodiscard]] run_result status(const std::vector<std::string>& args) const {
        return run_program(dir, {args, {}, {}, false, OSTREL_STATUS_BINARY});
    }

    [[nodiscard]] std::string state_of(const std::string& name) const {
        return get(name + "/" + state_file);
    }

    // The number after `label` on its line of the state; -1 if no line has it.
    [[nodiscard]] std::int64_t state_number(const std::string& name,
                                            const std::string& label) const {
        const std::string text = state_of(name);
        const std::size_t at = text.find("\n" + label + " ");
        return at == std::string::npos ? -1 : std::stoll(text.substr(at + label.size() + 2));
    }

    // Moves the times on the state's line `label` (its wall-clock time, and unless `wall_only`
    // the monotonic one beside it where the state has one) by `delta_ms`, as a start rewrites
    // the state.
    void shift_state_times(const std::string& name, const std::string& label, std::int64_t delta_ms,
                           bool wall_only = false) const {
        std::string text = state_of(name);
        const std::size_t at = text.find("\n" + label + " ");
        ASSERT_NE(at, std::string::npos) << label << " in\n" << text;
        const std::size_t from = at + label.size() + 2;
        const std::size_t end = text.find('\n', from);
        std::string shifted;
        for (const std::string& word : split_words(text.substr(from, end - from).c_str())) {
            const bool moved = !(wall_only && !shifted.empty());
            shifted += (shifted.empty() ? "" : " ") +
                       std::to_string(std::stoll(word) + (moved ? delta_ms : 0));
        }
        text.replace(from, end - from, shifted);
        put(name + "/rewritten.tmp", text);
        ASSERT_EQ(std::rename(path(name + "/rewritten.tmp").c_str(),
                              path(name + "/" + state_file).c_str()),
                  0);
    }

    // The whole lines of the journal.
    [[nodiscard]] std::vector<ostrel::journal_line> journal_of(const std::string& name) const {
        std::vector<ostrel::journal_line> lines;
        const std::string text = get(name + "/" + journal_name);
        if (text == absent) {
            return lines;
        }
        // The last line may be cut short as it is written: only those with their line feed.
        std::size_t at = 0;
        std::size_t end = text.find('\n');
        for (; end != std::string::npos; at = end + 1, end = text.find('\n', at)) {
            ostrel::journal_line line;
            if (ostrel::parse_journal_line(text.substr(at, end - at), line)) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    [[nodiscard]] bool journal_ends_with(const std::string& name,
                                         ostrel::journal_event event) const {
        const std::vector<ostrel::journal_line> lines = journal_of(name);
        return !lines.empty() && lines.back().event == event;
    }

    // A job started in `name` and now in its first run, which it records under way, set up
    // whole: the stand-in has written its process id, and nothing in the directory changes
    // from then until the run ends a minute later.
    started_program in_first_run(const std::string& name, const char* settings = "1 1 1") {
        lay_out(name, settings);
        started_program program = start_in(name, "STANDIN_SLEEP=60 STANDIN_SIGNALS=1");
        EXPECT_TRUE(wait_until([&] {
            const std::string written = get(name + "/standin.pid");
            return state_number(name, "run since") > 0 &&
                   journal_ends_with(name, ostrel::journal_event::run_begin) && written != absent &&
                   !written.empty() && written.back() == '\n';
        })) << state_of(name);
        return program;
    }

    // A job in its first pause, recorded with its due time; `env` sets how long its runs take.
    started_program in_pause(const std::string& name, const char* settings, const char* env) {
        lay_out(name, settings);
        started_program program = start_in(name, env);
        EXPECT_TRUE(wait_until([&] {
            return state_number(name, "pause due") > 0 &&
                   journal_ends_with(name, ostrel::journal_event::pauses_begin);
        })) << state_of(name);
        return program;
    }

    // A job suspended by SIGTSTP in its first run, as its journal and /proc tell.
    void suspended(const std::string& name) {
        const started_program program = in_first_run(name);
        kill(program.pid, SIGTSTP);
        EXPECT_TRUE(wait_until([&] {
            return process_state(program.pid) == 'T' &&
                   journal_ends_with(name, ostrel::journal_event::suspended);
        }));
    }

    // A job killed outright in its first run, its run's session with it: nothing held.
    void killed(const std::string& name) {
        started_program program = in_first_run(name);
        EXPECT_TRUE(kill_everything(program.pid));
        finish_program(program);
    }

    // A job stopped by SIGTERM in its first run: it says so in its journal, and lets go.
    void stopped(const std::string& name) {
        started_program program = in_first_run(name);
        kill(program.pid, SIGTERM);
        EXPECT_EQ(finish_program(program).exit_code, 128 + SIGTERM);
    }

    // A job that holds its lock with its run begun over an hour and its grace ago, by every
    // clock.
    void stale_in_run(const std::string& name) {
        in_first_run(name);
        shift_state_times(name, "run since",
                          wall_ms() - longest_run_ms - grace_ms_of_status - 60000 -
                              state_number(name, "run since"));
    }

    // A job that holds its lock with its pause due long enough ago, by every clock.
    void stale_in_pause(const std::string& name) {
        in_pause(name, "1 1 600", "");
        shift_state_times(name, "pause due",
                          wall_ms() - grace_ms_of_status - 60000 - state_number(name, "pause due"));
    }

    void done(const std::string& name) const {
        lay_out(name, "0 1 0");
        EXPECT_EQ(run_in(name), 0);
    }

    // A job whose marker cannot be written: it ends with status 1 and a "failed" line.
    void failed(const std::string& name) {
        lay_out(name, "0 1 0");
        EXPECT_EQ(mkdir(path(name + "/" + result_file).c_str(), 0755), 0);
        EXPECT_EQ(run_in(name), 1);
        EXPECT_TRUE(journal_ends_with(name, ostrel::journal_event::failed));
    }

    // A job stopped, then its settings changed: a start would refuse to go on.
    void refused(const std::string& name) {
        stopped(name);
        put(name + "/" + settings_file, "2 1 1\n");
    }

    // A job without a state file, run to its end: only its records tell.
    void without_state(const std::string& name) const {
        lay_out(name, "0 1 0", false);
        EXPECT_EQ(run_in(name), 0);
    }
};

// ---- Each state, from real jobs ----

// What the row of one job directory must hold; its times are checked job by job.
struct row_case {
    const char* job;
    const char* state;
    const char* at;    // nullptr: null
    std::string next;  // a regular expression; empty: null
};

TEST_F(status_fleet, TellsEachJobsStatePositionNextStepAndEta) {
    const std::int64_t pause_ms = 30000;
    lay_out("new", "1 1 1");
    in_first_run("running-run");
    in_pause("running-pause", "1 2 30", "STANDIN_SLEEP=0.2");
    suspended("suspended");
    stale_in_run("stale-run");
    stale_in_pause("stale-pause");
    killed("interrupted");
    done("done");
    failed("failed");
    refused("refused");
    without_state("unknown");
    const std::vector<row_case> cases = {
        {"new", "new", "cycle 1 of 1, run 1 of 6", "a start"},
        {"running-run", "running", "cycle 1 of 1, run 1 of 6", "run im since " + time_of_day},
        {"running-pause", "running", "cycle 1 of 2, pause 1 of 1", "pause until " + time_of_day},
        {"suspended", "suspended", "cycle 1 of 1, run 1 of 6",
         "SIGCONT, in run im since " + time_of_day},
        {"stale-run", "stale", "cycle 1 of 1, run 1 of 6",
         "run im since " + time_of_day + ", past its hour"},
        {"stale-pause", "stale", "cycle 1 of 1, pause 1 of 1",
         "pause until " + time_of_day + ", overdue"},
        {"interrupted", "interrupted", "cycle 1 of 1, run 1 of 6",
         R"(a start \(killed or crashed\))"},
        {"done", "done", "cycle 1 of 1, done", ""},
        {"failed", "failed", "cycle 1 of 1, the records",
         R"(a start \(failed: result_0\.dat: .+\))"},
        {"refused", "refused", "cycle 1 of 1, run 1 of 6", "its settings back to 1 1 1"},
        {"unknown", "unknown", nullptr, "no state; records written"},
    };
    std::vector<std::string> jobs;
    jobs.reserve(cases.size());
    for (const row_case& c : cases) {
        jobs.emplace_back(c.job);
    }
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), jobs.begin(), jobs.end());
    const run_result r = status(args);
    EXPECT_EQ(r.exit_code, 1) << r.out;  // stale, failed and refused rows
    EXPECT_EQ(r.err, "");
    const status_lines read = read_status_json(r.out);
    EXPECT_EQ(joined(read.order), joined(jobs));
    for (const row_case& c : cases) {
        SCOPED_TRACE(c.job);
        const json_object& row = row_of(read, c.job);
        EXPECT_EQ(field(row, "state"), c.state);
        if (c.at == nullptr) {
            EXPECT_TRUE(is_null(row, "at")) << field(row, "at");
        } else {
            EXPECT_EQ(field(row, "at"), c.at);
        }
        if (c.next.empty()) {
            EXPECT_TRUE(is_null(row, "next")) << field(row, "next");
        } else {
            EXPECT_TRUE(std::regex_match(field(row, "next"), std::regex(c.next)))
                << field(row, "next");
        }
        // Only a job that is going on, on time, has a time to be done by; a done one, the
        // time it was done, in a field of its own.
        EXPECT_EQ(is_null(row, "eta_ms"), c.state != std::string("running"))
            << field(row, "eta_ms");
        EXPECT_EQ(is_null(row, "ended_ms"), c.state != std::string("done"))
            << field(row, "ended_ms");
    }
    const std::map<std::string, json_object>& rows = read.rows;

    // In the first run, which no run ended before: its hour and grace at most from its
    // start, five more such runs, then the one pause of a second. A bound, marked as one.
    const std::int64_t since = state_number("running-run", "run since");
    EXPECT_EQ(number(rows.at("running-run"), "next_ms"), since);
    EXPECT_EQ(field(rows.at("running-run"), "eta_bound"), "true");
    EXPECT_EQ(number(rows.at("running-run"), "eta_ms"), since + 6 * longest_run_ms + 1000);
    EXPECT_EQ(field(rows.at("running-run"), "group"), "im");

    // In the first cycle's pause after six runs: the rest of the pause, six runs of the mean
    // that the journal gives, and the second cycle's pause.
    const json_object& pausing = rows.at("running-pause");
    const std::int64_t due = state_number("running-pause", "pause due");
    std::int64_t run_ms = -1;
    for (const ostrel::journal_line& line : journal_of("running-pause")) {
        if (line.event == ostrel::journal_event::run_end) {
            run_ms = line.totals.run_ms;
        }
    }
    const std::int64_t mean = run_ms / 6;
    EXPECT_GE(mean, 200) << "each run sleeps 0.2 s";
    EXPECT_EQ(number(pausing, "next_ms"), due);
    EXPECT_EQ(field(pausing, "eta_bound"), "false");
    EXPECT_EQ(number(pausing, "eta_ms"), due + 6 * mean + pause_ms);
    const std::int64_t remaining = number(pausing, "eta_ms") - number(pausing, "now_ms");
    EXPECT_GT(remaining, pause_ms + 6 * mean);  // the pause under way has not ended yet
    EXPECT_LE(remaining, 2 * pause_ms + 6 * mean);
    EXPECT_EQ(number(pausing, "remaining_ms"), remaining);

    // Suspended in its run: where it will go on, and no ETA while it waits.
    EXPECT_EQ(number(rows.at("suspended"), "next_ms"), state_number("suspended", "run since"));
    EXPECT_EQ(field(rows.at("suspended"), "last_event"), "suspended");
    // Overdue: the times rewritten into the past are the times told.
    EXPECT_EQ(number(rows.at("stale-run"), "next_ms"), state_number("stale-run", "run since"));
    EXPECT_EQ(number(rows.at("stale-pause"), "next_ms"), state_number("stale-pause", "pause due"));
    // Never started, or killed in its first run: the whole schedule is left, a bound.
    for (const char* name : {"new", "interrupted"}) {
        EXPECT_EQ(number(rows.at(name), "remaining_ms"), 6 * longest_run_ms + 1000) << name;
    }
    // Done: when it was, as its journal says.
    const std::vector<ostrel::journal_line> done_lines = journal_of("done");
    ASSERT_FALSE(done_lines.empty());
    EXPECT_EQ(number(rows.at("done"), "ended_ms"), done_lines.back().time_ms);
    EXPECT_EQ(field(rows.at("done"), "percent"), "100.0");
    EXPECT_EQ(number(rows.at("done"), "remaining_ms"), 0);
    // Failed: why, as the job wrote it in its journal.
    const std::vector<ostrel::journal_line> failed_lines = journal_of("failed");
    ASSERT_FALSE(failed_lines.empty());
    EXPECT_EQ(field(rows.at("failed"), "reason"), failed_lines.back().why);
    EXPECT_EQ(number(rows.at("failed"), "starts"), 1);

    const json_object& totals = read.totals;
    EXPECT_EQ(number(totals, "jobs"), 11);
    const std::map<std::string, std::int64_t> counts = {
        {"new", 1},  {"running", 2}, {"suspended", 1}, {"stale", 2},   {"interrupted", 1},
        {"done", 1}, {"failed", 1},  {"refused", 1},   {"unknown", 1},
    };
    for (const auto& [state, count] : counts) {
        EXPECT_EQ(number(totals, state), count) << state;
    }
    EXPECT_EQ(number(totals, "exit_status"), 1);
    // The fleet is done when its latest job is: the bound of the job in its first run.
    EXPECT_EQ(number(totals, "eta_ms"), number(rows.at("running-run"), "eta_ms"));
    EXPECT_EQ(field(totals, "eta_bound"), "true");
    EXPECT_EQ(number(totals, "with_eta"), 2);  // the two running
    EXPECT_EQ(number(totals, "without_eta"), 8);

    // The same two rows as a table, and the totals line.
    const run_result table = status({"running-run", "done"});
    EXPECT_EQ(table.exit_code, 0);
    const std::vector<std::string> lines = split_lines(table.out);
    ASSERT_EQ(lines.size(), 4U) << table.out;
    EXPECT_EQ(lines[0].rfind("JOB          STATE        AT  ", 0), 0U) << lines[0];
    const std::string date = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2})";
    // On a pipe every column, NEXT last and whole: ETA, STARTED, ELAPSED, STARTS, RUNS NOT OK,
    // LAST, NEXT.
    EXPECT_TRUE(std::regex_match(
        lines[1],
        std::regex("running-run  running      cycle 1 of 1, run 1 of 6 +0\\.0%  <=" + date + "  " +
                   date + "  \\d+s +1  0 +\\d+s +run im since " + time_of_day)))
        << lines[1];
    EXPECT_TRUE(
        std::regex_match(lines[2], std::regex("done +done +cycle 1 of 1, done +100\\.0%  " + date +
                                              "  +" + date + "  \\d+s +1  0 +\\d+s")))
        << lines[2];
    EXPECT_TRUE(std::regex_match(
        lines[3],
        std::regex("2 jobs: 1 running, 1 done; the 1 with an ETA done by " + date + " UTC")))
        << lines[3];
}

// ---- The fleet's exit status ----

TEST_F(status_fleet, ExitsOneOnlyForAStaleFailedRefusedOrUnreadJobAndTwoOnAUsageError) {
    in_first_run("running");
    done("done");
    lay_out("new", "1 1 1");
    killed("interrupted");
    suspended("suspended");
    stale_in_pause("stale");
    failed("failed");
    refused("refused");
    const std::vector<std::string> healthy = {"running", "done", "new", "interrupted", "suspended"};
    const std::string missing_line =
        std::string("ostrel_ooniprobe_status: missing: cannot read the ") +
        "directory: " + std::strerror(ENOENT) + "\n";
    struct fleet_case {
        const char* added;
        int exit_code;
    };
    for (const fleet_case& c :
         {fleet_case{nullptr, 0}, fleet_case{"stale", 1}, fleet_case{"failed", 1},
          fleet_case{"refused", 1}, fleet_case{"missing", 1}}) {
        SCOPED_TRACE(c.added == nullptr ? "healthy" : c.added);
        std::vector<std::string> args = {"--json"};
        args.insert(args.end(), healthy.begin(), healthy.end());
        if (c.added != nullptr) {
            args.emplace_back(c.added);
        }
        const run_result r = status(args);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
        const bool missing = c.added != nullptr && std::string(c.added) == "missing";
        EXPECT_EQ(r.err, missing ? missing_line : "");
        const status_lines read = read_status_json(r.out);
        EXPECT_EQ(read.order.size(), args.size() - 1);
        EXPECT_EQ(field(read.totals, "exit_status"), std::to_string(c.exit_code));
    }
    const std::vector<std::vector<std::string>> usage_errors = {
        {"--bogus", "done"},          {"--state", "running,bogus", "done"},
        {"--state", "", "done"},      {"--state"},
        {"--watch", "0", "done"},     {"--watch", "1s", "done"},
        {"--watch", "-1", "done"},    {"--html", "", "done"},
        {"--prometheus", "", "done"}, {"--prometheus"},
    };
    for (const std::vector<std::string>& args : usage_errors) {
        SCOPED_TRACE(joined(args));
        const run_result r = status(args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("usage: ostrel_ooniprobe_status "), std::string::npos) << r.err;
    }
    // Output that cannot be written: 2, and why, though the directories read after the
    // failed line (one missing) set errno to errors of their own.
    start_options full;
    full.prefix = {"/bin/sh", "-c", R"(exec "$0" "$@" > /dev/full)"};
    full.binary = OSTREL_STATUS_BINARY;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"missing", "done"},
          std::vector<std::string>{"--json", "missing", "done"}}) {
        SCOPED_TRACE(joined(args));
        full.args = args;
        const run_result r = run_program(dir, full);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err, missing_line +
                             "ostrel_ooniprobe_status: standard output: writing failed: " +
                             std::strerror(ENOSPC) + "\n");
    }
}

// ---- Filters ----

TEST_F(status_fleet, FiltersLeaveRowsOutButTheTotalsCountEveryJob) {
    lay_out("new", "1 1 1");
    in_first_run("running");
    stopped("interrupted");
    done("done");
    refused("refused");
    const std::vector<std::string> jobs = {"new", "running", "interrupted", "done", "refused"};
    struct filter_case {
        std::vector<std::string> options;
        const char* shown;
    };
    const std::vector<filter_case> cases = {
        {{}, "new running interrupted done refused"},
        {{"-q"}, "interrupted refused"},
        {{"--state", "done,new"}, "new done"},
        {{"--state", "running"}, "running"},
        {{"--state", "running,refused", "-q"}, "refused"},
        {{"--state", "stale,failed"}, ""},
    };
    for (const filter_case& c : cases) {
        SCOPED_TRACE(joined(c.options));
        std::vector<std::string> args = c.options;
        args.emplace_back("--json");
        args.insert(args.end(), jobs.begin(), jobs.end());
        const run_result r = status(args);
        EXPECT_EQ(r.exit_code, 1);  // the refused job, shown or not
        const status_lines read = read_status_json(r.out);
        EXPECT_EQ(joined(read.order), c.shown);
        EXPECT_EQ(number(read.totals, "jobs"), 5);
        for (const char* state : {"new", "running", "interrupted", "done", "refused"}) {
            EXPECT_EQ(number(read.totals, state), 1) << state;
        }
    }
    EXPECT_EQ(field(row_of(read_status_json(status({"--json", "interrupted"}).out), "interrupted"),
                    "next"),
              "a start (stopped by SIGTERM)");
    // As a table: the heading, the rows shown, and the totals of every job.
    const run_result table = status({"-q", "new", "running", "interrupted", "done", "refused"});
    const std::vector<std::string> lines = split_lines(table.out);
    ASSERT_EQ(lines.size(), 4U) << table.out;
    EXPECT_EQ(lines[1].rfind("interrupted  interrupted  ", 0), 0U) << lines[1];
    EXPECT_EQ(lines[2].rfind("refused      refused      ", 0), 0U) << lines[2];
    EXPECT_EQ(
        lines[3].rfind("5 jobs: 1 new, 1 running, 1 interrupted, 1 done, 1 refused; the 1 with an "
                       "ETA done by ",
                       0),
        0U)
        << lines[3];
}

// ---- Directories that cannot be read ----

TEST_F(status_fleet, ADirectoryThatCannotBeReadGetsItsRowAndTheOthersAreStillShown) {
    done("first");
    put("plain", "a file, not a directory\n");
    lay_out("last", "1 1 1");
    std::vector<std::string> jobs = {"first", "missing", "plain", "last"};
    const bool root = geteuid() == 0;
    if (!root) {  // root reads a directory whatever its mode
        lay_out("closed", "1 1 1");
        ASSERT_EQ(chmod(path("closed").c_str(), 0), 0);
        jobs.insert(jobs.begin() + 2, "closed");
    }
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), jobs.begin(), jobs.end());
    const run_result r = status(args);
    if (!root) {
        chmod(path("closed").c_str(), 0755);
    }
    EXPECT_EQ(r.exit_code, 1);
    const status_lines read = read_status_json(r.out);
    EXPECT_EQ(joined(read.order), joined(jobs));
    EXPECT_EQ(field(row_of(read, "first"), "state"), "done");
    EXPECT_EQ(field(row_of(read, "last"), "state"), "new");
    EXPECT_EQ(field(row_of(read, "missing"), "reason"),
              std::string("cannot read the directory: ") + std::strerror(ENOENT));
    EXPECT_EQ(field(row_of(read, "plain"), "reason"),
              std::string("cannot read the directory: ") + std::strerror(ENOTDIR));
    if (!root) {
        EXPECT_EQ(field(row_of(read, "closed"), "reason"),
                  std::string("cannot read the directory: ") + std::strerror(EACCES));
    }
    for (const char* name : {"missing", "plain"}) {
        EXPECT_EQ(field(row_of(read, name), "state"), "unknown") << name;
        EXPECT_TRUE(is_null(row_of(read, name), "at")) << name;
    }
    EXPECT_EQ(number(read.totals, "jobs"), static_cast<std::int64_t>(jobs.size()));
    EXPECT_EQ(number(read.totals, "exit_status"), 1);
}

// ---- Jobs that can never do useful work ----

// A job not yet started whose settings the check calls an error is invalid, with the check's
// sentence, and fails the fleet; with --strict, its warnings too. A job that has begun keeps
// its state whatever its settings.
TEST_F(status_fleet, AJobNotYetStartedThatCanNeverDoUsefulWorkIsInvalid) {
    lay_out("zero", "0 0 0");
    lay_out("zero-unsaved", "0 0 0", false);
    lay_out("words", "ten 10 5000");
    lay_out("short", "1 1 1");  // pause time under a minute: a warning
    lay_out("zero-done", "0 0 0");
    EXPECT_EQ(run_in("zero-done"), 0);
    in_first_run("short-running");
    const std::vector<std::string> jobs = {"zero",  "zero-unsaved", "words",
                                           "short", "zero-done",    "short-running"};
    const std::string no_cycles = "cycles 0: no probe run will ever start; the job exits 0 at once";
    const std::string not_integer = std::string(settings_file) +
                                    ": text that is not an integer at line 1, column 1 (byte "
                                    "offset 0): \"ten 10 5000\\n\"; the job reads no further";
    struct strict_case {
        bool strict;
        std::map<std::string, std::string> states;
    };
    const strict_case cases[] = {
        {false,
         {{"zero", "invalid"},
          {"zero-unsaved", "invalid"},
          {"words", "new"},
          {"short", "new"},
          {"zero-done", "done"},
          {"short-running", "running"}}},
        {true,
         {{"zero", "invalid"},
          {"zero-unsaved", "invalid"},
          {"words", "invalid"},
          {"short", "invalid"},
          {"zero-done", "done"},
          {"short-running", "running"}}},
    };
    for (const strict_case& c : cases) {
        SCOPED_TRACE(c.strict ? "--strict" : "");
        std::vector<std::string> args = {"--json"};
        if (c.strict) {
            args.emplace_back("--strict");
        }
        args.insert(args.end(), jobs.begin(), jobs.end());
        const run_result r = status(args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "");
        const status_lines read = read_status_json(r.out);
        for (const auto& [name, state] : c.states) {
            EXPECT_EQ(field(row_of(read, name), "state"), state) << name;
        }
        for (const char* name : {"zero", "zero-unsaved"}) {
            EXPECT_EQ(field(row_of(read, name), "reason"), no_cycles) << name;
            EXPECT_EQ(field(row_of(read, name), "next"), "fixed settings: plan-no-cycles") << name;
        }
        if (c.strict) {
            EXPECT_EQ(field(row_of(read, "words"), "reason"), not_integer);
        }
        // -q shows every row that makes the exit status 1.
        args.insert(args.begin(), "-q");
        EXPECT_EQ(joined(read_status_json(status(args).out).order),
                  c.strict ? "zero zero-unsaved words short" : "zero zero-unsaved");
    }
    // The check says the same of them, in the same words.
    const run_result check =
        run_program(path("zero"), {{"-q"}, {}, {}, false, OSTREL_CHECK_BINARY});
    EXPECT_NE(check.out.find("error: " + no_cycles + "\n"), std::string::npos) << check.out;
    const run_result healthy = status({"words", "short", "zero-done", "short-running"});
    EXPECT_EQ(healthy.exit_code, 0) << healthy.out;
}

// ---- What -q shows, and directories that are no job's ----

// A directory that cannot be read makes the exit status 1: -q shows its row, and standard
// error says it. A directory without settings, state or journal is counted apart, and fails
// the fleet only when it is all that was given.
TEST_F(status_fleet, QuietShowsEveryFailingRowAndStrayDirectoriesAreCountedApart) {
    done("done");
    ASSERT_EQ(mkdir(path("stray").c_str(), 0755), 0);
    put("stray/notes.txt", "not a job\n");
    const std::string missing_line =
        std::string("ostrel_ooniprobe_status: missing: cannot read the ") +
        "directory: " + std::strerror(ENOENT) + "\n";
    const long long before = wall_ms();
    const run_result quiet = status({"-q", "--json", "done", "stray", "missing"});
    EXPECT_EQ(quiet.exit_code, 1);
    EXPECT_EQ(quiet.err, missing_line);
    const status_lines shown = read_status_json(quiet.out);
    EXPECT_EQ(joined(shown.order), "missing");
    // The time it was read, as for every row.
    EXPECT_GE(number(row_of(shown, "missing"), "now_ms"), before);
    EXPECT_LE(number(row_of(shown, "missing"), "now_ms"), wall_ms());
    EXPECT_TRUE(is_null(row_of(shown, "missing"), "job_directory"));

    const run_result all = status({"--json", "done", "stray"});
    EXPECT_EQ(all.exit_code, 0);
    const status_lines read = read_status_json(all.out);
    EXPECT_EQ(joined(read.order), "done stray");
    EXPECT_EQ(field(row_of(read, "stray"), "next"), "not a job directory");
    EXPECT_EQ(field(row_of(read, "stray"), "job_directory"), "false");
    EXPECT_EQ(field(row_of(read, "done"), "job_directory"), "true");
    EXPECT_EQ(number(read.totals, "jobs"), 1);
    EXPECT_EQ(number(read.totals, "unknown"), 0);
    EXPECT_EQ(number(read.totals, "not_job_directories"), 1);
    EXPECT_EQ(split_lines(status({"done", "stray"}).out).back(),
              "1 job: 1 done; 1 not a job directory");

    // Nothing but directories that are no job's: the wrong directory, most likely.
    for (const char* form : {"", "-q"}) {
        SCOPED_TRACE(form);
        std::vector<std::string> args = {"--json", "stray"};
        if (*form != '\0') {
            args.emplace_back(form);
        }
        const run_result r = status(args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(joined(read_status_json(r.out).order), "stray");
    }
}

// ---- Figures ----

// A run's time in the journal counts its suspension: the ETA's mean leaves it out.
TEST_F(status_fleet, TheEtaLeavesSuspensionsOutOfTheRunsTimes) {
    const std::int64_t whole_pause_ms = 30000;
    lay_out("job", "1 2 30");
    const started_program program = start_in("job", "STANDIN_SLEEP=0.3");
    ASSERT_TRUE(
        wait_until([&] { return journal_ends_with("job", ostrel::journal_event::run_begin); }));
    kill(program.pid, SIGTSTP);
    ASSERT_TRUE(
        wait_until([&] { return journal_ends_with("job", ostrel::journal_event::suspended); }));
    pause_ms(2000);
    kill(program.pid, SIGCONT);
    ASSERT_TRUE(wait_until([&] {
        return state_number("job", "pause due") > 0 &&
               journal_ends_with("job", ostrel::journal_event::pauses_begin);
    })) << state_of("job");
    std::int64_t run_ms = -1;
    std::int64_t suspended_at = -1;
    std::int64_t suspended_ms = 0;
    for (const ostrel::journal_line& line : journal_of("job")) {
        if (line.event == ostrel::journal_event::run_end) {
            run_ms = line.totals.run_ms;
        } else if (line.event == ostrel::journal_event::suspended) {
            suspended_at = line.time_ms;
        } else if (line.event == ostrel::journal_event::continued) {
            suspended_ms += line.time_ms - suspended_at;
        }
    }
    EXPECT_GE(suspended_ms, 2000);
    const std::int64_t mean = (run_ms - suspended_ms) / 6;
    const status_lines read = read_status_json(status({"--json", "job"}).out);
    const json_object& row = row_of(read, "job");
    EXPECT_EQ(field(row, "state"), "running");
    EXPECT_EQ(number(row, "eta_ms"), state_number("job", "pause due") + 6 * mean + whole_pause_ms);
}

// ---- A start again ----

// A job killed in a pause long overdue is started again. From the instant the new start holds
// the lock until it writes its first state, the state is the dead start's, whose pause is long
// past: the status must call the job running, its start, not stale. strace holds the start
// back seconds at its lock, or at its look through /proc for an earlier start's run, where a
// busy machine holds it back milliseconds; with a journal, whose start line comes after the
// look, and without one.
TEST_F(status_fleet, AJobStartedAgainIsRunningFromTheInstantItHoldsTheLock) {
    if (!command_succeeds("strace -V >/dev/null 2>&1")) {
        GTEST_SKIP() << "strace is not installed: a start cannot be held back";
    }
    const std::string delay = "delay_exit=4000000:when=1";
    const struct {
        const char* name;
        bool journal;
        const char* held_at;  // the path of the call held back
        const char* call;
    } cases[] = {
        {"lock-journal", true, "lock", "fcntl"},
        {"lock-alone", false, "lock", "fcntl"},
        {"proc-journal", true, "/proc", "openat"},
        {"proc-alone", false, "/proc", "openat"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lay_out(c.name, "1 1 600");
        if (!c.journal) {
            forget(std::string(c.name) + "/" + journal_name);
        }
        started_program first = start_in(c.name, "");
        ASSERT_TRUE(wait_until([&] { return state_number(c.name, "pause due") > 0; }));
        EXPECT_TRUE(kill_everything(first.pid));
        finish_program(first);
        shift_state_times(c.name, "pause due", -(grace_ms_of_status + 600000 + 120000));
        EXPECT_EQ(field(row_of(read_status_json(status({"--json", c.name}).out), c.name), "state"),
                  "interrupted");

        const std::string held =
            std::string(c.held_at) == "lock"
                ? path(std::string(c.name) + "/" + ostrel::state_lock_file_name)
                : std::string(c.held_at);
        start_options options;
        options.prefix = {"strace",
                          "-f",
                          "-qq",
                          "-o",
                          "/dev/null",
                          "-P",
                          held,
                          "-e",
                          std::string("trace=") + c.call,
                          "-e",
                          std::string("inject=") + c.call + ":" + delay};
        options.env = {"ASAN_OPTIONS=detect_leaks=0"};
        started_program again = start_program(path(c.name), options);
        sessions.push_back(again.pid);
        // Every look from the start's lock to its end: running, its start at first.
        std::set<std::string> seen;
        bool its_start = false;
        ASSERT_TRUE(wait_until([&] {
            const json_object row =
                row_of(read_status_json(status({"--json", c.name}).out), c.name);
            const std::string state = field(row, "state");
            seen.insert(state);
            its_start = its_start || field(row, "next").rfind("its start", 0) == 0;
            return state == "done";
        })) << joined(std::vector<std::string>(seen.begin(), seen.end()));
        EXPECT_EQ(finish_program(again).exit_code, 0);
        EXPECT_TRUE(its_start);
        for (const std::string& state : seen) {
            EXPECT_TRUE(state == "interrupted" || state == "running" || state == "done") << state;
        }
    }
}

// ---- The clock a job waits on ----

// A job times its runs and pauses on the monotonic clock: a wall clock set forward since the
// step began (by NTP, or as a machine wakes from a suspend, which moves the wall clock and not
// the monotonic one) must not make a step on time overdue. The status runs with its wall clock
// two hours ahead under faketime, the monotonic clock left as it is; and the job's recorded
// wall-clock times are moved two hours back, which the status reads in the same way, and which
// a static build, that faketime cannot reach, has alone.
TEST_F(status_fleet, AStepOnTimeByTheClockTheJobWaitsOnIsNotStale) {
    constexpr std::int64_t two_hours = std::int64_t{2} * 3600 * 1000;
    const bool faketime = !programs_static && command_succeeds("faketime -f +0 true");
    in_first_run("run");
    in_pause("pause", "1 1 600", "");
    for (const bool faked : {true, false}) {
        SCOPED_TRACE(faked ? "faketime +2h" : "wall-clock times moved back");
        if (faked && !faketime) {
            continue;
        }
        start_options options;
        options.args = {"--json", "run", "pause"};
        options.binary = OSTREL_STATUS_BINARY;
        if (faked) {
            options.prefix = {"faketime", "-f", "+2h"};
            options.env = {"FAKETIME_DONT_FAKE_MONOTONIC=1",
                           "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
        } else {
            shift_state_times("run", "run since", -two_hours, true);
            shift_state_times("pause", "pause due", -two_hours, true);
        }
        const run_result r = run_program(dir, options);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        const status_lines read = read_status_json(r.out);
        const json_object& run = row_of(read, "run");
        const json_object& pause = row_of(read, "pause");
        const std::int64_t now = number(run, "now_ms");
        if (faked) {
            EXPECT_GT(now, wall_ms() + two_hours - 60000) << "faketime did not reach the status";
        }
        EXPECT_EQ(field(run, "state"), "running");
        EXPECT_TRUE(std::regex_match(field(run, "next"), std::regex("run im since " + time_of_day)))
            << field(run, "next");
        // When the run began and the pause is due, by this clock: a minute ago at most, ten
        // minutes ahead at most.
        EXPECT_LE(number(run, "next_ms"), now);
        EXPECT_GT(number(run, "next_ms"), now - 60000);
        EXPECT_EQ(field(pause, "state"), "running");
        EXPECT_GT(number(pause, "next_ms"), now);
        EXPECT_LE(number(pause, "next_ms"), now + 600000);
        EXPECT_EQ(number(pause, "eta_ms"), number(pause, "next_ms"));  // its last step
    }
    if (!faketime && !programs_static) {
        GTEST_SKIP() << "faketime is not installed: the status's own clock cannot be set";
    }
}

// ---- Metrics for node_exporter ----

// The status program with `args`, its umask 027 as a timer's unit may set it.
run_result status_with_umask(const std::string& dir, const std::vector<std::string>& args) {
    start_options options;
    options.prefix = {"/bin/sh", "-c", R"(umask 027; exec "$0" "$@")"};
    options.binary = OSTREL_STATUS_BINARY;
    options.args = args;
    return run_program(dir, options);
}

std::string canonical(const std::string& path) {
    char* resolved = realpath(path.c_str(), nullptr);
    std::string text = resolved == nullptr ? "(unresolved)" : resolved;
    free(resolved);  // NOLINT(cppcoreguidelines-no-malloc): realpath's own buffer
    return text;
}

// Every job given is in the file, whatever -q shows, each once, its state the row's; the file
// is whole, readable as the umask allows, and nothing is left beside it.
TEST_F(status_fleet, WritesEveryJobsMetricsToAFileReplacedWhole) {
    in_first_run("running");
    done("done");
    stopped("interrupted");
    ASSERT_EQ(mkdir(path("metrics").c_str(), 0755), 0);
    const std::vector<std::string> jobs = {"running", "done", "interrupted", "./done"};
    std::vector<std::string> args = {"-q", "--prometheus", "metrics/fleet.prom"};
    args.insert(args.end(), jobs.begin(), jobs.end());
    const run_result r = status_with_umask(dir, args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Standard output as without the option: the heading, the rows -q shows, the totals.
    const std::vector<std::string> lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), 3U) << r.out;
    EXPECT_EQ(lines[1].rfind("interrupted  interrupted  ", 0), 0U) << lines[1];
    EXPECT_EQ(lines[2].rfind("4 jobs: 1 running, 1 interrupted, 2 done", 0), 0U) << lines[2];
    EXPECT_EQ(entries(path("metrics")), std::set<std::string>{"fleet.prom"});
    struct stat written {};
    ASSERT_EQ(stat(path("metrics/fleet.prom").c_str(), &written), 0);
    EXPECT_EQ(written.st_mode & 07777, 0640U);

    const std::string text = get("metrics/fleet.prom");
    const std::map<std::string, std::string> states = {
        {canonical(path("running")), "running"},
        {canonical(path("done")), "done"},
        {canonical(path("interrupted")), "interrupted"},
    };
    int state_lines = 0;
    // A sample: a name, its labels, a value, and nothing after it (no timestamp).
    static const std::regex sample(R"(([a-z_]+)\{([^}]*)\} (-?[0-9.]+))");
    for (const std::string& line : split_lines(text)) {
        if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
            continue;
        }
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(line, parts, sample)) << line;
        if (parts[1] == "ostrel_ooniprobe_job_state") {
            ++state_lines;
        }
    }
    EXPECT_EQ(state_lines, static_cast<int>(states.size()) * ostrel::job_status_count) << text;
    for (const auto& [where, state] : states) {
        std::string line = "ostrel_ooniprobe_job_state{dir=\"";
        line += where;
        line += "\",state=\"";
        line += state;
        line += "\"} 1\n";
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    }
    EXPECT_NE(text.find("ostrel_ooniprobe_jobs{file=\"" + canonical(path("metrics")) +
                        "/fleet.prom\",state=\"done\"} 1\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("ostrel_ooniprobe_job_runs_total{dir=\"" + canonical(path("done")) +
                        "\",outcome=\"ok\"} 6\n"),
              std::string::npos)
        << text;
}

TEST_F(status_fleet, RefusesADirectoryForTheMetricsAndTellsAFileThatCannotBeWritten) {
    done("done");
    struct refusal_case {
        const char* file;
        int exit_code;
        std::string err;  // its beginning
    };
    const std::vector<refusal_case> cases = {
        {".", 2, "ostrel_ooniprobe_status: --prometheus: .: a directory, not a file\nusage: "},
        {"gone/", 2, "ostrel_ooniprobe_status: --prometheus: gone/: a directory, not a file\n"},
        {"gone/fleet.prom", 2,
         std::string("ostrel_ooniprobe_status: gone/fleet.prom.XXXXXX: cannot create: ") +
             std::strerror(ENOENT) + "\n"},
        {"fleet.txt", 0,
         "ostrel_ooniprobe_status: fleet.txt: warning: node_exporter's textfile collector reads "
         "only files named *.prom\n"},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.file);
        const run_result r = status({"--prometheus", c.file, "done"});
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
        // A directory is refused before anything is read; a write that fails, after.
        EXPECT_EQ(r.out.empty(), c.err.find("a directory") != std::string::npos) << r.out;
    }
    EXPECT_NE(get("fleet.txt").find("ostrel_ooniprobe_job_state{"), std::string::npos);
}

// With --watch, a file that cannot be written is told, and written in a later round.
TEST_F(status_fleet, WithWatchAFailedWriteIsToldAndTriedAgainNextRound) {
    done("done");
    start_options options;
    options.binary = OSTREL_STATUS_BINARY;
    options.args = {"--watch", "1", "--prometheus", "later/fleet.prom", "done"};
    started_program program = start_program(dir, options);
    sessions.push_back(program.pid);
    pause_ms(1500);
    ASSERT_EQ(mkdir(path("later").c_str(), 0755), 0);
    EXPECT_TRUE(wait_until([&] { return get("later/fleet.prom") != absent; }));
    kill(program.pid, SIGTERM);
    const run_result r = finish_program(program);
    EXPECT_EQ(r.exit_code, 128 + SIGTERM);
    const std::string told = std::string("ostrel_ooniprobe_status: later/fleet.prom.XXXXXX: ") +
                             "cannot create: " + std::strerror(ENOENT);
    const std::vector<std::string> lines = split_lines(r.err);
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) {
        EXPECT_EQ(line, told);
    }
    EXPECT_NE(get("later/fleet.prom").find("ostrel_ooniprobe_status_build_info{"),
              std::string::npos);
}

// ---- Reading only ----

// Each name a job opens, as a FIFO: the status must look at them and open none. A writer
// blocked in its open of a FIFO returns as soon as anything opens it for reading.
TEST_F(status_fleet, NeverOpensAFifo) {
    lay_out("fifos", "1 1 1", false);
    lay_out("records", "1 1 1", false);
    std::vector<std::string> fifos;
    for (const char* name :
         {settings_file, state_file, journal_name, ostrel::state_lock_file_name}) {
        fifos.push_back(std::string("fifos/") + name);
    }
    for (const char* name : {"progress", result_file, report_file, journal_name}) {
        fifos.push_back(std::string("records/") + name);
    }
    forget(std::string("fifos/") + settings_file);
    for (const std::string& name : fifos) {
        ASSERT_EQ(mkfifo(path(name).c_str(), 0644), 0) << name << ": " << std::strerror(errno);
    }
    std::atomic<int> woken{0};
    std::vector<std::thread> writers;
    std::vector<int> writer_fds(fifos.size(), -1);
    for (std::size_t i = 0; i < fifos.size(); ++i) {
        writers.emplace_back([this, &fifos, &writer_fds, &woken, i] {
            writer_fds[i] = open(path(fifos[i]).c_str(), O_WRONLY | O_CLOEXEC);
            ++woken;
        });
    }
    const run_result r = status({"--json", "fifos", "records"});
    EXPECT_LT(r.elapsed_ms, prompt_ms);
    EXPECT_EQ(r.err, "");
    const status_lines read = read_status_json(r.out);
    EXPECT_EQ(joined(read.order), "fifos records");
    EXPECT_EQ(field(row_of(read, "records"), "state"), "unknown");
    // An open by the status would have let a writer's open return by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(woken, 0) << "the status opened a FIFO";
    // The test's own readers let the writers go.
    std::vector<int> reader_fds;
    reader_fds.reserve(fifos.size());
    for (const std::string& name : fifos) {
        reader_fds.push_back(open(path(name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    for (const int fd : writer_fds) {
        close(fd);
    }
    for (const int fd : reader_fds) {
        close(fd);
    }
}

// The bytes of a regular file, read without moving its access time: the snapshot must not
// change what it compares.
std::string read_quietly(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOATIME | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return std::string("(cannot open: ") + std::strerror(errno) + ")";
    }
    std::string bytes;
    char block[4096];
    ssize_t got = read(fd, block, sizeof block);
    for (; got > 0; got = read(fd, block, sizeof block)) {
        bytes.append(block, static_cast<std::size_t>(got));
    }
    close(fd);
    return bytes;
}

// Each entry of a directory, the directory's own included: kind, mode, size, times, and the
// bytes of each regular file. Whatever the status wrote, made, removed or touched shows.
std::set<std::string> snapshot(const std::string& dir) {
    std::set<std::string> found;
    std::set<std::string> names = entries(dir);
    names.insert(".");
    for (const std::string& name : names) {
        std::string path = dir;
        path += '/';
        path += name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) {
            found.insert(name + " (gone)");
            continue;
        }
        std::ostringstream entry;
        entry << name << " " << std::oct << st.st_mode << std::dec << " " << st.st_size << " "
              << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec << " " << st.st_ctim.tv_sec << "."
              << st.st_ctim.tv_nsec;
        if (S_ISREG(st.st_mode)) {
            entry << " " << st.st_atim.tv_sec << "." << st.st_atim.tv_nsec << " "
                  << read_quietly(path);
        }
        found.insert(entry.str());
    }
    return found;
}

// A running job's directory, read while the job holds it, and one done, by every form of
// the status (the page reads each journal once more, forwards): not a byte, a time or an
// entry changes. The page is the one file written, beside them.
TEST_F(status_fleet, ChangesNothingInTheDirectoriesItReads) {
    in_first_run("running");
    done("done");
    const std::set<std::string> running_before = snapshot(path("running"));
    const std::set<std::string> done_before = snapshot(path("done"));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"running", "done"},
          std::vector<std::string>{"--json", "running", "done"},
          std::vector<std::string>{"-q", "running", "done"},
          std::vector<std::string>{"--html", "page.html", "running", "done"},
          std::vector<std::string>{"--prometheus", "metrics.prom", "running", "done"}}) {
        SCOPED_TRACE(joined(args));
        const run_result r = status(args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(snapshot(path("running")), running_before);
    EXPECT_EQ(snapshot(path("done")), done_before);
    EXPECT_EQ(entries(dir),
              (std::set<std::string>{probe_file, "running", "done", "page.html", "metrics.prom"}));
}

// ---- A row as soon as its directory is read ----

// Over many directories, some slow to read, a row must not wait for the last one: the trace
// of the status's calls has the first row written before the last directory is opened.
TEST_F(status_fleet, WritesEachRowBeforeReadingTheNextDirectory) {
    if (!command_succeeds("strace -V >/dev/null 2>&1")) {
        GTEST_SKIP() << "strace is not installed: the order of the calls cannot be seen";
    }
    done("first");
    done("second");
    const std::string trace = path("calls.trace");
    for (const char* form : {"", "--json"}) {
        SCOPED_TRACE(form);
        start_options options;
        options.prefix = {"strace", "-f", "-qq", "-s", "4096", "-e", "trace=openat,write",
                          "-o",     trace};
        options.env = {"ASAN_OPTIONS=detect_leaks=0"};  // a leak check cannot run under a tracer
        options.binary = OSTREL_STATUS_BINARY;
        if (*form != '\0') {
            options.args.emplace_back(form);
        }
        options.args.emplace_back("first");
        options.args.emplace_back("second");
        const run_result r = run_program(dir, options);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const std::string calls = get("calls.trace");
        // Only a write to standard output holds these bytes.
        const std::size_t row = calls.find(*form == '\0' ? "first   done" : R"(\"job\":\"first\")");
        const std::size_t second_read = calls.find("\"second\", O_RDONLY");
        ASSERT_NE(row, std::string::npos) << calls;
        ASSERT_NE(second_read, std::string::npos) << calls;
        EXPECT_LT(row, second_read) << calls;
    }
}

}  // namespace
