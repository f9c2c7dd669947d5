#include "job_check.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "report_files.hpp"

namespace ostrel {

// The reading roles refuse to work without their file; the writing ones create it. A FIFO
// blocks whoever opens it until the other end is opened, which nothing will do.
const job_file job_files[] = {
    {settings_file_name, "settings", "reads it once, at its start", "the job refuses to start",
     "the job waits until something writes to it", file_role::settings, need_read,
     line_label::error, line_label::error},
    {probe_executable_name, "probe", "runs it in each probe run", "each probe run needs it",
     "no probe run can start it", file_role::probe, need_execute, line_label::error,
     line_label::error},
    {probe_configuration_name, "config", "hands it to the probe in each run",
     "each probe run needs it", "each probe run may wait on it until it is killed after its hour",
     file_role::configuration, need_read, line_label::error, line_label::error},
    {progress_file_name, "progress", "replaces it at its start and after each pause",
     "the job cannot write its progress and goes on without it",
     "the job stalls at its start, before its first run, until something reads it",
     file_role::progress, need_write, line_label::warning, line_label::error},
    {result_marker_name, "result", "replaces it at its end",
     "the job cannot write it at its end and ends with status 1",
     "the job hangs at its end until something reads it", file_role::result, need_write,
     line_label::error, line_label::error},
    {output_report_name, "report", "replaces it at its end",
     "the job cannot write it at its end and ends with status 1",
     "the job hangs at its end until something reads it", file_role::report, need_write,
     line_label::error, line_label::error},
    {probe_error_file_name, "stderr", "appends each run's error output to it",
     "the shell cannot open it, so no probe ever runs",
     "every run blocks in the shell until it is killed after its hour: no probe ever runs",
     file_role::probe_error, need_write, line_label::error, line_label::error},
    // Present, it makes the job resumable; what it holds is described on its own.
    {state_file_name, "state", "keeps its state in it", "the job cannot keep its state",
     "the job waits on it until something opens its other end", file_role::state,
     need_read | need_write, line_label::error, line_label::error},
};

static_assert(sizeof job_files / sizeof job_files[0] == job_file_count, "every role has its row");

std::size_t job_file_index(file_role role) {
    for (std::size_t i = 0; i < job_file_count; ++i) {
        if (job_files[i].role == role) {
            return i;
        }
    }
    return 0;
}

namespace {

constexpr job_total seconds_per_minute = 60;
constexpr job_total seconds_per_hour = 3600;
constexpr job_total seconds_per_day = 86400;
constexpr job_total seconds_per_week = 7 * seconds_per_day;

// Ten or more times more pauses per cycle than cycles may be the first two numbers swapped.
constexpr std::int64_t swap_ratio = 10;

constexpr std::uint32_t execute_bits = 0111;
constexpr std::uint32_t read_bits = 0444;

// After the third number, white space is skipped up to this much to find the text beyond it.
constexpr std::size_t unread_space_limit = 4096;

// The memory devices of Linux, by their numbers: what reading and writing them does is fixed.
constexpr unsigned memory_major = 1;
constexpr unsigned null_minor = 3;
constexpr unsigned zero_minor = 5;
constexpr unsigned full_minor = 7;
constexpr unsigned random_minor = 8;
constexpr unsigned urandom_minor = 9;

const char* const setting_names[] = {"pauses_per_cycle", "cycles", "pause_seconds"};

check_line& add(std::vector<check_line>& lines, line_label label, const std::string& code,
                const std::string& file, std::string text) {
    lines.push_back({label, code, file, std::move(text), {}});
    return lines.back();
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

// Printing bytes as they are, with C's escapes for the rest, so that each fact stays one line
// of printable ASCII whatever a name or a file holds.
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

std::string place_text(const text_excerpt& at) {
    return "line " + std::to_string(at.line) + ", column " + std::to_string(at.column) +
           " (byte offset " + std::to_string(at.offset) + ")";
}

bool is_device(file_kind kind) {
    return kind == file_kind::character_device || kind == file_kind::block_device;
}

bool is_memory_device(const file_facts& facts, unsigned minor) {
    return facts.kind == file_kind::character_device && facts.device_major == memory_major &&
           facts.device_minor == minor;
}

std::string device_text(const file_facts& facts) {
    if (facts.kind == file_kind::character_device && facts.device_major == memory_major) {
        switch (facts.device_minor) {
            case null_minor:
                return "the device /dev/null";
            case zero_minor:
                return "the device /dev/zero";
            case full_minor:
                return "the device /dev/full";
            case random_minor:
                return "the device /dev/random";
            case urandom_minor:
                return "the device /dev/urandom";
            default:
                break;
        }
    }
    return std::string(facts.kind == file_kind::block_device ? "a block device" : "a device") +
           " (" + std::to_string(facts.device_major) + ", " + std::to_string(facts.device_minor) +
           ")";
}

const char* kind_text(file_kind kind) {
    switch (kind) {
        case file_kind::directory:
            return "a directory";
        case file_kind::fifo:
            return "a FIFO";
        case file_kind::socket:
            return "a socket";
        case file_kind::character_device:
        case file_kind::block_device:
            return "a device";
        default:
            return "a file";
    }
}

bool reads_only(const job_file& file) { return (file.needs & need_write) == 0; }

// ---- Files ----

// A symbolic link: where it leads, and what that does to the job. True when there is nothing
// more to say of the file (the link leads nowhere).
bool describe_link(const job_file& file, const file_facts& facts, std::vector<check_line>& lines) {
    const std::string name = file.name;
    const std::string code = file.code;
    const std::string link = name + ": a link to " + quote_bytes(facts.link_target);
    if (facts.kind == file_kind::absent) {
        if (reads_only(file)) {
            add(lines, line_label::error, code + "-dangling-link", name,
                link + ", which does not exist; " + file.when_unopenable);
        } else if (facts.target_directory_missing) {
            add(lines, file.unopenable_label, code + "-dangling-link", name,
                link + ", in a directory that does not exist; " + file.when_unopenable);
        } else if (facts.outside) {
            add(lines, line_label::warning, code + "-link-outside", name,
                link +
                    ", which does not exist yet, outside the job directory; the job creates "
                    "it and " +
                    file.does);
        } else {
            add(lines, line_label::note, code + "-link", name,
                link + ", which does not exist yet; the job creates it");
        }
        return true;
    }
    if (facts.kind == file_kind::unknown && facts.error == ELOOP) {
        add(lines, reads_only(file) ? line_label::error : file.unopenable_label,
            code + "-link-loop", name,
            link + " that loops, ending at no file; " + file.when_unopenable);
        return true;
    }
    if (facts.outside && !reads_only(file) && facts.kind == file_kind::regular) {
        add(lines, line_label::warning, code + "-link-outside", name,
            link + ", outside the job directory; the job " + file.does);
    } else {
        add(lines, line_label::note, code + "-link", name, link);
    }
    return false;
}

// What a device does where the job writes.
void describe_written_device(const job_file& file, const file_facts& facts,
                             std::vector<check_line>& lines) {
    const std::string name = file.name;
    const std::string what = name + ": " + device_text(facts) + ", not a regular file; ";
    if (is_memory_device(facts, full_minor)) {
        if (file.role == file_role::probe_error) {
            add(lines, line_label::warning, std::string(file.code) + "-device-full", name,
                what + "it refuses every write, so the probe's error output is lost");
        } else {
            add(lines, file.unopenable_label, std::string(file.code) + "-device-full", name,
                what + "it refuses every write: " + file.when_unopenable);
        }
        return;
    }
    add(lines, line_label::warning, std::string(file.code) + "-device", name,
        what + "the job writes into the device");
}

void describe_probe_file(const job_file& file, const file_facts& facts,
                         std::vector<check_line>& lines) {
    const std::string name = file.name;
    const std::string code = file.code;
    const bool probe = file.role == file_role::probe;
    const std::uint32_t bits = probe ? execute_bits : read_bits;
    const char* able = probe ? "executable" : "readable";
    if ((facts.mode & bits) == 0) {
        add(lines, line_label::error, code + "-not-" + able, name,
            name + ": not " + able + " (mode " + mode_text(facts.mode) + ")");
        return;
    }
    if (!facts.this_user_ok) {
        add(lines, line_label::note, code + "-not-" + able + "-here", name,
            name + ": not " + able + " for this user (mode " + mode_text(facts.mode) + ")");
    }
    if (probe && facts.size == 0) {
        add(lines, line_label::warning, code + "-empty", name,
            name +
                ": an empty file; the shell runs it as an empty script, so each probe run "
                "\"succeeds\" at once doing nothing");
    }
}

void describe_earlier_record(const job_file& file, const file_facts& facts,
                             std::vector<check_line>& lines) {
    const std::string name = file.name;
    const std::string code = file.code;
    std::string text = name + ": there already, ";
    if (file.role == file_role::probe_error) {
        text += format_size(facts.size);
    } else if (facts.error != 0) {
        text += format_size(facts.size) + ", cannot be read here: " + std::strerror(facts.error);
    } else {
        text += "holding " + quoted_excerpt(facts.head.bytes, facts.head.cut);
        if (facts.head.cut) {
            text += " (" + format_size(facts.size) + ")";
        }
    }
    check_line& line =
        add(lines, line_label::note, code + "-earlier", name, text + "; a new job " + file.does);
    line.figures.push_back({"size", std::to_string(facts.size), true});
    if (!facts.this_user_ok) {
        add(lines, line_label::note, code + "-not-writable-here", name,
            name + ": not writable for this user (mode " + mode_text(facts.mode) + ")");
    }
}

// A file other than the settings: its link, its kind, then what its role asks of it.
void describe_job_file(const job_file& file, const file_facts& facts,
                       std::vector<check_line>& lines) {
    const std::string name = file.name;
    const std::string code = file.code;
    if (facts.link && describe_link(file, facts, lines)) {
        return;
    }
    switch (facts.kind) {
        case file_kind::absent:
            if (reads_only(file)) {
                add(lines, line_label::error, code + "-missing", name,
                    name + ": missing; " + file.when_unopenable);
            }
            return;
        case file_kind::unknown:
            add(lines, reads_only(file) ? line_label::error : line_label::note, code + "-unknown",
                name, name + ": cannot be looked at: " + std::strerror(facts.error));
            return;
        case file_kind::fifo:
            add(lines, file.fifo_label, code + "-fifo", name,
                name + ": a FIFO, not a regular file; " + file.when_fifo);
            return;
        case file_kind::regular:
            break;
        default:
            if (is_device(facts.kind) && !reads_only(file)) {
                describe_written_device(file, facts, lines);
            } else {
                add(lines, reads_only(file) ? line_label::error : file.unopenable_label,
                    code + "-not-regular", name,
                    name + ": " +
                        (is_device(facts.kind) ? device_text(facts)
                                               : std::string(kind_text(facts.kind))) +
                        ", not a regular file; " + file.when_unopenable);
            }
            return;
    }
    if (reads_only(file)) {
        describe_probe_file(file, facts, lines);
    } else {
        describe_earlier_record(file, facts, lines);
    }
}

// The resumable job's state file: what it holds, or why it cannot be read, is told by the
// resumable job's own reading of it; here only where a link leads.
void describe_state(const job_file& file, const file_facts& facts, std::vector<check_line>& lines) {
    if (facts.link) {
        describe_link(file, facts, lines);
    }
}

// ---- Settings ----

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

// Up to the first white space: the word that a person wrote as one.
std::string first_word(const std::string& bytes) {
    std::size_t length = 0;
    while (length < bytes.size() && !is_scan_space(static_cast<unsigned char>(bytes[length]))) {
        ++length;
    }
    return bytes.substr(0, length);
}

std::int32_t setting_value(const job_settings& settings, int index) {
    return index == 0   ? settings.pauses_per_cycle
           : index == 1 ? settings.cycles
                        : settings.pause_seconds;
}

// A number with text glued to it ("90m", "1.5", "0x1388"): the job takes the digits and leaves
// the rest, which is seldom what was meant. Within the three numbers, the job reads no further
// and the text it leaves is shown whole, since the numbers after it are lost too.
void describe_glued_text(const settings_facts& facts, std::vector<check_line>& lines) {
    const std::string word = first_word(facts.last_number.bytes);
    const int index = facts.scan.fields_read - 1;
    std::string text = std::string(settings_file_name) + ": " + quote_bytes(word) + " at " +
                       place_text(facts.last_number) + ": the job takes " +
                       std::to_string(setting_value(facts.settings, index)) + " as " +
                       setting_names[index];
    if (facts.scan.end == scan_end::third_number) {
        text += " and leaves " + quote_bytes(word.substr(number_length(word)));
    } else {
        text += " and reads no further, leaving " +
                quoted_excerpt(facts.unread.bytes, facts.unread.cut);
    }
    add(lines, line_label::warning, "settings-glued-text", settings_file_name, text);
}

void describe_scan_end(const settings_facts& facts, std::vector<check_line>& lines) {
    const settings_scan& scan = facts.scan;
    const text_excerpt& unread = facts.unread;
    const std::string file = std::string(settings_file_name) + ": ";
    const std::string at = " at " + place_text(unread) + ": ";
    const bool glued_before = scan.fields_read > 0 && scan.end_offset == scan.last_number_end;
    switch (scan.end) {
        case scan_end::not_an_integer:
            if (glued_before) {
                describe_glued_text(facts, lines);
                break;
            }
            add(lines, line_label::warning, "settings-not-integer", settings_file_name,
                file + "text that is not an integer" + at +
                    quoted_excerpt(unread.bytes, unread.cut) +
                    (unread.bytes.rfind("\xef\xbb\xbf", 0) == 0 ? " (a UTF-8 byte order mark)"
                                                                : "") +
                    "; the job reads no further");
            break;
        case scan_end::out_of_range: {
            const std::size_t length = number_length(unread.bytes);
            const bool cut = length < unread.bytes.size() ? false : unread.cut;
            add(lines, line_label::warning, "settings-out-of-range", settings_file_name,
                file + "a number out of range (" + std::to_string(INT32_MIN) + " to " +
                    std::to_string(INT32_MAX) + ")" + at +
                    quoted_excerpt(unread.bytes.substr(0, length), cut) +
                    "; the job reads no further");
            break;
        }
        case scan_end::third_number:
            if (unread.bytes.empty()) {
                break;
            }
            if (unread.offset == scan.last_number_end) {
                describe_glued_text(facts, lines);
            } else {
                add(lines, line_label::settings, "settings-unread-text", settings_file_name,
                    file + "text after the third number" + at +
                        quoted_excerpt(unread.bytes, unread.cut) + "; the job does not read it");
            }
            break;
        default:
            break;
    }
}

// The settings that take their defaults because the file ends early, each with what it means
// for this job: relying on them is legitimate, so these are notes.
void describe_defaults(const settings_facts& facts, std::vector<check_line>& lines) {
    const settings_scan& scan = facts.scan;
    if (scan.end != scan_end::end_of_file) {
        return;
    }
    const job_settings& s = facts.settings;
    const job_total cycles = at_least_zero(s.cycles);
    const job_total pauses = cycles * at_least_zero(s.pauses_per_cycle);
    const std::string why = " by default (" + default_reason(scan) + "): ";
    for (int i = scan.fields_read; i < 3; ++i) {
        std::string meaning;
        if (i == 0) {
            meaning = counted(at_least_zero(s.pauses_per_cycle), "pause", "pauses") +
                      " after each cycle's probe runs, " + counted(pauses, "pause", "pauses") +
                      " in all";
        } else if (i == 1) {
            meaning = counted(cycles, "cycle", "cycles") + ", " +
                      counted(cycles * static_cast<job_total>(probe_group_count), "probe run",
                              "probe runs") +
                      " in all";
        } else {
            meaning =
                format_duration(pauses * at_least_zero(s.pause_seconds)) + " of pauses in all";
        }
        std::string text = setting_names[i];
        text += " " + std::to_string(setting_value(s, i));
        text += why;
        text += meaning;
        add(lines, line_label::note, "settings-default", settings_file_name, text);
    }
}

void describe_settings(const settings_facts& facts, std::vector<check_line>& lines) {
    const job_settings& settings = facts.settings;
    const settings_scan& scan = facts.scan;
    std::string text;
    for (int i = 0; i < 3; ++i) {
        text += std::string(i > 0 ? ", " : "") + setting_names[i] + " " +
                std::to_string(setting_value(settings, i));
        if (i < scan.fields_read) {
            text += " (read)";
        } else if (i == scan.fields_read) {
            text += " (default: " + default_reason(scan) + ")";
        } else {
            text += " (default)";
        }
    }
    check_line& line =
        add(lines, line_label::settings, "settings-values", settings_file_name, text);
    for (int i = 0; i < 3; ++i) {
        line.figures.push_back(
            {setting_names[i], std::to_string(setting_value(settings, i)), true});
    }
    line.figures.push_back({"numbers_read", std::to_string(scan.fields_read), true});
    describe_scan_end(facts, lines);
    describe_defaults(facts, lines);
    const char* const taken_as[] = {"no pauses", "no cycles", "0 s"};
    for (int i = 0; i < 3; ++i) {
        const std::int32_t value = setting_value(settings, i);
        if (value < 0) {
            add(lines, line_label::settings, "settings-negative", settings_file_name,
                std::string(setting_names[i]) + " " + std::to_string(value) +
                    " is below 0, taken as " + taken_as[i]);
        }
    }
}

void describe_plan_problems(const job_settings& settings, job_total pauses, job_total pause_time,
                            std::vector<check_line>& lines) {
    if (settings.cycles <= 0) {
        add(lines, line_label::error, "plan-no-cycles", settings_file_name,
            "cycles " + std::to_string(settings.cycles) +
                ": no probe run will ever start; the job exits 0 at once");
        return;
    }
    // No rule on the numbers alone tells a swap from a real job ("10 1 60" is ten pauses of a
    // minute in one cycle), so this only states the reading.
    if (std::int64_t{settings.pauses_per_cycle} >= swap_ratio * std::int64_t{settings.cycles}) {
        add(lines, line_label::note, "settings-order", settings_file_name,
            "the first number is pauses_per_cycle, the second cycles: this job makes " +
                counted(static_cast<job_total>(settings.pauses_per_cycle), "pause", "pauses") +
                " in each of " +
                counted(static_cast<job_total>(settings.cycles), "cycle", "cycles") + ", not " +
                counted(static_cast<job_total>(settings.cycles), "pause", "pauses") +
                " in each of " +
                counted(static_cast<job_total>(settings.pauses_per_cycle), "cycle", "cycles"));
    }
    const job_total pause = at_least_zero(settings.pause_seconds);
    if (pauses > 0 && pause > seconds_per_day) {
        add(lines, line_label::warning, "plan-long-pause", settings_file_name,
            "one pause lasts over a day: " + format_duration(pause));
    }
    if (pause_time > seconds_per_week) {
        add(lines, line_label::warning, "plan-long-pauses", settings_file_name,
            "pause time over a week in all: " + format_duration(pause_time));
    } else if (pause_time > 0 && pause_time < seconds_per_minute) {
        add(lines, line_label::warning, "plan-short-pauses", settings_file_name,
            "pause time under a minute in all: " + format_duration(pause_time));
    } else if (pause_time == 0) {
        const std::string cause =
            settings.pauses_per_cycle <= 0
                ? "pauses_per_cycle " + std::to_string(settings.pauses_per_cycle)
                : "pause_seconds " + std::to_string(settings.pause_seconds);
        add(lines, line_label::warning, "plan-no-pause", settings_file_name,
            "the job has no pause at all (" + cause + ")");
    }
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
    add(lines, line_label::plan, "plan-shape", "", shape);
    add(lines, line_label::plan, "plan-counts", "",
        counted(runs, "probe run", "probe runs") + " and " + counted(pauses, "pause", "pauses") +
            " in all")
        .figures = {{"probe_runs", format_total(runs), false},
                    {"pauses", format_total(pauses), false}};
    add(lines, line_label::plan, "plan-pause-time", "",
        "pause time " + format_duration(pause_time) + " in all")
        .figures = {{"seconds", format_total(pause_time), false}};
    add(lines, line_label::plan, "plan-longest", "",
        "longest " + format_duration(longest) + ", with every probe run lasting its limit of " +
            std::to_string(probe_time_limit_seconds) + " s and " +
            std::to_string(probe_kill_grace_seconds) + " s of grace")
        .figures = {{"seconds", format_total(longest), false}};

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
    add(lines, line_label::progress, "progress-values", "",
        progress + progress_end_text + " at the end");

    describe_plan_problems(settings, pauses, pause_time, lines);
}

// The settings file: what stands in the way of reading it, else what the job reads and plans.
void describe_settings_file(const directory_facts& facts, std::vector<check_line>& lines) {
    const job_file& file = job_files[job_file_index(file_role::settings)];
    const file_facts& f = facts.files[job_file_index(file_role::settings)];
    const std::string name = file.name;
    const std::string refuses = std::string("; ") + file.when_unopenable;
    if (f.link && describe_link(file, f, lines)) {
        return;
    }
    switch (f.kind) {
        case file_kind::absent:
        case file_kind::unknown:
            add(lines, line_label::error,
                f.kind == file_kind::absent ? "settings-missing" : "settings-unknown", name,
                name + ": cannot open for reading: " + std::strerror(f.error) + refuses);
            return;
        case file_kind::fifo:
            add(lines, line_label::error, "settings-fifo", name,
                name + ": a FIFO, not a regular file; " + file.when_fifo);
            return;
        case file_kind::regular:
            break;
        default:
            if (is_memory_device(f, null_minor) || is_memory_device(f, zero_minor) ||
                is_memory_device(f, full_minor)) {
                // What these give is known: no number at all, so the defaults, as planned below.
                add(lines, line_label::warning, "settings-device-defaults", name,
                    name + ": " + device_text(f) + ", not a regular file; the job reads " +
                        (is_memory_device(f, null_minor) ? "nothing" : "a zero byte") +
                        " there and takes the defaults");
                job_settings defaults;
                describe_plan(defaults, lines);
            } else if (is_memory_device(f, random_minor) || is_memory_device(f, urandom_minor)) {
                add(lines, line_label::error, "settings-device", name,
                    name + ": " + device_text(f) +
                        ", not a regular file; the job reads random bytes there: most often no "
                        "number, so the defaults, now and then numbers of chance");
            } else if (is_device(f.kind)) {
                add(lines, line_label::error, "settings-device", name,
                    name + ": " + device_text(f) +
                        ", not a regular file; the job reads what the device gives, and waits "
                        "on it while it gives nothing");
            } else {
                add(lines, line_label::error, "settings-not-regular", name,
                    name + ": " + kind_text(f.kind) + ", not a regular file" + refuses);
            }
            return;
    }
    const settings_facts& s = facts.settings;
    if (!s.read) {
        add(lines, line_label::error, "settings-unreadable", name,
            (s.read_error.empty() ? name + ": cannot open for reading: " + std::strerror(f.error)
                                  : s.read_error) +
                refuses);
        return;
    }
    if ((f.mode & read_bits) == 0) {
        add(lines, line_label::warning, "settings-no-read-bit", name,
            name + ": no read permission for anyone (mode " + mode_text(f.mode) +
                "); a job run as root reads it, one run as any other user refuses to start");
    }
    describe_settings(s, lines);
    describe_plan(s.settings, lines);
}

// ---- The directory and the machine ----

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

// After the last dot, in lower case; empty when the name has no dot.
std::string extension(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    std::string text = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    for (char& c : text) {
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return text;
}

bool all_letters(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// Names that look like a misnamed probe ("ooniprobe", "ooniprobe_v3.9.2_x86_64-pc-linux-gnu") or
// configuration ("ooniprobe.conf", "ooniprobe_v3.10.0-beta.3.json"); the probe's logs and other
// files of its own (".log", ".txt") are not looked at.
void describe_unused_names(const directory_facts& facts, bool probe_missing,
                           bool configuration_missing, std::vector<check_line>& lines) {
    if (facts.listing_error != 0) {
        add(lines, line_label::note, "directory-unlisted", "",
            quote_bytes(facts.directory) +
                ": cannot be listed: " + std::strerror(facts.listing_error) +
                "; misnamed probe or configuration files could not be looked for");
        return;
    }
    const std::string probe = probe_executable_name;
    const std::string configuration = probe_configuration_name;
    std::size_t shown = 0;
    std::size_t more = 0;
    for (const std::string& name : facts.names) {
        if (name == probe || name == configuration || !starts_like_probe(name)) {
            continue;
        }
        const std::string ext = extension(name);
        std::string text;
        if (ext == "conf" || ext == "json") {
            if (configuration_missing) {
                text = "the configuration must be named " + configuration;
            }
        } else if (probe_missing && !all_letters(ext)) {
            text = "the probe must be named " + probe;
        }
        if (text.empty()) {
            continue;
        }
        if (shown == name_hint_limit) {
            ++more;
            continue;
        }
        ++shown;
        add(lines, line_label::note, "misnamed-file", name,
            quote_bytes(name) + ": not used by the job; " + text);
    }
    if (more > 0) {
        add(lines, line_label::note, "misnamed-more", "",
            "and " + counted(more, "more name", "more names") + " like these");
    }
}

void describe_machine(const directory_facts& facts, std::vector<check_line>& lines) {
    const machine_facts& m = facts.machine;
    if (!m.timeout_found) {
        add(lines, line_label::note, "timeout-missing", "",
            std::string(time_limit_program) + ": not found on this PATH; each probe run needs it");
    }
    if (m.shell_error != 0) {
        add(lines, line_label::note, "shell-missing", shell_path,
            std::string(shell_path) + ": cannot be run on this machine: " +
                std::strerror(m.shell_error) + "; each probe run needs it");
    }
    if (m.directory_error != 0) {
        add(lines, line_label::note, "directory-not-writable", "",
            quote_bytes(facts.directory) + ": not writable for this user: " +
                std::strerror(m.directory_error) + "; the job writes its records there");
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
        case line_label::summary:
            return "summary";
        default:
            return "note";
    }
}

std::string json_string(const std::string& text) {
    std::string json = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            json += '\\';
            json += c;
        } else if (byte < 0x20) {
            char code[8];
            static_cast<void>(std::snprintf(code, sizeof code, "\\u%04x", byte));
            json += code;
        } else {
            json += c;
        }
    }
    return json + "\"";
}

// ---- Reading the settings text ----

// Up to excerpt_size bytes from `offset` on.
text_excerpt excerpt_at(std::FILE* file, std::size_t offset) {
    text_excerpt excerpt;
    excerpt.offset = offset;
    if (fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) {
        return excerpt;
    }
    int byte = std::getc(file);
    while (byte != EOF && excerpt.bytes.size() < excerpt_size) {
        excerpt.bytes += static_cast<char>(byte);
        byte = std::getc(file);
    }
    excerpt.cut = byte != EOF;
    return excerpt;
}

// The text that the job does not take, from where its scan ended; after the third number,
// white space is skipped first, so that the line shows the text rather than a line end.
text_excerpt read_unread(std::FILE* file, const settings_scan& scan) {
    std::size_t offset = scan.end_offset;
    if (scan.end == scan_end::end_of_file) {
        text_excerpt none;
        none.offset = offset;
        return none;
    }
    if (scan.end == scan_end::third_number &&
        fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0) {
        for (int byte = std::getc(file);
             byte != EOF && is_scan_space(byte) && offset - scan.end_offset < unread_space_limit;
             byte = std::getc(file)) {
            ++offset;
        }
    }
    return excerpt_at(file, offset);
}

// Line and column of the excerpt's offset, counted from the start of the file.
void place(std::FILE* file, text_excerpt& excerpt) {
    if (fseeko(file, 0, SEEK_SET) != 0) {
        return;
    }
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < excerpt.offset; ++i) {
        const int byte = std::getc(file);
        if (byte == EOF) {
            break;
        }
        if (byte == '\n') {
            ++excerpt.line;
            line_start = i + 1;
        }
    }
    excerpt.column = excerpt.offset - line_start + 1;
}

}  // namespace

bool gather_settings_text(std::FILE* file, settings_facts& facts, std::string* err) {
    facts.settings = job_settings{};
    if (!scan_settings_file(file, facts.settings, facts.scan, err)) {
        facts.read_error = *err;
        return false;
    }
    facts.scan.out = nullptr;  // it pointed at the reader's copy
    facts.read = true;
    facts.unread = read_unread(file, facts.scan);
    place(file, facts.unread);
    if (facts.scan.fields_read > 0) {
        facts.last_number = excerpt_at(file, facts.scan.last_number_offset);
        place(file, facts.last_number);
    }
    return true;
}

std::string format_total(job_total count) {
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(count % 10)));
        count /= 10;
    } while (count > 0);
    return digits;
}

