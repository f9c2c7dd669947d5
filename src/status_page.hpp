// The status view as one self-contained HTML page: the table, then a timeline for each job
// with a journal, drawn as SVG from it. No script and nothing from the network: the page reads
// the same in any browser, printed, and saved as it is.
//
// The page is made in pieces as the directories are read, so that neither the rows nor the
// journals are kept: its head, a table row per job, a timeline per job (its marks taken
// from the journal's lines one at a time), and its tail. Each timeline has a scale of its
// own, from its job's first line to its end, now or its ETA, and says how long that is. Marks
// of a kind narrower and closer than a few pixels merge into one as they are drawn, so that a
// timeline holds a bounded number of marks however long its journal.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "job_status.hpp"
#include "journal.hpp"

namespace ostrel {

/// From the doctype to the table's heading row; a page rewritten every `refresh_seconds`
/// (0: never) asks the browser to load it again as often.
std::string page_head(std::int64_t now_ms, long refresh_seconds);

/// Whether the page draws a timeline for `row`: only a job whose journal has a line.
bool page_has_timeline(const status_row& row);

/// A row of the table; `index` numbers the jobs from 0, and links the row to its timeline.
std::string page_table_row(const status_row& row, std::size_t index, std::int64_t now_ms);

/// From the end of the table to where the timelines begin, with the totals.
std::string page_table_end(const status_totals& totals);

/// How a run drawn on a timeline ended, or that it has not yet.
enum class page_run { ok, failed, limit, interrupted, running };
constexpr int page_run_kinds = 5;

/// The lines across a timeline, by what they mark.
enum class page_line { start, resume, stop, suspend, end, fail };
constexpr int page_line_kinds = 6;

/// Neighbouring marks of one kind being merged into one: where it is drawn, the time it
/// covers, how many marks it stands for, by outcome for runs, and the first one's title.
struct page_group {
    bool open = false;
    double x_from = 0;
    double x_to = 0;
    std::int64_t from_ms = 0;
    std::int64_t to_ms = 0;
    std::int64_t count = 0;
    std::array<std::int64_t, page_run_kinds> runs{};
    std::string title;
};

/// One job's timeline being drawn: the span of time it shows, the marks still open, and the
/// merged marks not drawn yet.
struct page_timeline {
    std::int64_t from_ms = 0;
    std::int64_t to_ms = 1;
    std::int64_t now_ms = 0;
    std::optional<journal_line> run_begin;
    std::optional<journal_line> pauses_begin;
    std::optional<journal_line> suspension;
    page_group run_marks;
    page_group ticks;  ///< above the runs that failed, hit their limit or were interrupted
    page_group pauses;
    page_group suspensions;
    std::array<page_group, page_line_kinds> lines;
};

/// Begins the timeline of `row`, the jobs's journal beginning at `from_ms`.
std::string page_timeline_begin(page_timeline& timeline, const status_row& row, std::size_t index,
                                std::int64_t from_ms, std::int64_t now_ms);

/// The marks that a journal line, of the current job, read in order, closes or makes.
std::string page_timeline_line(page_timeline& timeline, const journal_line& line);

/// The marks still open at the journal's end, the lines for now and the ETA, the scale.
std::string page_timeline_end(page_timeline& timeline, const status_row& row);

/// From the end of the timelines to the end of the page.
std::string page_tail();

/// "2.4 s", "3 min 30 s", "5 h 04 min", "2 d 03 h": how long a timeline spans.
std::string format_span(std::int64_t ms);

}  // namespace ostrel
