/*
 * Keeps a job's state as short text lines in a file, reads it back, plans how a start goes on from
 * it, and clears away the processes an earlier start left running. Reading has two stages:
 * `parse_job_state` checks the form of the text, then `plan_resume` compares the settings and lets
 * `impossible_state` judge whether the counts make sense. The plan's `earlier` keeps the recorded
 * run for `stop_earlier_run`, while its `state` has that run cleared. Writer and parser share one
 * fixed order of lines, so they must change together. The state file is replaced through one fixed
 * temporary name, which allows one writer at a time in a directory; `lock_job_directory` provides
 * that.
 */
#include "job_state.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "probe_invocation.hpp"
#include "report_files.hpp"

namespace ostrel {

namespace {

// A state file is a few hundred bytes; anything much larger is not one.
constexpr std::size_t state_size_limit = 4096;
// How often the processes of an earlier run are looked at while they are being stopped.
constexpr long stop_poll_ns = 10000000;

constexpr const char* how_to_start_over = "to start a new job here, empty ";

}  // namespace

std::string start_over_advice() { return std::string(how_to_start_over) + state_file_name; }

namespace {

std::string empty_it() { return start_over_advice(); }

// The lines of how far the job has come, in order.
const char* const position_keys[] = {"cycles_done", "runs_done", "pauses_done"};

// A signed decimal integer of `text`, all of it, within [low, high].
bool parse_integer(const std::string& text, long long low, long long high, long long& out) {
    // Twenty characters hold the longest 64-bit value, "-9223372036854775808". Longer text is
    // refused even when it is a small number padded with zeros.
    if (text.empty() || text.size() > 20) {
        return false;
    }
    std::size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size()) {
        return false;
    }
    // The digits are checked by hand because `strtoll` would skip leading white space, accept a
    // "+" and stop quietly at the first other character: " 12", "+12" and "12x" all fail here.
    for (std::size_t j = i; j < text.size(); ++j) {
        if (text[j] < '0' || text[j] > '9') {
            return false;
        }
    }
    // On overflow `strtoll` returns a clamped value and sets `errno`, which it does not clear on
    // success, so it must be zero beforehand. `out` is left alone on failure.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || value < low || value > high) {
        return false;
    }
    out = value;
    return true;
}

// No sign is accepted, since `strtoull` would turn "-1" into the largest value instead of failing.
// Unlike `parse_integer`, this writes `out` even when the number overflows, so a caller must not
// use it after a false return.
bool parse_unsigned(const std::string& text, unsigned long long& out) {
    if (text.empty() || text.size() > 20 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    errno = 0;
    out = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0;
}

// Splits at every single space without merging neighbours: "a  b" gives "a", "" and "b", so a
// doubled space changes the word count and the line is refused. An empty line gives one empty
// word, so `words[0]` exists for any line.
std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    std::size_t start = 0;
    for (;;) {
        const std::size_t space = line.find(' ', start);
        // With no further space, `space - start` is still larger than the rest of the line, and
        // `substr` cuts it to what is there.
        words.push_back(line.substr(start, space - start));
        if (space == std::string::npos) {
            return words;
        }
        start = space + 1;
    }
}

// The reading of one state, line by line, in the fixed order of its facts.
struct state_parse {
    // `next` is the index of the first line not yet taken, and `why` holds the reason of the
    // failure that ended the parse.
    std::vector<std::string> lines;
    std::size_t next = 0;
    std::string why;
};

// The words of the next line if it starts with `key` and has `count` words after it.
bool take_line(state_parse& parse, const char* key, std::size_t count,
               std::vector<std::string>& words) {
    if (parse.next >= parse.lines.size()) {
        parse.why = std::string("it ends before its line \"") + key + "\"";
        return false;
    }
    words = words_of(parse.lines[parse.next]);
    const std::size_t number = parse.next + 1;
    // The line counts as taken even if it proves wrong below. That does no harm because the
    // callers stop at the first false; a caller that tried another key after a failure would look
    // at the following line.
    ++parse.next;
    if (words[0] != key) {
        parse.why = "line " + std::to_string(number) + " is not its line \"" + key + "\"";
        return false;
    }
    if (words.size() != count + 1) {
        parse.why = "its line \"" + std::string(key) + "\" is malformed";
        return false;
    }
    // With the key dropped, callers find the values from index 0.
    words.erase(words.begin());
    return true;
}

