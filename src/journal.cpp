#include "journal.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "display_text.hpp"
#include "numbers.hpp"
#include "signal_names.hpp"

namespace ostrel {

namespace {

// Each event's word, and how many fields follow it on its line.
struct event_form {
    journal_event event;
    const char* word;
    std::size_t fields;
};

constexpr event_form event_forms[] = {
    {journal_event::start, "start", 12},
    {journal_event::resume, "resume", 12},
    {journal_event::run_begin, "run-begin", 3},
    {journal_event::run_end, "run-end", 12},
    {journal_event::pauses_begin, "pauses-begin", 6},
    {journal_event::pauses_end, "pauses-end", 2},
    {journal_event::suspended, "suspended", 1},
    {journal_event::continued, "continued", 1},
    {journal_event::stopped, "stopped", 1},
    {journal_event::done, "done", 1},
    {journal_event::failed, "failed", 1},
    {journal_event::repaired, "repaired", 3},
};

struct verdict_word {
    run_verdict verdict;
    const char* word;
};

constexpr verdict_word verdict_words[] = {
    {run_verdict::ok, "ok"},
    {run_verdict::failed, "failed"},
    {run_verdict::limit, "limit"},
    {run_verdict::stopped, "stopped"},
    {run_verdict::not_started, "not-started"},
};

// The last field of every line: a line cut short anywhere by a crash lacks it, even once the
// next start has ended it with a line feed, and so is never read as whole.
constexpr const char* end_mark = ".";

// Every field is a decimal count well within 64 bits: 18 digits at most.
constexpr std::int64_t largest_number = 999999999999999999;

std::string optional_number(std::int64_t value) { return value < 0 ? "-" : decimal(value); }

// Free text in one field: no tab, line feed or other control byte.
std::string field_text(const std::string& text) {
    std::string field;
    for (const char c : text) {
        field += static_cast<unsigned char>(c) < ' ' || c == 127 ? ' ' : c;
    }
    return field.empty() ? std::string("-") : field;
}

const char* yes_no(bool value) { return value ? "yes" : "no"; }

bool read_number(const std::string& text, std::int64_t& out) {
    return parse_decimal(text, 0, largest_number, out);
}

// The report's elapsed time is negative when the clock was set back during the job.
bool read_signed_number(const std::string& text, std::int64_t& out) {
    return parse_decimal(text, -largest_number, largest_number, out);
}

bool read_optional_number(const std::string& text, std::int64_t& out) {
    if (text == "-") {
        out = -1;
        return true;
    }
    return read_number(text, out);
}

bool read_yes_no(const std::string& text, bool& out) {
    if (text != "yes" && text != "no") {
        return false;
    }
    out = text == "yes";
    return true;
}

bool is_group(const std::string& text) {
    return std::any_of(std::begin(probe_groups), std::end(probe_groups),
                       [&text](const char* group) { return text == group; });
}

// A word without spaces or control bytes, as host names and boot ids are written.
bool is_word(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) > ' ' && c != 127;
    });
}

// "SIGTERM", "SIGRTMIN+3", "SIG32".
bool is_signal_word(const std::string& text) {
    return text.size() > 3 && text.compare(0, 3, "SIG") == 0 &&
           text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+", 3) == std::string::npos;
}

// "0" to "255", a signal, or "-".
bool is_status_word(const std::string& text) {
    std::int64_t code = 0;
    return text == "-" || is_signal_word(text) || (read_number(text, code) && code <= 255);
}

void add(std::string& line, const std::string& field) {
    line += '\t';
    line += field;
}

void add_totals(std::string& line, const journal_totals& totals) {
    add(line, decimal(totals.ok));
    add(line, decimal(totals.failed));
    add(line, decimal(totals.limit));
    add(line, decimal(totals.run_ms));
}

bool read_totals(const std::string* fields, journal_totals& totals) {
    return read_number(fields[0], totals.ok) && read_number(fields[1], totals.failed) &&
           read_number(fields[2], totals.limit) && read_number(fields[3], totals.run_ms);
}

