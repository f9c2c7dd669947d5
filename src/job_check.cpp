#include "job_check.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "probe_invocation.hpp"
#include "report_files.hpp"

namespace ostrel {

namespace {

constexpr job_total seconds_per_minute = 60;
constexpr job_total seconds_per_hour = 3600;
constexpr job_total seconds_per_day = 86400;
constexpr job_total seconds_per_week = 7 * seconds_per_day;

// Ten or more times more pauses per cycle than cycles looks like the first two numbers swapped.
constexpr std::int64_t swap_ratio = 10;

constexpr std::uint32_t execute_bits = 0111;
constexpr std::uint32_t read_bits = 0444;

void add(std::vector<check_line>& lines, line_label label, std::string text) {
    lines.push_back({label, std::move(text)});
}

std::string counted(job_total count, const char* singular, const char* plural) {
    return format_total(count) + " " + (count == 1 ? singular : plural);
}

// A setting's value taken as a count: the job does nothing for zero or less.
job_total at_least_zero(std::int32_t value) {
    return value > 0 ? static_cast<job_total>(value) : 0;
}

std::string mode_text(std::uint32_t mode) {
    char text[16];
    const int length =
        std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return length > 0 ? std::string(text, static_cast<std::size_t>(length)) : std::string();
}

const char* kind_text(file_kind kind) {
    switch (kind) {
        case file_kind::directory:
            return "a directory";
        case file_kind::fifo:
            return "a FIFO";
        case file_kind::socket:
            return "a socket";
        case file_kind::device:
            return "a device";
        default:
            return "a file";
    }
}

bool is_special(file_kind kind) {
    return kind != file_kind::absent && kind != file_kind::unknown && kind != file_kind::regular;
}

// Printing bytes as they are, with C's escapes for the rest, so that each fact stays one line.
std::string escaped(const std::string& bytes) {
    std::string text;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            text += '\\';
            text += c;
        } else if (c == '\n') {
            text += "\\n";
        } else if (c == '\t') {
            text += "\\t";
        } else if (c == '\r') {
            text += "\\r";
        } else if (byte < 0x20 || byte >= 0x7f) {
            char code[8];
            static_cast<void>(std::snprintf(code, sizeof code, "\\x%02x", byte));
            text += code;
        } else {
            text += c;
        }
    }
    return text;
}

std::string quoted_excerpt(const std::string& bytes, bool cut) {
    return quote_bytes(bytes) + (cut ? "..." : "");
}

std::string default_reason(const settings_scan& scan) {
    switch (scan.end) {
        case scan_end::not_an_integer:
            return "reading stopped at text that is not an integer";
        case scan_end::out_of_range:
            return "reading stopped at a number out of range";
        default:
            return scan.fields_read == 0
                       ? "the file holds no number"
                       : "the file holds " +
                             counted(static_cast<job_total>(scan.fields_read), "number", "numbers");
    }
}

// The number itself, sign and digits, out of the text that starts with it.
std::size_t number_length(const std::string& bytes) {
    std::size_t length = 0;
    if (!bytes.empty() && (bytes[0] == '+' || bytes[0] == '-')) {
        ++length;
    }
    while (length < bytes.size() && bytes[length] >= '0' && bytes[length] <= '9') {
        ++length;
    }
    return length;
}

void describe_scan_end(const settings_scan& scan, const text_excerpt& unread,
                       std::vector<check_line>& lines) {
    const std::string file = std::string(settings_file_name) + ": ";
    const std::string at = " at byte offset " + std::to_string(unread.offset) + ": ";
    switch (scan.end) {
        case scan_end::not_an_integer: {
            const bool byte_order_mark = unread.bytes.rfind("\xef\xbb\xbf", 0) == 0;
            add(lines, line_label::warning,
                file + "text that is not an integer" + at +
                    quoted_excerpt(unread.bytes, unread.cut) +
                    (byte_order_mark ? " (a UTF-8 byte order mark)" : "") +
                    "; the job reads no further");
            break;
        }
        case scan_end::out_of_range: {
            const std::size_t length = number_length(unread.bytes);
            const bool cut = length < unread.bytes.size() ? false : unread.cut;
            add(lines, line_label::warning,
                file + "a number out of range (" + std::to_string(INT32_MIN) + " to " +
                    std::to_string(INT32_MAX) + ")" + at +
                    quoted_excerpt(unread.bytes.substr(0, length), cut) +
                    "; the job reads no further");
            break;
        }
        case scan_end::third_number:
            if (!unread.bytes.empty()) {
                add(lines, line_label::settings,
                    file + "text after the third number" + at +
                        quoted_excerpt(unread.bytes, unread.cut) + "; the job does not read it");
            }
            break;
        default:
            break;
    }
}

