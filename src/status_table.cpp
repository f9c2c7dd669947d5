/*
 * Lays out and formats the status output as text: a table row for each job, a summary row or JSON
 * object for each group of jobs, and the headings and line counts of a screen redrawn every few
 * seconds. A layout is worked out first, from the jobs' names and the width of the output, and the
 * row and heading functions then read it without changing it, which keeps the columns in line. A
 * width of 0 means no limit, and then columns neither give way nor are cut. Sorting by name uses
 * natural_less, for rows as for groups, and groups come from the directory that holds each job.
 */
#include "status_table.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "display_text.hpp"
#include "numbers.hpp"

namespace ostrel {

namespace {

constexpr std::size_t gap = 2;
constexpr std::size_t percent_width = 6;
constexpr std::size_t bar_cells = 10;
constexpr std::size_t bar_width = bar_cells + 3;  // "[" cells "] "
// NEXT's share: columns give way until it has this much; then it is narrowed, to its floor,
// before JOB is cut from its start, to its least.
constexpr std::size_t next_least = 24;
// In characters, and kept only as long as JOB can still be cut: once JOB is at its least, NEXT may
// get fewer.
constexpr std::size_t next_floor = 8;
// Leaves room for the "..." of cut_from_start and the last three characters of the name.
constexpr std::size_t job_least = 6;
// NEXT's width on a pipe when -o puts columns after it: those after it stay in line unless
// its text is longer.
constexpr std::size_t next_inside = 36;
constexpr const char* cut_mark = "...";
// Must stay the length of cut_mark: the cutting functions subtract it from the width before they
// add the mark.
constexpr std::size_t cut_mark_width = 3;
constexpr const char* colour_end = "\033[0m";

// What a column needs to be chosen, headed and sized; what its cells hold is decided in cell_text.
struct column_info {
    const char* heading;
    const char* names;  ///< the JSON fields that choose it, parted by spaces
    std::size_t width;  ///< 0: JOB's and NEXT's, which vary
    status_column column;
    bool right;  ///< aligned right
};

// Indexed by the value of status_column in info(), so the entries must stand in the order of the
// enum. It is also the order of the columns when none are chosen.
constexpr column_info columns_info[status_column_count] = {
    {"JOB", "job", 0, status_column::job, false},
    {"STATE", "state", 11, status_column::state, false},
    {"AT", "at step cycle cycles run runs group pause pauses", 30, status_column::at, false},
    {"PROGRESS", "progress percent", 8, status_column::progress, true},
    {"ETA (UTC)", "eta eta_ms eta_bound", 18, status_column::eta, false},
    {"STARTED (UTC)", "started started_ms", 16, status_column::started, false},
    {"ELAPSED", "elapsed elapsed_ms", 7, status_column::elapsed, false},
    {"STARTS", "starts", 6, status_column::starts, true},
    {"RUNS NOT OK", "failed_runs limit_runs", 14, status_column::failed_runs, false},
    {"LAST", "last last_event last_ms last_age_ms", 6, status_column::last, false},
    {"NEXT (UTC)", "next next_ms", 0, status_column::next, false},
};

const column_info& info(status_column column) {
    return columns_info[static_cast<std::size_t>(column)];
}

// The state a row is in for the order of --sort state; the first make the exit status 1.
constexpr job_status rank_order[] = {
    job_status::refused, job_status::failed,      job_status::stale,   job_status::invalid,
    job_status::late,    job_status::interrupted, job_status::unknown, job_status::suspended,
    job_status::running, job_status::new_job,     job_status::done,
};

// Rows without a limit: a screen whose height is not known.
constexpr std::size_t no_limit = std::numeric_limits<std::size_t>::max();

// The whole width of the column's cell, without the gap after it. PROGRESS is 13 + 6 = 19 wide
// with a bar and 8 without, so dropping the bar frees 11 characters.
std::size_t column_width(const status_layout& layout, status_column column) {
    switch (column) {
        case status_column::job:
            return layout.job_width;
        case status_column::next:
            return layout.next_width;
        case status_column::progress:
            return layout.bars ? bar_width + percent_width : info(column).width;
        default:
            break;
    }
    return info(column).width;
}

// `text` in a cell of `width` (0: as it is), cut with "..." in a table of limited width.
std::string cell(const std::string& text, std::size_t width, bool right, bool cut) {
    if (width == 0) {
        return text;
    }
    // Uncut text longer than its cell is kept whole and pushes the rest of its line to the right,
    // which happens only in output without a limit.
    if (text.size() > width) {
        return cut ? fit_text(text, width) : text;
    }
    const std::string pad(width - text.size(), ' ');
    return right ? pad + text : text + pad;
}

// A directory's name cut from its start: its end tells jobs apart.
std::string cut_from_start(const std::string& text, std::size_t width) {
    // A width of 3 or less has no room for the mark and anything of the name, so the last
    // characters stand alone.
    if (text.size() <= width || width <= cut_mark_width) {
        return text.size() <= width ? text : text.substr(text.size() - width);
    }
    // At a width of 10, "/srv/runs/job-17" keeps its last 7 characters and becomes ".../job-17".
    return cut_mark + text.substr(text.size() - (width - cut_mark_width));
}

// Ten cells, each filled only once its tenth is complete: 57 percent gives 5.7, rounded down to
// "[#####.....] ". A negative percentage, which stands for an unknown one, leaves the bar empty,
// and one above 100 fills it and no more.
std::string bar(double percent) {
    std::size_t filled = 0;
    if (percent > 0) {
        filled = std::min(bar_cells, static_cast<std::size_t>(percent / 100 * bar_cells));
    }
    return "[" + std::string(filled, '#') + std::string(bar_cells - filled, '.') + "] ";
}

// The text of a cell before it is cut or padded. A time below 0 means that there is none and gives
// a blank cell, and a job without a journal has blank counts rather than zeros. JOB is escaped
// here just as lay_out_status escapes it to measure it; the two must agree or the column would be
// too narrow.
std::string cell_text(const status_row& row, status_column column, std::int64_t now_ms) {
    switch (column) {
        case status_column::job:
            return escaped(row.job);
        case status_column::state:
            return job_status_name(row.status);
        case status_column::at:
            return format_position(row);
        case status_column::progress:
            return format_percent(row.percent);
        case status_column::eta:
            return format_eta(row);
        case status_column::started:
            return row.started_ms >= 0 ? format_date_time(row.started_ms) : std::string();
        case status_column::elapsed:
            return row.elapsed_ms >= 0 ? format_age(row.elapsed_ms) : std::string();
        case status_column::starts:
            return row.has_journal ? decimal(row.starts) : std::string();
        case status_column::failed_runs:
            return row.has_journal ? format_failed_runs(row) : std::string();
        case status_column::last:
            return row.last_ms >= 0 ? format_age(now_ms - row.last_ms) : std::string();
        case status_column::next:
            break;
    }
    return escaped(row.next);
}

// The width of the columns of `layout` but NEXT, with the gaps between all of them.
std::size_t fixed_width(const status_layout& layout) {
    std::size_t width = 0;
    for (const status_column column : layout.columns) {
        width += column == status_column::next ? 0 : column_width(layout, column);
    }
    // The gap beside NEXT is counted although NEXT's own width is not. The check for no columns
    // keeps size() - 1, which is unsigned, from wrapping round.
    return width + (layout.columns.empty() ? 0 : (layout.columns.size() - 1) * gap);
}

bool shows(const status_layout& layout, status_column column) {
    return std::find(layout.columns.begin(), layout.columns.end(), column) != layout.columns.end();
}

// The least width a layout needs: its fixed columns, and NEXT at `next` if it has it.
std::size_t least_width(const status_layout& layout, std::size_t next) {
    return fixed_width(layout) + (shows(layout, status_column::next) ? next : 0);
}

// Joins the cells of a line and trims the blank ones at its end.
std::string join(const std::vector<std::string>& cells) {
    std::string line;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        line += (i == 0 ? "" : std::string(gap, ' ')) + cells[i];
    }
    // On a line of blanks only, find_last_not_of gives npos, and npos + 1 is 0, so the whole line
    // is erased.
    line.erase(line.find_last_not_of(' ') + 1);
    return line;
}

}  // namespace