// Returns false in every case, so that a caller can record the reason and fail in one expression.
bool bad_value(state_parse& parse, const char* key) {
    parse.why = std::string("its line \"") + key + "\" is malformed";
    return false;
}

bool take_number(state_parse& parse, const char* key, long long low, long long high,
                 long long& out) {
    std::vector<std::string> words;
    if (!take_line(parse, key, 1, words)) {
        return false;
    }
    return parse_integer(words[0], low, high, out) || bad_value(parse, key);
}

// The words after `key` on the next line, however many.
bool take_words(state_parse& parse, const char* key, std::vector<std::string>& words) {
    // The count comes from the line itself, so `take_line` can fail only on a missing line or a
    // wrong key, and the caller tells the forms apart by their word count. `words_of` gives at
    // least one word, so the subtraction cannot wrap.
    const std::size_t count =
        parse.next < parse.lines.size() ? words_of(parse.lines[parse.next]).size() - 1 : 0;
    return take_line(parse, key, count, words);
}

// Negative settings are accepted and kept as written, because `plan_resume` compares them with the
// settings file number by number; where they are used for counting, `at_least_zero` takes them as
// 0. `settings` is changed only once all three words have parsed.
bool take_settings(state_parse& parse, job_settings& settings) {
    std::vector<std::string> words;
    if (!take_line(parse, "settings", 3, words)) {
        return false;
    }
    long long values[3] = {};
    for (std::size_t i = 0; i < 3; ++i) {
        if (!parse_integer(words[i], INT32_MIN, INT32_MAX, values[i])) {
            return bad_value(parse, "settings");
        }
    }
    settings.pauses_per_cycle = static_cast<std::int32_t>(values[0]);
    settings.cycles = static_cast<std::int32_t>(values[1]);
    settings.pause_seconds = static_cast<std::int32_t>(values[2]);
    return true;
}

bool take_position(state_parse& parse, job_state& state) {
    long long number = 0;
    if (!take_number(parse, "start_ms", INT64_MIN, INT64_MAX, number)) {
        return false;
    }
    state.start_ms = number;
    // These pointers must stay in the order of `position_keys`, as both are walked with one index.
    // Only negative counts are refused here; whether a count fits the job is left to
    // `impossible_state`.
    std::int32_t* const position[] = {&state.cycles_done, &state.runs_done, &state.pauses_done};
    for (std::size_t i = 0; i < 3; ++i) {
        if (!take_number(parse, position_keys[i], 0, INT32_MAX, number)) {
            return false;
        }
        *position[i] = static_cast<std::int32_t>(number);
    }
    return true;
}

// "run none", "run starting TICKS" or "run shell PID TICKS".
bool take_run(state_parse& parse, job_state& state) {
    std::vector<std::string> words;
    if (!take_words(parse, "run", words)) {
        return false;
    }
    // The forms below test the word count before they index the words. A shell's PID must be at
    // least 1, since 0 and negative numbers do not name a single process.
    long long pid = 0;
    if (words.size() == 1 && words[0] == "none") {
        state.run = run_record::none;
    } else if (words.size() == 2 && words[0] == "starting" &&
               parse_unsigned(words[1], state.run_ticks)) {
        state.run = run_record::starting;
    } else if (words.size() == 3 && words[0] == "shell" &&
               parse_integer(words[1], 1, INT32_MAX, pid) &&
               parse_unsigned(words[2], state.run_ticks)) {
        state.run = run_record::shell;
        state.run_pid = static_cast<pid_t>(pid);
    } else {
        return bad_value(parse, "run");
    }
    return true;
}