void describe_negative(const char* name, std::int32_t value, const char* taken_as,
                       std::vector<check_line>& lines) {
    if (value < 0) {
        add(lines, line_label::settings,
            std::string(name) + " " + std::to_string(value) + " is below 0, taken as " + taken_as);
    }
}

void describe_plan_warnings(const job_settings& settings, job_total pauses, job_total pause_time,
                            std::vector<check_line>& lines) {
    if (settings.cycles > 0 &&
        std::int64_t{settings.pauses_per_cycle} >= swap_ratio * std::int64_t{settings.cycles}) {
        add(lines, line_label::warning,
            "cycles " + std::to_string(settings.cycles) +
                " is ten or more times smaller than pauses_per_cycle " +
                std::to_string(settings.pauses_per_cycle) +
                ": the first number is pauses_per_cycle, the second cycles; are they swapped?");
    }
    const job_total pause = at_least_zero(settings.pause_seconds);
    if (pauses > 0 && pause > seconds_per_day) {
        add(lines, line_label::warning,
            "one pause lasts " + format_duration(pause) + ", over a day");
    }
    if (pause_time > seconds_per_week) {
        add(lines, line_label::warning,
            "pause time " + format_duration(pause_time) + " in all, over a week");
    } else if (pause_time > 0 && pause_time < seconds_per_minute) {
        add(lines, line_label::warning,
            "pause time " + format_duration(pause_time) + " in all, under a minute");
    } else if (pause_time == 0) {
        const std::string cause =
            settings.cycles <= 0 ? "cycles " + std::to_string(settings.cycles)
            : settings.pauses_per_cycle <= 0
                ? "pauses_per_cycle " + std::to_string(settings.pauses_per_cycle)
                : "pause_seconds " + std::to_string(settings.pause_seconds);
        add(lines, line_label::warning, "the job has no pause at all (" + cause + ")");
    }
}

// The probe or its configuration: `bits` are the permissions that some user must have.
void describe_probe_file(const std::string& name, const file_facts& facts, std::uint32_t bits,
                         const char* able, std::vector<check_line>& lines) {
    switch (facts.kind) {
        case file_kind::absent:
            add(lines, line_label::error, name + ": missing; each probe run needs it");
            return;
        case file_kind::unknown:
            add(lines, line_label::error,
                name + ": cannot be looked at: " + std::strerror(facts.error));
            return;
        case file_kind::regular:
            break;
        default:
            add(lines, line_label::error,
                name + ": " + kind_text(facts.kind) + ", not a regular file");
            return;
    }
    if ((facts.mode & bits) == 0) {
        add(lines, line_label::error,
            name + ": not " + able + " (mode " + mode_text(facts.mode) + ")");
    } else if (!facts.this_user_ok) {
        add(lines, line_label::note,
            name + ": not " + able + " for this user (mode " + mode_text(facts.mode) + ")");
    }
}

bool starts_like_probe(const std::string& name) {
    constexpr const char* prefix = "ooniprobe";
    const std::size_t length = std::strlen(prefix);
    if (name.size() < length) {
        return false;
    }
    for (std::size_t i = 0; i < length; ++i) {
        const char c = name[i];
        const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != prefix[i]) {
            return false;
        }
    }
    return true;
}

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

void describe_special_record(const std::string& name, file_kind kind,
                             std::vector<check_line>& lines) {
    const std::string what = name + ": " + kind_text(kind) + ", not a regular file; ";
    if (kind == file_kind::fifo) {
        add(lines, line_label::warning, what + "each write to it waits until something reads it");
    } else if (kind == file_kind::device) {
        add(lines, line_label::warning, what + "the job writes into the device");
    } else if (name == progress_file_name) {
        // Directories and sockets cannot be opened for writing.
        add(lines, line_label::warning, what + "the job cannot write its progress there");
    } else if (name == probe_error_file_name) {
        add(lines, line_label::error, what + "the shell cannot open it, so no probe ever runs");
    } else {
        add(lines, line_label::error, what + "the job cannot write it and ends with status 1");
    }
}

const char* label_text(line_label label) {
    switch (label) {
        case line_label::settings:
            return "settings";
        case line_label::plan:
            return "plan";
        case line_label::progress:
            return "progress";
        case line_label::error:
            return "error";
        case line_label::warning:
            return "warning";
        default:
            return "note";
    }
}

}  // namespace

