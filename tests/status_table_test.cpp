// The status table as text, in-process: the columns it keeps at each width and the order in
// which they give way, lines that never pass the width, cuts marked "...", the columns -o
// chooses, colour only where asked, the orders of --sort, the groups of --summary, and what
// --watch fits on a screen.

#include "status_table.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using ostrel::job_status;
using ostrel::status_column;
using ostrel::status_row;

// 2026-12-16 12:00:00 UTC.
constexpr std::int64_t now_ms = 1797422400000;

// The fleet's names: JOB is 7 wide.
const std::vector<std::string> fleet = {"jobs/0", "jobs/9", "jobs/12"};

// A row of every kind of width: a long NEXT, a long AT, every column filled.
std::vector<status_row> wide_rows() {
    // The fuller of the two rows: the NEXT text runs far past any bounded width tested, so it
    // exercises cutting, while `eta_bound`, `limit_runs` and the times reach the less usual forms
    // of their columns.
    status_row row;
    row.job = "jobs/12";
    row.status = job_status::interrupted;
    row.has_position = true;
    row.cycle = 10;
    row.cycles = 10;
    row.step = ostrel::next_step::pause;
    row.pause = 10;
    row.pauses = 10;
    row.percent = 98.9;
    row.next = "a start (failed: result_0.dat: cannot open for writing: Permission denied)";
    row.eta_ms = now_ms + 3600000;
    row.eta_bound = true;
    row.started_ms = now_ms - 86400000;
    row.elapsed_ms = 86400000;
    row.has_journal = true;
    row.starts = 12;
    row.failed_runs = 3;
    row.limit_runs = 1;
    row.last_ms = now_ms - 5000;
    row.read_ms = now_ms;
    // Fields not set here keep their defaults, which makes this the neutral row: tests take it as
    // element 1 and overwrite just the state or name they are about. Element 0 is the full row, so
    // the order of the returned pair matters.
    status_row plain;
    plain.job = "jobs/0";
    plain.status = job_status::new_job;
    plain.next = "a start";
    return {row, plain};
}

// The line without its SGR sequences: what takes room on the screen.
std::string visible(const std::string& line) {
    // Copies everything except the escapes. At an ESC the index jumps to the closing 'm' and the
    // loop's increment steps past it, so "\033[33minterrupted\033[0m" comes back as the 11
    // characters of "interrupted". This relies on each sequence ending in 'm'.
    std::string text;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\033') {
            i = line.find('m', i);
            continue;
        }
        text += line[i];
    }
    return text;
}

// Flattens a layout into one string, headings joined by commas and " +bar" added when the progress
// bar survived, so that a whole layout compares against one literal in a table of cases.
std::string names(const ostrel::status_layout& layout) {
    std::string text;
    for (const status_column column : layout.columns) {
        text += (text.empty() ? "" : ",") + std::string(ostrel::status_column_heading(column));
    }
    return text + (layout.bars ? " +bar" : "");
}