// "pause none" or "pause due MS".
bool take_pause(state_parse& parse, job_state& state) {
    std::vector<std::string> words;
    if (!take_words(parse, "pause", words)) {
        return false;
    }
    long long due = 0;
    if (words.size() == 1 && words[0] == "none") {
        state.pause_under_way = false;
    } else if (words.size() == 2 && words[0] == "due" &&
               parse_integer(words[1], INT64_MIN, INT64_MAX, due)) {
        state.pause_under_way = true;
        state.pause_due_ms = due;
    } else {
        return bad_value(parse, "pause");
    }
    return true;
}

bool take_end(state_parse& parse, job_state& state) {
    std::vector<std::string> words;
    if (!take_line(parse, "progress", 1, words)) {
        return false;
    }
    // Any single word is accepted here; `impossible_state` later compares it with the text that
    // the counts call for.
    state.progress = words[0];
    if (!take_line(parse, "done", 1, words)) {
        return false;
    }
    if (words[0] != "yes" && words[0] != "no") {
        return bad_value(parse, "done");
    }
    state.done = words[0] == "yes";
    // A file cut off exactly at a line's end has no unfinished last line to give it away, so the
    // closing "end" is what shows that it is whole. Anything after it is refused too.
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

// The order of these calls is the order in which `format_job_state` writes the lines. The chain
// stops at the first failure, so `why` names the first bad line.
bool take_facts(state_parse& parse, job_state& state) {
    return take_settings(parse, state.settings) && take_position(parse, state) &&
           take_run(parse, state) && take_pause(parse, state) && take_end(parse, state);
}

std::int32_t at_least_zero(std::int32_t value) { return value > 0 ? value : 0; }

std::int64_t pause_length_ms(const job_settings& settings) {
    // Widened before multiplying: 2147483647 seconds make 2147483647000 ms, far beyond 32 bits.
    return std::int64_t{at_least_zero(settings.pause_seconds)} * 1000;
}

// Reads /proc/PID/<what> whole; empty if it cannot.
std::string read_proc(pid_t pid, const char* what) {
    char path[64];
    static_cast<void>(std::snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), what));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    std::string text;
    char buffer[1024];
    ssize_t got = 0;
    // Reads until the end because files under /proc do not tell their length beforehand. It stops
    // once `state_size_limit` bytes are held, so a very long text comes back cut, and a read error
    // ends it with what was read so far.
    while ((got = read(fd, buffer, sizeof buffer)) > 0 && text.size() < state_size_limit) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    static_cast<void>(close(fd));
    return text;
}

// Compares device and inode, so the way a path is spelled does not matter. `stat` follows the
// `cwd` link; if the process has ended or its directory may not be looked at, the answer is false.
bool same_directory(pid_t pid, const struct stat& here) {
    char path[64];
    static_cast<void>(std::snprintf(path, sizeof path, "/proc/%d/cwd", static_cast<int>(pid)));
    struct stat there {};
    return stat(path, &there) == 0 && there.st_dev == here.st_dev && there.st_ino == here.st_ino;
}

// Whether `argv` (NUL-separated) is the run of `group`: its shell as started, or what the
// shell may have become by exec, `timeout` with the probe's command line.
bool runs_group(const std::string& argv, const char* group) {
    char command[probe_command_size];
    if (!format_probe_command(command, group)) {
        return false;
    }
    // The kernel ends each argument with a NUL, the last one included. Comparing the whole text
    // therefore demands exactly three arguments: "sh", "-c" and the command.
    const std::string shell = std::string("sh") + '\0' + "-c" + '\0' + command + '\0';
    if (argv == shell) {
        return true;
    }
    const std::string probe = std::string(time_limit_program) + '\0' +
                              std::to_string(probe_time_limit_seconds) + '\0' + "./" +
                              probe_executable_name + '\0';
    // The length 5 is needed because the literal begins with a NUL: without it the string would be
    // empty. The NULs around "run" and after the group make whole arguments match, so a group
    // whose name merely begins with this one does not.
    const std::string run_group = std::string("\0run\0", 5) + group + '\0';
    return argv.rfind(probe, 0) == 0 && argv.find(run_group) != std::string::npos;
}

