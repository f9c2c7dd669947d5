// The status table as text: which columns it has at a terminal's width and how wide each is,
// its lines, the order of its rows, the summary of a fleet by group, and what --watch draws
// around them. Everything here is made from rows and numbers, without the system: the
// program asks the terminal its size and chooses, this lays out.
//
// Columns give way as the width shrinks, in a fixed order (status_column_gives_way), and
// NEXT, the last column, takes what is left; a text cut to its column ends with "...".
// Widths come from the names given and from fixed widths, never from rows, so that each row
// can be printed as soon as it is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "job_status.hpp"

namespace ostrel {

// ---- Columns ----

enum class status_column {
    job,
    state,
    at,
    progress,
    eta,
    started,
    elapsed,
    starts,
    failed_runs,
    last,
    next,
};
constexpr int status_column_count = 11;

/// The column's heading, as the table prints it: "ETA (UTC)".
const char* status_column_heading(status_column column);

/// The columns of a comma-separated list of the JSON fields they show ("eta", "eta_ms",
/// "failed_runs"...), in its order; false with `bad` set to the first name that is no column's.
bool parse_status_columns(const std::string& list, std::vector<status_column>& columns,
                          std::string& bad);

/// The order in which columns give way as the width shrinks, the first first: those not in
/// it (JOB, STATE, NEXT) never do.
extern const status_column status_column_gives_way[8];

/// What the table is to be laid out for.
struct status_table_options {
    std::vector<status_column> columns;  ///< chosen with -o, in their order; empty: all
    std::size_t width = 0;               ///< the terminal's width; 0: none (a pipe, --wide)
    bool bars = false;                   ///< a bar beside the percentage: a terminal
    bool colour = false;                 ///< the states that need action in colour
};

/// The table's layout: the columns shown, in order, and what varies of their widths.
struct status_layout {
    std::vector<status_column> columns;
    std::size_t job_width = 3;
    std::size_t next_width = 0;  ///< 0: NEXT whole
    std::size_t width = 0;       ///< no line is wider; 0: no limit
    bool bars = false;           ///< the bar is shown
    bool colour = false;
};

/// The layout for the directories `jobs` (their names make JOB's width).
status_layout lay_out_status(const std::vector<std::string>& jobs,
                             const status_table_options& options);

/// The table's heading line, and a row; each without its line feed, no wider than the
/// layout's width (colour aside, which takes none).
std::string format_status_heading(const status_layout& layout);
std::string format_status_row(const status_row& row, const status_layout& layout,
                              std::int64_t now_ms);

/// The colour of a state's word on a terminal, as an SGR sequence; empty for none: red for the
/// rows that make the exit status 1, yellow for a late or an interrupted job.
std::string status_colour(const status_row& row);

/// `text` cut to `width` (0: whole), ending with "..." when cut.
std::string fit_text(const std::string& text, std::size_t width);

/// `text` in lines no wider than `width` (0: one line), broken at spaces, the lines after the
/// first indented by two; a word longer than a line is cut.
std::vector<std::string> wrap_text(const std::string& text, std::size_t width);

// ---- Order ----

enum class status_sort { given, state, job, eta };

/// The order named `word`: "state", "job" or "eta".
bool find_status_sort(const std::string& word, status_sort& sort);

/// Natural order: runs of digits compared as numbers, so that "jobs/2" comes before "jobs/10".
bool natural_less(const std::string& a, const std::string& b);

/// `rows` in the order `sort`, ties in natural order of their directories.
void sort_status_rows(std::vector<status_row>& rows, status_sort sort);

// ---- The summary ----

/// The group of the directory `job`: its parent as given, "jobs" for "jobs/3" and
/// "/srv/jobs" for "/srv/jobs/3"; "." for a name without a slash, "." itself included.
std::string status_group_of(const std::string& job);

/// One group's jobs, counted as the totals count a fleet's, and their mean progress.
struct status_group {
    std::string name;
    status_totals totals;
    double percent_sum = 0;
    std::int64_t percent_known = 0;
};

/// Counts `row` in its group, making the group if it is the first of it.
void count_in_group(std::vector<status_group>& groups, const status_row& row);

/// `groups` in natural order of their names.
void sort_status_groups(std::vector<status_group>& groups);

/// The summary's layout: GROUP as wide as the widest group of the names given.
struct summary_layout {
    std::size_t group_width = 5;
    std::size_t width = 0;
    bool bars = false;
};

summary_layout lay_out_summary(const std::vector<std::string>& jobs, std::size_t width, bool bars);
std::string format_summary_heading(const summary_layout& layout);
std::string format_summary_row(const status_group& group, const summary_layout& layout);
std::string format_summary_json(const status_group& group, std::int64_t now_ms);

// ---- --watch ----

/// The heading of a round: how often, and when it was read.
std::string format_watch_heading(long seconds, std::int64_t read_ms, std::size_t width);

/// How many lines the totals of a fleet of `jobs` can take at `width`, whatever its states.
std::size_t totals_lines_at_most(std::int64_t jobs, std::size_t width);

/// How many rows fit on a screen of `height` lines (0: not known, and then as many as there
/// are) under --watch: with its heading, the columns' heading, a line "N more" and the
/// totals of a fleet of `jobs`, and a last line left free for the cursor.
std::size_t watch_rows(std::size_t height, std::int64_t jobs, std::size_t width);

/// "12 more": the rows that did not fit.
std::string format_more(std::int64_t rows);

}  // namespace ostrel
