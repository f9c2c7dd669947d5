#include "job_course.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "numbers.hpp"
#include "report_texts.hpp"

namespace ostrel {

namespace {

// Ends in a space because the state file's name is appended to it. Emptying that file is enough,
// since a blank text reads as state_reading::empty and gets a new job.
constexpr const char* how_to_start_over = "to start a new job here, empty ";

// "to start a new job here, empty ostrel_ooniprobe_state": the advice of every refusal.
std::string start_over_advice() { return std::string(how_to_start_over) + state_file_name; }

// A plan that refuses to go on, for a reason about the state file.
resume_plan refused(resume_plan plan, const std::string& why) {
    plan.kind = resume_kind::refuse;
    plan.reason = std::string(state_file_name) + ": " + why;
    return plan;
}

// The first word of the lock file's line, as "writer" is the state's.
constexpr const char* lock_holder_key = "holder";

// The formats still read, each rewritten in the current one by the next start:
//  1. no writer line; "run none", "run starting TICKS" or "run shell PID TICKS", the run's
//     shell by its process id and start time in clock ticks after boot. Such a process, or
//     for a run being started those started since, is taken for the run only if it works in
//     the job directory and runs that run's command line, and then with what it started;
//  2. a writer line and "run since MS"; no elapsed_ms line. A done state of 1 or 2 says
//     nothing of where its records were: a record missing beside it counts as lost;
//  3. an elapsed_ms line, the records flushed before a done state;
//  4. "run since MS MONOTONIC_MS" and "pause due MS MONOTONIC_MS": the step on that boot's
//     monotonic clock too.
// The first format, still read: its run was recorded by the shell's boot ticks.
constexpr int first_state_format_version = 1;
// The first format that records the step under way on the monotonic clock too.
constexpr int first_monotonic_format_version = 4;
// The first format whose done state records the report's elapsed time.
constexpr int first_elapsed_format_version = 3;

// Settings may hold negative numbers, as take_settings accepts the whole 32-bit range; where this
// is applied, a negative count or length means none.
std::int32_t at_least_zero(std::int32_t value) { return value > 0 ? value : 0; }

// The lines of how far the job has come, in order.
const char* const position_keys[] = {"cycles_done", "runs_done", "pauses_done"};

// An inode or a count of clock ticks: no system gives one past 63 bits.
bool parse_unsigned(const std::string& text, unsigned long long& out) {
    std::int64_t value = 0;
    if (!parse_decimal(text, 0, INT64_MAX, value)) {
        return false;
    }
    out = static_cast<unsigned long long>(value);
    return true;
}

// The reading of one state, line by line, in the fixed order of its facts.
struct state_parse {
    // The text's lines without their newlines; `next` is the index of the line to be read next,
    // and `why` holds the reason once a reading has failed.
    std::vector<std::string> lines;
    std::size_t next = 0;
    std::string why;
};

// Returns false so that a caller can record the reason and fail in one expression.
bool bad_value(state_parse& parse, const char* key) {
    parse.why = std::string("its line \"") + key + "\" is malformed";
    return false;
}

// The words of the next line if it starts with `key` and has `count` words after it.
bool take_line(state_parse& parse, const char* key, std::size_t count,
               std::vector<std::string>& words) {
    if (parse.next >= parse.lines.size()) {
        parse.why = std::string("it ends before its line \"") + key + "\"";
        return false;
    }
    words = split_at(parse.lines[parse.next], ' ');
    const std::size_t number = parse.next + 1;
    ++parse.next;
    if (words[0] != key) {
        parse.why = "line " + decimal(number) + " is not its line \"" + key + "\"";
        return false;
    }
    if (words.size() != count + 1) {
        return bad_value(parse, key);
    }
    words.erase(words.begin());
    return true;
}

bool take_number(state_parse& parse, const char* key, std::int64_t low, std::int64_t high,
                 std::int64_t& out) {
    std::vector<std::string> words;
    if (!take_line(parse, key, 1, words)) {
        return false;
    }
    return parse_decimal(words[0], low, high, out) || bad_value(parse, key);
}

// The words after `key` on the next line, however many.
bool take_words(state_parse& parse, const char* key, std::vector<std::string>& words) {
    // The count is taken from the line itself, so take_line can fail here only for a missing line
    // or a wrong key; the caller judges the number of words. With no line left the count is moot,
    // and take_line reports the early end.
    const std::size_t count =
        parse.next < parse.lines.size() ? split_at(parse.lines[parse.next], ' ').size() - 1 : 0;
    return take_line(parse, key, count, words);
}

bool take_settings(state_parse& parse, job_settings& settings) {
    std::vector<std::string> words;
    if (!take_line(parse, "settings", 3, words)) {
        return false;
    }
    for (std::size_t i = 0; i < 3; ++i) {
        std::int64_t value = 0;
        if (!parse_decimal(words[i], INT32_MIN, INT32_MAX, value)) {
            return bad_value(parse, "settings");
        }
        settings.*setting_fields[i] = static_cast<std::int32_t>(value);
    }
    return true;
}

bool take_position(state_parse& parse, job_state& state) {
    std::int64_t number = 0;
    if (!take_number(parse, "start_ms", 0, latest_state_ms, number)) {
        return false;
    }
    state.start_ms = number;
    std::int32_t* const position[] = {&state.cycles_done, &state.runs_done, &state.pauses_done};
    for (std::size_t i = 0; i < 3; ++i) {
        if (!take_number(parse, position_keys[i], 0, INT32_MAX, number)) {
            return false;
        }
        *position[i] = static_cast<std::int32_t>(number);
    }
    return true;
}

// The times after the first word of a run's or a pause's line: "MS", and from the fourth
// format "MS MONOTONIC_MS", the monotonic one "-" when it was not recorded.
bool take_times(const std::vector<std::string>& words, std::int64_t version, std::int64_t& wall,
                std::int64_t& monotonic) {
    const std::size_t count = version >= first_monotonic_format_version ? 3 : 2;
    std::int64_t number = 0;
    if (words.size() != count || !parse_decimal(words[1], 0, latest_state_ms, number)) {
        return false;
    }
    wall = number;
    monotonic = -1;
    if (count == 3 && words[2] != "-") {
        if (!parse_decimal(words[2], 0, latest_state_ms, number)) {
            return false;
        }
        monotonic = number;
    }
    return true;
}

std::string format_times(std::int64_t wall, std::int64_t monotonic) {
    return decimal(wall) + " " + (monotonic < 0 ? "-" : decimal(monotonic));
}

// "pause none" or "pause due MS MONOTONIC_MS".
bool take_pause(state_parse& parse, job_state& state, std::int64_t version) {
    std::vector<std::string> words;
    if (!take_words(parse, "pause", words)) {
        return false;
    }
    if (words.size() == 1 && words[0] == "none") {
        state.pause_under_way = false;
    } else if (!words.empty() && words[0] == "due" &&
               take_times(words, version, state.pause_due_ms, state.pause_due_monotonic_ms)) {
        state.pause_under_way = true;
    } else {
        return bad_value(parse, "pause");
    }
    return true;
}

// "elapsed_ms MS" beside "done yes", "elapsed_ms none" beside "done no"; states before the
// third format have no such line, and a done one of theirs is read as "elapsed_ms none".
bool take_elapsed(state_parse& parse, job_state& state, std::int64_t version) {
    if (version < first_elapsed_format_version) {
        return true;
    }
    std::vector<std::string> words;
    if (!take_line(parse, "elapsed_ms", 1, words)) {
        return false;
    }
    std::int64_t elapsed = 0;
    if (words[0] == "none") {
        return true;  // not done, or done by a program that recorded no elapsed time
    }
    if (!state.done || !parse_decimal(words[0], -INT64_MAX, INT64_MAX, elapsed)) {
        return bad_value(parse, "elapsed_ms");
    }
    state.elapsed_known = true;
    state.elapsed_ms = elapsed;
    return true;
}

bool take_end(state_parse& parse, job_state& state, std::int64_t version) {
    std::vector<std::string> words;
    if (!take_line(parse, "progress", 1, words)) {
        return false;
    }
    state.progress = words[0];
    if (!take_line(parse, "done", 1, words)) {
        return false;
    }
    if (words[0] != "yes" && words[0] != "no") {
        return bad_value(parse, "done");
    }
    state.done = words[0] == "yes";
    if (!take_elapsed(parse, state, version)) {
        return false;
    }
    if (parse.next >= parse.lines.size()) {
        parse.why = "it ends before its line \"end\"";
        return false;
    }
    if (parse.lines[parse.next] != "end") {
        parse.why = "it has no line \"end\" where one belongs";
        return false;
    }
    if (parse.next + 1 != parse.lines.size()) {
        parse.why = "it goes on after its line \"end\"";
        return false;
    }
    return true;
}

// "PID HOST BOOT_ID PID_NAMESPACE", from words[from] on: a start, and where it runs.
bool parse_start(const std::vector<std::string>& words, std::size_t from, pid_t& pid,
                 machine_identity& machine) {
    std::int64_t number = 0;
    unsigned long long pid_namespace = 0;
    if (words.size() < from + 4 || !parse_decimal(words[from], 1, INT32_MAX, number) ||
        !parse_unsigned(words[from + 3], pid_namespace)) {
        return false;
    }
    pid = static_cast<pid_t>(number);
    machine.host = words[from + 1];
    machine.boot_id = words[from + 2];
    machine.pid_namespace = pid_namespace;
    return true;
}

std::string format_start(pid_t pid, const machine_identity& machine) {
    return decimal(pid) + " " + state_word(machine.host) + " " + state_word(machine.boot_id) + " " +
           decimal(machine.pid_namespace);
}

bool take_writer(state_parse& parse, job_state& state) {
    std::vector<std::string> words;
    if (!take_line(parse, "writer", 4, words)) {
        return false;
    }
    return parse_start(words, 0, state.writer_pid, state.writer) || bad_value(parse, "writer");
}

// "run none" or "run since MS MONOTONIC_MS"; in the first format "run starting TICKS" or
// "run shell PID TICKS".
bool take_run(state_parse& parse, job_state& state, std::int64_t version) {
    std::vector<std::string> words;
    if (!take_words(parse, "run", words)) {
        return false;
    }
    std::int64_t number = 0;
    if (words.size() == 1 && words[0] == "none") {
        state.run = run_record::none;
    } else if (version > first_state_format_version) {
        if (words.empty() || words[0] != "since" ||
            !take_times(words, version, state.run_since_ms, state.run_since_monotonic_ms)) {
            return bad_value(parse, "run");
        }
        state.run = run_record::under_way;
    } else if (words.size() == 2 && words[0] == "starting" &&
               parse_unsigned(words[1], state.run_ticks)) {
        state.run = run_record::legacy_starting;
    } else if (words.size() == 3 && words[0] == "shell" &&
               parse_decimal(words[1], 1, INT32_MAX, number) &&
               parse_unsigned(words[2], state.run_ticks)) {
        state.run = run_record::legacy_shell;
        state.run_pid = static_cast<pid_t>(number);
    } else {
        return bad_value(parse, "run");
    }
    return true;
}

bool take_facts(state_parse& parse, job_state& state, std::int64_t version) {
    return take_settings(parse, state.settings) && take_position(parse, state) &&
           (version == first_state_format_version || take_writer(parse, state)) &&
           take_run(parse, state, version) && take_pause(parse, state, version) &&
           take_end(parse, state, version);
}

// The state one step before `state`, and the step that leads from it to `state`; false at
// the very start, where no step leads.
bool step_before(const job_state& state, job_state& before, next_step& step) {
    // Undoes the latest step by looking at the counts from the last to change to the first: pauses
    // follow runs within a cycle, so any pause done is newer than the runs. It is a guess from the
    // counts alone; leads_to then checks it against the real transitions.
    const std::int32_t pauses = at_least_zero(state.settings.pauses_per_cycle);
    before = state;
    if (state.pauses_done > 0) {
        before.pauses_done = state.pauses_done - 1;
        step = next_step::pause;
    } else if (state.runs_done > 0) {
        before.runs_done = state.runs_done - 1;
        step = next_step::run;
    } else if (state.cycles_done > 0) {
        before.cycles_done = state.cycles_done - 1;
        // The last step of a cycle is its last pause, or its sixth run when there are no pauses.
        // With 10 pauses, (cycles 2, runs 0, pauses 0) comes from (1, 6, 9) by a pause; with none,
        // from (1, 5, 0) by a run.
        before.runs_done = pauses > 0 ? probe_group_count : probe_group_count - 1;
        before.pauses_done = pauses > 0 ? pauses - 1 : 0;
        step = pauses > 0 ? next_step::pause : next_step::run;
    } else {
        return false;
    }
    return true;
}

}  // namespace

// Makes any text fit as one word of a state line, which is read back by splitting at spaces: "my
// host" becomes "my?host", and an empty text becomes "-" so that the word count holds. Bytes
// outside printable ASCII turn into "?" whether char is signed or not.
std::string state_word(const std::string& text) {
    std::string word;
    for (const char c : text) {
        word += c > ' ' && c < 127 ? c : '?';
    }
    return word.empty() ? std::string("-") : word;
}

done_records records_of(const job_state& done, bool journal_done, std::int64_t journal_elapsed_ms) {
    return {done.elapsed_known, done.elapsed_known || journal_done,
            done.elapsed_known ? done.elapsed_ms : journal_elapsed_ms};
}

// Sets the settings and the start; the rest keeps the initial values of job_state.
job_state new_job(const job_settings& settings, std::int64_t start_ms) {
    job_state state;
    state.settings = settings;
    state.start_ms = start_ms;
    return state;
}

// Derives the step from the counts alone, so a state read back leads to the same step as the one
// that was saved. `done` is asked first, because a finished job still has all its cycles counted
// and would otherwise be due its end again. With zero or negative cycles, the end is due at once.
next_step step_due(const job_state& state) {
    if (state.done) {
        return next_step::done;
    }
    if (state.cycles_done >= state.settings.cycles) {
        return next_step::end;
    }
    return state.runs_done < probe_group_count ? next_step::run : next_step::pause;
}

namespace {

// A cycle whose runs and pauses are all done gives way to the next.
void next_cycle_if_whole(job_state& state) {
    // Both counts have to be full. With 10 pauses, (0, 6, 9) becomes (0, 6, 10) at the next pause
    // and so (1, 0, 0); with no pauses the sixth run closes the cycle by itself.
    if (state.runs_done >= probe_group_count &&
        state.pauses_done >= at_least_zero(state.settings.pauses_per_cycle)) {
        ++state.cycles_done;
        state.runs_done = 0;
        state.pauses_done = 0;
    }
}

}  // namespace

void begin_run(job_state& state, std::int64_t now_ms, std::int64_t monotonic_now_ms) {
    state.run = run_record::under_way;
    state.run_since_ms = now_ms;
    state.run_since_monotonic_ms = monotonic_now_ms;
}

void end_run(job_state& state) {
    state.run = run_record::none;
    state.run_since_ms = 0;
    state.run_since_monotonic_ms = -1;
    state.run_pid = 0;
    state.run_ticks = 0;
    ++state.runs_done;
    next_cycle_if_whole(state);
}

void begin_pause(job_state& state, std::int64_t due_ms, std::int64_t monotonic_due_ms) {
    state.pause_under_way = true;
    state.pause_due_ms = due_ms;
    state.pause_due_monotonic_ms = monotonic_due_ms;
}

void end_pause(job_state& state) {
    state.progress = format_progress_fraction(
        progress_fraction(state.cycles_done, state.pauses_done, state.settings.cycles,
                          state.settings.pauses_per_cycle));
    state.pause_under_way = false;
    state.pause_due_ms = 0;
    state.pause_due_monotonic_ms = -1;
    ++state.pauses_done;
    next_cycle_if_whole(state);
}

void end_job(job_state& state, std::int64_t elapsed_ms) {
    state.done = true;
    state.progress = progress_end_text;
    state.elapsed_known = true;
    state.elapsed_ms = elapsed_ms;
}

// The progress text that belongs to a position, worked out from the counts and not from the text
// held in the state. Between a cycle's start and its first pause, that is what the previous
// cycle's last pause wrote: with 10 pauses, (1, 3, 0) gives the text of pause 9 of cycle 0. Before
// the first pause, or in a job without pauses, it is still the start text.
std::string position_progress(const job_state& state) {
    // What the last pause before this point wrote, made again by the same step.
    job_state last = state;
    if (state.pauses_done > 0) {
        last.pauses_done = state.pauses_done - 1;
    } else if (state.cycles_done > 0 && state.settings.pauses_per_cycle > 0) {
        last.cycles_done = state.cycles_done - 1;
        last.pauses_done = state.settings.pauses_per_cycle - 1;
    } else {
        return progress_start_text;
    }
    // Works on a copy, and gives the very same text as the real step, so impossible_state can
    // compare the two as strings.
    end_pause(last);
    return last.progress;
}

bool progress_goes_back(const std::string& held, const std::string& next) {
    // Only a number this program could have written counts: anything else is overwritten.
    char* end = nullptr;
    errno = 0;
    const double held_value = std::strtod(held.c_str(), &end);
    // A newline after the number is allowed, but other trailing text makes the held progress not
    // count. An empty text has to be ruled out by itself, as it would read as 0.
    if (held.empty() || errno != 0 || end == nullptr || (*end != '\0' && *end != '\n')) {
        return false;
    }
    // Equal values do not go back, so writing the same progress again is allowed: held "0.5" with
    // next "0.4" is true, with "0.5" false.
    return std::strtod(next.c_str(), nullptr) < held_value;
}

namespace {

// Whether one step `step` from `before` gives the position of `at`.
bool leads_to(const job_state& before, next_step step, const job_state& at) {
    // Asked before the step is tried, which also keeps absurd counts out: with runs_done at the
    // 32-bit maximum, `before` is due a pause and not a run, so end_run is not reached and cannot
    // overflow.
    if (step_due(before) != step) {
        return false;
    }
    job_state after = before;
    if (step == next_step::run) {
        end_run(after);
    } else {
        end_pause(after);
    }
    return after.cycles_done == at.cycles_done && after.runs_done == at.runs_done &&
           after.pauses_done == at.pauses_done;
}

// Whether the transitions reach the position of `state` (done or not), walking back one
// step at a time. Steps of one kind in a row differ only in a count, so one of them
// stands for all; and every cycle begins as the first did.
bool position_reached(const job_state& state) {
    // For example, with 10 pauses, (2, 6, 3) is checked as a pause from (2, 6, 2), then (2, 6, 0)
    // as a run from (2, 5, 0), then (2, 0, 0) as the last pause of cycle 1, and is accepted. (0,
    // 3, 2) fails at once: before its last pause, at (0, 3, 1), a run was due.
    job_state at = state;
    // A done job stands at the same position as one whose end is due, and step_due would answer
    // `done` for each earlier state if the flag stayed.
    at.done = false;
    for (;;) {
        job_state before;
        next_step step = next_step::run;
        if (!step_before(at, before, step)) {
            return true;  // the start
        }
        if (!leads_to(before, step, at)) {
            return false;
        }
        // Checked before the shortcut below, which would otherwise carry the walk back into the
        // earlier cycle. This way the walk takes a few steps at most, however large the counts
        // are.
        if (before.cycles_done != at.cycles_done) {
            return true;  // the end of a whole cycle, which began as the first one did
        }
        at = before;
        if (step == next_step::pause) {
            at.pauses_done = 0;
        } else {
            at.runs_done = 0;
        }
    }
}

}  // namespace

// Returns the reason why the job could not have come to this state, or an empty text if it could.
// The order matters: the later checks ask step_due about a position that the earlier ones have
// found reachable.
std::string impossible_state(const job_state& state) {
    if (state.cycles_done > at_least_zero(state.settings.cycles)) {
        return "it has more cycles done than the job has";
    }
    if (!position_reached(state)) {
        return "its runs and pauses done do not fit a cycle of the job";
    }
    job_state undone = state;
    // The flag is cleared to learn which step the counts alone call for, as a done state would
    // answer nothing but `done`.
    undone.done = false;
    const next_step due = step_due(undone);
    // A run may be under way only where the next step is a run. The pause check below follows the
    // same rule, and so the two can't both be under way.
    if (state.run != run_record::none && (due != next_step::run || state.done)) {
        return "it has a run under way where the job has none to run";
    }
    if (state.pause_under_way &&
        (due != next_step::pause || state.run != run_record::none || state.done)) {
        return "it has a pause under way where the job has none to make";
    }
    if (state.done && due != next_step::end) {
        return "it is done before the job's end";
    }
    // A done job holds the end text whatever its last pause wrote; one that is not done has to
    // match its position to the character.
    const std::string progress = state.done ? progress_end_text : position_progress(state);
    if (state.progress != progress) {
        return "its progress " + state.progress + " is not the job's " + progress +
               " at that point";
    }
    return {};
}

std::string format_settings(const job_settings& settings) {
    return decimal(settings.pauses_per_cycle) + " " + decimal(settings.cycles) + " " +
           decimal(settings.pause_seconds);
}

std::string format_job_state(const job_state& state) {
    std::string text = std::string(state_format_name) + " " + decimal(state_format_version) + "\n";
    text += "settings " + format_settings(state.settings) + "\n";
    text += "start_ms " + decimal(state.start_ms) + "\n";
    text += "cycles_done " + decimal(state.cycles_done) + "\n";
    text += "runs_done " + decimal(state.runs_done) + "\n";
    text += "pauses_done " + decimal(state.pauses_done) + "\n";
    text += "writer " + format_start(state.writer_pid, state.writer) + "\n";
    text +=
        state.run == run_record::none
            ? std::string("run none\n")
            : "run since " + format_times(state.run_since_ms, state.run_since_monotonic_ms) + "\n";
    text +=
        state.pause_under_way
            ? "pause due " + format_times(state.pause_due_ms, state.pause_due_monotonic_ms) + "\n"
            : std::string("pause none\n");
    text += "progress " + state.progress + "\n";
    text += state.done ? "done yes\n" : "done no\n";
    text += state.done && state.elapsed_known ? "elapsed_ms " + decimal(state.elapsed_ms) + "\n"
                                              : std::string("elapsed_ms none\n");
    text += "end\n";
    return text;
}

state_reading parse_job_state(const std::string& text, job_state& state, std::string* why) {
    if (text.find_first_not_of(" \t\n") == std::string::npos) {
        return state_reading::empty;
    }
    if (text.back() != '\n') {
        *why = "its last line is cut short";
        return state_reading::damaged;
    }
    state_parse parse;
    parse.lines = split_at(text.substr(0, text.size() - 1), '\n');
    if (text.find('\0') != std::string::npos) {
        *why = "it holds a NUL byte";
        return state_reading::damaged;
    }
    const std::string format = std::string(state_format_name) + " ";
    if (parse.lines[0].rfind(format, 0) != 0) {
        *why = "it is not a state file of this program";
        return state_reading::damaged;
    }
    std::int64_t version = 0;
    if (!parse_decimal(parse.lines[0].substr(format.size()), 1, INT32_MAX, version)) {
        *why = "its format line is malformed";
        return state_reading::damaged;
    }
    if (version > state_format_version) {
        *why = "it is of format version " + decimal(version) + ", newer than this program's " +
               decimal(state_format_version);
        return state_reading::newer;
    }
    parse.next = 1;
    job_state read;
    if (!take_facts(parse, read, version)) {
        *why = parse.why;
        return state_reading::damaged;
    }
    state = read;
    return state_reading::read;
}

std::string format_lock_holder(const lock_holder& holder) {
    return std::string(lock_holder_key) + " " + format_start(holder.pid, holder.machine) + " " +
           decimal(holder.since_ms) + "\n";
}

bool parse_lock_holder(const std::string& text, lock_holder& holder) {
    const std::size_t end = text.find('\n');
    if (end == std::string::npos) {
        return false;  // cut short
    }
    const std::vector<std::string> words = split_at(text.substr(0, end), ' ');
    std::int64_t since = 0;
    lock_holder read;
    if (words.size() != 6 || words[0] != lock_holder_key ||
        !parse_start(words, 1, read.pid, read.machine) ||
        !parse_decimal(words[5], 0, latest_state_ms, since)) {
        return false;
    }
    read.since_ms = since;
    holder = read;
    return true;
}

bool holder_wrote(const lock_holder& holder, const job_state& state) {
    return holder.pid == state.writer_pid && holder.machine.host == state.writer.host &&
           holder.machine.boot_id == state.writer.boot_id &&
           holder.machine.pid_namespace == state.writer.pid_namespace;
}

resume_plan plan_resume(const job_settings& settings, state_reading reading, const job_state& found,
                        const std::string& why, std::int64_t now_ms) {
    resume_plan plan;
    plan.earlier = found;
    switch (reading) {
        case state_reading::empty:
            plan.kind = resume_kind::new_job;
            plan.state = new_job(settings, now_ms);
            plan.earlier = plan.state;
            return plan;
        case state_reading::newer:
            return refused(
                plan, why + ": a newer program wrote it; run that one, or " + start_over_advice());
        case state_reading::damaged:
            return refused(plan, "damaged: " + why + "; " + start_over_advice());
        case state_reading::read:
            break;
    }
    const job_settings& kept = found.settings;
    if (kept.pauses_per_cycle != settings.pauses_per_cycle || kept.cycles != settings.cycles ||
        kept.pause_seconds != settings.pause_seconds) {
        return refused(plan, "the job began with the settings " + format_settings(kept) + ", but " +
                                 settings_file_name + " now gives " + format_settings(settings) +
                                 "; restore them, or " + start_over_advice());
    }
    const std::string impossible = impossible_state(found);
    if (!impossible.empty()) {
        return refused(plan, "damaged: " + impossible + "; " + start_over_advice());
    }
    plan.state = found;
    if (found.done) {
        plan.kind = resume_kind::done;
        return plan;
    }
    plan.kind = resume_kind::resume;
    plan.state.run = run_record::none;
    plan.state.run_since_ms = 0;
    plan.state.run_since_monotonic_ms = -1;
    plan.state.run_pid = 0;
    plan.state.run_ticks = 0;
    if (found.pause_under_way) {
        // By the wall clock, which went on while the job was down; a clock set back since
        // would make the pause longer than one, so it is capped there.
        const std::int64_t whole = std::int64_t{at_least_zero(settings.pause_seconds)} * 1000;
        plan.pause_left_ms =
            std::min(std::max<std::int64_t>(found.pause_due_ms - now_ms, 0), whole);
        plan.state.pause_due_ms = now_ms + plan.pause_left_ms;
        plan.state.pause_due_monotonic_ms = -1;  // the start's own clock: the driver's to read
    }
    return plan;
}

}  // namespace ostrel