// The run an earlier start was starting when it ended, before it could record its shell:
// processes of this directory, started since, that run the probe command of that group.
std::vector<process_entry> find_starting_run(const job_state& earlier,
                                             const std::vector<process_entry>& all) {
    std::vector<process_entry> found;
    struct stat here {};
    // `runs_done` is the index of the group being run, so it must be below `probe_group_count`
    // before it is used on `probe_groups`.
    if (earlier.runs_done >= probe_group_count || stat(".", &here) != 0) {
        return found;
    }
    const char* group = probe_groups[static_cast<std::size_t>(earlier.runs_done)];
    const pid_t self = getpid();
    for (const process_entry& process : all) {
        // The comparisons that need no system call come first, so that /proc is read only for
        // processes that are recent enough.
        if (process.pid != self && process.start_ticks >= earlier.run_ticks &&
            same_directory(process.pid, here) &&
            runs_group(read_proc(process.pid, "cmdline"), group)) {
            found.push_back(process);
        }
    }
    return found;
}

// A signal may end the sleep early; the loop that calls this then merely looks again sooner.
void pause_briefly() {
    const timespec moment{0, stop_poll_ns};
    nanosleep(&moment, nullptr);
}

// A zombie ('Z') or dead ('X') process runs no more code. A zombie stays listed until its parent
// collects it, so waiting for it to vanish could take the whole grace time for nothing.
bool gone(const process_entry& process) { return process.state == 'Z' || process.state == 'X'; }

}  // namespace

std::string format_settings(const job_settings& settings) {
    return std::to_string(settings.pauses_per_cycle) + " " + std::to_string(settings.cycles) + " " +
           std::to_string(settings.pause_seconds);
}

// The lines must match `take_facts` in order, keys and word counts. A job with settings 2 3 60
// that has finished one run has "settings 2 3 60", its start time, then "cycles_done 0",
// "runs_done 1" and "pauses_done 0", followed by the run, the pause, the progress, "done no" and
// "end".
std::string format_job_state(const job_state& state) {
    std::string text =
        std::string(state_format_name) + " " + std::to_string(state_format_version) + "\n";
    text += "settings " + format_settings(state.settings) + "\n";
    text += "start_ms " + std::to_string(state.start_ms) + "\n";
    text += "cycles_done " + std::to_string(state.cycles_done) + "\n";
    text += "runs_done " + std::to_string(state.runs_done) + "\n";
    text += "pauses_done " + std::to_string(state.pauses_done) + "\n";
    switch (state.run) {
        case run_record::none:
            text += "run none\n";
            break;
        case run_record::starting:
            text += "run starting " + std::to_string(state.run_ticks) + "\n";
            break;
        case run_record::shell:
            text += "run shell " + std::to_string(state.run_pid) + " " +
                    std::to_string(state.run_ticks) + "\n";
            break;
    }
    text += state.pause_under_way ? "pause due " + std::to_string(state.pause_due_ms) + "\n"
                                  : std::string("pause none\n");
    // Written as it is, so `progress` must be one word without a space or line feed, or the file
    // could not be read back.
    text += "progress " + state.progress + "\n";
    text += state.done ? "done yes\n" : "done no\n";
    text += "end\n";
    return text;
}

state_reading parse_job_state(const std::string& text, job_state& state, std::string* why) {
    if (text.find_first_not_of(" \t\n") == std::string::npos) {
        return state_reading::empty;
    }
    state_parse parse;
    std::size_t start = 0;
    // Each line must end with a line feed, so an unfinished tail betrays a write that was cut off.
    // The text is known not to be blank here, so at least one line results and `lines[0]` exists.
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            *why = "its last line is cut short";
            return state_reading::damaged;
        }
        parse.lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (text.find('\0') != std::string::npos) {
        *why = "it holds a NUL byte";
        return state_reading::damaged;
    }
    // The space belongs to the prefix, so that a longer name beginning with this one is not
    // accepted.
    const std::string format = std::string(state_format_name) + " ";
    if (parse.lines[0].rfind(format, 0) != 0) {
        *why = "it is not a state file of this program";
        return state_reading::damaged;
    }
    long long version = 0;
    if (!parse_integer(parse.lines[0].substr(format.size()), 1, INT32_MAX, version)) {
        *why = "its format line is malformed";
        return state_reading::damaged;
    }
    if (version != state_format_version) {
        *why = "it is of format version " + std::to_string(version) +
               ", newer than this program's " + std::to_string(state_format_version);
        return state_reading::newer;
    }
    parse.next = 1;
    // Filled apart from the caller's `state`, which changes only when the whole text has been
    // read.
    job_state read;
    if (!take_facts(parse, read)) {
        *why = parse.why;
        return state_reading::damaged;
    }
    state = read;
    return state_reading::read;
}

