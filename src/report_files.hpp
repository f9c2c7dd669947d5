// Report files: the progress fraction, the result marker and the output report.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "job_constants.hpp"

namespace ostrel {

/// The share of the job done after pause `pause` of cycle `cycle`: at least 0, below 1.
float progress_fraction(std::int32_t cycle, std::int32_t pause, std::int32_t cycles,
                        std::int32_t pauses_per_cycle);

/// The fraction as the progress file holds it: "%f", six digits after the point.
std::string format_progress_fraction(float fraction);

/// The first symbolic link on the way to `name` (the name itself, each link a link leads to,
/// and each among the directories of their targets, as an open goes through them) that
/// belongs to another user than this program's: such a link could send a record anywhere
/// that user chose. False when every link there is the program's own; what cannot be looked
/// at (a missing directory, a loop) is left to the open, which tells it.
bool find_foreign_link(const char* name, std::string& link, uid_t& owner);

/// Replaces "progress" with `text`; false with `err` set if it could not be written.
bool write_progress(const char* text, std::string* err);

/// Reads what "progress" holds now, at most a line; false if it cannot be read.
bool read_progress(std::string& text);

/// Writes "result_0.dat" holding the single byte "0".
bool write_result_marker(std::string* err);

/// The two lines of the output report for a job that took `elapsed_ms`.
std::string format_output_report(std::int64_t elapsed_ms);

/// Replaces "ostrel_ooniprobe_out0" with the report for `elapsed_ms`.
bool write_output_report(std::int64_t elapsed_ms, std::string* err);

}  // namespace ostrel
