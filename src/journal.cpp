#include "journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "display_text.hpp"
#include "signal_handling.hpp"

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

// What `timeout` exits with when it stopped its command at the limit.
constexpr int timeout_status = 124;

// Every field is a decimal count well within 64 bits: 18 digits at most.
constexpr std::size_t longest_number = 18;

constexpr std::size_t longest_line = journal_line_limit;
// How far back a start looks for the journal's last counts: far more than the lines between
// two runs ever take, and little to read.
constexpr off_t tail_scan_limit = off_t{1} << 20;
// A start reads the few lines it needs a page at a time: a larger block would only add to the
// memory it ever holds.
constexpr std::size_t tail_block_size = 4096;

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
    if (text.empty() || text.size() > longest_number ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    std::int64_t value = 0;
    for (const char c : text) {
        value = value * 10 + (c - '0');
    }
    out = value;
    return true;
}

// The report's elapsed time is negative when the clock was set back during the job.
bool read_signed_number(const std::string& text, std::int64_t& out) {
    const bool negative = !text.empty() && text[0] == '-';
    if (!read_number(negative ? text.substr(1) : text, out)) {
        return false;
    }
    out = negative ? -out : out;
    return true;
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

run_verdict judge_run(const run_outcome& outcome) {
    switch (outcome.end) {
        case run_end::not_started:
            return run_verdict::not_started;
        case run_end::killed_at_limit:
            return run_verdict::limit;
        case run_end::stopped:
            return run_verdict::stopped;
        case run_end::finished:
            break;
    }
    // A status that could not be known (the system reaped the shell) is no success.
    if (outcome.status >= 0 && WIFEXITED(outcome.status)) {
        const int code = WEXITSTATUS(outcome.status);
        if (code == 0) {
            return run_verdict::ok;
        }
        if (code == timeout_status) {
            return run_verdict::limit;
        }
    }
    return run_verdict::failed;
}

std::string journal_signal_name(int sig) {
    // The stop signals by the names that "stopped by" gives them; the rest by the C library's.
    char buffer[16];
    if (is_stop_signal(sig)) {
        return signal_name(sig, buffer);
    }
    if (const char* abbreviation = sigabbrev_np(sig)) {
        return std::string("SIG") + abbreviation;
    }
    return "SIG" + decimal(sig);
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
    if (text.size() > longest_line) {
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
    const std::size_t size = text.size();
    if (size > longest_line || size < 2 || text[size - 2] != '\t' ||
        text[size - 1] != end_mark[0]) {
        return false;
    }
    std::int64_t numbers[2] = {0, 0};
    std::size_t at = 0;
    for (std::int64_t& value : numbers) {
        const std::size_t from = at;
        while (at < size && at - from < longest_number && text[at] >= '0' && text[at] <= '9') {
            value = value * 10 + (text[at] - '0');
            ++at;
        }
        if (at == from || at >= size || text[at] != '\t') {
            return false;
        }
        ++at;
    }
    const std::size_t end = text.find('\t', at);
    if (end == std::string::npos || numbers[1] < 1) {
        return false;
    }
    for (const event_form& form : event_forms) {
        if (text.compare(at, end - at, form.word) == 0) {
            peek.time_ms = numbers[0];
            peek.start = numbers[1];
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
    const std::int64_t room = latest_state_ms - std::min(now_ms + first, latest_state_ms);
    if (whole > 0 && count - 1 > room / whole) {
        return latest_state_ms;
    }
    return now_ms + first + (count - 1) * whole;
}

void begin_backwards(journal_backwards& reader, int fd, off_t size, off_t limit,
                     std::size_t block_size) {
    reader = journal_backwards{};
    reader.block_size = block_size > 0 ? block_size : 1;
    reader.fd = fd;
    reader.at = size;
    reader.end = size;
    reader.limit = limit;
}

namespace {

// Takes the bytes of the block read last from its end backwards, up to the next line feed
// before them: true with a whole line in `text` there, false once the block is used up.
bool line_from_block(journal_backwards& reader, std::string& text) {
    while (reader.left > 0) {
        const char* const block = reader.block.data();
        const void* const found = memrchr(block, '\n', reader.left);
        const std::size_t from =
            found == nullptr
                ? 0
                : static_cast<std::size_t>(static_cast<const char*>(found) - block) + 1;
        const std::size_t count = reader.left - from;
        reader.too_long = reader.too_long || reader.pending.size() + count > longest_line;
        if (reader.ended && !reader.too_long) {
            reader.pending.insert(0, block + from, count);
        }
        reader.left = from == 0 ? 0 : from - 1;
        if (found == nullptr) {
            return false;  // the line began in a block before this one
        }
        // A line feed: what follows it up to the next one is a line, whole if that one was
        // seen too. The last bytes of a journal without one are a line cut short.
        const bool whole = reader.ended && !reader.too_long;
        text.swap(reader.pending);
        reader.pending.clear();
        reader.line_offset = reader.at + static_cast<off_t>(from);
        reader.ended = true;
        reader.too_long = false;
        if (whole) {
            return true;
        }
    }
    return false;
}

// Reads the block before the one read last: 1 when read, 0 when the file was cut meanwhile
// (what was read is all there is), -1 with errno set when it cannot be read.
int read_block_before(journal_backwards& reader) {
    const off_t count = std::min<off_t>(reader.at, static_cast<off_t>(reader.block_size));
    reader.block.resize(static_cast<std::size_t>(count));
    ssize_t got = 0;
    do {
        got = pread(reader.fd, reader.block.data(), static_cast<std::size_t>(count),
                    reader.at - count);
    } while (got < 0 && errno == EINTR);
    if (got != count) {
        reader.at = 0;
        reader.ended = false;
        return got < 0 ? -1 : 0;
    }
    reader.at -= count;
    reader.left = static_cast<std::size_t>(count);
    return 1;
}

}  // namespace

int previous_journal_line(journal_backwards& reader, std::string& text) {
    for (;;) {
        if (line_from_block(reader, text)) {
            return 1;
        }
        const bool beginning = reader.at == 0;
        if (beginning || (reader.limit >= 0 && reader.end - reader.at >= reader.limit)) {
            // The journal's first line has no line feed before it.
            const bool whole = beginning && reader.ended && !reader.too_long;
            reader.ended = false;
            if (whole) {
                text.swap(reader.pending);
                reader.pending.clear();
                reader.line_offset = 0;
                return 1;
            }
            return 0;
        }
        const int got = read_block_before(reader);
        if (got <= 0) {
            return got;
        }
    }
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

// ---- The file ----

namespace {

journal_file* attached = nullptr;

// The same clock as the job's own times: the wall clock, in milliseconds.
std::int64_t wall_clock_ms() {
    timeval now{};
    gettimeofday(&now, nullptr);
    return std::int64_t{now.tv_sec} * 1000 + std::int64_t{now.tv_usec} / 1000;
}

// Told once: the journal is a record for people, and the job goes on without it.
void tell(journal_file& journal, const char* what, int error) {
    if (journal.told) {
        return;
    }
    journal.told = true;
    static_cast<void>(std::fprintf(stderr, "ostrel_ooniprobe: %s: %s%s%s\n", journal_file_name,
                                   what, error != 0 ? ": " : "",
                                   error != 0 ? std::strerror(error) : ""));
}

// Nothing more is written by this start: a later line after a gap would read as if none
// were missing. The next start begins on a new line.
void give_up(journal_file& journal, const char* what, int error) {
    tell(journal, what, error);
    if (journal.fd >= 0) {
        static_cast<void>(close(journal.fd));
        journal.fd = -1;
    }
}

journal_line new_line(const journal_file& journal, journal_event event) {
    journal_line line;
    line.time_ms = wall_clock_ms();
    line.start = journal.start;
    line.event = event;
    return line;
}

// One write(2) of the whole line on a descriptor opened to append: another writer's lines
// never land inside it, and a kill leaves it whole or not there.
void append(journal_file& journal, const journal_line& line) {
    if (journal.fd < 0) {
        return;
    }
    const std::string bytes = journal.prefix + format_journal_line(line);
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = write(journal.fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            give_up(journal, "writing failed", n < 0 ? errno : EIO);
            return;
        }
        written += static_cast<std::size_t>(n);
    }
    journal.prefix.clear();
    journal.unsynced = true;
}

// What stderr.txt holds now; 0 when there is none yet, -1 when it is not a regular file.
std::int64_t probe_error_size() {
    struct stat st {};
    if (stat(probe_error_file_name, &st) != 0) {
        return errno == ENOENT ? 0 : -1;
    }
    return S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : -1;
}

// Reads whole lines from the end of the journal backwards into `tail`, until it has what
// it needs or has looked through tail_scan_limit bytes; false with errno set if it cannot
// read.
bool read_tail(int fd, off_t size, journal_tail& tail) {
    journal_backwards reader;
    begin_backwards(reader, fd, size, tail_scan_limit, tail_block_size);
    std::string text;
    for (;;) {
        const int got = previous_journal_line(reader, text);
        if (got <= 0) {
            return got == 0;
        }
        if (take_tail_line(tail, text)) {
            return true;
        }
    }
}

}  // namespace

bool open_journal(journal_file& journal) {
    // One look that follows no link and waits on nothing: a FIFO, a device, a directory or
    // a link in its place is no journal, and none of them is opened. Without the file this
    // look is all a job does with the name.
    const int look = open(journal_file_name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (look < 0) {
        if (errno != ENOENT) {
            tell(journal, "cannot look at it", errno);
        }
        return false;
    }
    struct stat seen {};
    const bool looked = fstat(look, &seen) == 0;
    const int look_error = errno;
    if (!looked || !S_ISREG(seen.st_mode)) {
        static_cast<void>(close(look));
        tell(journal, looked ? "not a regular file" : "cannot look at it", looked ? 0 : look_error);
        return false;
    }
    // Read as well as appended to: a start takes its ordinal and the job's counts from the
    // last lines.
    const int fd =
        open(journal_file_name, O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    const int open_error = errno;
    static_cast<void>(close(look));
    if (fd < 0) {
        tell(journal, "cannot open for appending", open_error);
        return false;
    }
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) {
        static_cast<void>(close(fd));
        tell(journal, "replaced as it was opened", 0);
        return false;
    }
    journal.fd = fd;
    if (opened.st_size == 0) {
        journal.prefix = journal_header();
        return true;
    }
    char last = '\n';
    if (pread(fd, &last, 1, opened.st_size - 1) != 1 ||
        !read_tail(fd, opened.st_size, journal.tail)) {
        give_up(journal, "cannot read", errno);
        return false;
    }
    if (last != '\n') {
        journal.prefix = "\n";  // the last line was cut short: it stays as it is, alone
    }
    return true;
}

void journal_start(journal_file& journal, bool resume, const job_state& at, const job_state& found,
                   bool earlier_found, const machine_identity& here) {
    if (journal.fd < 0) {
        return;
    }
    journal.start = journal.tail.last_start + 1;
    // A new job counts from nothing; a resumed one goes on with what its last lines say.
    journal.totals = resume && journal.tail.has_totals ? journal.tail.totals : journal_totals{};
    journal_line line = describe_start(resume, at, found, earlier_found);
    line.time_ms = wall_clock_ms();
    line.start = journal.start;
    line.pid = getpid();
    line.host = here.host;
    line.boot_id = here.boot_id;
    line.totals = journal.totals;
    append(journal, line);
}

void journal_run_begin(journal_file& journal, std::int32_t cycle, const char* group) {
    if (journal.fd < 0) {
        return;
    }
    journal.run_cycle = cycle;
    journal.run_group = group;
    // Before the shell starts, so that the run's first complaint is counted as its own.
    journal.run_stderr_from = probe_error_size();
    journal.run_began_ms = monotonic_ms();
}

void journal_run_shell(journal_file& journal, pid_t shell) {
    if (journal.fd < 0) {
        return;
    }
    journal_line line = new_line(journal, journal_event::run_begin);
    line.cycle = journal.run_cycle;
    line.group = journal.run_group;
    line.shell_pid = shell;
    append(journal, line);
}

void journal_run_end(journal_file& journal, const run_outcome& outcome) {
    if (journal.fd < 0) {
        return;
    }
    journal_line line = new_line(journal, journal_event::run_end);
    line.cycle = journal.run_cycle;
    line.group = journal.run_group;
    line.verdict = judge_run(outcome);
    line.status = format_wait_status(outcome.status);
    line.killed = outcome.end == run_end::killed_at_limit;
    line.run_ms = monotonic_ms() - journal.run_began_ms;
    line.stderr_from = journal.run_stderr_from;
    line.stderr_to = probe_error_size();
    count_run(journal.totals, line.verdict, line.run_ms);
    line.totals = journal.totals;
    append(journal, line);
}

void journal_pauses_begin(journal_file& journal, const job_state& state, std::int64_t pause_ms,
                          std::int64_t first_left_ms) {
    if (journal.fd < 0 || journal.pauses_open) {
        return;
    }
    journal_line line = new_line(journal, journal_event::pauses_begin);
    line.cycle = state.cycles_done;
    line.first = state.pauses_done;
    line.count = std::max<std::int64_t>(state.settings.pauses_per_cycle, 0) - state.pauses_done;
    line.pause_ms = std::max<std::int64_t>(pause_ms, 0);
    line.last_due_ms = last_pause_due(line.time_ms, line.count, line.pause_ms, first_left_ms);
    line.resumed = state.pauses_done > 0 || first_left_ms >= 0;
    append(journal, line);
    journal.pauses_open = true;
}

void journal_pause_end(journal_file& journal, const job_state& state) {
    if (journal.fd < 0 || state.pauses_done + 1 < state.settings.pauses_per_cycle) {
        return;
    }
    journal_line line = new_line(journal, journal_event::pauses_end);
    line.cycle = state.cycles_done;
    line.count = std::max<std::int64_t>(state.settings.pauses_per_cycle, 0);
    append(journal, line);
    journal.pauses_open = false;
}

void journal_signal(journal_file& journal, journal_event event, int sig) {
    if (journal.fd < 0) {
        return;
    }
    journal_line line = new_line(journal, event);
    line.signal = journal_signal_name(sig);
    append(journal, line);
}

void journal_done(journal_file& journal, std::int64_t elapsed_ms) {
    if (journal.fd < 0) {
        return;
    }
    journal_line line = new_line(journal, journal_event::done);
    line.elapsed_ms = elapsed_ms;
    append(journal, line);
}

void journal_failed(journal_file& journal, const std::string& why) {
    if (journal.fd < 0) {
        return;
    }
    journal_line line = new_line(journal, journal_event::failed);
    line.why = why;
    append(journal, line);
}

void journal_repaired(journal_file& journal, const std::string& records, pid_t pid,
                      const machine_identity& here) {
    if (journal.fd < 0) {
        return;
    }
    journal.start = std::max<std::int64_t>(journal.tail.last_start, 1);
    journal_line line = new_line(journal, journal_event::repaired);
    line.pid = pid;
    line.host = here.host;
    line.records = records;
    append(journal, line);
}

void sync_journal(journal_file& journal) {
    if (journal.fd < 0 || !journal.unsynced) {
        return;
    }
    if (fdatasync(journal.fd) != 0) {
        give_up(journal, "flushing to disk failed", errno);
        return;
    }
    journal.unsynced = false;
}

void attach_journal(journal_file* journal) { attached = journal; }

void journal_attached_signal(journal_event event, int sig) {
    if (attached != nullptr) {
        journal_signal(*attached, event, sig);
    }
}

}  // namespace ostrel
