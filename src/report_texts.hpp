// What the job writes in its progress file and its two records, and what a power cut can
// leave of them. Nothing here touches the system: the job writes these texts, and the job,
// the check and the status judge what a file holds against them.
#pragma once

#include <cstdint>
#include <string>

#include "job_constants.hpp"

namespace ostrel {

/// The share of the job done after pause `pause` of cycle `cycle`: at least 0, below 1.
float progress_fraction(std::int32_t cycle, std::int32_t pause, std::int32_t cycles,
                        std::int32_t pauses_per_cycle);

/// The fraction as the progress file holds it: "%f", six digits after the point.
std::string format_progress_fraction(float fraction);

/// The two lines of the output report for a job that took `elapsed_ms`.
std::string format_output_report(std::int64_t elapsed_ms);

/// The files a done job leaves, in the order it writes them.
enum class record { result, report, progress };
constexpr int record_count = 3;

/// The file's name: "result_0.dat", "ostrel_ooniprobe_out0", "progress".
const char* record_name(record which);

/// What the job wrote in `which`, for a job that took `elapsed_ms`.
std::string record_text(record which, std::int64_t elapsed_ms);

/// What a look at a record found, opening nothing but a regular file, and no link.
struct record_look {
    bool missing = false;  ///< no file of that name
    bool regular = false;  ///< a regular file, not a link: `held` was read
    std::string held;      ///< its first bytes
    bool more = false;     ///< it holds more than `held`
};

/// What a done job's state and journal tell of its records.
struct done_records {
    /// The done state was written once the records were on disk: a record missing beside it
    /// was taken away, not lost.
    bool flushed = false;
    bool elapsed_known = false;  ///< the report's elapsed time, from the state or the journal
    std::int64_t elapsed_ms = 0;
};

/// Whether `which` holds what a power cut can leave of what the done job wrote: a regular
/// file holding nothing, NUL bytes where the bytes were, or the first bytes of its text
/// (of any elapsed time, when the report's is not known); or no file at all beside a done
/// state that is not `flushed`. Anything else is the operator's.
bool record_lost(record which, const record_look& look, const done_records& done);

}  // namespace ostrel
