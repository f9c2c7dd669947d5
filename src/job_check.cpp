/*
 * Turns facts already gathered about a job directory into coded, labelled lines, and those lines
 * into text or JSON. Each finding is a code with its values; code_line looks the code up in one
 * table that holds label and sentence, so the wording stays apart from the logic. describe_files
 * takes the settings first, then the other files in table order, then misnamed names and the
 * machine, appending to the caller's vector. The summary, the exit status and the list of problems
 * are worked out from lines already made, so they come after the describing.
 */
#include "job_check.hpp"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "display_text.hpp"
#include "numbers.hpp"
#include "report_texts.hpp"

namespace ostrel {

// What each line says, whole: one row a sentence, with every code that says it under the same
// label. The job's reading roles refuse to work without their file; its writing ones create it.
// A FIFO blocks whoever opens it until the other end is opened, which nothing will do. Only
// values (names, modes, reasons, counts) are filled in.
const check_code check_codes[] = {
    // ---- The settings file ----
    {"settings-missing settings-unknown", line_label::error,
     "%s: cannot open for reading: %s; the job refuses to start"},
    {"settings-unreadable", line_label::error, "%s; the job refuses to start"},
    {"settings-fifo", line_label::error,
     "%s: a FIFO, not a regular file; the job waits until something writes to it"},
    {"settings-not-regular", line_label::error,
     "%s: %s, not a regular file; the job refuses to start"},
    {"settings-device", line_label::error,
     "%s: %s, not a regular file; the job reads whatever the device gives: the defaults or numbers "
     "of chance, or it waits while the device gives nothing"},
    {"settings-device-defaults", line_label::warning,
     "%s: %s, not a regular file; the job reads no number there and takes the defaults"},
    {"settings-dangling-link", line_label::error,
     "%s: a link to %s, which does not exist; the job refuses to start"},
    {"settings-link-loop", line_label::error,
     "%s: a link to %s that loops, ending at no file; the job refuses to start"},
    {"settings-no-read-bit", line_label::warning,
     "%s: no read permission for anyone (mode %s); a job run as root reads it, one run as any "
     "other user refuses to start"},
    {"settings-values", line_label::settings,
     "pauses_per_cycle %s (%s), cycles %s (%s), pause_seconds %s (%s)"},
    {"settings-glued-text", line_label::warning,
     "%s: %s at %s: the job takes %s as %s and leaves %s"},
    {"settings-not-integer", line_label::warning,
     "%s: text that is not an integer at %s: %s; the job reads no further"},
    {"settings-out-of-range", line_label::warning,
     "%s: a number out of range (%s to %s) at %s: %s; the job reads no further"},
    {"settings-unread-text", line_label::settings,
     "%s: text after the third number at %s: %s; the job does not read it"},
    {"settings-default", line_label::note, "%s %s by default (%s): %s in all"},
    {"settings-negative", line_label::settings, "%s %s is below 0, taken as %s"},
    {"settings-order", line_label::note,
     "the first number is pauses_per_cycle, the second cycles: this job makes %s in each of %s, "
     "not %s in each of %s"},

    // ---- The plan ----
    {"plan-shape", line_label::plan, "%s, each of %s then %s of %s"},
    {"plan-counts", line_label::plan, "%s and %s in all"},
    {"plan-pause-time", line_label::plan, "pause time %s in all"},
    {"plan-longest", line_label::plan,
     "longest %s, with every probe run lasting its limit of %s s and %s s of grace"},
    {"progress-values", line_label::progress,
     "%s at the start, %s after the first pause, %s after the last, %s at the end"},
    {"progress-no-pause", line_label::progress,
     "%s at the start, nothing between (no pause), %s at the end"},
    {"plan-no-cycles", line_label::error,
     "cycles %s: no probe run will ever start; the job exits 0 at once"},
    {"plan-long-pause", line_label::warning, "one pause lasts over a day: %s"},
    {"plan-long-pauses", line_label::warning, "pause time over a week in all: %s"},
    {"plan-short-pauses", line_label::warning, "pause time under a minute in all: %s"},
    {"plan-no-pause", line_label::warning, "the job has no pause at all (%s %s)"},

    // ---- Any of the job's files ----
    {"settings-link probe-link config-link progress-link result-link report-link stderr-link",
     line_label::note, "%s: a link to %s"},

    // ---- The probe and its configuration: each probe run needs both ----
    {"probe-missing config-missing", line_label::error, "%s: missing; each probe run needs it"},
    {"probe-unknown config-unknown", line_label::error, "%s: cannot be looked at: %s"},
    {"probe-not-regular config-not-regular", line_label::error,
     "%s: %s, not a regular file; each probe run needs it"},
    {"probe-dangling-link config-dangling-link", line_label::error,
     "%s: a link to %s, which does not exist; each probe run needs it"},
    {"probe-link-loop config-link-loop", line_label::error,
     "%s: a link to %s that loops, ending at no file; each probe run needs it"},
    {"probe-fifo", line_label::error, "%s: a FIFO, not a regular file; no probe run can start it"},
    {"probe-not-executable", line_label::error, "%s: not executable (mode %s)"},
    {"probe-not-executable-here", line_label::note, "%s: not executable for this user (mode %s)"},
    {"probe-empty", line_label::warning,
     "%s: an empty file; the shell runs it as an empty script, so each probe run \"succeeds\" at "
     "once doing nothing"},
    {"config-fifo", line_label::error,
     "%s: a FIFO, not a regular file; each probe run may wait on it until it is killed after its "
     "hour"},
    {"config-not-readable", line_label::error, "%s: not readable (mode %s)"},
    {"config-not-readable-here", line_label::note, "%s: not readable for this user (mode %s)"},

    // ---- The files the job writes: progress, result_0.dat, ostrel_ooniprobe_out0, stderr.txt ----
    {"progress-unknown result-unknown report-unknown stderr-unknown", line_label::note,
     "%s: cannot be looked at: %s"},
    {"progress-device result-device report-device stderr-device", line_label::warning,
     "%s: %s, not a regular file; the job writes into the device"},
    {"progress-not-writable-here result-not-writable-here report-not-writable-here "
     "stderr-not-writable-here",
     line_label::note, "%s: not writable for this user (mode %s)"},

    // ---- progress: without it the job goes on ----
    {"progress-fifo", line_label::error,
     "%s: a FIFO, not a regular file; the job stalls at its start, before its first run, until "
     "something reads it"},
    {"progress-not-regular", line_label::warning,
     "%s: %s, not a regular file; the job cannot write its progress and goes on without it"},
    {"progress-link-outside", line_label::warning,
     "%s: a link to %s, outside the job directory; the job creates or replaces that file at its "
     "start and after each pause"},
    {"progress-foreign-link", line_label::warning,
     "%s: %s, a link on the way to it, belongs to another user (uid %s); the job writes through no "
     "other user's link, so it cannot write its progress and goes on without it"},
    {"progress-dangling-link", line_label::warning,
     "%s: a link to %s, in a directory that does not exist; the job cannot write its progress and "
     "goes on without it"},
    {"progress-link-loop", line_label::warning,
     "%s: a link to %s that loops, ending at no file; the job cannot write its progress and goes "
     "on without it"},
    {"progress-device-full", line_label::warning,
     "%s: the device /dev/full, not a regular file; it refuses every write: the job cannot write "
     "its progress and goes on without it"},
    {"progress-earlier", line_label::note,
     "%s: there already, %s; a new job replaces it at its start and after each pause"},

    // ---- result_0.dat and ostrel_ooniprobe_out0: without either the job ends with status 1 ----
    {"result-fifo report-fifo", line_label::error,
     "%s: a FIFO, not a regular file; the job hangs at its end until something reads it"},
    {"result-not-regular report-not-regular", line_label::error,
     "%s: %s, not a regular file; the job cannot write it at its end and ends with status 1"},
    {"result-link-outside report-link-outside", line_label::warning,
     "%s: a link to %s, outside the job directory; the job creates or replaces that file at its "
     "end"},
    {"result-foreign-link report-foreign-link", line_label::error,
     "%s: %s, a link on the way to it, belongs to another user (uid %s); the job writes through no "
     "other user's link, so it cannot write it at its end and ends with status 1"},
    {"result-dangling-link report-dangling-link", line_label::error,
     "%s: a link to %s, in a directory that does not exist; the job cannot write it at its end and "
     "ends with status 1"},
    {"result-link-loop report-link-loop", line_label::error,
     "%s: a link to %s that loops, ending at no file; the job cannot write it at its end and ends "
     "with status 1"},
    {"result-device-full report-device-full", line_label::error,
     "%s: the device /dev/full, not a regular file; it refuses every write: the job cannot write "
     "it at its end and ends with status 1"},
    {"result-earlier report-earlier", line_label::note,
     "%s: there already, %s; a new job replaces it at its end"},

    // ---- stderr.txt: the shell of each run opens it, not the job ----
    {"stderr-fifo", line_label::error,
     "%s: a FIFO, not a regular file; every run blocks in the shell until it is killed after its "
     "hour: no probe ever runs"},
    {"stderr-not-regular", line_label::error,
     "%s: %s, not a regular file; the shell cannot open it, so no probe ever runs"},
    {"stderr-link-outside", line_label::warning,
     "%s: a link to %s, outside the job directory; the job creates that file or appends each run's "
     "error output to it"},
    {"stderr-dangling-link", line_label::error,
     "%s: a link to %s, in a directory that does not exist; the shell cannot open it, so no probe "
     "ever runs"},
    {"stderr-link-loop", line_label::error,
     "%s: a link to %s that loops, ending at no file; the shell cannot open it, so no probe ever "
     "runs"},
    {"stderr-device-full", line_label::warning,
     "%s: the device /dev/full, not a regular file; it refuses every write, so the probe's error "
     "output is lost"},
    {"stderr-earlier", line_label::note,
     "%s: there already, %s; a new job appends each run's error output to it"},

    // ---- The journal ----
    {"journal-unreadable", line_label::warning,
     "%s; a start tells it once and goes on without a journal"},
    {"journal-group", line_label::note,
     "%s: the runs of %s in this job: %s ended well, %s failed, %s hit their limit"},
    {"journal-earlier-starts", line_label::note, "%s: earlier starts of this job: %s"},
    {"journal-start", line_label::note, "%s: start %s, %s at %s: %s"},
    {"journal-last", line_label::note, "%s: the last event: %s at %s"},

    // ---- The resumable job's state ----
    {"state-absent", line_label::note,
     "the job is not resumable: a restart begins it again from the start; create an empty %s to "
     "make it resumable"},
    {"state-new", line_label::note, "%s is empty: a start begins a new resumable job"},
    {"state-done", line_label::note,
     "the resumable job is done: a start changes nothing; to start a new job here, empty %s"},
    {"state-done-lost", line_label::note,
     "the resumable job is done: a start writes again what a power cut lost of its records, and "
     "changes nothing else; to start a new job here, empty %s"},
    {"record-lost", line_label::error,
     "%s: %s, what a power cut leaves of what the done job wrote there; a start writes it again"},
    {"record-lost-time-unknown", line_label::error,
     "%s: %s, what a power cut leaves of what the done job wrote there; neither the state nor the "
     "journal records the job's elapsed time, so a start cannot write it again"},
    {"progress-lost", line_label::warning,
     "%s: %s, what a power cut leaves of what the done job wrote there; a start writes it again"},
    {"state-resumes", line_label::plan, "a start resumes the job begun at %s at %s"},
    {"state-progress", line_label::progress, "a start writes %s to %s first"},
    {"state-pause", line_label::plan,
     "the pause under way was due at %s: a start sleeps the rest, %s"},
    {"state-pause-passed", line_label::plan,
     "the pause under way was due at %s, which has passed: a start goes straight on"},
    {"state-pause-capped", line_label::plan,
     "the pause under way was due at %s, more than one pause from now (the clock was set back?): a "
     "start sleeps one whole pause, %s"},
    {"state-run-again", line_label::note,
     "a run of the earlier start was under way: a start stops it first if it is still going, then "
     "runs it again"},
    {"state-other-host", line_label::note,
     "the earlier start ran on another host (%s): a start looks for no process of it, and stops "
     "none that may still run there"},
    {"state-other-boot", line_label::note,
     "the earlier start ran on another boot of this host: a start looks for no process of it, none "
     "of that boot being left"},
    {"state-running", line_label::warning,
     "the job is running now: a start holds its lock, %s, so a start now would be refused as "
     "locked"},
    {"state-no-locks", line_label::warning,
     "%s: this file system carries no locks, so whether a start runs the job now cannot be known; "
     "a start here may be unable to take its lock"},
    {"state-lock-failed", line_label::warning,
     "whether a start runs the job now cannot be known: %s"},
    {"state-refused state-unreadable", line_label::error, "a start will refuse to go on: %s"},
    {"state-link", line_label::error,
     "%s: a symbolic link to %s; a start will refuse to go on, since it follows no link there: put "
     "the state file itself in its place"},

    // ---- The directory and the machine ----
    {"misnamed-file", line_label::note, "%s: not used by the job; the %s must be named %s"},
    {"misnamed-more", line_label::note, "and %s like these"},
    {"directory-unlisted", line_label::note,
     "%s: cannot be listed: %s; misnamed probe or configuration files could not be looked for"},
    {"timeout-missing", line_label::note, "%s: not found on this PATH; each probe run needs it"},
    {"shell-missing", line_label::note,
     "%s: cannot be run on this machine: %s; each probe run needs it"},
    {"directory-not-writable", line_label::note,
     "%s: not writable for this user: %s; the job writes its records there"},
    {"summary", line_label::summary, "%s"},
};

// Taken from the array itself, so a row added to the table is searched without another edit.
const std::size_t check_code_count = sizeof check_codes / sizeof check_codes[0];

// The second column is the prefix that coded() joins to a finding, so it must match the codes in
// check_codes. The last column decides through reads_only whether an absent file is a problem or
// simply one the job will create. The position of a row is also the index of that file's entry in
// directory_facts::files, so reordering rows here must go with how those facts are filled.
const job_file job_files[] = {
    {settings_file_name, "settings", file_role::settings, need_read},
    {probe_executable_name, "probe", file_role::probe, need_execute},
    {probe_configuration_name, "config", file_role::configuration, need_read},
    {progress_file_name, "progress", file_role::progress, need_write},
    {result_marker_name, "result", file_role::result, need_write},
    {output_report_name, "report", file_role::report, need_write},
    {probe_error_file_name, "stderr", file_role::probe_error, need_write},
    {state_file_name, "state", file_role::state, need_read | need_write},
};

// The loops over the table run to job_file_count, so a table of another length must not compile.
static_assert(sizeof job_files / sizeof job_files[0] == job_file_count, "every role has its row");

// Gives the row's position, which serves for job_files and for the facts alike. The role must have
// a row: for one without, the result would be job_file_count, one past the last index.
std::size_t job_file_index(file_role role) {
    return static_cast<std::size_t>(
        std::find_if(job_files, job_files + job_file_count,
                     [role](const job_file& file) { return file.role == role; }) -
        job_files);
}

// Values fill the sentence's %s marks from left to right. A missing value leaves its place empty
// and a surplus one is dropped, so a caller's list has to follow the order of the sentence in the
// table.
check_line code_line(const char* code, const std::string& file,
                     const std::vector<std::string>& values) {
    const std::string word = std::string(" ") + code + " ";  // one of a row's codes
    const check_code* row = std::find_if(
        check_codes, check_codes + check_code_count, [&word](const check_code& candidate) {
            // The spaces put around both sides make this a whole-word search: "settings-link" is
            // found in the row that lists it first, but not in the row of "settings-link-loop".
            return (" " + std::string(candidate.codes) + " ").find(word) != std::string::npos;
        });
    check_line line;
    line.code = code;
    line.file = file;
    if (row == check_codes + check_code_count) {
        // Never for a code of the table; the tests would show this text.
        line.label = line_label::error;
        line.text = std::string("no sentence for the code ") + code;
        return line;
    }
    line.label = row->label;
    std::size_t next = 0;
    for (const char* c = row->sentence; *c != '\0'; ++c) {
        // The sentence is filled by hand instead of by printf, and an inserted value is not
        // scanned again, so a file name that contains "%s" comes out as it is. Any other percent
        // sign is copied unchanged.
        if (c[0] == '%' && c[1] == 's') {
            line.text += next < values.size() ? values[next] : std::string();
            ++next;
            ++c;
        } else {
            line.text += *c;
        }
    }
    return line;
}

namespace {

constexpr job_total seconds_per_minute = 60;
constexpr job_total seconds_per_hour = 3600;
constexpr job_total seconds_per_day = 86400;
constexpr job_total seconds_per_week = 7 * seconds_per_day;
// A year of 365.25 days: past 64 bits, a total is told in these.
constexpr job_total seconds_per_year = 31557600;

// Ten or more times more pauses per cycle than cycles may be the first two numbers swapped.
constexpr std::int64_t swap_ratio = 10;

// The bits of owner, group and others together; a test against them asks whether anyone at all has
// the permission.
constexpr std::uint32_t execute_bits = 0111;
constexpr std::uint32_t read_bits = 0444;

// The memory devices of Linux, by their numbers: what reading and writing them does is fixed.
constexpr unsigned memory_major = 1;
constexpr unsigned null_minor = 3;
constexpr unsigned zero_minor = 5;
constexpr unsigned full_minor = 7;
constexpr unsigned random_minor = 8;
constexpr unsigned urandom_minor = 9;
constexpr std::pair<unsigned, const char*> memory_devices[] = {{null_minor, "/dev/null"},
                                                               {zero_minor, "/dev/zero"},
                                                               {full_minor, "/dev/full"},
                                                               {random_minor, "/dev/random"},
                                                               {urandom_minor, "/dev/urandom"}};

// In the order the numbers stand in the file and the same order as setting_fields, since both are
// indexed with the same i.
const char* const setting_names[] = {"pauses_per_cycle", "cycles", "pause_seconds"};

// The reference returned lets a caller attach figures to the new line. Use it at once: the next
// add may move the vector's elements and leave it dangling.
check_line& add(std::vector<check_line>& lines, const std::string& code, const std::string& file,
                const std::vector<std::string>& values) {
    lines.push_back(code_line(code.c_str(), file, values));
    return lines.back();
}

// Only 1 takes the singular, so zero reads "0 pauses".
std::string counted(job_total count, const char* singular, const char* plural) {
    return decimal(count) + " " + (count == 1 ? singular : plural);
}

// A setting's value taken as a count: the job does nothing for zero or less.
job_total at_least_zero(std::int32_t value) {
    return value > 0 ? static_cast<job_total>(value) : 0;
}

std::string mode_text(std::uint32_t mode) {
    char text[16];
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits:
    // 0100644 gives "0644" and 0104755 gives "4755".
    const int length =
        std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return length > 0 ? std::string(text, static_cast<std::size_t>(length)) : std::string();
}

std::string quoted_excerpt(const std::string& bytes, bool cut) {
    // The dots stand outside the quotes, so they cannot be taken for bytes of the file.
    return quote_bytes(bytes) + (cut ? "..." : "");
}

std::string place_text(const text_excerpt& at) {
    return "line " + decimal(at.line) + ", column " + decimal(at.column) + " (byte offset " +
           decimal(at.offset) + ")";
}

bool is_device(file_kind kind) {
    return kind == file_kind::character_device || kind == file_kind::block_device;
}

// The kind is tested as well as the numbers, because Linux numbers character and block devices
// separately: block major 1 is the RAM disks, not these devices.
bool is_memory_device(const file_facts& facts, unsigned minor) {
    return facts.kind == file_kind::character_device && facts.device_major == memory_major &&
           facts.device_minor == minor;
}

std::string device_text(const file_facts& facts) {
    // A device is told by its numbers and not by the name it was reached through, so a node of
    // another name with numbers 1 and 3 still reads "the device /dev/null". One that is not in the
    // list shows its numbers, as in "a device (5, 0)".
    for (const auto& [minor, path] : memory_devices) {
        if (is_memory_device(facts, minor)) {
            return std::string("the device ") + path;
        }
    }
    return std::string(facts.kind == file_kind::block_device ? "a block device" : "a device") +
           " (" + decimal(facts.device_major) + ", " + decimal(facts.device_minor) + ")";
}

// What a name that is not a regular file is, devices by their numbers.
std::string kind_text(const file_facts& facts) {
    return is_device(facts.kind) ? device_text(facts) : kind_name(facts.kind);
}

// True for the settings, the probe and its configuration. The state needs both reading and
// writing, so it does not count as read only.
bool reads_only(const job_file& file) { return (file.needs & need_write) == 0; }

// Builds codes such as "progress-fifo". Each combination a caller can reach needs its row in
// check_codes, else code_line answers with its "no sentence" text under the error label.
std::string coded(const job_file& file, const char* what) {
    return std::string(file.code) + "-" + what;
}

// ---- Files ----

// A symbolic link: where it leads, and what that does to the job. True when there is nothing
// more to say of the file (the link leads nowhere).
bool describe_link(const job_file& file, const file_facts& facts, std::vector<check_line>& lines) {
    const std::vector<std::string> link = {file.name, quote_bytes(facts.link_target)};
    if (facts.kind == file_kind::absent) {
        // A target that does not exist matters differently by role. A file the job reads has to be
        // there already, so the link is dangling at once. A file the job writes can be created
        // through the link, as long as the target's directory exists; then it is an ordinary link,
        // or one that leads outside the job directory.
        if (reads_only(file) || facts.target_directory_missing) {
            add(lines, coded(file, "dangling-link"), file.name, link);
        } else {
            add(lines, coded(file, facts.outside ? "link-outside" : "link"), file.name, link);
        }
        return true;
    }
    // Only a loop ends the description here. With any other error the link line is written below,
    // and describe_job_file goes on to report that the target cannot be looked at.
    if (facts.kind == file_kind::unknown && facts.error == ELOOP) {
        add(lines, coded(file, "link-loop"), file.name, link);
        return true;
    }
    // "Outside" is told only of a regular file the job would write. A FIFO, directory or device
    // behind the link gets its own line from the caller, which says what the job does with it.
    const bool outside = facts.outside && !reads_only(file) && facts.kind == file_kind::regular;
    add(lines, coded(file, outside ? "link-outside" : "link"), file.name, link);
    return false;
}

void describe_probe_file(const job_file& file, const file_facts& facts,
                         std::vector<check_line>& lines) {
    const bool probe = file.role == file_role::probe;
    const std::vector<std::string> mode = {file.name, mode_text(facts.mode)};
    // With no such bit set for anyone, the lines about this user and about an empty file would add
    // nothing, so it stops here. Mode 0640 on the configuration passes, because 0640 & 0444 is not
    // 0; mode 0644 on the probe does not, because 0644 & 0111 is 0.
    if ((facts.mode & (probe ? execute_bits : read_bits)) == 0) {
        add(lines, coded(file, probe ? "not-executable" : "not-readable"), file.name, mode);
        return;
    }
    // Some user has the permission but this one lacks it. The job may be run by another user, so
    // this is a note and the description goes on.
    if (!facts.this_user_ok) {
        add(lines, coded(file, probe ? "not-executable-here" : "not-readable-here"), file.name,
            mode);
    }
    // Only the probe is tested for being empty; an empty configuration draws no line here.
    if (probe && facts.size == 0) {
        add(lines, coded(file, "empty"), file.name, {file.name});
    }
}

// What an earlier record holds, as far as the check read it.
std::string held_text(const job_file& file, const file_facts& facts) {
    // The probe's error output is appended to and not replaced, so its size is told and its
    // contents are not quoted.
    if (file.role == file_role::probe_error) {
        return format_size(facts.size);
    }
    // Here the file could be looked at but not read: its size is known, and the reason takes the
    // place of the excerpt.
    if (facts.error != 0) {
        return format_size(facts.size) + ", cannot be read here: " + std::strerror(facts.error);
    }
    // The size is added only when the excerpt is cut, since a record shown whole already tells its
    // length.
    return "holding " + quoted_excerpt(facts.head.bytes, facts.head.cut) +
           (facts.head.cut ? " (" + format_size(facts.size) + ")" : std::string());
}

void describe_earlier_record(const job_file& file, const file_facts& facts,
                             std::vector<check_line>& lines) {
    // The figure is pushed within the same statement, while the reference from add is still good;
    // the add below may move the lines.
    add(lines, coded(file, "earlier"), file.name, {file.name, held_text(file, facts)})
        .figures.push_back({"size", decimal(facts.size), true});
    if (!facts.this_user_ok) {
        add(lines, coded(file, "not-writable-here"), file.name, {file.name, mode_text(facts.mode)});
    }
}

// A file other than the settings and the state: a link of another user's that the job will
// not follow, its own link, its kind, then what its role asks of it.
void describe_job_file(const job_file& file, const file_facts& facts,
                       std::vector<check_line>& lines) {
    // Tested first, and ends the description: the job writes nothing through such a link, so what
    // lies behind it does not matter.
    if (!facts.foreign_link.empty()) {
        add(lines, coded(file, "foreign-link"), file.name,
            {file.name, quote_bytes(facts.foreign_link), decimal(facts.foreign_owner)});
        return;
    }
    // describe_link writes its line either way. Its result only tells whether there is a target
    // left to describe, so an ordinary link yields two lines or more: where it leads, then what is
    // found there.
    if (facts.link && describe_link(file, facts, lines)) {
        return;
    }
    switch (facts.kind) {
        case file_kind::absent:
            // An absent file that the job writes gets no line, because the job creates it. Only
            // the probe and the configuration are reported as missing here.
            if (reads_only(file)) {
                add(lines, coded(file, "missing"), file.name, {file.name});
            }
            return;
        case file_kind::unknown:
            add(lines, coded(file, "unknown"), file.name, {file.name, std::strerror(facts.error)});
            return;
        case file_kind::fifo:
            add(lines, coded(file, "fifo"), file.name, {file.name});
            return;
        case file_kind::regular:
            break;
        default:
            // The full device has to be tested before the general device case, which would match
            // it too and say that the job writes into it, while each write to it fails with
            // ENOSPC.
            if (is_memory_device(facts, full_minor) && !reads_only(file)) {
                add(lines, coded(file, "device-full"), file.name, {file.name});
            } else if (is_device(facts.kind) && !reads_only(file)) {
                add(lines, coded(file, "device"), file.name, {file.name, device_text(facts)});
            } else {
                // Directories and sockets end up here, and so does a device standing where the job
                // needs a probe or a configuration.
                add(lines, coded(file, "not-regular"), file.name, {file.name, kind_text(facts)});
            }
            return;
    }
    if (reads_only(file)) {
        describe_probe_file(file, facts, lines);
    } else {
        describe_earlier_record(file, facts, lines);
    }
}

// ---- Settings ----

std::string default_reason(const settings_scan& scan) {
    // Worded to fit inside the brackets after "default:". describe_settings asks for it only when
    // a field was left unread, so the last branch tells how many numbers there were: a file with
    // "4 2" gives "the file holds 2 numbers".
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
    // Counts a leading sign with the digits: "90m" gives 2 and "-5x" gives 2. Text made of digits
    // alone has no other character to find, so the search gives npos and min turns that into the
    // full size.
    const std::size_t sign = bytes.rfind('+', 0) == 0 || bytes.rfind('-', 0) == 0 ? 1 : 0;
    return std::min(bytes.find_first_not_of("0123456789", sign), bytes.size());
}

// Up to the first white space: the word that a person wrote as one.
std::string first_word(const std::string& bytes) {
    return {bytes.begin(), std::find_if(bytes.begin(), bytes.end(), [](char c) {
                return is_scan_space(static_cast<unsigned char>(c));
            })};
}

// A number with text glued to it ("90m", "1.5", "0x1388"): the job takes the digits and leaves
// the rest, which is seldom what was meant. Within the three numbers, the job reads no further
// and the text it leaves is shown whole, since the numbers after it are lost too.
void describe_glued_text(const settings_facts& facts, std::vector<check_line>& lines) {
    const std::string word = first_word(facts.last_number.bytes);
    // The last number read is the one the text is glued to. At least one number must have been
    // read, or this index would be -1; both calls are made only after a number.
    const int index = facts.scan.fields_read - 1;
    // After the third number nothing further would have been read anyway, so only the rest of the
    // word is shown: "90m" leaves "m". Earlier in the file the scan stops there, and the whole
    // unread excerpt is shown: for "1.5 2" that starts at ".5".
    const std::string left = facts.scan.end == scan_end::third_number
                                 ? quote_bytes(word.substr(number_length(word)))
                                 : quoted_excerpt(facts.unread.bytes, facts.unread.cut);
    add(lines, "settings-glued-text", settings_file_name,
        {settings_file_name, quote_bytes(word), place_text(facts.last_number),
         decimal(facts.settings.*setting_fields[index]), setting_names[index], left});
}

void describe_scan_end(const settings_facts& facts, std::vector<check_line>& lines) {
    const settings_scan& scan = facts.scan;
    const text_excerpt& unread = facts.unread;
    // Glued means that the scan stopped at the very byte where the last number ended. In "1.5"
    // both offsets are 1. The count is tested too, because describe_glued_text needs a number to
    // point at.
    const bool glued_before = scan.fields_read > 0 && scan.end_offset == scan.last_number_end;
    switch (scan.end) {
        case scan_end::not_an_integer:
            if (glued_before) {
                describe_glued_text(facts, lines);
                break;
            }
            // A byte order mark is invisible in many editors, so a file that looks like plain
            // numbers can still stop the scan at its first byte. The excerpt shows those three
            // bytes escaped, and the words after it name them.
            add(lines, "settings-not-integer", settings_file_name,
                {settings_file_name, place_text(unread),
                 quoted_excerpt(unread.bytes, unread.cut) +
                     (unread.bytes.rfind("\xef\xbb\xbf", 0) == 0 ? " (a UTF-8 byte order mark)"
                                                                 : "")});
            break;
        case scan_end::out_of_range: {
            const std::size_t length = number_length(unread.bytes);
            // The excerpt is trimmed to the number, so its dots must speak of the number alone. If
            // a character that is no digit follows inside the excerpt, the number is whole; if the
            // digits run to the excerpt's end, it is cut just when the excerpt was.
            const bool cut = length < unread.bytes.size() ? false : unread.cut;
            add(lines, "settings-out-of-range", settings_file_name,
                {settings_file_name, decimal(INT32_MIN), decimal(INT32_MAX), place_text(unread),
                 quoted_excerpt(unread.bytes.substr(0, length), cut)});
            break;
        }
        case scan_end::third_number:
            // Nothing is left after the third number, which is the plain case and needs no line.
            if (unread.bytes.empty()) {
                break;
            }
            // "1 2 3s" has its unread text right where the number ends, which draws a warning. In
            // "1 2 3 # note" something separates them, and the text is only mentioned under the
            // settings label.
            if (unread.offset == scan.last_number_end) {
                describe_glued_text(facts, lines);
            } else {
                add(lines, "settings-unread-text", settings_file_name,
                    {settings_file_name, place_text(unread),
                     quoted_excerpt(unread.bytes, unread.cut)});
            }
            break;
        default:
            break;
    }
}

// The settings that take their defaults because the file ends early, each with what it adds
// up to for this job: relying on them is legitimate, so these are notes.
void describe_defaults(const settings_facts& facts, std::vector<check_line>& lines) {
    const settings_scan& scan = facts.scan;
    // When the scan stopped at bad text or at a number out of range, a warning already tells why
    // the rest is at its defaults, so notes on them would repeat it.
    if (scan.end != scan_end::end_of_file) {
        return;
    }
    const job_settings& s = facts.settings;
    const job_total cycles = at_least_zero(s.cycles);
    const auto pauses = saturating_multiply<job_total>(cycles, at_least_zero(s.pauses_per_cycle),
                                                       total_past_64_bits);
    // One entry for each setting, in the order of setting_names: the pauses, the probe runs, and
    // the time spent in pauses. Each is the total that this setting feeds into, so the order
    // cannot change alone.
    const std::string in_all[] = {
        counted(pauses, "pause", "pauses"),
        counted(saturating_multiply<job_total>(cycles, static_cast<job_total>(probe_group_count),
                                               total_past_64_bits),
                "probe run", "probe runs"),
        format_duration(saturating_multiply<job_total>(pauses, at_least_zero(s.pause_seconds),
                                                       total_past_64_bits)) +
            " of pauses",
    };
    // Starts at the first field that was not read: "4 2" gets one note, for pause_seconds, and an
    // empty file gets three.
    for (int i = scan.fields_read; i < 3; ++i) {
        add(lines, "settings-default", settings_file_name,
            {setting_names[i], decimal(s.*setting_fields[i]), default_reason(scan), in_all[i]});
    }
}

void describe_settings(const settings_facts& facts, std::vector<check_line>& lines) {
    const job_settings& settings = facts.settings;
    const settings_scan& scan = facts.scan;
    std::vector<std::string> values;
    std::vector<check_figure> figures;
    for (int i = 0; i < 3; ++i) {
        values.push_back(decimal(settings.*setting_fields[i]));
        // Only the first setting left at its default carries the reason; those after it say just
        // "default". For "4 2" the third pair ends in "(default: the file holds 2 numbers)".
        values.push_back(i < scan.fields_read    ? std::string("read")
                         : i == scan.fields_read ? "default: " + default_reason(scan)
                                                 : std::string("default"));
        figures.push_back({setting_names[i], decimal(settings.*setting_fields[i]), true});
    }
    figures.push_back({"numbers_read", decimal(scan.fields_read), true});
    // The values are pushed in pairs, number then origin, because the sentence names each setting
    // and expects its two values next to each other.
    add(lines, "settings-values", settings_file_name, values).figures = figures;
    describe_scan_end(facts, lines);
    describe_defaults(facts, lines);
    const char* const taken_as[] = {"no pauses", "no cycles", "0 s"};
    for (int i = 0; i < 3; ++i) {
        const std::int32_t value = settings.*setting_fields[i];
        // Zero is taken literally and needs no line here; only a negative number is read as
        // something other than what was written.
        if (value < 0) {
            add(lines, "settings-negative", settings_file_name,
                {setting_names[i], decimal(value), taken_as[i]});
        }
    }
}

void describe_plan_problems(const job_settings& settings, job_total pauses, job_total pause_time,
                            std::vector<check_line>& lines) {
    // Without a cycle nothing runs and nothing pauses, so the other warnings would only repeat
    // this one. The return also lets the lines below rely on cycles being at least 1.
    if (settings.cycles <= 0) {
        add(lines, "plan-no-cycles", settings_file_name, {decimal(settings.cycles)});
        return;
    }
    // No rule on the numbers alone tells a swap from a real job ("10 1 60" is ten pauses of a
    // minute in one cycle), so this only states the reading.
    if (std::int64_t{settings.pauses_per_cycle} >= swap_ratio * std::int64_t{settings.cycles}) {
        const auto pauses_per_cycle = static_cast<job_total>(settings.pauses_per_cycle);
        const auto cycles = static_cast<job_total>(settings.cycles);
        // Reached with cycles at least 1, and so pauses_per_cycle at least 10, which makes both
        // casts harmless to the value. For "10 1 60" the test is 10 >= 10, and the note says "10
        // pauses in each of 1 cycle, not 1 pause in each of 10 cycles". The test is done in 64
        // bits because ten times a large cycle count does not fit 32.
        add(lines, "settings-order", settings_file_name,
            {counted(pauses_per_cycle, "pause", "pauses"), counted(cycles, "cycle", "cycles"),
             counted(cycles, "pause", "pauses"), counted(pauses_per_cycle, "cycle", "cycles")});
    }
    const job_total pause = at_least_zero(settings.pause_seconds);
    // A long pause matters only if the job reaches one. The limit itself is allowed: 86400 seconds
    // draws no warning and 86401 does.
    if (pauses > 0 && pause > seconds_per_day) {
        add(lines, "plan-long-pause", settings_file_name, {format_duration(pause)});
    }
    // At most one of these three is told. Total pause time from 60 seconds up to 604800, a week
    // exactly, passes without a line, 59 is short, and 0 means that there is no pause.
    if (pause_time > seconds_per_week) {
        add(lines, "plan-long-pauses", settings_file_name, {format_duration(pause_time)});
    } else if (pause_time > 0 && pause_time < seconds_per_minute) {
        add(lines, "plan-short-pauses", settings_file_name, {format_duration(pause_time)});
    } else if (pause_time == 0) {
        // With cycles above 0, a total of zero comes from one of the other two settings. The index
        // picks the one to name: pauses_per_cycle if it is zero or less, else pause_seconds, even
        // though both may be at fault.
        const int cause = settings.pauses_per_cycle <= 0 ? 0 : 2;
        add(lines, "plan-no-pause", settings_file_name,
            {setting_names[cause], decimal(settings.*setting_fields[cause])});
    }
}

// Works out the totals from counts that have negatives turned into 0, writes the plan and progress
// lines, and leaves the warnings to describe_plan_problems, handing it the totals already made.
// For "4 2 90" there are 2 * 4 = 8 pauses and 8 * 90 = 720 seconds of them, shown as "720 s (12
// minutes)".
void describe_plan(const job_settings& settings, std::vector<check_line>& lines) {
    const job_total cycles = at_least_zero(settings.cycles);
    const job_total pauses_per_cycle = at_least_zero(settings.pauses_per_cycle);
    const job_total pause = at_least_zero(settings.pause_seconds);
    const auto groups = static_cast<job_total>(probe_group_count);
    const auto runs = saturating_multiply<job_total>(cycles, groups, total_past_64_bits);
    const auto pauses =
        saturating_multiply<job_total>(cycles, pauses_per_cycle, total_past_64_bits);
    // Each setting can reach 2^31 - 1, so the product of the three can need 93 bits. The
    // saturating helpers keep such a total at total_past_64_bits, which format_duration tells
    // apart from a real number of seconds.
    const auto pause_time = saturating_multiply<job_total>(pauses, pause, total_past_64_bits);
    // The longest a run may take: its limit, and then the grace between being asked to stop and
    // being killed.
    const job_total run_limit = static_cast<job_total>(probe_time_limit_seconds) +
                                static_cast<job_total>(probe_kill_grace_seconds);
    const auto longest = saturating_add<job_total>(
        saturating_multiply<job_total>(runs, run_limit, total_past_64_bits), pause_time,
        total_past_64_bits);

    // The shape describes one cycle, so it is left out when there is none. The totals below are
    // still written, as zeros.
    if (cycles > 0) {
        add(lines, "plan-shape", "",
            {counted(cycles, "cycle", "cycles"), counted(groups, "probe run", "probe runs"),
             counted(pauses_per_cycle, "pause", "pauses"), format_duration(pause)});
    }
    // These totals are marked as not numbers, so the JSON form puts them in quotes. They can pass
    // 2^53, beyond which a JSON reader that keeps numbers as doubles loses digits.
    add(lines, "plan-counts", "",
        {counted(runs, "probe run", "probe runs"), counted(pauses, "pause", "pauses")})
        .figures = {{"probe_runs", decimal(runs), false}, {"pauses", decimal(pauses), false}};
    add(lines, "plan-pause-time", "", {format_duration(pause_time)}).figures = {
        {"seconds", decimal(pause_time), false}};
    add(lines, "plan-longest", "",
        {format_duration(longest), decimal(probe_time_limit_seconds),
         decimal(probe_kill_grace_seconds)})
        .figures = {{"seconds", decimal(longest), false}};

    if (pauses > 0) {
        // Cycles and pauses are counted from 0 in progress_fraction, so the last ones are one less
        // than the counts: 1 and 3 for "4 2 90". With pauses above 0 both settings are at least 1,
        // so neither index falls below 0.
        const std::int32_t last_cycle = settings.cycles - 1;
        const std::int32_t last_pause = settings.pauses_per_cycle - 1;
        add(lines, "progress-values", "",
            {progress_start_text,
             format_progress_fraction(
                 progress_fraction(0, 0, settings.cycles, settings.pauses_per_cycle)),
             format_progress_fraction(progress_fraction(last_cycle, last_pause, settings.cycles,
                                                        settings.pauses_per_cycle)),
             progress_end_text});
    } else {
        add(lines, "progress-no-pause", "", {progress_start_text, progress_end_text});
    }

    describe_plan_problems(settings, pauses, pause_time, lines);
}

// The settings file: what stands in the way of reading it, else what the job reads and plans.
void describe_settings_file(const directory_facts& facts, std::vector<check_line>& lines) {
    const job_file& file = job_files[job_file_index(file_role::settings)];
    const file_facts& f = facts.files[job_file_index(file_role::settings)];
    const std::string name = file.name;
    // A link that leads to something still goes on to the switch, which describes what it leads
    // to.
    if (f.link && describe_link(file, f, lines)) {
        return;
    }
    switch (f.kind) {
        case file_kind::absent:
        case file_kind::unknown:
            // Both codes share a row whose sentence ends in the reason, so the facts must carry an
            // errno for an absent file as well as for one that cannot be looked at.
            add(lines, f.kind == file_kind::absent ? "settings-missing" : "settings-unknown", name,
                {name, std::strerror(f.error)});
            return;
        case file_kind::fifo:
            add(lines, "settings-fifo", name, {name});
            return;
        case file_kind::regular:
            break;
        default:
            if (is_memory_device(f, null_minor) || is_memory_device(f, zero_minor) ||
                is_memory_device(f, full_minor)) {
                // What these give is known: no number at all, so the defaults, as planned below.
                add(lines, "settings-device-defaults", name, {name, device_text(f)});
                // Reading /dev/null ends at once, while /dev/zero and /dev/full give NUL bytes,
                // which are no digits. The job therefore runs on its defaults, and their plan is
                // described just as a file's would be.
                describe_plan(job_settings{}, lines);
            } else if (is_device(f.kind)) {
                // For other devices, /dev/random among them, what a read gives is not known
                // beforehand, so no plan follows.
                add(lines, "settings-device", name, {name, device_text(f)});
            } else {
                add(lines, "settings-not-regular", name, {name, kind_text(f)});
            }
            return;
    }
    const settings_facts& s = facts.settings;
    // The file is there and regular, but reading it failed. The error text already names the file,
    // so it is passed on without the name.
    if (!s.read) {
        add(lines, "settings-unreadable", name, {s.read_error});
        return;
    }
    // Reached only after a read that succeeded although the mode lets nobody read, as it can for
    // root. The values are still described, since such a reader gets them.
    if ((f.mode & read_bits) == 0) {
        add(lines, "settings-no-read-bit", name, {name, mode_text(f.mode)});
    }
    describe_read_settings(s, lines);
}

// ---- The directory and the machine ----

// After the last dot, in lower case; empty when the name has no dot.
std::string extension(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    // Only the last dot counts: "ooniprobe_v3.10.0-beta.3.json" gives "json", and
    // "ooniprobe_v3.9.2_x86_64-pc-linux-gnu" gives "2_x86_64-pc-linux-gnu". Lower case lets the
    // callers compare "CONF" and "conf" alike.
    std::string text = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    for (char& c : text) {
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return text;
}

bool all_letters(const std::string& text) {
    // The empty text is ruled out by hand because all_of is true for it. A name without a dot,
    // such as "ooniprobe", would then pass for one with an ordinary extension and be skipped.
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// Names that look like a misnamed probe ("ooniprobe", "ooniprobe_v3.9.2_x86_64-pc-linux-gnu") or
// configuration ("ooniprobe.conf", "ooniprobe_v3.10.0-beta.3.json"); the probe's logs and other
// files of its own (".log", ".txt") are not looked at.
void describe_unused_names(const directory_facts& facts, bool probe_missing,
                           bool configuration_missing, std::vector<check_line>& lines) {
    // Without a listing there are no names to go through, so the note says that the search could
    // not be made and the function ends.
    if (facts.listing_error != 0) {
        add(lines, "directory-unlisted", "",
            {quote_bytes(facts.directory), std::strerror(facts.listing_error)});
        return;
    }
    const std::string probe = probe_executable_name;
    const std::string configuration = probe_configuration_name;
    std::size_t shown = 0;
    std::size_t more = 0;
    for (const std::string& name : facts.names) {
        // "ooniprobe" first, in any case of its letters (the check runs in the C locale).
        if (name == probe || name == configuration ||
            strncasecmp(name.c_str(), "ooniprobe", std::strlen("ooniprobe")) != 0) {
            continue;
        }
        const std::string ext = extension(name);
        const bool configuration_like = ext == "conf" || ext == "json";
        // A name ending in "conf" or "json" is a hint only while the configuration is missing. Any
        // other is a hint only while the probe is missing and its ending is not plain letters:
        // "ooniprobe.log" is passed over, while a version such as "2_x86_64-pc-linux-gnu" holds
        // digits and is kept.
        if (configuration_like ? !configuration_missing : (!probe_missing || all_letters(ext))) {
            continue;
        }
        // Names past the limit are only counted, so a directory full of old versions yields
        // name_hint_limit lines and one total.
        if (shown == name_hint_limit) {
            ++more;
            continue;
        }
        ++shown;
        add(lines, "misnamed-file", name,
            {quote_bytes(name), configuration_like ? "configuration" : "probe",
             configuration_like ? configuration : probe});
    }
    if (more > 0) {
        add(lines, "misnamed-more", "", {counted(more, "more name", "more names")});
    }
}

// Each of the three is tested by itself, so one missing piece does not hide another. They are
// notes and so leave check_status at 0, since this machine or user need not be the one that runs
// the job.
void describe_machine(const directory_facts& facts, std::vector<check_line>& lines) {
    const machine_facts& m = facts.machine;
    if (!m.timeout_found) {
        add(lines, "timeout-missing", "", {time_limit_program});
    }
    if (m.shell_error != 0) {
        add(lines, "shell-missing", shell_path, {shell_path, std::strerror(m.shell_error)});
    }
    if (m.directory_error != 0) {
        add(lines, "directory-not-writable", "",
            {quote_bytes(facts.directory), std::strerror(m.directory_error)});
    }
}

// In the order of line_label.
const char* const label_texts[] = {"error", "warning",  "note",   "settings",
                                   "plan",  "progress", "summary"};

// label_text indexes the texts with the label's value, so summary must stay the last label; a
// label added before it without a text stops the build here.
static_assert(sizeof label_texts / sizeof label_texts[0] ==
                  1 + static_cast<std::size_t>(line_label::summary),
              "every label has its text");

const char* label_text(line_label label) { return label_texts[static_cast<int>(label)]; }

// `amount` in tenths of `unit`, to the nearest; a whole number that the amount is not is
// marked "over" or "under", so that "86401 s" never reads as exactly one day. Whole
// arithmetic that cannot overflow: no floating point loses the large ones.
std::string in_unit(job_total amount, job_total unit, const char* singular, const char* plural) {
    const job_total whole = amount / unit;
    const job_total rest = amount % unit;
    // Adding half a unit before the division rounds to the nearest tenth. For 5400 seconds in
    // hours, whole is 1 and rest 1800, so tenths is 10 + (18000 + 1800) / 3600 = 15, shown as "1.5
    // hours".
    const job_total tenths = whole * 10 + (rest * 10 + unit / 2) / unit;
    std::string value = decimal(tenths / 10);
    std::string mark;
    // A value with a decimal carries no mark. For a whole one, 86401 seconds in days gives tenths
    // 10 with 1 left over, hence "over 1 day". In hours, 86399 seconds has whole 23 but rounds to
    // 240 tenths, hence "under 24 hours".
    if (tenths % 10 != 0) {
        value += "." + decimal(tenths % 10);
    } else if (tenths / 10 != whole) {
        mark = "under ";
    } else if (rest != 0) {
        mark = "over ";
    }
    return mark + value + " " + (tenths == 10 ? singular : plural);
}

}  // namespace

// Counts the lines it is given, so it has to be called once the others are complete. Notes are
// counted into the figures but left out of the sentence: a directory with nothing but notes still
// reads "no problem found".
check_line summary_line(const std::vector<check_line>& lines) {
    std::size_t counts[3] = {0, 0, 0};  // errors, warnings, notes
    for (const check_line& line : lines) {
        if (line.label == line_label::error || line.label == line_label::warning ||
            line.label == line_label::note) {
            // The label's value is used as the index, so error, warning and note must stay the
            // first three labels, in that order.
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
    check_line summary = code_line("summary", "", {text.empty() ? "no problem found" : text});
    // The three figures are written even when they are zero, so a program can read them without
    // testing for their presence.
    summary.figures = {{"errors", decimal(counts[0]), true},
                       {"warnings", decimal(counts[1]), true},
                       {"notes", decimal(counts[2]), true}};
    return summary;
}

std::string format_duration(job_total seconds) {
    // This one value means that a total did not fit, so it is told as a lower bound in years and
    // not as a count of seconds.
    if (seconds == total_past_64_bits) {
        return "over " + decimal(total_past_64_bits / seconds_per_year) + " years";
    }
    std::string text = decimal(seconds) + " s";
    // The seconds are given first, and a larger unit follows once one whole unit is reached: 59
    // reads "59 s", 60 reads "60 s (1 minute)" and 5400 reads "5400 s (1.5 hours)".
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
    // Moves to the next unit while the amount holds at least 1024 of the present one. Dividing the
    // amount, instead of multiplying the unit, keeps the test from overflowing, and the bound on i
    // stops at EiB. 1536 stays at KiB and reads "1536 bytes (1.5 KiB)"; 1048576 moves on once and
    // reads "1 MiB".
    while (i + 1 < sizeof units / sizeof units[0] && bytes / kibibyte >= unit) {
        unit *= kibibyte;
        ++i;
    }
    return text + " (" + in_unit(bytes, unit, units[i], units[i]) + ")";
}

std::string quote_bytes(const std::string& bytes) { return "\"" + escaped(bytes) + "\""; }

// Needs only the values and the scan, not the facts about the file itself. Call it once the
// settings were really read, as describe_settings_file does.
void describe_read_settings(const settings_facts& facts, std::vector<check_line>& lines) {
    describe_settings(facts, lines);
    describe_plan(facts.settings, lines);
}

void describe_files(const directory_facts& facts, std::vector<check_line>& lines) {
    describe_settings_file(facts, lines);
    for (std::size_t i = 0; i < job_file_count; ++i) {
        const job_file& file = job_files[i];
        // The settings were described just above, and the state is not described here at all. The
        // table's order is the order of the lines, which the stable sort in describe_directory
        // keeps within each label.
        if (file.role != file_role::settings && file.role != file_role::state) {
            describe_job_file(file, facts.files[i], lines);
        }
    }
    // A dangling link counts as missing too, since the kind is that of its target. A file that is
    // there but of the wrong kind does not, so no other names are suggested for it.
    const bool probe_missing =
        facts.files[job_file_index(file_role::probe)].kind == file_kind::absent;
    const bool configuration_missing =
        facts.files[job_file_index(file_role::configuration)].kind == file_kind::absent;
    if (probe_missing || configuration_missing) {
        describe_unused_names(facts, probe_missing, configuration_missing, lines);
    }
    describe_machine(facts, lines);
}

// Copies errors and warnings in their order and drops the rest, the summary included.
std::vector<check_line> problems_only(const std::vector<check_line>& lines) {
    std::vector<check_line> problems;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(problems),
                 [](const check_line& line) {
                     return line.label == line_label::error || line.label == line_label::warning;
                 });
    return problems;
}

// One error is enough for status 1. With `strict` a warning is as well, while notes leave the
// status at 0 either way.
int check_status(const std::vector<check_line>& lines, bool strict) {
    const bool fails = std::any_of(lines.begin(), lines.end(), [strict](const check_line& line) {
        return line.label == line_label::error || (strict && line.label == line_label::warning);
    });
    return fails ? 1 : 0;
}

std::string format_check_line(const check_line& line, const std::string& dir) {
    const std::string text = std::string(label_text(line.label)) + ": " + line.text;
    // Only the directory is escaped here. Excerpts and link targets in the text were escaped when
    // it was built, and a second pass would double their backslashes.
    return dir.empty() ? text : escaped(dir) + ": " + text;
}

// Builds one object on one line, with the fixed keys first and the line's figures after them as
// members of the same object. A figure's name must therefore differ from the fixed keys.
std::string format_json_line(const check_line& line, int version, const std::string& dir) {
    std::string json;
    // The two forms differ at the start. From the envelope version on, "format" is a name and
    // "dir" is there even when empty; before it, "format" is a number and "dir" appears only if a
    // directory was given. A reader can tell them apart by the type of "format".
    if (version >= check_json_envelope_version) {
        json = std::string("{\"format\":") + json_string(check_json_format_name) +
               ",\"version\":" + decimal(version) + R"(,"type":"line","dir":)" +
               json_string(escaped(dir));
    } else {
        json = "{\"format\":" + decimal(check_json_format);
        if (!dir.empty()) {
            json += ",\"dir\":" + json_string(escaped(dir));
        }
    }
    // The file name is escaped before it becomes a JSON string, so a line feed in it reaches the
    // reader as a backslash and an n, just as the text form shows it. A line about no file in
    // particular gives null.
    json += ",\"label\":" + json_string(label_text(line.label)) +
            ",\"code\":" + json_string(line.code) + ",\"file\":" +
            (line.file.empty() ? std::string("null") : json_string(escaped(line.file))) +
            ",\"text\":" + json_string(line.text);
    for (const check_figure& figure : line.figures) {
        // A figure marked as a number goes out without quotes, so its value must already be a
        // valid JSON number, as the decimal texts given above are.
        json += "," + json_string(figure.name) + ":" +
                (figure.number ? figure.value : json_string(figure.value));
    }
    return json + "}";
}

}  // namespace ostrel
