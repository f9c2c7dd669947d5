// Checking a job directory before it is sent out: what the job will make of its settings, and
// what in the directory or on this machine stands in its way. The program gathers the facts of
// each file of the job, of its state and of this machine, then one pure function turns them
// into lines. Each line is a row of one table: its code, its label and its whole sentence, in
// which only values (names, numbers, reasons) are filled in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "display_text.hpp"
#include "job_constants.hpp"
#include "job_course.hpp"
#include "journal.hpp"
#include "settings_scan.hpp"

namespace ostrel {

/// The most names that the hints on misnamed files show; a count tells the rest.
constexpr std::size_t name_hint_limit = 5;

/// The format of the --json objects; it changes when a field changes meaning or goes away.
constexpr int check_json_format = 1;
/// The later format, asked for with --json-version 2: the status's envelope (the format's
/// name, its version, the object's type) and the directory, in front of the same fields.
constexpr const char* check_json_format_name = "ostrel_ooniprobe check";
constexpr int check_json_envelope_version = 2;

/// Totals of a job: counts and seconds. Counts always fit; the pause time can reach
/// (2^31 - 1)^3 seconds, past 64 bits, and stops at `total_past_64_bits`, which stands for
/// that value or more.
using job_total = std::uint64_t;
constexpr job_total total_past_64_bits = UINT64_MAX;

/// In the order the lines are printed: problems first, then notes, then what the job will do.
enum class line_label { error, warning, note, settings, plan, progress, summary };

/// A sentence the check can print: its stable codes (for scripts, separated by spaces), the
/// label of each, and the sentence, with "%s" where each value goes, in order.
struct check_code {
    const char* codes;
    line_label label;
    const char* sentence;
};

/// Every line the check can print, one row a distinct sentence and label.
extern const check_code check_codes[];
extern const std::size_t check_code_count;

/// A figure of a line for machines: a JSON number (`number`) or a decimal string.
struct check_figure {
    std::string name;
    std::string value;
    bool number = false;
};

/// One fact for the operator.
struct check_line {
    line_label label = line_label::note;
    std::string code;  // stable, for scripts: "probe-not-executable"
    std::string file;  // the file it is about, as it is named; empty for none
    std::string text;
    std::vector<check_figure> figures;
};

/// What the job does with a file of its directory.
enum class file_role {
    settings,
    probe,
    configuration,
    progress,
    result,
    report,
    probe_error,
    state
};

/// What the job needs of a file: bits as access() takes them.
enum access_need : unsigned { need_read = 4, need_write = 2, need_execute = 1 };

/// A file of the job directory: its name, the first word of its lines' codes, its role and
/// what the job needs of it.
struct job_file {
    const char* name;
    const char* code;
    file_role role;
    unsigned needs;  // access_need bits
};

/// The job's files, in the order the check looks at them.
extern const job_file job_files[];
constexpr std::size_t job_file_count = 8;

/// Where a file's role sits in `job_files`.
std::size_t job_file_index(file_role role);

/// What the check learnt of one file of the job directory.
struct file_facts {
    bool link = false;                      // the name itself is a symbolic link
    std::string link_target;                // what it holds, as readlink() gives it
    bool outside = false;                   // it leads out of the job directory
    bool target_directory_missing = false;  // a dangling link, at the end of its chain, into a
                                            // directory that is not there
    // A symbolic link on the way from the name to its file (the name itself included) that
    // another user owns, as the walk met it, and its owner; empty when there is none. Looked
    // for only where the job refuses such links: its progress and its two records.
    std::string foreign_link;
    std::uint32_t foreign_owner = 0;
    file_kind kind = file_kind::absent;
    int error = 0;              // why it could not be looked at (ELOOP, EACCES...) or read
    std::uint32_t mode = 0;     // permission bits
    std::uint64_t size = 0;     // of a regular file
    unsigned device_major = 0;  // of a device
    unsigned device_minor = 0;
    bool this_user_ok = true;  // this user may read, write or execute it as the job will
    text_excerpt head;         // the first bytes of an earlier record
};

/// What a start would read of the state file; its kind and any link are in its file_facts.
struct state_facts {
    bool read = false;       // a regular file, read as a start reads it
    std::string text;        // what it holds
    std::string read_error;  // why a start cannot read it, as the job says it, when it is there
    // Whether a start holds the job's lock now, looked at only once the file was read: a job
    // without a state takes no lock.
    lock_look lock = lock_look::free;
    std::string lock_error;  // why the lock could not be looked at, when it `failed`
};

/// The job's journal, if the directory holds one.
struct journal_facts {
    bool present = false;
    bool read = false;      // a regular file, read from its end back to the current job's start
    journal_glance glance;  // what its lines tell, at `journal_depth::whole`
    std::string error;      // why it cannot be read, when it is there
};

/// What the job needs of the machine the check runs on.
struct machine_facts {
    bool timeout_found = true;
    int shell_error = 0;      // why /bin/sh cannot be run, 0 when it can
    int directory_error = 0;  // why the directory cannot be written, 0 when it can
};

/// Everything the check learnt of a job directory.
struct directory_facts {
    std::string directory;  // as the user named it
    std::array<file_facts, job_file_count> files;
    settings_facts settings;
    state_facts state;
    journal_facts journal;
    int listing_error = 0;  // why the directory could not be listed
    std::vector<std::string> names;
    machine_facts machine;
    machine_identity here;    // where a start would run: this machine and boot
    std::int64_t now_ms = 0;  // the wall clock when the facts were gathered
};

/// Seconds as "N s", followed from a minute on by the nearest tenth of a plain unit, marked
/// "over" or "under" where that rounding gives a whole number that the seconds are not;
/// `total_past_64_bits` as a number of years that it is over.
std::string format_duration(job_total seconds);

/// Bytes as "N bytes", followed from a KiB on by the nearest tenth of a binary unit.
std::string format_size(std::uint64_t bytes);

/// `bytes` in double quotes, with quotes, backslashes and non-printing bytes escaped as in C.
std::string quote_bytes(const std::string& bytes);

/// The line of `code` about `file` (empty for none), its sentence filled with `values`.
check_line code_line(const char* code, const std::string& file,
                     const std::vector<std::string>& values);

/// The lines of settings that the job's reader read: their values, the text it leaves, the
/// plan they make, and what is wrong with them (a job the status shows as invalid).
void describe_read_settings(const settings_facts& facts, std::vector<check_line>& lines);

/// The lines of the directory's files and of this machine, in no order.
void describe_files(const directory_facts& facts, std::vector<check_line>& lines);

/// The summary of `lines`: how many errors, warnings and notes.
check_line summary_line(const std::vector<check_line>& lines);

/// Only the errors and warnings, for -q.
std::vector<check_line> problems_only(const std::vector<check_line>& lines);

/// The exit status for these lines: 1 with an error, or with a warning when `strict`.
int check_status(const std::vector<check_line>& lines, bool strict);

/// The line as printed, without its line end; after `dir` and ": " when one is given (a
/// check of several directories).
std::string format_check_line(const check_line& line, const std::string& dir = {});

/// The line as one JSON object of the format `version` (1 or 2), without its line end.
/// `dir` names the directory it is of: always in version 2, in version 1 only when given.
std::string format_json_line(const check_line& line, int version = check_json_format,
                             const std::string& dir = {});

}  // namespace ostrel