std::string format_total(job_total count) {
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(count % 10)));
        count /= 10;
    } while (count > 0);
    return digits;
}

std::string format_duration(job_total seconds) {
    std::string text = format_total(seconds) + " s";
    if (seconds < seconds_per_minute) {
        return text;
    }
    job_total unit = seconds_per_day;
    const char* singular = "day";
    const char* plural = "days";
    if (seconds < seconds_per_hour) {
        unit = seconds_per_minute;
        singular = "minute";
        plural = "minutes";
    } else if (seconds < seconds_per_day) {
        unit = seconds_per_hour;
        singular = "hour";
        plural = "hours";
    }
    // Whole arithmetic in tenths, rounded to the nearest: no floating point loses the large ones.
    const job_total tenths = (seconds * 10 + unit / 2) / unit;
    std::string value = format_total(tenths / 10);
    if (tenths % 10 != 0) {
        value += "." + format_total(tenths % 10);
    }
    return text + " (" + value + " " + (tenths == 10 ? singular : plural) + ")";
}

std::string quote_bytes(const std::string& bytes) { return "\"" + escaped(bytes) + "\""; }

void describe_settings(const job_settings& settings, const settings_scan& scan,
                       const text_excerpt& unread, std::vector<check_line>& lines) {
    const char* const names[] = {"pauses_per_cycle", "cycles", "pause_seconds"};
    const std::int32_t values[] = {settings.pauses_per_cycle, settings.cycles,
                                   settings.pause_seconds};
    std::string text;
    for (int i = 0; i < 3; ++i) {
        text += std::string(i > 0 ? ", " : "") + names[i] + " " + std::to_string(values[i]);
        if (i < scan.fields_read) {
            text += " (read)";
        } else if (i == scan.fields_read) {
            text += " (default: " + default_reason(scan) + ")";
        } else {
            text += " (default)";
        }
    }
    add(lines, line_label::settings, text);
    describe_scan_end(scan, unread, lines);
    describe_negative("pauses_per_cycle", settings.pauses_per_cycle, "no pauses", lines);
    describe_negative("cycles", settings.cycles, "no cycles", lines);
    describe_negative("pause_seconds", settings.pause_seconds, "0 s", lines);
}

void describe_unusable_settings(const file_facts& facts, const std::string& reason,
                                std::vector<check_line>& lines) {
    const std::string name = settings_file_name;
    std::string text;
    if (!reason.empty()) {
        text = reason + "; the job refuses to start";
    } else if (facts.kind == file_kind::fifo) {
        text = name + ": a FIFO, not a regular file; the job waits until something writes to it";
    } else if (facts.kind == file_kind::device) {
        text = name + ": a device, not a regular file; the job reads whatever it gives";
    } else if (is_special(facts.kind)) {
        text = name + ": " + kind_text(facts.kind) +
               ", not a regular file; the job cannot read it and refuses to start";
    } else {
        text = name + ": cannot open for reading: " + std::strerror(facts.error) +
               "; the job refuses to start";
    }
    add(lines, line_label::error, text);
}

void describe_plan(const job_settings& settings, std::vector<check_line>& lines) {
    const job_total cycles = at_least_zero(settings.cycles);
    const job_total pauses_per_cycle = at_least_zero(settings.pauses_per_cycle);
    const job_total pause = at_least_zero(settings.pause_seconds);
    const job_total runs = cycles * static_cast<job_total>(probe_group_count);
    const job_total pauses = cycles * pauses_per_cycle;
    const job_total pause_time = pauses * pause;
    const job_total run_limit = static_cast<job_total>(probe_time_limit_seconds) +
                                static_cast<job_total>(probe_kill_grace_seconds);
    const job_total longest = runs * run_limit + pause_time;

    std::string shape = "no cycle: no probe run and no pause";
    if (cycles > 0) {
        shape = (cycles == 1 ? std::string("1 cycle of ")
                             : format_total(cycles) + " cycles, each of ") +
                counted(static_cast<job_total>(probe_group_count), "probe run", "probe runs");
        shape += pauses_per_cycle > 0 ? " then " + counted(pauses_per_cycle, "pause", "pauses") +
                                            " of " + format_duration(pause)
                                      : " and no pause";
    }
    add(lines, line_label::plan, shape);
    add(lines, line_label::plan,
        counted(runs, "probe run", "probe runs") + " and " + counted(pauses, "pause", "pauses") +
            " in all");
    add(lines, line_label::plan, "pause time " + format_duration(pause_time) + " in all");
    add(lines, line_label::plan,
        "longest " + format_duration(longest) + ", with every probe run lasting its limit of " +
            std::to_string(probe_time_limit_seconds) + " s and " +
            std::to_string(probe_kill_grace_seconds) + " s of grace");

    std::string progress = std::string(progress_start_text) + " at the start, ";
    if (pauses > 0) {
        const std::int32_t last_cycle = settings.cycles - 1;
        const std::int32_t last_pause = settings.pauses_per_cycle - 1;
        progress += format_progress_fraction(
                        progress_fraction(0, 0, settings.cycles, settings.pauses_per_cycle)) +
                    " after the first pause, " +
                    format_progress_fraction(progress_fraction(
                        last_cycle, last_pause, settings.cycles, settings.pauses_per_cycle)) +
                    " after the last, ";
    } else {
        progress += "nothing between (no pause), ";
    }
    add(lines, line_label::progress, progress + progress_end_text + " at the end");

    describe_plan_warnings(settings, pauses, pause_time, lines);
}