// The order in which columns are dropped from a table too wide for the screen. JOB, STATE and NEXT
// are not in it, so they stay however narrow the screen is.
const status_column status_column_gives_way[8] = {
    status_column::started,     status_column::starts, status_column::last, status_column::elapsed,
    status_column::failed_runs, status_column::at,     status_column::eta,  status_column::progress,
};

const char* status_column_heading(status_column column) { return info(column).heading; }

// Reads a list such as "job,eta_ms,next" into columns in the order given; a column named twice is
// listed twice. An unknown or empty name ends it with false and the name in `bad`, and `columns`
// then holds those read before it.
bool parse_status_columns(const std::string& list, std::vector<status_column>& columns,
                          std::string& bad) {
    columns.clear();
    for (const std::string& name : split_at(list, ',')) {
        const auto* each = std::find_if(
            std::begin(columns_info), std::end(columns_info), [&name](const column_info& column) {
                // The spaces round both strings make the match one of whole words: "run" is found
                // as itself and not within "runs", and "ms" is not found within "eta_ms".
                const std::string names = std::string(" ") + column.names + " ";
                return !name.empty() && names.find(" " + name + " ") != std::string::npos;
            });
        if (each == std::end(columns_info)) {
            bad = name;
            return false;
        }
        columns.push_back(each->column);
    }
    return true;
}