// The fields after the event word of a start or resume line.
bool read_start_fields(const std::string* f, journal_line& line) {
    line.host = f[1];
    line.boot_id = f[2];
    line.cut_short = f[6];
    line.earlier_run = f[7];
    return read_number(f[0], line.pid) && is_word(line.host) && is_word(line.boot_id) &&
           read_number(f[3], line.cycles_done) && read_number(f[4], line.runs_done) &&
           read_number(f[5], line.pauses_done) &&
           (line.cut_short == "-" || is_group(line.cut_short)) &&
           (line.earlier_run == "-" || line.earlier_run == "stopped" ||
            line.earlier_run == "not-found") &&
           read_totals(f + 8, line.totals);
}

bool read_verdict(const std::string& text, run_verdict& verdict) {
    for (const verdict_word& word : verdict_words) {
        if (text == word.word) {
            verdict = word.verdict;
            return true;
        }
    }
    return false;
}

bool read_run_end_fields(const std::string* f, journal_line& line) {
    line.group = f[1];
    line.status = f[3];
    return read_number(f[0], line.cycle) && is_group(line.group) &&
           read_verdict(f[2], line.verdict) && is_status_word(line.status) &&
           read_yes_no(f[4], line.killed) && read_number(f[5], line.run_ms) &&
           read_optional_number(f[6], line.stderr_from) &&
           read_optional_number(f[7], line.stderr_to) && read_totals(f + 8, line.totals);
}

bool read_fields(const std::string* f, journal_line& line) {
    switch (line.event) {
        case journal_event::start:
        case journal_event::resume:
            return read_start_fields(f, line);
        case journal_event::run_begin:
            line.group = f[1];
            return read_number(f[0], line.cycle) && is_group(line.group) &&
                   read_number(f[2], line.shell_pid);
        case journal_event::run_end:
            return read_run_end_fields(f, line);
        case journal_event::pauses_begin:
            return read_number(f[0], line.cycle) && read_number(f[1], line.first) &&
                   read_number(f[2], line.count) && read_number(f[3], line.pause_ms) &&
                   read_number(f[4], line.last_due_ms) && read_yes_no(f[5], line.resumed);
        case journal_event::pauses_end:
            return read_number(f[0], line.cycle) && read_number(f[1], line.count);
        case journal_event::suspended:
        case journal_event::continued:
        case journal_event::stopped:
            line.signal = f[0];
            return is_signal_word(line.signal);
        case journal_event::done:
            return read_signed_number(f[0], line.elapsed_ms);
        case journal_event::failed:
            line.why = f[0];
            return !line.why.empty() && field_text(line.why) == line.why;
        case journal_event::repaired:
            line.host = f[1];
            line.records = f[2];
            return read_number(f[0], line.pid) && is_word(line.host) && is_word(line.records);
    }
    return false;
}

}  // namespace

bool carries_totals(journal_event event) {
    return event == journal_event::start || event == journal_event::resume ||
           event == journal_event::run_end;
}

const char* journal_event_name(journal_event event) {
    for (const event_form& form : event_forms) {
        if (form.event == event) {
            return form.word;
        }
    }
    return "?";
}

const char* run_verdict_name(run_verdict verdict) {
    for (const verdict_word& word : verdict_words) {
        if (word.verdict == verdict) {
            return word.word;
        }
    }
    return "?";
}

std::string format_wait_status(int status) {
    if (status >= 0 && WIFEXITED(status)) {
        return decimal(WEXITSTATUS(status));
    }
    if (status >= 0 && WIFSIGNALED(status)) {
        return journal_signal_name(WTERMSIG(status));
    }
    return "-";
}

void count_run(journal_totals& totals, run_verdict verdict, std::int64_t run_ms) {
    switch (verdict) {
        case run_verdict::ok:
            ++totals.ok;
            break;
        case run_verdict::failed:
        case run_verdict::not_started:
            ++totals.failed;
            break;
        case run_verdict::limit:
            ++totals.limit;
            break;
        case run_verdict::stopped:
            return;  // it runs again, and is counted then
    }
    totals.run_ms += std::max<std::int64_t>(run_ms, 0);
}

std::string journal_header() {
    return std::string(journal_format_name) + " " + decimal(journal_format_version) +
           "\ttime_ms\tstart\tevent\tfields of the event\t" + end_mark + "\n";
}