// As the terminal narrows, columns give way in the documented order and NEXT takes what is
// left; no line is wider than the terminal, whatever it holds.
TEST(status_table, ColumnsGiveWayAsTheWidthShrinks) {
    // Width 0 means no limit, and `next_width` is then 0 too. Otherwise NEXT gets the remainder:
    // at 40, JOB takes 7 and STATE 11, each with a gap of 2, leaving 40 - 9 - 13 = 18. At 20 the
    // same sum is negative and the width stops at 1, because JOB, STATE and NEXT are never
    // dropped. The bar goes before most columns do: it is already missing at 160.
    const struct {
        std::size_t width;
        const char* columns;
        std::size_t next_width;
    } cases[] = {
        {0,
         "JOB,STATE,AT,PROGRESS,ETA (UTC),STARTED (UTC),ELAPSED,STARTS,RUNS NOT OK,LAST,"
         "NEXT (UTC) +bar",
         0},
        {200,
         "JOB,STATE,AT,PROGRESS,ETA (UTC),STARTED (UTC),ELAPSED,STARTS,RUNS NOT OK,LAST,"
         "NEXT (UTC) +bar",
         46},
        {160, "JOB,STATE,AT,PROGRESS,ETA (UTC),ELAPSED,STARTS,RUNS NOT OK,LAST,NEXT (UTC)", 35},
        {120, "JOB,STATE,AT,PROGRESS,ETA (UTC),NEXT (UTC)", 36},
        {80, "JOB,STATE,PROGRESS,ETA (UTC),NEXT (UTC)", 28},
        {60, "JOB,STATE,PROGRESS,NEXT (UTC)", 28},
        {40, "JOB,STATE,NEXT (UTC)", 18},
        {20, "JOB,STATE,NEXT (UTC)", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        ostrel::status_table_options options;
        options.width = c.width;
        options.bars = true;
        options.colour = true;
        // Only the names and options go in, so the column widths are settled before any row is
        // seen. That is why the rows below include texts longer than their columns: formatting has
        // to make them fit.
        const ostrel::status_layout layout = ostrel::lay_out_status(fleet, options);
        EXPECT_EQ(names(layout), c.columns);
        EXPECT_EQ(layout.next_width, c.next_width);
        std::vector<std::string> lines = {ostrel::format_status_heading(layout)};
        for (const status_row& row : wide_rows()) {
            lines.push_back(ostrel::format_status_row(row, layout, now_ms));
        }
        for (const std::string& line : lines) {
            if (c.width > 0) {
                // Measured without the escapes, since colour is on here and its bytes take no room
                // on the screen.
                EXPECT_LE(visible(line).size(), c.width) << line;
            }
            // A tab or a line break inside a field would make the length check above meaningless,
            // as one row could then spread over more room than its characters count.
            EXPECT_EQ(line.find_first_of("\t\n"), std::string::npos);
        }
        // Each heading above its column: the heading line and the rows agree on where
        // STATE begins (unless the line is too narrow to hold the state whole).
        if (c.width == 0 || c.width >= 40) {
            // `lines[1]` is the first of the wide rows, the interrupted one. With a 7-wide JOB and
            // a gap of 2, both words should begin at offset 9.
            EXPECT_EQ(visible(lines[0]).find("STATE"), visible(lines[1]).find("interrupted"));
        }
    }
    // The order itself, as the manual lists it.
    const status_column order[] = {
        status_column::started, status_column::starts,      status_column::last,
        status_column::elapsed, status_column::failed_runs, status_column::at,
        status_column::eta,     status_column::progress,
    };
    // The three-iterator form reads eight entries from the start of `status_column_gives_way`, so
    // that array must hold at least eight. A column added to the order has to be added to both
    // lists.
    EXPECT_TRUE(std::equal(std::begin(order), std::end(order),
                           std::begin(ostrel::status_column_gives_way)));
}

TEST(status_table, CutTextsEndWithDotsAndNamesKeepTheirEnd) {
    ostrel::status_table_options options;
    // Bars and colour stay off, so the byte length of a line equals its width on the screen and
    // can be compared directly.
    options.width = 80;
    const ostrel::status_layout layout = ostrel::lay_out_status(fleet, options);
    const std::string line = ostrel::format_status_row(wide_rows()[0], layout, now_ms);
    EXPECT_EQ(line.size(), 80U);
    EXPECT_EQ(line.substr(line.size() - 3), "...");
    // NEXT has 28 characters at this width. Three go to the dots, which leaves the first 25 of the
    // text: exactly "a start (failed: result_0".
    EXPECT_NE(line.find("a start (failed: result_0"), std::string::npos) << line;

    // On a pipe, and with --wide, every text whole.
    const ostrel::status_layout whole = ostrel::lay_out_status(fleet, {});
    const std::string full = ostrel::format_status_row(wide_rows()[0], whole, now_ms);
    EXPECT_NE(full.find(wide_rows()[0].next), std::string::npos) << full;
    // The "<=" comes from `eta_bound`, and 3600000 ms after noon is 13:00. In the same way
    // 86400000 ms before now gives the STARTED time a day earlier and the ELAPSED "1d00h".
    EXPECT_NE(full.find("<=2026-12-16 13:00"), std::string::npos) << full;
    EXPECT_NE(full.find("2026-12-15 12:00"), std::string::npos) << full;  // STARTED
    EXPECT_NE(full.find("1d00h"), std::string::npos) << full;             // ELAPSED
    // The column adds both kinds of run that were not ok: 3 failed and 1 at its limit make 4, with
    // the limit's share in brackets.
    EXPECT_NE(full.find("4 (1 at limit)"), std::string::npos) << full;

    // A name too long for a narrow terminal keeps its end, which tells jobs apart.
    status_row row = wide_rows()[1];
    // At 43 characters the name alone is wider than the 40 allowed, so it cannot fit even with the
    // other columns squeezed.
    row.job = "/srv/fleets/december/measurements/jobs/1234";
    options.width = 40;
    const ostrel::status_layout narrow = ostrel::lay_out_status({row.job}, options);
    const std::string cut = ostrel::format_status_row(row, narrow, now_ms);
    EXPECT_LE(cut.size(), 40U);
    // Searching backwards from position 0 can match nowhere but at the start, so this says the
    // line begins with the dots. The space after "jobs/1234" below shows that the name's last
    // character was kept.
    EXPECT_EQ(cut.rfind("...", 0), 0U) << cut;
    EXPECT_NE(cut.find("jobs/1234 "), std::string::npos) << cut;

    // The dots count towards the width: 5 leaves two letters and three dots. A text exactly as
    // long as the width is untouched, and a width of 0 means no limit.
    EXPECT_EQ(ostrel::fit_text("abcdef", 5), "ab...");
    EXPECT_EQ(ostrel::fit_text("abcdef", 6), "abcdef");
    EXPECT_EQ(ostrel::fit_text("abcdef", 0), "abcdef");
}

// The -o names are those of the JSON fields, which differ from the headings and the enumerators:
// "last_age_ms" selects `last` and "percent" selects `progress`. The parsed vector keeps the order
// of the list.
TEST(status_table, DashOChoosesColumnsByTheirJsonNames) {
    std::vector<status_column> columns;
    std::string bad;
    ASSERT_TRUE(ostrel::parse_status_columns("next,eta_ms,job,elapsed_ms,last_age_ms,percent",
                                             columns, bad));
    const std::vector<status_column> chosen = {status_column::next, status_column::eta,
                                               status_column::job,  status_column::elapsed,
                                               status_column::last, status_column::progress};
    EXPECT_EQ(columns, chosen);
    // An empty item is refused wherever it stands, at the end, in the middle or as the whole list,
    // and names are case-sensitive, so "JOB" is unknown.
    for (const char* list : {"job,", "job,bogus", "", "JOB", "job,,state"}) {
        EXPECT_FALSE(ostrel::parse_status_columns(list, columns, bad)) << list;
    }
    // On failure `bad` receives the offending item alone, not the whole list, so that a message
    // can name it.
    ASSERT_FALSE(ostrel::parse_status_columns("state,nothing", columns, bad));
    EXPECT_EQ(bad, "nothing");

    // In the order given; at a width, the chosen give way in the same order.
    ostrel::status_table_options options;
    options.columns = {status_column::state, status_column::job, status_column::started};
    ostrel::status_layout layout = ostrel::lay_out_status(fleet, options);
    // Columns are padded to their own width, not to the heading's: STATE is 11 wide for
    // "interrupted", so JOB begins at offset 13. The last column has no trailing spaces.
    EXPECT_EQ(ostrel::format_status_heading(layout), "STATE        JOB      STARTED (UTC)");
    // STATE and JOB need 11 + 2 + 7 = 20. STARTED would add a gap of 2 and at least its
    // 13-character heading, 35 in all, so it gives way at 25.
    options.width = 25;
    layout = ostrel::lay_out_status(fleet, options);
    EXPECT_EQ(ostrel::format_status_heading(layout), "STATE        JOB");
    // NEXT put before other columns keeps them in line on a pipe, unless its text is longer.
    options.columns = {status_column::next, status_column::state};
    options.width = 0;
    layout = ostrel::lay_out_status(fleet, options);
    const std::string heading = ostrel::format_status_heading(layout);
    const std::string row = ostrel::format_status_row(wide_rows()[1], layout, now_ms);
    // "a start" is shorter than the heading "NEXT (UTC)", so it is padded and STATE lines up.
    // "new" occurs nowhere else in the row, which makes its position that of the state.
    EXPECT_EQ(heading.find("STATE"), row.find("new")) << heading << "\n" << row;
}

TEST(status_table, ColourOnlyWhereAskedAndOnlyForTheStatesThatNeedAction) {
    ostrel::status_table_options options;
    options.width = 80;
    options.colour = true;
    const ostrel::status_layout layout = ostrel::lay_out_status(fleet, options);
    // `unknown` is listed twice because the state alone does not decide: with `unreadable` set it
    // is bold red like a failure, without it there is no colour. Yellow is for interrupted jobs.
    const struct {
        job_status status;
        bool unreadable;
        const char* colour;
    } cases[] = {
        {job_status::failed, false, "\033[1;31m"},
        {job_status::refused, false, "\033[1;31m"},
        {job_status::stale, false, "\033[1;31m"},
        {job_status::unknown, true, "\033[1;31m"},
        {job_status::interrupted, false, "\033[33m"},
        {job_status::unknown, false, ""},
        {job_status::running, false, ""},
        {job_status::suspended, false, ""},
        {job_status::done, false, ""},
        {job_status::new_job, false, ""},
    };
    for (const auto& c : cases) {
        status_row row = wide_rows()[1];
        row.status = c.status;
        row.unreadable = c.unreadable;
        SCOPED_TRACE(ostrel::job_status_name(c.status));
        EXPECT_EQ(ostrel::status_colour(row), c.colour);
        const std::string line = ostrel::format_status_row(row, layout, now_ms);
        const std::string word = ostrel::job_status_name(c.status);
        if (*c.colour != '\0') {
            // The reset follows the word directly, so the padding up to the next column stays
            // uncoloured.
            EXPECT_NE(line.find(std::string(c.colour) + word + "\033[0m"), std::string::npos)
                << line;
        } else {
            EXPECT_EQ(line.find('\033'), std::string::npos) << line;
        }
        // Without colour, never an escape.
        ostrel::status_table_options plain = options;
        plain.colour = false;
        // Colour is a property of the layout, not an argument of the row's formatting, so a second
        // layout has to be made to turn it off.
        EXPECT_EQ(ostrel::format_status_row(row, ostrel::lay_out_status(fleet, plain), now_ms)
                      .find('\033'),
                  std::string::npos);
    }
}

TEST(status_table, SortsByStateJobOrEta) {
    // Runs of digits compare as numbers, so 9 comes before 10 and "002" before "3". When the
    // numbers are equal, the one with more leading zeros goes first, which keeps different names
    // from tying. Equal names give false both ways, as a sort's comparison must.
    const struct {
        const char* a;
        const char* b;
        bool less;
    } natural[] = {
        {"jobs/2", "jobs/10", true}, {"jobs/10", "jobs/2", false}, {"jobs/9", "jobs/9", false},
        {"a/b", "a1", true},         {"x9y", "x10", true},         {"jobs/002", "jobs/3", true},
        {"jobs/02", "jobs/2", true}, {"jobs/2", "jobs/02", false}, {"jobs", "jobs/0", true},
    };
    for (const auto& c : natural) {
        EXPECT_EQ(ostrel::natural_less(c.a, c.b), c.less) << c.a << " < " << c.b;
    }

    // An `eta_ms` of -1 stands for a job with no ETA.
    const auto row = [](const char* job, job_status status, std::int64_t eta_ms) {
        status_row each;
        each.job = job;
        each.status = status;
        // A done job's end is a field of its own.
        (status == job_status::done ? each.ended_ms : each.eta_ms) = eta_ms;
        return each;
    };
    const std::vector<status_row> rows = {
        row("jobs/10", job_status::running, now_ms + 30),
        row("jobs/2", job_status::done, now_ms - 100),
        row("jobs/3", job_status::interrupted, -1),
        row("jobs/11", job_status::failed, -1),
        row("jobs/1", job_status::running, now_ms + 10),
        row("jobs/4", job_status::new_job, -1),
        row("jobs/5", job_status::stale, -1),
    };
    // Sorts a fresh copy each time, so that no order depends on the one tried before it.
    const auto order = [&rows](ostrel::status_sort sort) {
        std::vector<status_row> sorted = rows;
        ostrel::sort_status_rows(sorted, sort);
        std::string jobs;
        for (const status_row& each : sorted) {
            jobs += (jobs.empty() ? "" : " ") + each.job;
        }
        return jobs;
    };
    EXPECT_EQ(order(ostrel::status_sort::given),
              "jobs/10 jobs/2 jobs/3 jobs/11 jobs/1 jobs/4 jobs/5");
    EXPECT_EQ(order(ostrel::status_sort::job),
              "jobs/1 jobs/2 jobs/3 jobs/4 jobs/5 jobs/10 jobs/11");
    // Jobs needing action come first: failed, stale, interrupted, then running, new and done.
    EXPECT_EQ(order(ostrel::status_sort::state),
              "jobs/11 jobs/5 jobs/3 jobs/1 jobs/10 jobs/4 jobs/2");
    // The done job sorts by its end, 100 ms ago, ahead of the ETAs 10 and 30 ms away. Jobs without
    // a time follow in natural order of name, whatever their state.
    EXPECT_EQ(order(ostrel::status_sort::eta),
              "jobs/2 jobs/1 jobs/10 jobs/3 jobs/4 jobs/5 jobs/11");
    // Starts as `given`, so the check after the call proves that the value was written.
    ostrel::status_sort sort = ostrel::status_sort::given;
    EXPECT_TRUE(ostrel::find_status_sort("eta", sort));
    EXPECT_EQ(sort, ostrel::status_sort::eta);
    EXPECT_FALSE(ostrel::find_status_sort("STATE", sort));
}

TEST(status_table, TheSummaryCountsEachGroupOfJobs) {
    // The group is the name's directory part, found in the text: trailing and repeated slashes do
    // not count, a name with no directory falls under ".", and one directly under the root keeps
    // "/".
    const struct {
        const char* job;
        const char* group;
    } groups[] = {
        {"jobs/3", "jobs"},
        {"3", "."},
        {".", "."},
        {"..", "."},
        {"jobs/3/", "jobs"},
        {"a//b", "a"},
        {"/srv/jobs/3", "/srv/jobs"},
        {"/x", "/"},
        {"../fleet/1", "../fleet"},
    };
    for (const auto& c : groups) {
        EXPECT_EQ(ostrel::status_group_of(c.job), c.group) << c.job;
    }

    // Groups are created as their first job arrives, so "b" precedes "a" here until the sort
    // below. The rows checked by index depend on that sort.
    std::vector<ostrel::status_group> counted;
    const auto add = [&counted](const char* job, job_status status, double percent,
                                std::int64_t eta_ms) {
        status_row row;
        row.job = job;
        row.status = status;
        row.percent = percent;
        row.eta_ms = eta_ms;
        ostrel::count_in_group(counted, row);
    };
    add("b/10", job_status::running, 50, now_ms + 60000);
    add("b/2", job_status::done, 100, now_ms - 1000);
    add("a/1", job_status::interrupted, 0, -1);
    add("b/3", job_status::running, 60, now_ms + 120000);
    add("b/4", job_status::unknown, -1, -1);
    ostrel::sort_status_groups(counted);
    ASSERT_EQ(counted.size(), 2U);
    const std::vector<std::string> jobs = {"b/10", "b/2", "a/1", "b/3", "b/4"};
    ostrel::summary_layout layout = ostrel::lay_out_summary(jobs, 0, false);
    EXPECT_EQ(ostrel::format_summary_heading(layout),
              "GROUP  JOBS  PROGRESS  ETA (UTC)           STATES");
    EXPECT_EQ(ostrel::format_summary_row(counted[0], layout),
              "a         1      0.0%                      1 interrupted");
    // The progress is the mean over jobs that have one: (50 + 100 + 60) / 3 = 70, the unknown
    // job's -1 being left out. The ETA is the latest in the group, two minutes after noon, and
    // states with no jobs are not listed.
    EXPECT_EQ(ostrel::format_summary_row(counted[1], layout),
              "b         4     70.0%  2026-12-16 12:02    2 running, 1 done, 1 unknown");
    // The bar has ten cells, so 70% fills seven. The first 32 characters reach just past the
    // percentage.
    layout = ostrel::lay_out_summary(jobs, 0, true);
    EXPECT_EQ(ostrel::format_summary_row(counted[1], layout).substr(0, 32),
              "b         4  [#######...]  70.0%");
    // Unlike the text row, the JSON names the states that count 0 and writes a missing ETA as
    // null, so a reader finds the same keys for each group.
    EXPECT_EQ(ostrel::format_summary_json(counted[0], now_ms),
              "{\"format\":\"ostrel_ooniprobe status\",\"version\":2,\"type\":\"group\","
              "\"group\":\"a\",\"jobs\":1,\"new\":0,\"invalid\":0,\"running\":0,"
              "\"suspended\":0,\"late\":0,\"stale\":0,\"interrupted\":1,\"done\":0,\"failed\":0,"
              "\"refused\":0,\"unknown\":0,"
              "\"percent\":0.0,\"eta\":null,\"eta_ms\":null,\"eta_bound\":false,"
              "\"without_eta\":1,\"now_ms\":1797422400000}");
    // At a width, no line passes it.
    layout = ostrel::lay_out_summary(jobs, 40, true);
    EXPECT_LE(ostrel::format_summary_row(counted[1], layout).size(), 40U);
    EXPECT_LE(ostrel::format_summary_heading(layout).size(), 40U);
}

TEST(status_table, WatchFitsTheScreen) {
    // The totals wrapped at the width, every word kept.
    ostrel::status_totals totals;
    totals.jobs = 1300;
    // By reference, so the assignment changes the totals themselves. Filling every counter gives a
    // line with all the states in it, long enough to need wrapping.
    for (std::int64_t& count : totals.by_status) {
        count = 100;
    }
    totals.eta_ms = now_ms;
    totals.without_eta = 12;
    const std::string line = ostrel::format_status_totals(totals);
    for (const std::size_t width : {40U, 80U, 160U}) {
        const std::vector<std::string> lines = ostrel::wrap_text(line, width);
        std::string joined;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_LE(lines[i].size(), width) << lines[i];
            // Lines after the first carry an indent of two characters. Dropping it and putting one
            // space at each break must restore the original, which shows that breaks fall between
            // words and nothing is lost.
            joined += (i == 0 ? "" : " ") + (i == 0 ? lines[i] : lines[i].substr(2));
        }
        EXPECT_EQ(joined, line);
        // This bound is worked out from the number of jobs and the width, without the text, so it
        // must never be below the lines really used, or the totals would overrun the rows reserved
        // for them.
        EXPECT_GE(ostrel::totals_lines_at_most(1300, width), lines.size());
    }
    EXPECT_EQ(ostrel::wrap_text(line, 0), std::vector<std::string>{line});

    // The round's heading, the columns', "N more", the totals and the cursor's line around
    // the rows.
    const std::size_t totals_lines = ostrel::totals_lines_at_most(14, 100);
    // The 4 are the two headings, the "N more" line and the cursor's line. The job count and width
    // must match those given to `totals_lines_at_most` above.
    EXPECT_EQ(ostrel::watch_rows(10, 14, 100), 10 - 4 - totals_lines);
    // Three lines cannot hold even those four, and the answer is 0 rather than an unsigned
    // difference wrapped round to a huge number. A height of 0, next, means no limit.
    EXPECT_EQ(ostrel::watch_rows(3, 14, 100), 0U);
    EXPECT_EQ(ostrel::watch_rows(0, 14, 100), std::numeric_limits<std::size_t>::max());
    EXPECT_EQ(ostrel::format_more(12), "12 more");
    EXPECT_EQ(ostrel::format_watch_heading(60, now_ms, 0),
              "Every 60 s: ostrel_ooniprobe_status, read at 2026-12-16 12:00:00 UTC");
    // The last argument is the width: 0 above leaves the heading whole, while 20 cuts it to
    // exactly 20 characters.
    EXPECT_EQ(ostrel::format_watch_heading(60, now_ms, 20).size(), 20U);
}

}  // namespace
