// Checking a job directory before it is sent out: what the job will make of its settings, and
// what in the directory or on this machine stands in its way, as lines "LABEL: text".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "probe_invocation.hpp"
#include "settings_file.hpp"

namespace ostrel {

/// The most bytes of a file that a line quotes.
constexpr std::size_t excerpt_size = 48;

// Totals of a job: up to (2^31 - 1)^3 seconds of pauses, past what 64 bits hold.
__extension__ using job_total = unsigned __int128;

enum class line_label { settings, plan, progress, error, warning, note };

/// One fact for the operator.
struct check_line {
    line_label label = line_label::note;
    std::string text;
};

/// Bytes of a file from `offset` on; `cut` when the file goes on past them.
struct text_excerpt {
    std::size_t offset = 0;
    std::string bytes;
    bool cut = false;
};

/// What a file name stands for, as stat() sees it through symbolic links.
enum class file_kind { absent, unknown, regular, directory, fifo, socket, device };

/// What the check learnt of one file of the job directory.
struct file_facts {
    file_kind kind = file_kind::absent;
    int error = 0;             // why it could not be looked at (kind unknown) or read
    std::uint32_t mode = 0;    // permission bits
    std::uint64_t size = 0;    // of a regular file
    bool this_user_ok = true;  // this user may execute, read or write it as the job will
    text_excerpt head;         // the first bytes of an earlier record
};

/// What the job needs of the machine the check runs on.
struct machine_facts {
    bool timeout_found = true;
    int shell_error = 0;      // why /bin/sh cannot be run, 0 when it can
    int directory_error = 0;  // why the directory cannot be written, 0 when it can
};

/// `count` in decimal.
std::string format_total(job_total count);

/// Seconds as "N s", followed from a minute on by the nearest tenth of a plain unit.
std::string format_duration(job_total seconds);

/// `bytes` in double quotes, with quotes, backslashes and non-printing bytes escaped as in C.
std::string quote_bytes(const std::string& bytes);

/// The settings as the job takes them, and the text it stops at or leaves unread.
void describe_settings(const job_settings& settings, const settings_scan& scan,
                       const text_excerpt& unread, std::vector<check_line>& lines);

/// The settings file that the job cannot read; it refuses to start.
void describe_unusable_settings(const file_facts& facts, const std::string& reason,
                                std::vector<check_line>& lines);

/// The job's runs, pauses and totals, its first and last progress, and what looks amiss.
void describe_plan(const job_settings& settings, std::vector<check_line>& lines);

/// What keeps the probe executable from running.
void describe_probe(const file_facts& facts, std::vector<check_line>& lines);

/// What keeps the probe from reading its configuration.
void describe_configuration(const file_facts& facts, std::vector<check_line>& lines);

/// Entries that look like a misnamed probe or configuration, when the real one is missing.
void describe_unused_names(const std::vector<std::string>& names, bool probe_missing,
                           bool configuration_missing, std::vector<check_line>& lines);

/// An earlier job's record `name` ("progress" and the others the job writes).
void describe_record(const char* name, const file_facts& facts, std::vector<check_line>& lines);

/// What the job needs of the machine but this one lacks; `directory` as the user named it.
void describe_machine(const machine_facts& facts, const std::string& directory,
                      std::vector<check_line>& lines);

/// The line as printed, without its line end.
std::string format_check_line(const check_line& line);

/// Whether any line is an error.
bool has_error(const std::vector<check_line>& lines);

}  // namespace ostrel