namespace {

// NEXT gets what is left of the width, and no less than a few characters: JOB is cut from its
// start before NEXT vanishes.
void give_next_the_rest(status_layout& layout) {
    // Called with a limited width, once the columns have given way. With JOB 60 wide, STATE and
    // NEXT on a screen of 80, the fixed part is 60 + 11 + 4 = 75; a NEXT of 8 needs 3 more than
    // there is, so JOB goes to 57 and NEXT gets 80 - 72 = 8.
    const std::size_t fixed = fixed_width(layout);
    std::size_t shrunk = fixed + next_floor > layout.width ? fixed + next_floor - layout.width : 0;
    if (shrunk > 0 && shows(layout, status_column::job)) {
        const std::size_t can = layout.job_width > job_least ? layout.job_width - job_least : 0;
        layout.job_width -= std::min(can, shrunk);
    }
    // From here `shrunk` holds what is left for NEXT, measured again because JOB may have been
    // cut. The comparison comes first as the subtraction is unsigned.
    shrunk = fixed_width(layout) < layout.width ? layout.width - fixed_width(layout) : 0;
    // Never 0, which cell() would take as leave to write NEXT's text whole.
    layout.next_width = std::max<std::size_t>(shrunk, 1);
}

}  // namespace

// With JOB 10 wide, all columns and no bar need 146 characters and 24 for NEXT, 170 in all. On a
// screen of 120, STARTED, STARTS, LAST, ELAPSED and RUNS NOT OK go in turn, which brings it to
// 111, and NEXT then gets 120 - 87 = 33.
status_layout lay_out_status(const std::vector<std::string>& jobs,
                             const status_table_options& options) {
    status_layout layout;
    layout.width = options.width;
    layout.bars = options.bars;
    layout.colour = options.colour;
    for (const std::string& job : jobs) {
        // Measured as it will be written: escaping can make a name longer.
        layout.job_width = std::max(layout.job_width, escaped(job).size());
    }
    layout.columns = options.columns;
    if (layout.columns.empty()) {
        for (const column_info& each : columns_info) {
            layout.columns.push_back(each.column);
        }
    }
    // Without a limit the bar and the columns stay as they were asked for. NEXT at the end of the
    // line needs no padding, hence its width of 0.
    if (layout.width == 0) {
        const bool last = !layout.columns.empty() && layout.columns.back() == status_column::next;
        layout.next_width = last ? 0 : next_inside;
        return layout;
    }
    // The bar goes first, then whole columns in their order, until NEXT has its share.
    const std::size_t next = shows(layout, status_column::next) ? next_least : 0;
    if (layout.bars && least_width(layout, next) > layout.width) {
        layout.bars = false;
    }
    // The need is measured again before each column is dropped, so no more go than must. A column
    // that was not chosen costs nothing to drop, and one chosen twice goes in both places.
    for (const status_column column : status_column_gives_way) {
        if (least_width(layout, next) <= layout.width) {
            break;
        }
        layout.columns.erase(std::remove(layout.columns.begin(), layout.columns.end(), column),
                             layout.columns.end());
    }
    if (shows(layout, status_column::next)) {
        give_next_the_rest(layout);
    }
    return layout;
}