// Progress moves with pauses, not runs, and is that of the last pause done, counted from 0. With 2
// cycles of 3 pauses, one cycle and two pauses done ask for the fraction of cycle 1, pause 1.
std::string position_progress(const job_state& state) {
    const job_settings& settings = state.settings;
    if (state.pauses_done > 0) {
        return format_progress_fraction(progress_fraction(
            state.cycles_done, state.pauses_done - 1, settings.cycles, settings.pauses_per_cycle));
    }
    // No pause of this cycle is done yet, so the last one was the final pause of the cycle before.
    // With 2 cycles of 3 pauses and one cycle done, that is cycle 0, pause 2. A job without pauses
    // stays at the start text.
    if (state.cycles_done > 0 && settings.pauses_per_cycle > 0) {
        return format_progress_fraction(
            progress_fraction(state.cycles_done - 1, settings.pauses_per_cycle - 1, settings.cycles,
                              settings.pauses_per_cycle));
    }
    return progress_start_text;
}

// Turns a full cycle into the start of the next one: with 2 pauses a cycle, all runs and 2 pauses
// done become one more cycle with both counts at 0. With no pauses the last run completes the
// cycle. `impossible_state` refuses a full cycle that has not been carried over this way.
void normalize_position(job_state& state) {
    if (state.runs_done >= probe_group_count &&
        state.pauses_done >= at_least_zero(state.settings.pauses_per_cycle)) {
        ++state.cycles_done;
        state.runs_done = 0;
        state.pauses_done = 0;
    }
}

std::string impossible_state(const job_state& state) {
    const std::int32_t cycles = at_least_zero(state.settings.cycles);
    const std::int32_t pauses = at_least_zero(state.settings.pauses_per_cycle);
    const bool at_end = state.cycles_done == cycles;
    if (state.cycles_done > cycles) {
        return "it has more cycles done than the job has";
    }
    // With 3 pauses a cycle, `pauses_done` may be 0 to 2, since the third completes the cycle;
    // with none it must be 0, which is why the limit is at least 1. Pauses come after all runs of
    // a cycle, so one done demands every run done. At the end both counts are 0.
    if (state.runs_done > probe_group_count || state.pauses_done >= std::max(pauses, 1) ||
        (at_end && (state.runs_done != 0 || state.pauses_done != 0)) ||
        (state.pauses_done > 0 && state.runs_done != probe_group_count) ||
        (state.runs_done == probe_group_count && pauses == 0)) {
        return "its runs and pauses done do not fit a cycle of the job";
    }
    if (state.run != run_record::none &&
        (at_end || state.runs_done == probe_group_count || state.done)) {
        return "it has a run under way where the job has none to run";
    }
    // A pause belongs after the last run of a cycle and never beside a run.
    if (state.pause_under_way && (at_end || state.runs_done != probe_group_count ||
                                  state.run != run_record::none || state.done)) {
        return "it has a pause under way where the job has none to make";
    }
    if (state.done && !at_end) {
        return "it is done before the job's end";
    }
    // The counts determine the progress text, so the stored copy serves as a check on them.
    const std::string progress = state.done ? progress_end_text : position_progress(state);
    if (state.progress != progress) {
        return "its progress " + state.progress + " is not the job's " + progress +
               " at that point";
    }
    return {};
}