std::string format_journal_line(const journal_line& line) {
    std::string text = decimal(line.time_ms);
    add(text, decimal(line.start));
    add(text, journal_event_name(line.event));
    switch (line.event) {
        case journal_event::start:
        case journal_event::resume:
            add(text, decimal(line.pid));
            add(text, state_word(line.host));
            add(text, state_word(line.boot_id));
            add(text, decimal(line.cycles_done));
            add(text, decimal(line.runs_done));
            add(text, decimal(line.pauses_done));
            add(text, state_word(line.cut_short));
            add(text, state_word(line.earlier_run));
            add_totals(text, line.totals);
            break;
        case journal_event::run_begin:
            add(text, decimal(line.cycle));
            add(text, line.group);
            add(text, decimal(line.shell_pid));
            break;
        case journal_event::run_end:
            add(text, decimal(line.cycle));
            add(text, line.group);
            add(text, run_verdict_name(line.verdict));
            add(text, line.status);
            add(text, yes_no(line.killed));
            add(text, decimal(line.run_ms));
            add(text, optional_number(line.stderr_from));
            add(text, optional_number(line.stderr_to));
            add_totals(text, line.totals);
            break;
        case journal_event::pauses_begin:
            add(text, decimal(line.cycle));
            add(text, decimal(line.first));
            add(text, decimal(line.count));
            add(text, decimal(line.pause_ms));
            add(text, decimal(line.last_due_ms));
            add(text, yes_no(line.resumed));
            break;
        case journal_event::pauses_end:
            add(text, decimal(line.cycle));
            add(text, decimal(line.count));
            break;
        case journal_event::suspended:
        case journal_event::continued:
        case journal_event::stopped:
            add(text, line.signal);
            break;
        case journal_event::done:
            add(text, decimal(line.elapsed_ms));
            break;
        case journal_event::failed:
            add(text, field_text(line.why));
            break;
        case journal_event::repaired:
            add(text, decimal(line.pid));
            add(text, state_word(line.host));
            add(text, state_word(line.records));
            break;
    }
    add(text, end_mark);
    text += '\n';
    return text;
}

bool parse_journal_line(const std::string& text, journal_line& line) {
    if (text.size() > journal_line_limit) {
        return false;
    }
    const std::vector<std::string> fields = split_at(text, '\t');
    if (fields.size() < 3) {
        return false;
    }
    journal_line read;
    if (!read_number(fields[0], read.time_ms) || !read_number(fields[1], read.start) ||
        read.start < 1) {
        return false;
    }
    const auto* const form = std::find_if(
        std::begin(event_forms), std::end(event_forms),
        [&fields](const event_form& candidate) { return fields[2] == candidate.word; });
    if (form == std::end(event_forms) || fields.size() != 3 + form->fields + 1 ||
        fields.back() != end_mark) {
        return false;
    }
    read.event = form->event;
    if (!read_fields(fields.data() + 3, read)) {
        return false;
    }
    line = read;
    return true;
}

bool peek_journal_line(const std::string& text, journal_peek& peek) {
    // In place, with nothing copied: a reader passes over thousands of lines this way.
    const std::string_view view(text);
    const std::size_t size = view.size();
    if (size > journal_line_limit || size < 2 || view[size - 2] != '\t' ||
        view.substr(size - 1) != end_mark) {
        return false;
    }
    const std::size_t first = view.find('\t');
    const std::size_t second = view.find('\t', first + 1);
    const std::size_t third =
        second == std::string_view::npos ? second : view.find('\t', second + 1);
    std::int64_t time_ms = 0;
    std::int64_t start = 0;
    if (third == std::string_view::npos ||
        !parse_decimal(view.substr(0, first), 0, largest_number, time_ms) ||
        !parse_decimal(view.substr(first + 1, second - first - 1), 1, largest_number, start)) {
        return false;
    }
    const std::string_view word = view.substr(second + 1, third - second - 1);
    for (const event_form& form : event_forms) {
        if (word == form.word) {
            peek.time_ms = time_ms;
            peek.start = start;
            peek.event = form.event;
            return true;
        }
    }
    return false;
}

journal_line describe_start(bool resume, const job_state& at, const job_state& found,
                            bool earlier_found) {
    journal_line line;
    line.event = resume ? journal_event::resume : journal_event::start;
    line.cycles_done = at.cycles_done;
    line.runs_done = at.runs_done;
    line.pauses_done = at.pauses_done;
    const bool under_way = found.run != run_record::none;
    if (under_way && found.runs_done >= 0 && found.runs_done < probe_group_count) {
        line.cut_short = probe_groups[static_cast<std::size_t>(found.runs_done)];
    }
    // What was found is stopped before anything else is done: the line says so ahead.
    line.earlier_run = earlier_found ? "stopped" : under_way ? "not-found" : "-";
    return line;
}