std::string format_status_heading(const status_layout& layout) {
    std::vector<std::string> cells;
    for (const status_column column : layout.columns) {
        const column_info& each = info(column);
        // PROGRESS is aligned right in the rows, but its heading starts at the left, above the
        // start of the bar. Without a bar the heading fills the 8 characters exactly.
        cells.push_back(cell(each.heading, column_width(layout, column),
                             each.right && column != status_column::progress, layout.width > 0));
    }
    return fit_text(join(cells), layout.width);
}

std::string format_status_row(const status_row& row, const status_layout& layout,
                              std::int64_t now_ms) {
    const bool cut = layout.width > 0;
    std::vector<std::string> cells;
    std::size_t state_at = std::string::npos;
    // Where the next cell begins in the joined line. It is needed to find the state's word again
    // for its colour.
    std::size_t at = 0;
    for (const status_column column : layout.columns) {
        std::string text = cell_text(row, column, now_ms);
        const std::size_t width = column_width(layout, column);
        // Cut here, from its start, so that cell() finds the name within its width and does not
        // cut its end as well.
        if (column == status_column::job && cut) {
            text = cut_from_start(text, width);
        }
        if (column == status_column::progress) {
            // The percentage is padded to its own 6 characters first, so that it lines up after
            // the bar; cell() below then pads the two together.
            text = (layout.bars ? bar(row.percent) : std::string()) +
                   cell(text, percent_width, true, false);
        }
        if (column == status_column::state) {
            state_at = at;
        }
        cells.push_back(cell(text, width, info(column).right, cut));
        // Counts the cell as it came out, not the column's width: in output without a limit a long
        // cell moves those after it.
        at += cells.back().size() + gap;
    }
    const std::string joined = join(cells);
    std::string line = fit_text(joined, layout.width);
    // The state's word in colour, if the line still holds it whole: SGR takes no width.
    const std::string colour = layout.colour ? status_colour(row) : std::string();
    const std::size_t word = std::string(job_status_name(row.status)).size();
    const std::size_t whole =
        line.size() < joined.size() ? line.size() - cut_mark_width : line.size();
    if (!colour.empty() && state_at != std::string::npos && state_at + word <= whole) {
        // The end goes in first: inserting the colour before it would shift the place where the
        // word ends.
        line.insert(state_at + word, colour_end);
        line.insert(state_at, colour);
    }
    return line;
}

// Bold red for an unreadable row and for invalid, stale, failed and refused jobs, yellow for late
// and interrupted ones. The empty string for the others tells format_status_row to insert nothing,
// not even the end of a colour.
std::string status_colour(const status_row& row) {
    if (row.unreadable || row.status == job_status::invalid || row.status == job_status::stale ||
        row.status == job_status::failed || row.status == job_status::refused) {
        return "\033[1;31m";
    }
    return row.status == job_status::late || row.status == job_status::interrupted ? "\033[33m"
                                                                                   : "";
}

std::string fit_text(const std::string& text, std::size_t width) {
    if (width == 0 || text.size() <= width) {
        return text;
    }
    // No room for the mark and any text, so the text is cut without one. From 4 on the mark counts
    // in the width: "interrupted" at 10 becomes "interru...".
    if (width <= cut_mark_width) {
        return text.substr(0, width);
    }
    return text.substr(0, width - cut_mark_width) + cut_mark;
}

// Breaks text at its spaces, with the lines after the first indented by two where the width is
// above 4. At 10, "3 done, 1 failed" gives "3 done, 1" and "  failed". Text that fits comes back
// untouched, while wrapped text loses its repeated spaces, and nothing but spaces, if too wide,
// gives no lines.
std::vector<std::string> wrap_text(const std::string& text, std::size_t width) {
    if (width == 0 || text.size() <= width) {
        return {text};
    }
    const std::string indent = width > 2 * gap ? std::string(gap, ' ') : std::string();
    std::vector<std::string> lines;
    std::string line;
    for (const std::string& word : split_at(text, ' ')) {
        if (word.empty()) {
            continue;
        }
        // The 1 is the space that would part the word from the line.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            lines.push_back(line);
            line.clear();
        }
        if (line.empty()) {
            // Only a word that begins a line can be too long for it, and it is cut rather than
            // broken over two lines; the indent counts in its width.
            line = fit_text((lines.empty() ? std::string() : indent) + word, width);
        } else {
            line += ' ';
            line += word;
        }
    }
    if (!line.empty()) {
        lines.push_back(line);
    }
    return lines;
}

