// The status of a fleet as Prometheus metrics, in the text exposition format that
// node_exporter's textfile collector reads from a *.prom file. Made here without the system,
// from the rows the status describes, so that every line can be tested in-process.
//
// What the collector does with a file is unforgiving, and silent about it: a series given
// twice (in one file, or in two files on a node) is dropped, a metric whose # HELP text
// differs between two files loses the second file's series, and a sample with a timestamp
// makes it skip the whole file. So each metric's # HELP and # TYPE texts are fixed, no
// sample carries a timestamp, a directory is told once however often it was given, and the
// fleet's own series carry the file's name. A label named "job" would be renamed by
// Prometheus, which sets its own: the directory is in "dir".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "job_status.hpp"
#include "journal.hpp"

namespace ostrel {

/// What the metrics tell of one job directory.
struct metrics_job {
    std::string dir;  ///< the directory's canonical path, as metric_label_text gives it
    job_status status = job_status::unknown;
    double ratio = -1;           ///< the fraction done, from 0 to 1; negative if not known
    std::int64_t due_ms = -1;    ///< when the step under way must be over; -1 if none
    std::int64_t eta_ms = -1;    ///< when a job that is not done will be; -1 if not known
    std::int64_t start_ms = -1;  ///< when the current job began; -1 if not known
    std::int64_t last_ms = -1;   ///< the time of the journal's last line; -1 without one
    bool has_journal = false;
    journal_totals runs;      ///< the current job's runs, from its journal
    std::int64_t starts = 0;  ///< and its starts
};

/// The metrics of the directory whose facts and row are `facts` and `row`; `canonical` is
/// its absolute path with no link in it.
metrics_job take_metrics(const status_facts& facts, const status_row& row,
                         const std::string& canonical);

/// One round of the status, as the fleet's own series tell it.
struct metrics_round {
    std::string file;          ///< the metrics file's absolute path, as given
    std::int64_t read_ms = 0;  ///< when the status began reading the directories
    std::int64_t read_us = 0;  ///< how long it took to read them all
    const char* version = "";  ///< the status program's version
};

/// A path as a label's value: valid UTF-8 whatever its bytes, and never the same for two
/// paths. A backslash is given as two, every byte that is no part of a valid UTF-8
/// character, and every ASCII control character, as "\x" and two lower-case hex digits;
/// everything else is kept. So "\\" is a backslash, "\xNN" a byte, and any other character
/// itself, and the path can be had back.
std::string metric_label_text(const std::string& bytes);

/// `text` as the exposition format writes a label's value between its quotes: a backslash,
/// a double quote and a line feed escaped with a backslash.
std::string exposition_label_value(const std::string& text);

/// The whole file: each metric's # HELP and # TYPE lines, then its samples, the jobs' in the
/// order given, a directory given more than once told and counted once. A metric with no
/// sample is left out whole.
std::string format_metrics(const std::vector<metrics_job>& given, const metrics_round& round);

}  // namespace ostrel
