#include "journal.hpp"

#include <sys/wait.h>

#include <algorithm>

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

bool read_number(std::string_view text, std::int64_t& out) {
    return parse_decimal(text, 0, largest_number, out);
}

bool read_optional_number(std::string_view text, std::int64_t& out) {
    if (text == "-") {
        out = -1;
        return true;
    }
    return read_number(text, out);
}

bool read_yes_no(std::string_view text, bool& out) {
    if (text != "yes" && text != "no") {
        return false;
    }
    out = text == "yes";
    return true;
}

bool is_group(std::string_view text) {
    return std::any_of(std::begin(probe_groups), std::end(probe_groups),
                       [text](const char* group) { return text == group; });
}

// A word without spaces or control bytes, as host names and boot ids are written.
bool is_word(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) > ' ' && c != 127;
    });
}

// "SIGTERM", "SIGRTMIN+3", "SIG32".
bool is_signal_word(std::string_view text) {
    return text.size() > 3 && text.substr(0, 3) == "SIG" &&
           text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+", 3) ==
               std::string_view::npos;
}

// "0" to "255", a signal, or "-".
bool is_status_word(std::string_view text) {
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

bool read_totals(const std::string_view* fields, journal_totals& totals) {
    return read_number(fields[0], totals.ok) && read_number(fields[1], totals.failed) &&
           read_number(fields[2], totals.limit) && read_number(fields[3], totals.run_ms);
}

// The fields after the event word of a start or resume line.
bool read_start_fields(const std::string_view* f, journal_line& line) {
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

bool read_verdict(std::string_view text, run_verdict& verdict) {
    for (const verdict_word& word : verdict_words) {
        if (text == word.word) {
            verdict = word.verdict;
            return true;
        }
    }
    return false;
}

bool read_run_end_fields(const std::string_view* f, journal_line& line) {
    line.group = f[1];
    line.status = f[3];
    return read_number(f[0], line.cycle) && is_group(line.group) &&
           read_verdict(f[2], line.verdict) && is_status_word(line.status) &&
           read_yes_no(f[4], line.killed) && read_number(f[5], line.run_ms) &&
           read_optional_number(f[6], line.stderr_from) &&
           read_optional_number(f[7], line.stderr_to) && read_totals(f + 8, line.totals);
}

bool read_fields(const std::string_view* f, journal_line& line) {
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
            // Negative when the clock was set back during the job.
            return parse_decimal(f[0], -largest_number, largest_number, line.elapsed_ms);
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

// Whether lines of `event` carry the job's running counts.
bool carries_totals(journal_event event) {
    return event == journal_event::start || event == journal_event::resume ||
           event == journal_event::run_end;
}

}  // namespace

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

namespace {

// The fields of a line, one after another, up to the next tab or the end.
struct field_cursor {
    std::string_view rest;
    bool more = true;
};

bool next_field(field_cursor& cursor, std::string_view& field) {
    if (!cursor.more) {
        return false;
    }
    const std::size_t tab = cursor.rest.find('\t');
    field = cursor.rest.substr(0, tab);
    if (tab == std::string_view::npos) {
        cursor.more = false;
    } else {
        cursor.rest.remove_prefix(tab + 1);
    }
    return true;
}

// The most fields an event has.
constexpr std::size_t most_fields = 12;

// The head of `text`, the event's form, and its fields after the event word in `fields`.
bool read_head(std::string_view text, journal_head& head, const event_form*& form,
               field_cursor& fields) {
    // The end mark first: a line cut short anywhere lacks it.
    const std::size_t size = text.size();
    if (size > journal_line_limit || size < 2 || text[size - 2] != '\t' ||
        text.substr(size - 1) != end_mark) {
        return false;
    }
    fields = field_cursor{text.substr(0, size - 2)};
    std::string_view time;
    std::string_view start;
    std::string_view word;
    if (!next_field(fields, time) || !next_field(fields, start) || !next_field(fields, word) ||
        !read_number(time, head.time_ms) || !parse_decimal(start, 1, largest_number, head.start)) {
        return false;
    }
    form = std::find_if(std::begin(event_forms), std::end(event_forms),
                        [word](const event_form& candidate) { return word == candidate.word; });
    if (form == std::end(event_forms)) {
        return false;  // an event of a later version, or none
    }
    head.event = form->event;
    return true;
}

}  // namespace

bool parse_journal_head(std::string_view text, journal_head& head) {
    const event_form* form = nullptr;
    field_cursor fields;
    return read_head(text, head, form, fields);
}

bool parse_journal_line(std::string_view text, journal_line& line) {
    journal_head head;
    const event_form* form = nullptr;
    field_cursor cursor;
    if (!read_head(text, head, form, cursor)) {
        return false;
    }
    std::string_view fields[most_fields];
    std::size_t count = 0;
    std::string_view field;
    while (next_field(cursor, field)) {
        if (count == form->fields) {
            return false;  // a field too many
        }
        fields[count++] = field;
    }
    line.time_ms = head.time_ms;
    line.start = head.start;
    line.event = head.event;
    return count == form->fields && read_fields(fields, line);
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

bool take_tail_line(journal_tail& tail, std::string_view text) {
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

// Whether the run whose run-end line is `text` is counted in the job's totals: a run taken
// down by a stop of the job runs again, and is not.
bool counted_run(std::string_view text) {
    journal_line line;
    return parse_journal_line(text, line) && line.verdict != run_verdict::stopped;
}

// Takes the suspensions of a line read back. A span of lines ends at each line that is no
// suspension: its suspensions count when it is the one between a run's two lines, or the one
// after the begin line of the run under way.
void take_suspensions(journal_glance& glance, const journal_head& head, std::string_view text,
                      bool last) {
    if (head.event == journal_event::continued) {
        glance.continued_ms = head.time_ms;
        return;
    }
    if (head.event == journal_event::suspended) {
        if (glance.continued_ms >= 0) {
            glance.span_suspended_ms +=
                std::max<std::int64_t>(glance.continued_ms - head.time_ms, 0);
            glance.continued_ms = -1;
        } else if (last) {
            glance.run_suspended_since_ms = head.time_ms;  // still suspended
        }
        return;
    }
    const bool begins_run = head.event == journal_event::run_begin;
    if (glance.span == 0) {
        glance.run_suspended_ms = begins_run ? glance.span_suspended_ms : 0;
        glance.run_suspended_since_ms = begins_run ? glance.run_suspended_since_ms : -1;
    } else if (glance.span == 1 && begins_run && glance.span_suspended_ms > 0 &&
               counted_run(glance.run_end_text)) {
        glance.suspended_run_ms =
            saturating_add(glance.suspended_run_ms, glance.span_suspended_ms, latest_state_ms);
    }
    glance.span = head.event == journal_event::run_end ? 1 : 2;
    glance.span_suspended_ms = 0;
    glance.continued_ms = -1;
    if (glance.span == 1) {
        glance.run_end_text.assign(text);
    }
}

bool ends_start(journal_event event) {
    return event == journal_event::done || event == journal_event::stopped ||
           event == journal_event::failed;
}

// A done, stopped or failed line ends the last start of its ordinal before it. Read
// backwards, the first such line of an ordinal is the one that counts, and it waits for its
// start; only as many wait as starts are shown: a journal of this program has one at most.
void take_ending(journal_glance& glance, const journal_line& line) {
    const auto* const waiting = std::find_if(
        glance.endings.begin(), glance.endings.begin() + glance.ending_count,
        [&line](const journal_start_record& ending) { return ending.start == line.start; });
    if (waiting != glance.endings.begin() + glance.ending_count ||
        glance.ending_count == journal_starts_shown) {
        return;
    }
    journal_start_record& ending = glance.endings[glance.ending_count++];
    ending.start = line.start;
    ending.ending = line.event == journal_event::done      ? start_ending::done
                    : line.event == journal_event::stopped ? start_ending::stopped
                                                           : start_ending::failed;
    ending.detail = line.event == journal_event::stopped  ? line.signal
                    : line.event == journal_event::failed ? line.why
                                                          : std::string();
}

// A start or resume line, shown with what ended it if it is one of the last few.
void take_start(journal_glance& glance, const journal_head& head) {
    journal_start_record& shown = glance.shown[glance.shown_count++];
    shown.start = head.start;
    shown.event = head.event;
    shown.time_ms = head.time_ms;
    auto* const last = glance.endings.begin() + glance.ending_count;
    auto* const ending = std::find_if(
        glance.endings.begin(), last,
        [&head](const journal_start_record& candidate) { return candidate.start == head.start; });
    if (ending != last) {
        shown.ending = ending->ending;
        shown.detail = std::move(ending->detail);
        *ending = std::move(*(last - 1));
        --glance.ending_count;
    }
}

void count_group_run(journal_glance& glance, const journal_line& line) {
    const auto* const group =
        std::find_if(std::begin(probe_groups), std::end(probe_groups),
                     [&line](const char* name) { return line.group == name; });
    count_run(glance.groups[static_cast<std::size_t>(group - std::begin(probe_groups))],
              line.verdict, line.run_ms);
}

}  // namespace

bool glance_at_journal_line(journal_glance& glance, std::string_view text, std::int64_t offset,
                            journal_depth depth) {
    journal_head head;
    if (!parse_journal_head(text, head)) {
        return false;
    }
    take_suspensions(glance, head, text, !glance.has_last);
    // Only the last line, the last that carries the job's counts and the last done line are
    // read whole; the check reads whole the runs it counts and what ended its shown starts.
    const bool first_done = !glance.has_done && head.event == journal_event::done;
    const bool check = depth == journal_depth::whole;
    const bool run = check && head.event == journal_event::run_end;
    const bool ending =
        check && ends_start(head.event) && glance.shown_count < journal_starts_shown;
    if (!glance.has_last || (!glance.has_totals && carries_totals(head.event)) || first_done ||
        run || ending) {
        journal_line whole;
        if (!parse_journal_line(text, whole)) {
            return false;
        }
        if (!glance.has_last) {
            glance.has_last = true;
            glance.last = whole;
        }
        if (!glance.has_totals && carries_totals(whole.event)) {
            glance.has_totals = true;
            glance.totals = whole.totals;
        }
        if (first_done) {
            glance.has_done = true;
            glance.done_ms = whole.time_ms;
            glance.done_elapsed_ms = whole.elapsed_ms;
        }
        if (run) {
            count_group_run(glance, whole);
        }
        if (ending) {
            take_ending(glance, whole);
        }
    }
    glance.job_offset = offset;
    glance.job_begin_ms = head.time_ms;
    glance.job_begins = head.event == journal_event::start;
    if (head.event == journal_event::start || head.event == journal_event::resume) {
        ++glance.starts;
        if (check && glance.shown_count < journal_starts_shown) {
            take_start(glance, head);
        }
    }
    return glance.job_begins;
}

}  // namespace ostrel