// The order in which the rows were given has no word here, and an unknown word leaves `sort` as it
// was.
bool find_status_sort(const std::string& word, status_sort& sort) {
    if (word == "state") {
        sort = status_sort::state;
    } else if (word == "job") {
        sort = status_sort::job;
    } else if (word == "eta") {
        sort = status_sort::eta;
    } else {
        return false;
    }
    return true;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The end of the run of digits at `at`, and in `start` where it begins without its leading
// zeros (its last digit at least).
std::size_t digits_end(const std::string& text, std::size_t at, std::size_t& start) {
    // There must be a digit at `at`, or `end` - 1 below would point before the number. The minimum
    // turns npos into the text's length when the digits run to its end.
    const std::size_t end = std::min(text.find_first_not_of("0123456789", at), text.size());
    // For "007" this is the 7. For "000" the search runs past the number, and the minimum brings
    // it back to the last zero, so zero compares as a number of one digit.
    start = std::min(text.find_first_not_of('0', at), end - 1);
    return end;
}

// How the numbers at `i` in `a` and `j` in `b` compare: below, above or equal to 0, as
// strcmp; each index moved past its number.
int compare_numbers(const std::string& a, std::size_t& i, const std::string& b, std::size_t& j) {
    std::size_t a_start = 0;
    std::size_t b_start = 0;
    const std::size_t a_end = digits_end(a, i, a_start);
    const std::size_t b_end = digits_end(b, j, b_start);
    i = a_end;
    j = b_end;
    // Without their leading zeros, the longer is the larger.
    if (a_end - a_start != b_end - b_start) {
        return a_end - a_start < b_end - b_start ? -1 : 1;
    }
    // With as many digits on both sides, the order of the characters is that of the numbers.
    // Nothing is converted to an integer, so a number of any length compares without overflow.
    return a.compare(a_start, a_end - a_start, b, b_start, b_end - b_start);
}

}  // namespace

// Orders names with their numbers by value: "job-9" comes before "job-10", since 9 has fewer
// digits. It never calls two different names equal, so a sort by it does not depend on the order
// they came in.
bool natural_less(const std::string& a, const std::string& b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (is_digit(a[i]) && is_digit(b[j])) {
            const int order = compare_numbers(a, i, b, j);
            if (order != 0) {
                return order < 0;
            }
        } else if (a[i] != b[j]) {
            // Compared as unsigned, so that bytes above 127 sort after ASCII whether or not char
            // is signed.
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        } else {
            ++i;
            ++j;
        }
    }
    // One name has ended, or both have: the one with nothing left is the beginning of the other
    // and comes first.
    if (a.size() - i != b.size() - j) {
        return a.size() - i < b.size() - j;
    }
    return a < b;  // the same but for leading zeros: a fixed order all the same
}

namespace {

// How a row ranks under --sort state: the rows that make the exit status 1 first.
int state_rank(const status_row& row) {
    // Shares rank 0 with the refused jobs, whatever status the row holds.
    if (row.unreadable) {
        return 0;
    }
    const auto* at = std::find(std::begin(rank_order), std::end(rank_order), row.status);
    return static_cast<int>(at - std::begin(rank_order));
}

// The time --sort eta goes by: a done job's end, another's ETA; -1 for none.
std::int64_t eta_of(const status_row& row) {
    return row.status == job_status::done ? row.ended_ms : row.eta_ms;
}

// `name` without the slashes at its end, but for a first one.
std::string without_end_slashes(const std::string& name) {
    // The npos of a name of slashes only becomes 0, and the maximum keeps one character of it: "/"
    // and "//" both give "/". An empty name stays empty.
    return name.substr(0, std::max<std::size_t>(name.find_last_not_of('/') + 1, 1));
}

// The summary's PROGRESS: as wide as its heading, or its bar and percentage.
std::size_t summary_progress_width(bool bars) {
    return bars ? bar_width + percent_width : std::string("PROGRESS").size();
}

// "12 running, 3 done, 1 interrupted": the counts by state, in the states' order.
std::string format_state_counts(const status_totals& totals) {
    std::string text;
    for (int i = 0; i < job_status_count; ++i) {
        if (totals.by_status[i] > 0) {
            text += (text.empty() ? "" : ", ") + decimal(totals.by_status[i]) + " " +
                    job_status_name(static_cast<job_status>(i));
        }
    }
    return text;
}

}  // namespace