namespace {

// `amount` in tenths of `unit`, to the nearest; a whole number that the amount is not is
// marked "over" or "under", so that "86401 s" never reads as exactly one day.
std::string in_unit(job_total amount, job_total unit, const char* singular, const char* plural) {
    // Whole arithmetic in tenths: no floating point loses the large ones.
    const job_total tenths = (amount * 10 + unit / 2) / unit;
    std::string value = format_total(tenths / 10);
    std::string mark;
    if (tenths % 10 != 0) {
        value += "." + format_total(tenths % 10);
    } else if (tenths / 10 * unit != amount) {
        mark = tenths / 10 * unit < amount ? "over " : "under ";
    }
    return mark + value + " " + (tenths == 10 ? singular : plural);
}

}  // namespace

std::string format_duration(job_total seconds) {
    std::string text = format_total(seconds) + " s";
    if (seconds < seconds_per_minute) {
        return text;
    }
    if (seconds < seconds_per_hour) {
        return text + " (" + in_unit(seconds, seconds_per_minute, "minute", "minutes") + ")";
    }
    if (seconds < seconds_per_day) {
        return text + " (" + in_unit(seconds, seconds_per_hour, "hour", "hours") + ")";
    }
    return text + " (" + in_unit(seconds, seconds_per_day, "day", "days") + ")";
}

