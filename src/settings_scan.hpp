// Job settings: three signed integers, scanned from "ostrel_ooniprobe_in0" byte by byte as
// "%d %d %d" scans them, and what a reader learns of the text around where the scan stops.
// Nothing here touches the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "job_constants.hpp"

namespace ostrel {

/// The most bytes of a file that a line quotes.
constexpr std::size_t excerpt_size = 48;

struct job_settings {
    std::int32_t pauses_per_cycle = default_pauses_per_cycle;
    std::int32_t cycles = default_cycles;
    std::int32_t pause_seconds = default_pause_seconds;
};

/// The settings in the order the file gives them.
constexpr std::int32_t job_settings::*const setting_fields[] = {
    &job_settings::pauses_per_cycle, &job_settings::cycles, &job_settings::pause_seconds};

enum class scan_state { before_number, after_sign, in_digits };

/// Why a scan stopped: it is still going, or the input ended, or text that is not an
/// integer came, or a number did not fit 32 bits, or the third number was read.
enum class scan_end { reading, end_of_file, not_an_integer, out_of_range, third_number };

/// Where a "%d %d %d" scan stands between two bytes of input.
struct settings_scan {
    job_settings* out = nullptr;
    int fields_read = 0;
    scan_state state = scan_state::before_number;
    bool negative = false;
    std::int64_t magnitude = 0;
    std::size_t offset = 0;         // bytes fed so far
    std::size_t number_offset = 0;  // where the number being read began, its sign included
    scan_end end = scan_end::reading;
    // Where the text that the scan did not take begins: the offending text itself (the
    // number out of range, or the text that is not an integer, a lone sign included), the
    // byte that ended the third number, or the end of the input.
    std::size_t end_offset = 0;
    // The last number stored, from its sign or first digit to the byte after its last digit:
    // what a reader needs to show text glued to it ("90m" read as 90).
    std::size_t last_number_offset = 0;
    std::size_t last_number_end = 0;
};

/// Whether the scan takes `byte` for white space: what isspace() accepts in the C locale.
bool is_scan_space(int byte);

/// Starts a scan that overwrites the fields of `out` as numbers are read.
settings_scan begin_settings_scan(job_settings& out);

/// Feeds one byte (or EOF); returns false once the scan has stopped.
bool feed_settings_scan(settings_scan& scan, int byte);

/// Scans `text` like "%d %d %d" into `settings`; returns how many fields were read.
int parse_job_settings(const char* text, std::size_t length, job_settings& settings);

/// Bytes of a file from `offset` on; `cut` when the file goes on past them. `line` and
/// `column` (from 1, in bytes) give the same place for a person.
struct text_excerpt {
    std::size_t offset = 0;
    std::size_t line = 1;
    std::size_t column = 1;
    std::string bytes;
    bool cut = false;
};

/// What the job's own reader makes of the settings file, and the text around where it stopped.
struct settings_facts {
    bool read = false;       // the file was opened and read through to where the job stops
    std::string read_error;  // why not, as the job says it, when it is a file that cannot be
                             // opened or read
    job_settings settings;
    settings_scan scan;
    text_excerpt unread;       // from where the scan stopped, past white space after the third
    text_excerpt last_number;  // from where the last number read began
};

}  // namespace ostrel