resume_plan plan_resume(const job_settings& settings, state_reading reading, const job_state& found,
                        const std::string& why, std::int64_t now_ms) {
    resume_plan plan;
    plan.earlier = found;
    switch (reading) {
        case state_reading::empty:
            plan.kind = resume_kind::new_job;
            plan.state.settings = settings;
            plan.state.start_ms = now_ms;
            // A new job has no run recorded, so `stop_earlier_run` has nothing to do when given
            // this.
            plan.earlier = plan.state;
            return plan;
        case state_reading::newer:
            plan.kind = resume_kind::refuse;
            plan.reason = std::string(state_file_name) + ": " + why +
                          ": a newer program wrote it; run that one, or " + empty_it();
            return plan;
        case state_reading::damaged:
            plan.kind = resume_kind::refuse;
            plan.reason = std::string(state_file_name) + ": damaged: " + why + "; " + empty_it();
            return plan;
        case state_reading::read:
            break;
    }
    // The counts are positions in cycles of a certain shape and mean nothing under other settings.
    // This comes before `impossible_state`, so edited settings are reported as such and not as
    // damage. The raw numbers are compared: -1 and 0 pauses differ although both mean none.
    const job_settings& kept = found.settings;
    if (kept.pauses_per_cycle != settings.pauses_per_cycle || kept.cycles != settings.cycles ||
        kept.pause_seconds != settings.pause_seconds) {
        plan.kind = resume_kind::refuse;
        plan.reason = std::string(state_file_name) + ": the job began with the settings " +
                      format_settings(kept) + ", but " + settings_file_name + " now gives " +
                      format_settings(settings) + "; restore them, or " + empty_it();
        return plan;
    }
    const std::string impossible = impossible_state(found);
    if (!impossible.empty()) {
        plan.kind = resume_kind::refuse;
        plan.reason = std::string(state_file_name) + ": damaged: " + impossible + "; " + empty_it();
        return plan;
    }
    plan.state = found;
    if (found.done) {
        plan.kind = resume_kind::done;
        return plan;
    }
    plan.kind = resume_kind::resume;
    // `runs_done` does not count the interrupted run, so it is due again from its beginning.
    // `plan.earlier` still has its record.
    plan.state.run = run_record::none;
    plan.state.run_pid = 0;
    plan.state.run_ticks = 0;
    if (found.pause_under_way) {
        // By the wall clock, which went on while the job was down; a clock set back since
        // would make the pause longer than one, so it is capped there.
        const std::int64_t whole = pause_length_ms(settings);
        // For a pause of 60000 ms due at 100000: at 70000 there are 30000 left, at 130000 none,
        // and at 10000 the 90000 are cut to 60000. The due time is then set anew, to 70000 in the
        // last case, so that it agrees with what is left.
        plan.pause_left_ms =
            std::min(std::max<std::int64_t>(found.pause_due_ms - now_ms, 0), whole);
        plan.state.pause_due_ms = now_ms + plan.pause_left_ms;
    }
    return plan;
}

// Picks from the fresh list `all` the processes of a run, starting from those in `known`. The
// entries returned are those of `all`, so processes that have ended drop out and the rest carry
// their present state.
std::vector<process_entry> select_earlier_run(const std::vector<process_entry>& all,
                                              const std::vector<process_entry>& known,
                                              unsigned long long since) {
    std::vector<process_entry> run;
    std::vector<bool> taken(all.size(), false);
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (std::any_of(known.begin(), known.end(),
                        [&](const process_entry& entry) { return same_process(entry, all[i]); })) {
            run.push_back(all[i]);
            taken[i] = true;
        }
    }
    // Each pass takes in the children of what is taken, and the members of the groups that
    // it leads; until a pass finds nothing new.
    for (bool found = true; found;) {
        found = false;
        for (std::size_t i = 0; i < all.size(); ++i) {
            // A process older than the run cannot have come from it, even if its parent or group
            // number matches.
            if (taken[i] || all[i].start_ticks < since) {
                continue;
            }
            // With shell 100, its child 101 and grandchild 102, 102 may be listed before 101 and
            // is then found in the next pass. If 101 has already ended, 102 is still found if its
            // group is 100. Each further pass needs a new find, so the loop ends.
            const bool belongs =
                std::any_of(run.begin(), run.end(), [&](const process_entry& member) {
                    return all[i].parent == member.pid || all[i].group == member.pid;
                });
            if (belongs) {
                run.push_back(all[i]);
                taken[i] = true;
                found = true;
            }
        }
    }
    return run;
}