std::string format_size(std::uint64_t bytes) {
    std::string text = counted(bytes, "byte", "bytes");
    constexpr job_total kibibyte = 1024;
    if (bytes < kibibyte) {
        return text;
    }
    const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    job_total unit = kibibyte;
    std::size_t i = 0;
    while (i + 1 < sizeof units / sizeof units[0] && bytes >= unit * kibibyte) {
        unit *= kibibyte;
        ++i;
    }
    return text + " (" + in_unit(bytes, unit, units[i], units[i]) + ")";
}

std::string quote_bytes(const std::string& bytes) { return "\"" + escaped(bytes) + "\""; }

void order_lines(std::vector<check_line>& lines) {
    std::stable_sort(lines.begin(), lines.end(), [](const check_line& a, const check_line& b) {
        return static_cast<int>(a.label) < static_cast<int>(b.label);
    });
}

std::vector<check_line> describe_directory(const directory_facts& facts) {
    std::vector<check_line> lines;
    describe_settings_file(facts, lines);
    for (std::size_t i = 0; i < job_file_count; ++i) {
        const job_file& file = job_files[i];
        if (file.role == file_role::state) {
            describe_state(file, facts.files[i], lines);
        } else if (file.role != file_role::settings) {
            describe_job_file(file, facts.files[i], lines);
        }
    }
    const bool probe_missing =
        facts.files[job_file_index(file_role::probe)].kind == file_kind::absent;
    const bool configuration_missing =
        facts.files[job_file_index(file_role::configuration)].kind == file_kind::absent;
    if (probe_missing || configuration_missing) {
        describe_unused_names(facts, probe_missing, configuration_missing, lines);
    }
    describe_machine(facts, lines);
    order_lines(lines);
    return lines;
}

