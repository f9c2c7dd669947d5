// The status page's timelines, in-process: every run drawn whatever the journal's length, the
// page bounded by its width rather than by the journal, a tick over each run that did not
// end well, and the texts under each timeline. How a browser lays the page out is
// page_test.sh's to check.

#include "status_page.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <regex>
#include <string>

namespace {

using ostrel::journal_event;
using ostrel::journal_line;

// 2026-12-16 12:00:00 UTC.
constexpr std::int64_t begin_ms = 1797422400000;

// What the marks of `kind` ("run", "tick") of a timeline stand for, outcome by outcome, and
// how many marks there are.
std::map<std::string, std::int64_t> drawn(const std::string& svg, const std::string& kind,
                                          std::int64_t& marks) {
    static const std::regex mark("<rect class='([a-z]+) [a-z]+'[^>]* data-runs='([^']*)'");
    static const std::regex count("([a-z]+):([0-9]+)");
    std::map<std::string, std::int64_t> runs;
    marks = 0;
    for (auto m = std::sregex_iterator(svg.begin(), svg.end(), mark); m != std::sregex_iterator();
         ++m) {
        if ((*m)[1] != kind) {
            continue;
        }
        ++marks;
        const std::string counts = (*m)[2];
        for (auto c = std::sregex_iterator(counts.begin(), counts.end(), count);
             c != std::sregex_iterator(); ++c) {
            runs[(*c)[1]] += std::stoll((*c)[2]);
        }
    }
    return runs;
}

struct timeline_drawn {
    std::string page;
    std::int64_t failed = 0;  // runs that failed
};

// The timeline of a done job of `runs` runs of a second, each followed by a pause of a minute,
// every seventh run failed, with a suspension and a resume now and then.
timeline_drawn draw(std::int64_t runs) {
    ostrel::status_row row;
    row.job = "jobs/1";
    row.status = ostrel::job_status::done;
    row.has_journal = true;
    const std::int64_t each_ms = 61000;
    row.last_ms = begin_ms + runs * each_ms;
    ostrel::page_timeline timeline;
    timeline_drawn out;
    out.page = ostrel::page_timeline_begin(timeline, row, 0, begin_ms, row.last_ms + 1000);
    journal_line line;
    line.event = journal_event::start;
    line.time_ms = begin_ms;
    out.page += ostrel::page_timeline_line(timeline, line);
    for (std::int64_t i = 0; i < runs; ++i) {
        const std::int64_t at = begin_ms + i * each_ms;
        line = journal_line{};
        line.event = journal_event::run_begin;
        line.time_ms = at;
        line.group = "im";
        out.page += ostrel::page_timeline_line(timeline, line);
        line.event = journal_event::run_end;
        line.time_ms = at + 1000;
        line.run_ms = 1000;
        line.verdict = i % 7 == 3 ? ostrel::run_verdict::failed : ostrel::run_verdict::ok;
        out.failed += i % 7 == 3 ? 1 : 0;
        out.page += ostrel::page_timeline_line(timeline, line);
        line = journal_line{};
        line.event = journal_event::pauses_begin;
        line.time_ms = at + 1000;
        line.count = 1;
        line.pause_ms = 60000;
        line.last_due_ms = at + each_ms;
        out.page += ostrel::page_timeline_line(timeline, line);
        line.event = journal_event::pauses_end;
        line.time_ms = at + each_ms;
        out.page += ostrel::page_timeline_line(timeline, line);
        if (i % 50 == 10) {
            line = journal_line{};
            line.event = journal_event::suspended;
            line.signal = "SIGTSTP";
            line.time_ms = at + 2000;
            out.page += ostrel::page_timeline_line(timeline, line);
            line.event = journal_event::continued;
            line.time_ms = at + 3000;
            out.page += ostrel::page_timeline_line(timeline, line);
        }
    }
    line = journal_line{};
    line.event = journal_event::done;
    line.time_ms = row.last_ms;
    out.page += ostrel::page_timeline_line(timeline, line);
    out.page += ostrel::page_timeline_end(timeline, row);
    return out;
}

TEST(status_page, EveryRunIsDrawnAndThePageIsBoundedByItsWidth) {
    std::map<std::int64_t, std::size_t> sizes;
    for (const std::int64_t runs : {1, 7, 200, 20000, 200000}) {
        SCOPED_TRACE(runs);
        const timeline_drawn timeline = draw(runs);
        std::int64_t run_marks = 0;
        std::int64_t tick_marks = 0;
        const std::map<std::string, std::int64_t> run_counts =
            drawn(timeline.page, "run", run_marks);
        const std::map<std::string, std::int64_t> tick_counts =
            drawn(timeline.page, "tick", tick_marks);
        std::map<std::string, std::int64_t> expected = {{"ok", runs - timeline.failed}};
        if (timeline.failed > 0) {
            expected["failed"] = timeline.failed;
            EXPECT_EQ(tick_counts,
                      (std::map<std::string, std::int64_t>{{"failed", timeline.failed}}));
            EXPECT_GE(tick_marks, 1);
        } else {
            EXPECT_EQ(tick_marks, 0);
        }
        EXPECT_EQ(run_counts, expected);
        // However many runs: no more marks of a kind than the drawing has room for, two a
        // hundredth of its width at most (one narrow beside one wide).
        EXPECT_LE(run_marks, 202);
        EXPECT_LE(tick_marks, 202);
        sizes[runs] = timeline.page.size();
    }
    // Two hundred thousand runs, their pauses and suspensions in a bounded page, no larger
    // than twenty thousand.
    EXPECT_LT(sizes[200000], 192U * 1024);
    EXPECT_LT(sizes[200000], sizes[20000] + sizes[20000] / 4);
}

TEST(status_page, EachTimelineSaysHowLongItSpansAndHasItsScale) {
    const struct {
        std::int64_t ms;
        const char* span;
        const char* first_tick;  // of the scale, "" when it has none
    } cases[] = {
        {400, "0.4 s", "+0.1 s"},
        {2400, "2.4 s", "+0.5 s"},
        {42000, "42 s", "+10 s"},
        {210000, "3 min 30 s", "+1 min"},
        {18240000, "5 h 04 min", "+1 h"},
        {183600000, "2 d 03 h", "+12 h"},
        {315576000000, "3652 d 12 h", "+731 d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.span);
        EXPECT_EQ(ostrel::format_span(c.ms), c.span);
        ostrel::status_row row;
        row.status = ostrel::job_status::done;
        row.has_journal = true;
        row.last_ms = begin_ms + c.ms;
        ostrel::page_timeline timeline;
        std::string page = ostrel::page_timeline_begin(timeline, row, 0, begin_ms, row.last_ms);
        page += ostrel::page_timeline_end(timeline, row);
        EXPECT_NE(page.find(std::string("<span class='span'>") + c.span + "</span>"),
                  std::string::npos)
            << page;
        static const std::regex tick("<span class='[lr]' style='(left|right):[0-9.]+%'>([^<]*)<");
        std::smatch first;
        ASSERT_TRUE(std::regex_search(page, first, tick)) << page;
        EXPECT_EQ(first[2], c.first_tick);
        // At most five steps, whatever the span.
        std::ptrdiff_t ticks = std::distance(std::sregex_iterator(page.begin(), page.end(), tick),
                                             std::sregex_iterator());
        EXPECT_GE(ticks, 1);
        EXPECT_LE(ticks, 5);
    }
}

// Only a job whose journal has a line gets a timeline, and only its row links to one; a name
// is isolated, so that its right-to-left controls reverse nothing around it.
TEST(status_page, RowsLinkToTimelinesOnlyWhereThereAreOnes) {
    // A right-to-left override, U+202E, then the name.
    const std::string name = std::string("\xe2\x80") + "\xae" + "jobs/1";
    ostrel::status_row row;
    row.job = name;
    EXPECT_FALSE(ostrel::page_has_timeline(row));
    std::string html = ostrel::page_table_row(row, 3, begin_ms);
    EXPECT_EQ(html.find("<a "), std::string::npos) << html;
    EXPECT_NE(html.find("<bdi>" + name + "</bdi>"), std::string::npos) << html;
    row.has_journal = true;
    row.failed_runs = 1;
    EXPECT_TRUE(ostrel::page_has_timeline(row));
    html = ostrel::page_table_row(row, 3, begin_ms);
    EXPECT_NE(html.find("<a href='#job-3'><bdi>"), std::string::npos) << html;
    EXPECT_NE(html.find("failed-runs some"), std::string::npos) << html;
    EXPECT_EQ(ostrel::page_head(begin_ms, 0).find("refresh"), std::string::npos);
    EXPECT_NE(ostrel::page_head(begin_ms, 300).find("<meta http-equiv='refresh' content='300'>"),
              std::string::npos);
}

}  // namespace