void sort_status_rows(std::vector<status_row>& rows, status_sort sort) {
    if (sort == status_sort::given) {
        return;
    }
    // Every comparison must stay a strict order, as the standard sort requires: each key decides
    // only where the two rows differ in it, and ties fall through to the name. Rows with the same
    // name too keep their order.
    std::stable_sort(rows.begin(), rows.end(), [sort](const status_row& a, const status_row& b) {
        if (sort == status_sort::state && state_rank(a) != state_rank(b)) {
            return state_rank(a) < state_rank(b);
        }
        const std::int64_t a_eta = eta_of(a);
        const std::int64_t b_eta = eta_of(b);
        if (sort == status_sort::eta && a_eta != b_eta) {
            // Those without an ETA last.
            return a_eta >= 0 && (b_eta < 0 || a_eta < b_eta);
        }
        return natural_less(a.job, b.job);
    });
}

// The directory that holds the job: "runs/a/job1/" gives "runs/a", "runs//job1" gives "runs",
// "job1" gives "." and "/job1" gives "/".
std::string status_group_of(const std::string& job) {
    const std::string name = without_end_slashes(job);
    const std::size_t slash = name.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    const std::string group = without_end_slashes(name.substr(0, slash));
    return group.empty() ? "/" : group;
}

void count_in_group(std::vector<status_group>& groups, const status_row& row) {
    const std::string name = status_group_of(row.job);
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&name](const status_group& each) { return each.name == name; });
    if (group == groups.end()) {
        // Groups are added in the order their first job is met. The iterator is taken from
        // insert() because growing the vector may invalidate the old one.
        group = groups.insert(groups.end(), status_group{});
        group->name = name;
    }
    count_status(group->totals, row);
    // Jobs whose percentage is unknown count in the totals but not in the mean, which divides by
    // percent_known and not by the number of jobs.
    if (row.percent >= 0) {
        group->percent_sum += row.percent;
        ++group->percent_known;
    }
}

void sort_status_groups(std::vector<status_group>& groups) {
    std::stable_sort(
        groups.begin(), groups.end(),
        [](const status_group& a, const status_group& b) { return natural_less(a.name, b.name); });
}

summary_layout lay_out_summary(const std::vector<std::string>& jobs, std::size_t width, bool bars) {
    summary_layout layout;
    layout.width = width;
    layout.bars = bars;
    for (const std::string& job : jobs) {
        layout.group_width = std::max(layout.group_width, escaped(status_group_of(job)).size());
    }
    // The bar gives way first, then GROUP is cut from its start; STATES takes what is left.
    const std::size_t others = 4 + summary_progress_width(false) + 18 + 4 * gap + next_least;
    // `others` is 4 + 8 + 18 + 8 + 24 = 62: JOBS, PROGRESS without its bar, ETA, four gaps and the
    // least for STATES.
    if (width > 0 && layout.bars && layout.group_width + others + bar_width > width) {
        layout.bars = false;
    }
    if (width > 0 && layout.group_width + others > width) {
        // On a screen of 80, GROUP is held to 80 - 62 = 18. The test before the subtraction keeps
        // it from wrapping round on a screen narrower than the other columns.
        layout.group_width = std::max(job_least, width > others ? width - others : job_least);
    }
    return layout;
}

std::string format_summary_heading(const summary_layout& layout) {
    // The widths of JOBS, 4, and of ETA, 18, are written out here, in format_summary_row and in
    // lay_out_summary, and must change together.
    return fit_text(join({cell("GROUP", layout.group_width, false, false), "JOBS",
                          cell("PROGRESS", summary_progress_width(layout.bars), false, false),
                          cell("ETA (UTC)", 18, false, false), "STATES"}),
                    layout.width);
}