// Without a FIFO's wait, and without changing the access time where the system allows it
// (the owner's files): looking at a job directory leaves it as it was.
int open_quietly(const char* name) {
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    const int fd = open(name, flags | O_NOATIME);
    // Linux answers EPERM when `O_NOATIME` is asked for by someone who does not own the file. Any
    // other failure returns with `errno` as set, which `read_job_state_file` relies on.
    return fd < 0 && errno == EPERM ? open(name, flags) : fd;
}

// There are three outcomes: true with the text; false with `present` false when there is no file,
// leaving `err` alone; and false with `present` true when the file is there but could not be read,
// with the reason in `err`.
bool read_job_state_file(std::string& text, bool& present, std::string* err) {
    text.clear();
    const int fd = open_quietly(state_file_name);
    present = fd >= 0 || errno != ENOENT;
    if (fd < 0) {
        if (present) {
            *err =
                std::string(state_file_name) + ": cannot open for reading: " + std::strerror(errno);
        }
        return false;
    }
    struct stat st {};
    // The open file is examined, not its name, so what is checked is what is read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *err = std::string(state_file_name) + ": " +
               (S_ISREG(st.st_mode) ? std::strerror(errno) : "not a regular file");
        static_cast<void>(close(fd));
        return false;
    }
    char buffer[1024];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            *err = std::string(state_file_name) + ": cannot read: " + std::strerror(errno);
            static_cast<void>(close(fd));
            return false;
        }
        // The limit is tested after each block, so at most 4096 + 1024 = 5120 bytes are kept. A
        // longer file is not an error here: its beginning is returned.
        if (got == 0 || text.size() > state_size_limit) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    static_cast<void>(close(fd));
    return true;
}

// The order matters: write the temporary file, flush it, rename it over the state file, flush the
// directory. Whoever reads the state file in between finds the old state or the new one whole.
bool write_job_state_file(const job_state& state, std::string* err) {
    const std::string text = format_job_state(state);
    const auto fail = [err](const char* name, const char* what) {
        *err = std::string(name) + ": " + what + ": " + std::strerror(errno);
        return false;
    };
    // What a start ended in the middle of writing is of no use: only a whole state is renamed.
    if (unlink(state_temp_file_name) != 0 && errno != ENOENT) {
        return fail(state_temp_file_name, "removing failed");
    }
    // O_EXCL and O_NOFOLLOW: never through a link someone put in its place.
    const int fd = open(state_temp_file_name,
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        return fail(state_temp_file_name, "opening for writing failed");
    }
    std::size_t written = 0;
    bool ok = true;
    const char* what = "";
    while (ok && written < text.size()) {
        // `write` may take only part of the text, so the loop goes on from `written`.
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        what = "writing failed";
        written += ok ? static_cast<std::size_t>(n) : 0;
    }
    // Flushed before the rename; otherwise a power failure could leave the new name with contents
    // that never reached the disk.
    if (ok && fsync(fd) != 0) {
        ok = false;
        what = "flushing to disk failed";
    }
    // `close` may overwrite `errno`, which `fail` puts into the message, so the value of the
    // earlier failure is restored unless `close` is itself the step that failed.
    const int saved = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        what = "closing failed";
    } else {
        errno = saved;
    }
    if (!ok) {
        // The message must be made before `unlink`, which could change `errno`.
        fail(state_temp_file_name, what);
        static_cast<void>(unlink(state_temp_file_name));
        return false;
    }
    if (rename(state_temp_file_name, state_file_name) != 0) {
        fail(state_file_name, "replacing failed");
        static_cast<void>(unlink(state_temp_file_name));
        return false;
    }
    // The rename itself is made durable by flushing the directory; some file systems cannot
    // flush a directory and say EINVAL, which leaves nothing more to do.
    const int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return fail(".", "opening the job directory failed");
    }
    // From here on the new state file is already in place: a false return means that it may not
    // survive a power failure, not that the old state is still there.
    if (fsync(dir) != 0 && errno != EINVAL) {
        fail(".", "flushing the job directory to disk failed");
        static_cast<void>(close(dir));
        return false;
    }
    static_cast<void>(close(dir));
    return true;
}