void describe_probe(const file_facts& facts, std::vector<check_line>& lines) {
    describe_probe_file(std::string(probe_executable_name), facts, execute_bits, "executable",
                        lines);
}

void describe_configuration(const file_facts& facts, std::vector<check_line>& lines) {
    describe_probe_file(std::string(probe_configuration_name), facts, read_bits, "readable", lines);
}

void describe_unused_names(const std::vector<std::string>& names, bool probe_missing,
                           bool configuration_missing, std::vector<check_line>& lines) {
    const std::string probe = std::string(probe_executable_name);
    const std::string configuration = std::string(probe_configuration_name);
    for (const std::string& name : names) {
        if (name == probe || name == configuration || !starts_like_probe(name)) {
            continue;
        }
        if (ends_with(name, ".conf")) {
            if (configuration_missing) {
                add(lines, line_label::note,
                    escaped(name) + ": not used by the job; the configuration must be named " +
                        configuration);
            }
        } else if (probe_missing) {
            add(lines, line_label::note,
                escaped(name) + ": not used by the job; the probe must be named " + probe);
        }
    }
}

void describe_record(const char* name, const file_facts& facts, std::vector<check_line>& lines) {
    const std::string file = name;
    if (facts.kind == file_kind::absent) {
        return;
    }
    if (facts.kind == file_kind::unknown) {
        add(lines, line_label::note, file + ": cannot be looked at: " + std::strerror(facts.error));
        return;
    }
    if (facts.kind != file_kind::regular) {
        describe_special_record(file, facts.kind, lines);
        return;
    }
    const std::string size = counted(facts.size, "byte", "bytes");
    std::string text = file + ": there already, ";
    if (file == probe_error_file_name) {
        text += size + "; a new job appends to it";
    } else {
        if (facts.error != 0) {
            text += size + ", cannot be read here: " + std::strerror(facts.error);
        } else {
            text += "holding " + quoted_excerpt(facts.head.bytes, facts.head.cut);
            if (facts.head.cut) {
                text += " (" + size + ")";
            }
        }
        text += file == progress_file_name ? "; a new job replaces it at its start"
                                           : "; a new job replaces it at its end";
    }
    add(lines, line_label::note, text);
    if (!facts.this_user_ok) {
        add(lines, line_label::note,
            file + ": not writable for this user (mode " + mode_text(facts.mode) + ")");
    }
}

void describe_machine(const machine_facts& facts, const std::string& directory,
                      std::vector<check_line>& lines) {
    if (!facts.timeout_found) {
        add(lines, line_label::note,
            std::string(time_limit_program) + ": not found on this PATH; each probe run needs it");
    }
    if (facts.shell_error != 0) {
        add(lines, line_label::note,
            std::string(shell_path) + ": cannot be run on this machine: " +
                std::strerror(facts.shell_error) + "; each probe run needs it");
    }
    if (facts.directory_error != 0) {
        add(lines, line_label::note,
            escaped(directory) + ": not writable for this user: " +
                std::strerror(facts.directory_error) + "; the job writes its records there");
    }
}

std::string format_check_line(const check_line& line) {
    return std::string(label_text(line.label)) + ": " + line.text;
}

bool has_error(const std::vector<check_line>& lines) {
    return std::any_of(lines.begin(), lines.end(),
                       [](const check_line& line) { return line.label == line_label::error; });
}

}  // namespace ostrel