std::string format_summary_row(const status_group& group, const summary_layout& layout) {
    // The mean of the known percentages, or -1 when there are none, which bar() draws empty.
    const double percent =
        group.percent_known > 0 ? group.percent_sum / static_cast<double>(group.percent_known) : -1;
    // An otherwise blank row that only carries the group's ETA to format_eta, so that it reads as
    // in the table.
    status_row eta;
    eta.eta_ms = group.totals.eta_ms;
    eta.eta_bound = group.totals.eta_bound;
    const std::string name = layout.width > 0
                                 ? cut_from_start(escaped(group.name), layout.group_width)
                                 : escaped(group.name);
    return fit_text(
        join({cell(name, layout.group_width, false, false),
              cell(decimal(group.totals.jobs), 4, true, false),
              cell((layout.bars ? bar(percent) : std::string()) +
                       cell(format_percent(percent), percent_width, true, false),
                   summary_progress_width(layout.bars), true, false),
              cell(format_eta(eta), 18, false, false), format_state_counts(group.totals)}),
        layout.width);
}

// One object on one line, without a newline at its end. Unlike the text summary it gives each
// state's count even when it is 0, under the state's name, so renaming a state changes the JSON.
std::string format_summary_json(const status_group& group, std::int64_t now_ms) {
    std::string json = std::string("{\"format\":") + json_string(status_json_format_name) +
                       ",\"version\":" + decimal(status_json_format_version) +
                       R"(,"type":"group","group":)" + json_string(group.name) +
                       ",\"jobs\":" + decimal(group.totals.jobs);
    for (int i = 0; i < job_status_count; ++i) {
        json += ",\"" + std::string(job_status_name(static_cast<job_status>(i))) +
                "\":" + decimal(group.totals.by_status[i]);
    }
    // Stays "null" when no job's percentage is known, which also avoids dividing by zero.
    char percent[32] = "null";
    if (group.percent_known > 0) {
        static_cast<void>(
            std::snprintf(percent, sizeof percent, "%.1f",
                          group.percent_sum / static_cast<double>(group.percent_known)));
    }
    // Without an ETA both of its fields are null, and eta_bound is false whatever the totals hold.
    const bool eta = group.totals.eta_ms >= 0;
    json += std::string(",\"percent\":") + percent +
            ",\"eta\":" + (eta ? json_string(format_date_time(group.totals.eta_ms)) : "null") +
            ",\"eta_ms\":" + (eta ? decimal(group.totals.eta_ms) : "null") +
            ",\"eta_bound\":" + (group.totals.eta_bound && eta ? "true" : "false") +
            ",\"without_eta\":" + decimal(group.totals.without_eta) +
            ",\"now_ms\":" + decimal(now_ms) + "}";
    return json;
}

std::string format_watch_heading(long seconds, std::int64_t read_ms, std::size_t width) {
    return fit_text("Every " + decimal(seconds) + " s: ostrel_ooniprobe_status, read at " +
                        format_wall_time(read_ms),
                    width);
}

// Formats totals with every state's count set to `jobs`, which real counts cannot exceed, and the
// latest time, to reserve lines for the longest text rather than for the present one.
std::size_t totals_lines_at_most(std::int64_t jobs, std::size_t width) {
    status_totals most;
    most.jobs = jobs;
    std::fill(std::begin(most.by_status), std::end(most.by_status), jobs);
    most.eta_ms = latest_state_ms;
    most.eta_bound = true;
    most.without_eta = jobs;
    return wrap_text(format_status_totals(most), width).size();
}

std::size_t watch_rows(std::size_t height, std::int64_t jobs, std::size_t width) {
    if (height == 0) {
        return no_limit;
    }
    // The round's heading, the columns' heading, "N more", the totals, the cursor's line.
    const std::size_t around = 3 + totals_lines_at_most(jobs, width) + 1;
    // With 24 lines and totals that take one, 5 are spoken for and 19 are left for rows. A screen
    // too low for any gives 0, not an unsigned number wrapped round.
    return height > around ? height - around : 0;
}

std::string format_more(std::int64_t rows) { return decimal(rows) + " more"; }

}  // namespace ostrel
