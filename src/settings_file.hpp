// Job settings: three signed integers read from "ostrel_ooniprobe_in0".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ostrel {

constexpr const char* settings_file_name = "ostrel_ooniprobe_in0";

struct job_settings {
    std::int32_t pauses_per_cycle = 10;
    std::int32_t cycles = 10;
    std::int32_t pause_seconds = 5000;
};

enum class scan_state { before_number, after_sign, in_digits };

/// Where a "%d %d %d" scan stands between two bytes of input.
struct settings_scan {
    job_settings* out = nullptr;
    int fields_read = 0;
    scan_state state = scan_state::before_number;
    bool negative = false;
    std::int64_t magnitude = 0;
    bool done = false;
};

/// Starts a scan that overwrites the fields of `out` as numbers are read.
settings_scan begin_settings_scan(job_settings& out);

/// Feeds one byte (or EOF); returns false once the scan has stopped.
bool feed_settings_scan(settings_scan& scan, int byte);

/// Scans `text` like "%d %d %d" into `settings`; returns how many fields were read.
int parse_job_settings(const char* text, std::size_t length, job_settings& settings);

/// Reads the settings file; false with `err` set when it cannot be opened or read.
bool read_job_settings(job_settings& settings, std::string* err);

}  // namespace ostrel