check_line summary_line(const std::vector<check_line>& lines) {
    job_total counts[3] = {0, 0, 0};  // errors, warnings, notes
    for (const check_line& line : lines) {
        if (line.label == line_label::error || line.label == line_label::warning ||
            line.label == line_label::note) {
            ++counts[static_cast<int>(line.label)];
        }
    }
    std::string text;
    if (counts[0] > 0) {
        text = counted(counts[0], "error", "errors");
    }
    if (counts[1] > 0) {
        text += (text.empty() ? "" : ", ") + counted(counts[1], "warning", "warnings");
    }
    check_line summary{
        line_label::summary, "summary", "", text.empty() ? "no problem found" : text, {}};
    summary.figures = {{"errors", format_total(counts[0]), true},
                       {"warnings", format_total(counts[1]), true},
                       {"notes", format_total(counts[2]), true}};
    return summary;
}

std::vector<check_line> problems_only(const std::vector<check_line>& lines) {
    std::vector<check_line> problems;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(problems),
                 [](const check_line& line) {
                     return line.label == line_label::error || line.label == line_label::warning;
                 });
    return problems;
}

int check_status(const std::vector<check_line>& lines, bool strict) {
    const bool fails = std::any_of(lines.begin(), lines.end(), [strict](const check_line& line) {
        return line.label == line_label::error || (strict && line.label == line_label::warning);
    });
    return fails ? 1 : 0;
}

std::string format_check_line(const check_line& line) {
    return std::string(label_text(line.label)) + ": " + line.text;
}

std::string format_json_line(const check_line& line) {
    std::string json = "{\"format\":" + std::to_string(check_json_format) +
                       ",\"label\":" + json_string(label_text(line.label)) +
                       ",\"code\":" + json_string(line.code) + ",\"file\":" +
                       (line.file.empty() ? std::string("null") : json_string(escaped(line.file))) +
                       ",\"text\":" + json_string(line.text);
    for (const check_figure& figure : line.figures) {
        json += "," + json_string(figure.name) + ":" +
                (figure.number ? figure.value : json_string(figure.value));
    }
    return json + "}";
}

bool has_error(const std::vector<check_line>& lines) { return check_status(lines, false) != 0; }

}  // namespace ostrel