lock_outcome lock_job_directory(std::string* err) {
    // Never closed: the lock lasts as long as the program. Closed on exec, so that no run
    // holds it after the program has ended. A lock taken with fcntl works on NFS, where a
    // lock taken with flock may be local to one machine.
    const int fd =
        open(state_lock_file_name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        *err = std::string(state_lock_file_name) + ": cannot open: " + std::strerror(errno);
        return lock_outcome::failed;
    }
    // Zeroed, so start and length are 0, which covers the file to its end whatever its size. The
    // open file description lock also demands that `l_pid` be 0.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    // The lock of an open file description, which no other open of the file by this program
    // can drop; kernels before 3.15 lack it, and there a process lock does the same here.
    int locked = fcntl(fd, F_OFD_SETLK, &whole);
    if (locked != 0 && errno == EINVAL) {
        locked = fcntl(fd, F_SETLK, &whole);
    }
    if (locked == 0) {
        return lock_outcome::held;
    }
    const int error = errno;
    static_cast<void>(close(fd));
    // POSIX lets a system report a lock held by another with either of these errors.
    if (error == EAGAIN || error == EACCES) {
        *err = std::string(state_lock_file_name) +
               ": locked: another start is running this job in this directory";
        return lock_outcome::busy;
    }
    *err = std::string(state_lock_file_name) + ": cannot lock: " + std::strerror(error);
    return lock_outcome::failed;
}

// Asks the run's processes to end with SIGTERM, and after the grace time kills those left, waiting
// as long again at most. It reports nothing back: it returns when none is alive, when the second
// wait is over or when processes cannot be listed.
void stop_earlier_run(const job_state& earlier) {
    if (earlier.run == run_record::none) {
        return;
    }
    std::vector<process_entry> now;
    if (!list_processes(now)) {
        return;  // without /proc nothing of it can be found
    }
    std::vector<process_entry> known;
    // A PID can be given to another process once the shell has ended, so the start time must match
    // too.
    if (earlier.run == run_record::shell) {
        process_entry shell;
        if (read_process(earlier.run_pid, shell) && shell.start_ticks == earlier.run_ticks &&
            !gone(shell)) {
            known.push_back(shell);
        }
    } else {
        known = find_starting_run(earlier, now);
    }
    if (known.empty()) {
        return;
    }
    const pid_t self = getpid();
    const std::int64_t grace_ms = std::int64_t{probe_kill_grace_seconds} * 1000;
    std::vector<process_entry> asked;
    int sig = SIGTERM;
    std::int64_t deadline_ms = monotonic_ms() + grace_ms;
    for (;;) {
        // `known` carries over from round to round, so a process stays selected after its parent
        // has ended and it has been given another. Ended ones still listed remain in it as well,
        // which keeps the members of their groups in reach, but do not count as alive.
        known = select_earlier_run(now, known, earlier.run_ticks);
        std::vector<process_entry> alive;
        std::copy_if(
            known.begin(), known.end(), std::back_inserter(alive),
            [self](const process_entry& process) { return !gone(process) && process.pid != self; });
        if (alive.empty()) {
            return;
        }
        // SIGKILL is sent in every round, to reach processes that appear in between, whereas
        // `asked` limits SIGTERM to one for each process.
        if (sig == SIGKILL) {
            for (const process_entry& process : alive) {
                signal_process(process, SIGKILL);
            }
        } else {
            // As a stop asks a run: once each, and SIGCONT so that a stopped one can act.
            signal_each_once(alive, asked, SIGTERM, SIGCONT);
        }
        if (monotonic_ms() >= deadline_ms) {
            if (sig == SIGKILL) {
                return;  // stuck in the kernel: left behind rather than waited for forever
            }
            sig = SIGKILL;
            // The kill phase gets a full grace time of its own. `continue` skips the sleep, so the
            // first SIGKILL goes out at once, based on the list already at hand.
            deadline_ms = monotonic_ms() + grace_ms;
            continue;
        }
        pause_briefly();
        if (!list_processes(now)) {
            return;
        }
    }
}

}  // namespace ostrel