std::int64_t last_pause_due(std::int64_t now_ms, std::int64_t count, std::int64_t pause_ms,
                            std::int64_t first_left_ms) {
    if (count <= 0) {
        return now_ms;
    }
    const std::int64_t whole = std::max<std::int64_t>(pause_ms, 0);
    const std::int64_t first = first_left_ms >= 0 ? first_left_ms : whole;
    // Billions of pauses of weeks would pass any calendar: the end of the year 9999 caps it.
    return saturating_add(std::min(now_ms + first, latest_state_ms),
                          saturating_multiply(count - 1, whole, latest_state_ms), latest_state_ms);
}

bool take_tail_line(journal_tail& tail, const std::string& text) {
    journal_line line;
    if (!parse_journal_line(text, line)) {
        return false;
    }
    if (tail.last_start == 0) {
        tail.last_start = line.start;
    }
    if (line.event == journal_event::done && !tail.has_done) {
        tail.has_done = true;
        tail.done_elapsed_ms = line.elapsed_ms;
    }
    if (carries_totals(line.event)) {
        tail.totals = line.totals;
        tail.has_totals = true;
        return true;
    }
    return false;
}

namespace {

// The version that a header line names; 0 if it names none.
int header_version(const std::string& text, std::size_t prefix_size) {
    std::int64_t version = 0;
    const std::string word = text.substr(prefix_size, text.find('\t') - prefix_size);
    return read_number(word, version) && version <= INT32_MAX ? static_cast<int>(version) : 0;
}

void count_group_run(journal_reading& reading, const journal_line& line) {
    const auto* const group =
        std::find_if(std::begin(probe_groups), std::end(probe_groups),
                     [&line](const char* name) { return line.group == name; });
    count_run(reading.groups[static_cast<std::size_t>(group - std::begin(probe_groups))],
              line.verdict, line.run_ms);
}

// A done, stopped or failed line ends the last start of its ordinal: a journal may hold
// more than one job, each counting its starts on from the one before.
void end_start(journal_reading& reading, const journal_line& line) {
    const auto ended = std::find_if(
        reading.starts.rbegin(), reading.starts.rend(),
        [&line](const journal_start_record& start) { return start.line.start == line.start; });
    if (ended == reading.starts.rend()) {
        return;
    }
    switch (line.event) {
        case journal_event::done:
            ended->ending = start_ending::done;
            ended->detail.clear();
            break;
        case journal_event::stopped:
            ended->ending = start_ending::stopped;
            ended->detail = line.signal;
            break;
        default:
            ended->ending = start_ending::failed;
            ended->detail = line.why;
            break;
    }
}

void take_line(journal_reading& reading, const journal_line& line) {
    reading.has_last = true;
    reading.last = line;
    switch (line.event) {
        case journal_event::start:
            // A new job: the runs counted are the current job's.
            std::fill(std::begin(reading.groups), std::end(reading.groups), journal_totals{});
            reading.starts.push_back({line, start_ending::none, {}});
            reading.has_done = false;
            break;
        case journal_event::resume:
            reading.starts.push_back({line, start_ending::none, {}});
            break;
        case journal_event::run_end:
            count_group_run(reading, line);
            break;
        case journal_event::done:
            reading.has_done = true;
            reading.done_elapsed_ms = line.elapsed_ms;
            end_start(reading, line);
            break;
        case journal_event::stopped:
        case journal_event::failed:
            end_start(reading, line);
            break;
        case journal_event::run_begin:
        case journal_event::pauses_begin:
        case journal_event::pauses_end:
        case journal_event::suspended:
        case journal_event::continued:
        case journal_event::repaired:
            break;
    }
}

}  // namespace

journal_reading read_journal(const std::string& text) {
    journal_reading reading;
    const std::string header_start = std::string(journal_format_name) + " ";
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            ++reading.skipped;  // cut short by a crash: no line feed
            break;
        }
        const std::string text_line = text.substr(at, end - at);
        journal_line line;
        if (text_line.compare(0, header_start.size(), header_start) == 0) {
            if (at == 0) {
                reading.version = header_version(text_line, header_start.size());
            }
        } else if (parse_journal_line(text_line, line)) {
            take_line(reading, line);
        } else {
            ++reading.skipped;
        }
        at = end + 1;
    }
    return reading;
}

}  // namespace ostrel
