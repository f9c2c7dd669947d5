// Job settings: three signed integers read from "ostrel_ooniprobe_in0".
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "job_constants.hpp"

namespace ostrel {

struct job_settings {
    std::int32_t pauses_per_cycle = default_pauses_per_cycle;
    std::int32_t cycles = default_cycles;
    std::int32_t pause_seconds = default_pause_seconds;
};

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

/// Scans the open settings file byte by byte into `settings`, as the job reads it, leaving where
/// and why it stopped in `scan`; false with `err` set on a read error, `settings` then unchanged.
bool scan_settings_file(std::FILE* file, job_settings& settings, settings_scan& scan,
                        std::string* err);

/// Reads the settings file; false with `err` set when it cannot be opened or read.
bool read_job_settings(job_settings& settings, std::string* err);

}  // namespace ostrel
