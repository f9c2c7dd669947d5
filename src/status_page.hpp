// The status view as one self-contained HTML page: the table, then a timeline for each job,
// drawn as SVG from its journal. No script and nothing from the network: the page reads the
// same in any browser, printed, and saved as it is.
//
// The page is made in pieces as the directories are read, so that neither the rows nor the
// journals are kept: its head, a table row per job, a timeline per job (its marks taken
// from the journal's lines one at a time), and its tail.
#pragma once

#include <cstdint>
#include <string>

#include "job_status.hpp"
#include "journal.hpp"

namespace ostrel {

/// From the doctype to the table's heading row.
std::string page_head(std::int64_t now_ms);

/// A row of the table; `index` numbers the jobs from 0, and links the row to its timeline.
std::string page_table_row(const status_row& row, std::size_t index, std::int64_t now_ms);

/// From the end of the table to where the timelines begin, with the totals.
std::string page_table_end(const status_totals& totals);

/// One job's timeline being drawn: the span of time it shows, and the marks still open.
struct page_timeline {
    std::int64_t from_ms = 0;
    std::int64_t to_ms = 1;
    std::int64_t now_ms = 0;
    bool run_open = false;
    journal_line run_begin;
    bool pauses_open = false;
    journal_line pauses_begin;
    bool suspension_open = false;
    journal_line suspension;
    std::int64_t runs = 0;  ///< marks of runs drawn
};

/// Begins the timeline of `row`, the jobs's journal beginning at `from_ms` (-1: none).
std::string page_timeline_begin(page_timeline& timeline, const status_row& row, std::size_t index,
                                std::int64_t from_ms, std::int64_t now_ms);

/// The marks that a journal line, of the current job, read in order, closes or makes.
std::string page_timeline_line(page_timeline& timeline, const journal_line& line);

/// The marks still open at the journal's end, the lines for now and the ETA, the axis.
std::string page_timeline_end(page_timeline& timeline, const status_row& row);

/// From the end of the timelines to the end of the page.
std::string page_tail();

/// `text` for an HTML text or attribute.
std::string html_text(const std::string& text);

}  // namespace ostrel
