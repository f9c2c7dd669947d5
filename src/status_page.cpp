/*
 * Writes the status of jobs as one HTML page, in pieces of text to be put one after another: the
 * head, the table's rows, the table's end, a timeline section for a job with a journal, and the
 * tail. A timeline is drawn in one pass: page_timeline_begin fixes its ends and clears its state,
 * page_timeline_line takes the journal's lines in order, and page_timeline_end draws what still
 * waits. Between those calls page_timeline holds the spans not yet ended and the last mark of each
 * kind, kept back because the next one may merge with it.
 */
#include "status_page.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <utility>

#include "display_text.hpp"
#include "numbers.hpp"

namespace ostrel {

namespace {

// The timeline's drawing: its width in the SVG's own units, stretched to the page's width.
constexpr double timeline_width = 1000;
// The style gives svg.timeline the same height in px, so one unit down is one pixel while the
// width stretches. A change here needs the same change there.
constexpr int timeline_height = 48;
// The narrowest mark, in those units: about 4 px in a window 420 px wide, more in a wider
// one, so that a run of seconds in a job of days still shows. Marks of one kind that come
// closer than that merge into one, so that a timeline holds at most about
// timeline_width / narrowest_mark marks of each kind, whatever its journal's length.
constexpr double narrowest_mark = 10;
// The bands, from the top: the ticks above runs that did not end well, the runs, the pauses,
// the suspensions, each of its own, so that however marks merge none hides another. The
// lines across leave the ticks' band free.
constexpr int tick_y = 0;
// From here down the bands take 0 to 8, 10 to 32, 34 to 40 and 42 to 48, with two units free
// between neighbours. The last one ends exactly at timeline_height, so a taller band or a new one
// needs a taller drawing.
constexpr int tick_height = 8;
constexpr int run_y = 10;
constexpr int run_height = 22;
constexpr int pause_y = 34;
constexpr int pause_height = 6;
constexpr int suspension_y = 42;
constexpr int suspension_height = 6;
constexpr int line_y = run_y;
// The scale's steps, and how many of them a timeline shows at most.
constexpr std::int64_t scale_steps_ms[] = {
    100,     200,      500,      1000,     2000,     5000,      10000,     15000,
    30000,   60000,    120000,   300000,   600000,   900000,    1800000,   3600000,
    7200000, 10800000, 21600000, 43200000, 86400000, 172800000, 604800000, 1209600000,
};
// Compared with a quotient rounded down, so a span just under six steps still passes and shows
// five labels, while a span of exactly five steps shows four, the end itself having none.
constexpr std::int64_t most_scale_steps = 5;
constexpr std::int64_t day_ms = 86400000;

// Indexed by the value of a page_run, so the order must be the enum's. The names are also the
// classes page_style colours and the keys in a mark's data-runs attribute.
constexpr const char* run_classes[page_run_kinds] = {"ok", "failed", "limit", "interrupted",
                                                     "running"};
// The same order as run_classes, in the words a title uses: "2 ended 0" tells of two runs whose
// outcome was ok.
constexpr const char* run_words[page_run_kinds] = {"ended 0", "failed", "hit their limit",
                                                   "interrupted", "under way"};
// Indexed by the value of a page_line, as line_words is. page_style draws a line by its class
// here, and one without a rule there would have no stroke and not show.
constexpr const char* line_classes[page_line_kinds] = {"start",   "resume", "stop",
                                                       "suspend", "end",    "fail"};
constexpr const char* line_words[page_line_kinds] = {"starts",      "resumes", "stops",
                                                     "suspensions", "ends",    "failures"};

// Put as it is into the head's style element. The state- classes must match what job_status_name
// gives, and the run, tick, line and legend classes what the code below writes; a name changed on
// one side alone loses its colour without an error.
constexpr const char* page_style = R"(
:root { color-scheme: light; font-family: system-ui, sans-serif; font-size: 14px; }
body { margin: 1rem; color: #1b1b1b; background: #fff; }
h1 { font-size: 1.3rem; margin: 0 0 .3rem; }
h2 { font-size: 1rem; margin: 1.2rem 0 .3rem; overflow-wrap: anywhere; }
bdi { unicode-bidi: isolate; }
p.now { margin: 0 0 1rem; color: #444; }
.table { overflow-x: auto; }
table { border-collapse: collapse; font-variant-numeric: tabular-nums; }
th, td { text-align: left; padding: .2rem .6rem; border-bottom: 1px solid #ddd; white-space: nowrap; }
td.number { text-align: right; }
td.job { max-width: 40rem; overflow: hidden; text-overflow: ellipsis; }
td.next { white-space: normal; max-width: 24rem; }
td.failed-runs.some { color: #c62828; font-weight: bold; background: #fdecea; }
tfoot td { font-weight: bold; white-space: normal; }
.state { font-weight: bold; }
.state-running { color: #1565c0; } .state-suspended, .state-late { color: #8d6e00; }
.state-invalid, .state-stale, .state-failed, .state-refused { color: #c62828; }
.state-interrupted { color: #6a1b9a; } .state-done { color: #2e7d32; }
.state-new, .state-unknown { color: #555; }
svg.timeline { display: block; width: 100%; height: 48px; background: #f6f6f6; }
.run.ok { fill: #2e7d32; } .run.failed { fill: #c62828; } .run.limit { fill: #ef6c00; }
.run.interrupted { fill: #6a1b9a; } .run.running { fill: #1565c0; }
.tick.failed { fill: #c62828; } .tick.limit { fill: #ef6c00; } .tick.interrupted { fill: #6a1b9a; }
.pause { fill: #90caf9; } .suspension { fill: #fdd835; }
.start, .resume { stroke: #424242; stroke-width: 2; }
.stop { stroke: #c62828; stroke-width: 2; stroke-dasharray: 4 2; }
.end { stroke: #2e7d32; stroke-width: 3; } .fail { stroke: #c62828; stroke-width: 3; }
.suspend { stroke: #8d6e00; stroke-width: 2; }
.now { stroke: #000; stroke-width: 1; } .eta { stroke: #2e7d32; stroke-width: 1; stroke-dasharray: 3 3; }
.scale { position: relative; height: 1rem; overflow: hidden; color: #555; font-size: .75rem; }
.scale span { position: absolute; top: 0; white-space: nowrap; }
.scale span.l { border-left: 1px solid #888; padding-left: 2px; }
.scale span.r { border-right: 1px solid #888; padding-right: 2px; }
.axis { display: flex; flex-wrap: wrap; justify-content: space-between; gap: 0 1rem; color: #555; font-size: .85rem; }
.axis .span { font-weight: bold; color: #1b1b1b; }
.legend span { display: inline-block; margin-right: 1rem; white-space: nowrap; }
.legend i { display: inline-block; width: .9rem; height: .9rem; vertical-align: -.1rem; margin-right: .3rem; }
.legend .ok { background: #2e7d32; } .legend .failed { background: #c62828; }
.legend .limit { background: #ef6c00; } .legend .interrupted { background: #6a1b9a; }
.legend .running { background: #1565c0; } .legend .pause { background: #90caf9; }
.legend .suspension { background: #fdd835; }
.legend i.tick { height: .3rem; vertical-align: .4rem; background: #c62828; }
/* The lines' glyphs in their lines' colours: stop and ETA share a glyph, not a colour. */
.legend b { margin-right: .3rem; color: #424242; } .legend b.stop { color: #c62828; }
.legend b.end { color: #2e7d32; } .legend b.now { color: #000; font-weight: normal; }
.legend b.eta { color: #2e7d32; font-weight: normal; }
/* A narrow window: each job a block of its own, so that its state and what it waits for
   show without a sideways scroll; the totals wrap. */
@media screen and (max-width: 48rem) {
  .table { overflow-x: visible; }
  table, tbody, tfoot, tr, td { display: block; }
  thead { display: none; }
  tr.job-row { padding: .4rem 0; border-bottom: 1px solid #ddd; }
  td { display: inline-block; border: 0; padding: .05rem 0; margin-right: .8rem;
       white-space: normal; overflow-wrap: anywhere; }
  td.job { max-width: none; font-weight: bold; }
  td.next { display: block; margin-right: 0; max-width: none; }
  td.number { text-align: left; }
  td[data-label]::before { content: attr(data-label); color: #555; font-size: .8rem; margin-right: .4rem; }
  td:empty { display: none; }
  tfoot td { display: block; padding-top: .5rem; margin-right: 0; }
}
@media print {
  * { print-color-adjust: exact; -webkit-print-color-adjust: exact; }
  body { margin: 0; font-size: 10pt; }
  .table { overflow: visible; }
  /* On paper the table is squeezed to the page's width, and NEXT, the one column that
     wraps, would shrink to a word a line. */
  td.next { min-width: 9rem; }
  section.job { break-inside: avoid; }
}
)";

// `text` for an HTML text or attribute.
std::string html_text(const std::string& text) {
    std::string html;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Compared as unsigned: where char is signed, a byte from 0x80 up would be negative and
        // pass the test for control characters.
        const auto byte = static_cast<unsigned char>(c);
        const std::size_t sequence = utf8_sequence(text, i);
        if (sequence > 1) {
            html.append(text, i, sequence);
            // The loop's own step adds the last one, so that the next round begins right after the
            // character.
            i += sequence - 1;
        } else if (c == '&') {
            html += "&amp;";
        } else if (c == '<') {
            html += "&lt;";
        } else if (c == '>') {
            html += "&gt;";
        } else if (c == '"') {
            html += "&quot;";
        } else if (c == '\'') {
            // The attributes written in this code stand between single quotes, so an apostrophe
            // left as it is would end one early.
            html += "&#39;";
        } else if ((byte < 0x20 && c != '\t' && c != '\n') || byte == 0x7f) {
            // HTML allows neither these control characters nor references to them, so the
            // replacement character stands in. Tab and line feed are kept; a carriage return is
            // replaced.
            html += "&#xfffd;";
        } else if (byte >= 0x80) {
            // No part of UTF-8: the character of its value, so the page stays valid UTF-8.
            char code[16];
            // A lone byte 0xe9, for one, becomes the reference for U+00E9.
            static_cast<void>(std::snprintf(code, sizeof code, "&#x%02x;", byte));
            html += code;
        } else {
            html += c;
        }
    }
    return html;
}

std::string duration(std::int64_t ms) {
    // Under a second the milliseconds are told, since a whole-second age would hide them: 250
    // gives "250 ms".
    if (ms < 1000) {
        return decimal(ms) + " ms";
    }
    return format_age(ms);
}

double x_of(const page_timeline& timeline, std::int64_t ms) {
    // Not zero: page_timeline_begin puts to_ms at least 1 ms after from_ms, and the division below
    // relies on it.
    const auto span = static_cast<double>(timeline.to_ms - timeline.from_ms);
    const double x = static_cast<double>(ms - timeline.from_ms) * timeline_width / span;
    // A time outside the timeline lands on its nearer edge. In a timeline of 60000 ms, 15000 ms
    // after the beginning is at 250, and 70000 ms after it at 1000.
    return std::clamp(x, 0.0, timeline_width);
}

std::string coordinate(double value) {
    char text[32];
    // Two decimals are a hundredth of a unit. The number must be written with a point, as SVG and
    // CSS require, so this relies on the numeric locale being one that uses it.
    static_cast<void>(std::snprintf(text, sizeof text, "%.2f", value));
    return text;
}

// What a merged mark stands for, "3 ended 0, 1 failed", from its counts by outcome.
std::string run_counts(const page_group& group, const char* separator, bool words) {
    std::string text;
    for (std::size_t i = 0; i < group.runs.size(); ++i) {
        if (group.runs[i] > 0) {
            // Kinds with a count of zero are left out, and the separator goes before each part but
            // the first. Three ok runs and one failed give "3 ended 0, 1 failed" with words, and
            // "ok:3 failed:1" without, for the data-runs attribute.
            text += (text.empty() ? "" : separator) +
                    (words ? decimal(group.runs[i]) + " " + run_words[i]
                           : std::string(run_classes[i]) + ":" + decimal(group.runs[i]));
        }
    }
    return text;
}

// "from 14:05:01 UTC to 14:07:30 UTC", or "at 14:05:01 UTC" when that is all one second.
std::string between(const page_group& group) {
    const std::string from = format_wall_time(group.from_ms);
    const std::string to = format_wall_time(group.to_ms);
    return from == to ? "at " + from : "from " + from + " to " + to;
}

// The title of a merged mark: the mark's own when it stands for one.
std::string group_title(const page_group& group, const std::string& what) {
    if (group.count == 1) {
        return group.title;
    }
    return decimal(group.count) + " " + what + " " + between(group) + "; the first: " + group.title;
}

// Only the title is escaped here, so titles must come as plain text: escaped earlier, they would
// show their escapes. The classes and `data` go in as they are and must be made of this code's own
// names and numbers; `data`, if not empty, begins with a space.
std::string rect(const std::string& classes, const page_group& group, int y, int height,
                 const std::string& data, const std::string& title) {
    return "<rect class='" + classes + "' x='" + coordinate(group.x_from) + "' y='" + decimal(y) +
           "' width='" + coordinate(group.x_to - group.x_from) + "' height='" + decimal(height) +
           "'" + data + "><title>" + html_text(title) + "</title></rect>\n";
}

// The runs a merged mark stands for, coloured by most of them (the worst of those as many).
std::string draw_runs(const page_group& group) {
    // An empty text for a group that is not open lets callers pass on whatever take returns
    // without a look at it.
    if (!group.open) {
        return {};
    }
    auto most = static_cast<std::size_t>(page_run::ok);
    // From the mildest to the worst, with >= below, so that a later kind wins a tie. Two ok and
    // two failed runs are drawn as failed; three ok and one failed stay ok, and the tick above
    // still tells of the failure.
    for (const page_run kind :
         {page_run::running, page_run::interrupted, page_run::limit, page_run::failed}) {
        const auto i = static_cast<std::size_t>(kind);
        most = group.runs[i] >= group.runs[most] ? i : most;
    }
    const std::string title = group.count == 1 ? group.title
                                               : decimal(group.count) + " runs " + between(group) +
                                                     ": " + run_counts(group, ", ", true);
    return rect(std::string("run ") + run_classes[most], group, run_y, run_height,
                " data-runs='" + run_counts(group, " ", false) + "'", title);
}

// The tick above runs that did not end well, in the colour of the worst.
std::string draw_ticks(const page_group& group) {
    if (!group.open) {
        return {};
    }
    // Chosen by rank, not by number as in draw_runs: one failed run among many that hit their
    // limit makes the tick failed. Interrupted can be the default because add_run puts no other
    // kinds than these three into the ticks.
    page_run worst = page_run::interrupted;
    if (group.runs[static_cast<std::size_t>(page_run::failed)] > 0) {
        worst = page_run::failed;
    } else if (group.runs[static_cast<std::size_t>(page_run::limit)] > 0) {
        worst = page_run::limit;
    }
    const std::string title =
        group.count == 1 ? group.title
                         : decimal(group.count) + " runs that did not end well " + between(group) +
                               ": " + run_counts(group, ", ", true) + "; the first: " + group.title;
    return rect(std::string("tick ") + run_classes[static_cast<int>(worst)], group, tick_y,
                tick_height, " data-runs='" + run_counts(group, " ", false) + "'", title);
}

std::string draw_span(const page_group& group, const char* kind, int y, int height,
                      const std::string& what) {
    return group.open ? rect(kind, group, y, height, {}, group_title(group, what)) : std::string();
}

// A line across the timeline at `x`, with the attributes `data`.
std::string mark(const char* kind, double x, const std::string& data, const std::string& title) {
    const std::string at = coordinate(x);
    // The drawing is stretched sideways to the page's width, and a stroke would be stretched with
    // it; the non-scaling-stroke effect keeps the line's width in pixels.
    return std::string("<line class='") + kind + "' x1='" + at + "' x2='" + at + "' y1='" +
           decimal(line_y) + "' y2='" + decimal(timeline_height) + "'" + data +
           " vector-effect='non-scaling-stroke'><title>" + html_text(title) + "</title></line>\n";
}

std::string draw_line(const page_group& group, int kind) {
    // A merged group of lines is drawn once, at the place of its first; the count and the times of
    // the others are in the title and in data-count.
    return group.open ? mark(line_classes[kind], group.x_from,
                             " data-count='" + decimal(group.count) + "'",
                             group_title(group, line_words[kind]))
                      : std::string();
}

// Where a span from `from_ms` to `to_ms` is drawn: at least narrowest_mark wide, and
// within the drawing.
std::pair<double, double> extent(const page_timeline& timeline, std::int64_t from_ms,
                                 std::int64_t to_ms) {
    double x0 = x_of(timeline, from_ms);
    // Widened to the right first: a span from 400 to 402 is drawn from 400 to 410.
    double x1 = std::max(x_of(timeline, to_ms), x0 + narrowest_mark);
    // x_of does not go past the edge, so this happens only to a widened mark. It is moved left
    // instead of cut: one that begins at 995 would reach 1005 and is drawn from 990 to 1000.
    if (x1 > timeline_width) {
        x1 = timeline_width;
        x0 = std::min(x0, timeline_width - narrowest_mark);
    }
    return {x0, x1};
}

// Whether what the time from `from_ms` to `to_ms` takes of the drawing is narrower than a
// mark: drawn, it would be widened.
bool narrow(const page_timeline& timeline, std::int64_t from_ms, std::int64_t to_ms) {
    // Measured from the times, not from the mark as drawn, since extent has made that one at least
    // narrowest_mark wide already.
    return x_of(timeline, to_ms) - x_of(timeline, from_ms) < narrowest_mark;
}

// Takes a mark into `group`: merged with it when they touch and both are narrower than a
// mark (one wide enough to show stands alone, and so do its neighbours), else the group
// begins anew with it. The group as it was when it must be drawn now; else one not open,
// which draws nothing.
page_group take(const page_timeline& timeline, page_group& group, double x0, double x1,
                std::int64_t from_ms, std::int64_t to_ms, const std::string& title) {
    // The group's own time is tested too, so a chain of touching marks stops growing once it is
    // wide enough to show. With runs of 4 units end to end, the first three merge into a group of
    // 12 units of time, and the fourth begins a new one although it touches.
    if (group.open && x0 <= group.x_to && narrow(timeline, from_ms, to_ms) &&
        narrow(timeline, group.from_ms, group.to_ms)) {
        group.x_to = std::max(group.x_to, x1);
        group.to_ms = std::max(group.to_ms, to_ms);
        // The title stays that of the first mark, which group_title relies on for "the first". The
        // counts in `runs` are not touched here; add_run keeps them.
        ++group.count;
        return {};
    }
    // The new group begins with its counts by outcome at zero, so a caller must count its run
    // after this call, not before.
    return std::exchange(group, page_group{true, x0, x1, from_ms, to_ms, 1, {}, title});
}

// What is returned is not this run but the group before it, if this run did not merge with that;
// the run itself waits in run_marks until a later run or page_timeline_end draws it.
std::string add_run(page_timeline& timeline, page_run kind, std::int64_t from_ms,
                    std::int64_t to_ms, const std::string& title) {
    const auto [x0, x1] = extent(timeline, from_ms, to_ms);
    std::string marks =
        draw_runs(take(timeline, timeline.run_marks, x0, x1, from_ms, to_ms, title));
    // After take, because take may have put a new group in place: counted earlier, the run would
    // be added to the group just drawn or lost with it.
    ++timeline.run_marks.runs[static_cast<std::size_t>(kind)];
    if (kind == page_run::failed || kind == page_run::limit || kind == page_run::interrupted) {
        // The ticks merge on their own, without the good runs between them, so a tick and the run
        // mark below it may stand for different runs.
        marks += draw_ticks(take(timeline, timeline.ticks, x0, x1, from_ms, to_ms, title));
        ++timeline.ticks.runs[static_cast<std::size_t>(kind)];
    }
    return marks;
}

// `group` must be the group in `timeline` that holds this kind of span. As with add_run, the text
// returned draws the group before, and the new span waits in `group`.
std::string add_span(page_timeline& timeline, page_group& group, const char* kind, int y,
                     int height, const std::string& what, std::int64_t from_ms, std::int64_t to_ms,
                     const std::string& title) {
    const auto [x0, x1] = extent(timeline, from_ms, to_ms);
    return draw_span(take(timeline, group, x0, x1, from_ms, to_ms, title), kind, y, height, what);
}

// A line across the timeline at `ms`; lines of a kind closer than narrowest_mark merge.
std::string add_line(page_timeline& timeline, page_line kind, std::int64_t ms,
                     const std::string& title) {
    const double x = x_of(timeline, ms);
    page_group& group = timeline.lines[static_cast<std::size_t>(kind)];
    // A line has no width, so two of them would not touch in take. Starting the later one at the
    // group's end makes them touch: with a line at 300 and the next at 307, x0 is 300, the two
    // merge, and the group is drawn at 300 and reaches to 307.
    const bool near = group.open && x <= group.x_to + narrowest_mark;
    return draw_line(take(timeline, group, near ? group.x_to : x, x, ms, ms, title),
                     static_cast<int>(kind));
}

std::string run_title(const journal_line& begin, const std::string& outcome) {
    // The journal's cycles count from 0 and are shown from 1, so cycle 0 reads "cycle 1".
    return "run " + begin.group + " of cycle " + decimal(begin.cycle + 1) + ": " + outcome +
           "; began " + format_wall_time(begin.time_ms);
}

// The run that was open at `at_ms`: cut short there.
std::string close_run(page_timeline& timeline, std::int64_t at_ms) {
    if (!timeline.run_begin) {
        return {};
    }
    // Taken out of the timeline as it is read, so that the same run cannot be closed twice; a
    // second call finds nothing and returns an empty text.
    const journal_line begin = *std::exchange(timeline.run_begin, std::nullopt);
    // When the run really ended is not known, so it is drawn with no duration, at its beginning,
    // as wide as the narrowest mark. `at_ms` appears in the title alone, as the time it ended
    // before.
    return add_run(timeline, page_run::interrupted, begin.time_ms, begin.time_ms,
                   run_title(begin, "cut short, its end not recorded (before " +
                                        format_wall_time(at_ms) + ")"));
}

std::string close_pauses(page_timeline& timeline, std::int64_t at_ms, const char* why) {
    if (!timeline.pauses_begin) {
        return {};
    }
    const journal_line begin = *std::exchange(timeline.pauses_begin, std::nullopt);
    // The pauses end when the last was due, or at `at_ms` if that is earlier. Begun at 1000 and
    // due at 61000, they end at 31000 when cut there, and at 61000 when the next line came at
    // 90000. A due time before the beginning counts as the beginning.
    const std::int64_t to_ms = std::min(at_ms, std::max(begin.last_due_ms, begin.time_ms));
    // `first` counts from 0: with first 5 and count 5 the title reads "pauses 6 to 10". The time
    // it gives is the end as drawn, not `at_ms`.
    return add_span(timeline, timeline.pauses, "pause", pause_y, pause_height, "spans of pauses",
                    begin.time_ms, to_ms,
                    "pauses " + decimal(begin.first + 1) + " to " +
                        decimal(begin.first + begin.count) + " of cycle " +
                        decimal(begin.cycle + 1) + ", " + duration(begin.pause_ms) + " each; " +
                        why + " " + format_wall_time(to_ms));
}

std::string close_suspension(page_timeline& timeline, std::int64_t at_ms, const char* why) {
    if (!timeline.suspension) {
        return {};
    }
    // As in close_pauses, the record is cleared as it is taken. Here the end is `at_ms` itself,
    // since a suspension has no due time that could end it sooner.
    const journal_line begin = *std::exchange(timeline.suspension, std::nullopt);
    return add_span(timeline, timeline.suspensions, "suspension", suspension_y, suspension_height,
                    "suspensions", begin.time_ms, at_ms,
                    "suspended by " + begin.signal + " at " + format_wall_time(begin.time_ms) +
                        "; " + why + " " + format_wall_time(at_ms));
}

page_run drawn_as(run_verdict verdict) {
    // Without a default, a compiler that checks switches over enums can point out a verdict added
    // later; until it has a case here it would be drawn as failed.
    switch (verdict) {
        case run_verdict::ok:
            return page_run::ok;
        case run_verdict::limit:
            return page_run::limit;
        case run_verdict::stopped:
            return page_run::interrupted;
        case run_verdict::failed:
        case run_verdict::not_started:
            break;
    }
    return page_run::failed;
}

std::string ended_run(page_timeline& timeline, const journal_line& line) {
    // An end without a beginning in the journal still gives a run: its group and cycle come from
    // the end's own line, and its beginning from the duration. Ended at 90000 after 30000 ms, it
    // began at 60000.
    journal_line begin = timeline.run_begin.value_or(line);
    begin.time_ms = timeline.run_begin ? begin.time_ms : line.time_ms - line.run_ms;
    // The run is over; left in place, it would be drawn a second time as cut short by the next
    // beginning, start or stop.
    timeline.run_begin.reset();
    std::string outcome = run_verdict_name(line.verdict);
    outcome +=
        " (status " + line.status + (line.killed ? ", killed" : "") + "), " + duration(line.run_ms);
    return add_run(timeline, drawn_as(line.verdict), begin.time_ms, line.time_ms,
                   run_title(begin, outcome));
}

// "+30 s", "+2 min": a place on the scale, in the unit of its step.
std::string scale_label(std::int64_t ms, std::int64_t step_ms) {
    char text[48];
    const auto value = static_cast<long long>(ms);
    // The unit follows the step and not the place, so that one scale keeps one unit: with a step
    // of 30 s the second label is "+60 s", not "+1 min". The steps in scale_steps_ms are whole
    // multiples of the unit chosen for them, so the divisions below drop nothing; steps under a
    // second need the one decimal.
    if (step_ms < 1000) {
        static_cast<void>(
            std::snprintf(text, sizeof text, "+%.1f s", static_cast<double>(ms) / 1000));
    } else if (step_ms < 60000) {
        static_cast<void>(std::snprintf(text, sizeof text, "+%lld s", value / 1000));
    } else if (step_ms < 3600000) {
        static_cast<void>(std::snprintf(text, sizeof text, "+%lld min", value / 60000));
    } else if (step_ms < day_ms) {
        static_cast<void>(std::snprintf(text, sizeof text, "+%lld h", value / 3600000));
    } else {
        static_cast<void>(std::snprintf(text, sizeof text, "+%lld d", value / day_ms));
    }
    return text;
}

// The scale under a timeline: a few round times from its beginning.
std::string scale(const page_timeline& timeline) {
    const std::int64_t span = timeline.to_ms - timeline.from_ms;
    // The first step that fits is the smallest. For an hour, 10 minutes gives 6 and is too many,
    // 15 minutes gives 4, so the labels are +15, +30 and +45 min.
    const auto* fit = std::find_if(
        std::begin(scale_steps_ms), std::end(scale_steps_ms),
        [span](std::int64_t candidate) { return span / candidate <= most_scale_steps; });
    // For spans beyond the table, a fifth of the span in whole days plus one, so that the limit
    // holds. For 100 days that is 21 days, with labels at 21, 42, 63 and 84.
    const std::int64_t step =
        fit != std::end(scale_steps_ms) ? *fit : (span / most_scale_steps / day_ms + 1) * day_ms;
    std::string text = "<div class='scale' aria-hidden='true'>";
    // Begins one step in and stops before the end, as both ends have their wall times in the axis
    // below. A span no longer than its step gives an empty scale.
    for (std::int64_t at = step; at < span; at += step) {
        const double percent = static_cast<double>(at) * 100 / static_cast<double>(span);
        // A label near the right end is put to the left of its tick, so that it shows.
        const bool left = percent <= 85;
        // A label on the right is placed by its distance from the right edge. In a span of 55 s
        // the label "+50 s" is at 90.91 percent, so it is written as right: 9.09%.
        text += std::string("<span class='") + (left ? "l" : "r") + "' style='" +
                (left ? "left:" : "right:") + coordinate(left ? percent : 100 - percent) + "%'>" +
                scale_label(at, step) + "</span>";
    }
    return text + "</div>\n";
}

}  // namespace

std::string page_head(std::int64_t now_ms, long refresh_seconds) {
    // With 0 or less the page does not reload itself, and the line under the heading does not
    // speak of it.
    const std::string refresh = refresh_seconds > 0 ? "<meta http-equiv='refresh' content='" +
                                                          decimal(refresh_seconds) + "'>\n"
                                                    : std::string();
    const std::string again =
        refresh_seconds > 0 ? ", again every " + decimal(refresh_seconds) + " s" : std::string();
    // Leaves the body, the table's div, the table and its tbody open: the rows must follow
    // directly, and page_table_end closes all of these but the body, which page_tail closes.
    return "<!DOCTYPE html>\n<html lang='en'>\n<head>\n<meta charset='utf-8'>\n"
           "<meta name='viewport' content='width=device-width, initial-scale=1'>\n" +
           refresh + "<title>ostrel_ooniprobe jobs at " + format_wall_time(now_ms) +
           "</title>\n<style>" + page_style +
           "</style>\n</head>\n<body>\n<h1>ostrel_ooniprobe jobs</h1>\n<p class='now'>As read "
           "at " +
           format_wall_time(now_ms) + again +
           "</p>\n<div class='table'>\n<table id='jobs'>\n<thead><tr><th>JOB</th><th>STATE</th>"
           "<th>AT</th><th>PROGRESS</th><th>NEXT</th><th>ETA (UTC)</th><th>STARTED (UTC)</th>"
           "<th>ELAPSED</th><th>STARTS</th><th>RUNS NOT OK</th><th>LAST</th></tr></thead>\n"
           "<tbody>\n";
}

// Decides whether the table links to a section. A caller must draw a section for exactly these
// rows, or a link leads nowhere.
bool page_has_timeline(const status_row& row) { return row.has_journal; }

std::string page_table_row(const status_row& row, std::size_t index, std::int64_t now_ms) {
    // Used unescaped as text, as an attribute and in a class name, so the names job_status_name
    // gives must be single words without special characters.
    const std::string state = job_status_name(row.status);
    const std::string name = "<bdi>" + html_text(row.job) + "</bdi>";
    // The anchor is made from `index`, and page_timeline_begin must be given the same index for
    // the same row. The bdi element keeps a name written from right to left from reordering the
    // text around it.
    const std::string job =
        page_has_timeline(row)
            ? "<a href='#job-" + decimal(static_cast<std::int64_t>(index)) + "'>" + name + "</a>"
            : name;
    // Failed runs and runs that hit their limit highlight the cell. Times and counts not known
    // leave their cells below empty, which the narrow layout hides.
    const bool failed_runs = row.has_journal && row.failed_runs + row.limit_runs > 0;
    // Each cell says what it is, for the narrow layout, where the heading row is not shown.
    return "<tr class='job-row' data-state='" + state + "'><td class='job'>" + job +
           "</td><td class='state state-" + state + "'>" + state + "</td><td data-label='AT'>" +
           html_text(format_position(row)) + "</td><td class='number' data-label='PROGRESS'>" +
           format_percent(row.percent) + "</td><td class='next' data-label='NEXT' title='" +
           html_text(row.reason) + "'>" + html_text(row.next) + "</td><td data-label='ETA'>" +
           html_text(format_eta(row)) + "</td><td data-label='STARTED'>" +
           (row.started_ms >= 0 ? format_date_time(row.started_ms) : "") +
           "</td><td data-label='ELAPSED'>" +
           (row.elapsed_ms >= 0 ? format_age(row.elapsed_ms) : "") +
           "</td><td class='number' data-label='STARTS'>" +
           (row.has_journal ? decimal(row.starts) : "") + "</td><td class='number failed-runs" +
           (failed_runs ? " some" : "") + "' data-label='RUNS NOT OK'>" +
           (row.has_journal ? html_text(format_failed_runs(row)) : "") +
           "</td><td data-label='LAST'>" +
           (row.last_ms >= 0 ? format_age(now_ms - row.last_ms) : "") + "</td></tr>\n";
}

std::string page_table_end(const status_totals& totals) {
    // The colspan is the number of columns in page_head and of cells in page_table_row; a column
    // added there must be counted here too.
    return "</tbody>\n<tfoot><tr><td colspan='11'>" + html_text(format_status_totals(totals)) +
           "</td></tr></tfoot>\n</table>\n</div>\n"
           "<p class='legend'><span><i class='ok'></i>run ended 0</span>"
           "<span><i class='failed'></i>run failed</span>"
           "<span><i class='limit'></i>run hit its limit</span>"
           "<span><i class='interrupted'></i>run interrupted</span>"
           "<span><i class='running'></i>run under way</span>"
           "<span><i class='tick'></i>above runs that did not end well</span>"
           "<span><i class='pause'></i>pauses</span>"
           "<span><i class='suspension'></i>suspended</span>"
           "<span><b class='start'>|</b>start</span>"
           "<span><b class='stop'>&#8942;</b>stop</span>"
           "<span><b class='end'>|</b>done</span>"
           "<span><b class='now'>&#9474;</b>now</span>"
           "<span><b class='eta'>&#8942;</b>ETA</span></p>\n"
           "<p class='legend'>Runs closer than a few pixels are drawn as one mark, which tells "
           "how many it stands for; each timeline has a scale of its own.</p>\n";
}

std::string page_timeline_begin(page_timeline& timeline, const status_row& row, std::size_t index,
                                std::int64_t from_ms, std::int64_t now_ms) {
    // Drops whatever an earlier job left, so one page_timeline can serve job after job without an
    // open run or a waiting mark passing into the next drawing.
    timeline = page_timeline{};
    timeline.now_ms = now_ms;
    timeline.from_ms = from_ms;
    // A job that is over ends its timeline with its last line; one going on, with now or
    // its ETA.
    const bool over = row.status == job_status::done || row.status == job_status::failed;
    // For a running job begun at 0, read at 60000 and due to be done at 120000, the timeline ends
    // at 120000 and now is in its middle. A negative time, one not known, loses to the others, and
    // the last term keeps the span above zero for x_of and scale.
    timeline.to_ms =
        std::max({over ? row.last_ms : now_ms, row.eta_ms, row.last_ms, timeline.from_ms + 1});
    const std::string state = job_status_name(row.status);
    return "<section class='job' id='job-" + decimal(static_cast<std::int64_t>(index)) +
           "' data-state='" + state + "'>\n<h2><bdi class='name'>" + html_text(row.job) +
           "</bdi> <span class='state state-" + state + "'>" + state + "</span></h2>\n" +
           "<svg class='timeline' viewBox='0 0 " +
           decimal(static_cast<std::int64_t>(timeline_width)) + " " + decimal(timeline_height) +
           "' preserveAspectRatio='none' role='img' aria-label='timeline of " + html_text(row.job) +
           "'>\n";
}

std::string page_timeline_line(page_timeline& timeline, const journal_line& line) {
    std::string marks;
    // The text returned holds marks already complete, often of earlier lines, and is empty when
    // this line only begins something or merges. It belongs inside the svg element
    // page_timeline_begin opened.
    switch (line.event) {
        case journal_event::start:
        case journal_event::resume: {
            // A new start or resume shows that the run, pauses and suspension still open had no
            // end recorded, so they are closed before its own line is added.
            marks += close_run(timeline, line.time_ms);
            marks += close_pauses(timeline, line.time_ms, "cut short by");
            marks += close_suspension(timeline, line.time_ms, "ended by");
            const bool resume = line.event == journal_event::resume;
            marks += add_line(
                timeline, resume ? page_line::resume : page_line::start, line.time_ms,
                std::string(resume ? "resume" : "start") + " " + decimal(line.start) + " at " +
                    format_wall_time(line.time_ms) + ", pid " + decimal(line.pid) + " on " +
                    line.host + (line.earlier_run == "stopped" ? "; stopped an earlier run" : ""));
            break;
        }
        case journal_event::run_begin:
            marks += close_run(timeline, line.time_ms);
            // Nothing is drawn for the beginning alone: the colour and the width depend on how and
            // when the run ends. A run still open was closed just above, so at most one is held.
            timeline.run_begin = line;
            break;
        case journal_event::run_end:
            marks += ended_run(timeline, line);
            break;
        case journal_event::pauses_begin:
            marks += close_pauses(timeline, line.time_ms, "cut short by");
            timeline.pauses_begin = line;
            break;
        case journal_event::pauses_end:
            if (timeline.pauses_begin) {
                // The recorded end takes the place of the due time, or close_pauses would stop at
                // the earlier of the two: due at 61000 and over at 61400, the pauses would be
                // drawn to 61000.
                timeline.pauses_begin->last_due_ms = line.time_ms;
            }
            marks += close_pauses(timeline, line.time_ms, "over at");
            break;
        case journal_event::suspended:
            // A second suspension without a continuation between ends the first where it begins,
            // so that the first is not lost when the record is replaced.
            marks += close_suspension(timeline, line.time_ms, "again at");
            timeline.suspension = line;
            marks +=
                add_line(timeline, page_line::suspend, line.time_ms,
                         "suspended by " + line.signal + " at " + format_wall_time(line.time_ms));
            break;
        case journal_event::continued:
            marks += close_suspension(timeline, line.time_ms, "continued at");
            break;
        case journal_event::stopped:
            // A stop ends everything under way at the same moment, before the line for the stop is
            // added.
            marks += close_run(timeline, line.time_ms);
            marks += close_pauses(timeline, line.time_ms, "stopped at");
            marks += close_suspension(timeline, line.time_ms, "stopped at");
            marks +=
                add_line(timeline, page_line::stop, line.time_ms,
                         "stopped by " + line.signal + " at " + format_wall_time(line.time_ms));
            break;
        case journal_event::done:
            // Adds its line and closes nothing: a span still open here is left to
            // page_timeline_end.
            marks += add_line(timeline, page_line::end, line.time_ms,
                              "done at " + format_wall_time(line.time_ms));
            break;
        case journal_event::failed:
            marks += add_line(timeline, page_line::fail, line.time_ms,
                              "failed at " + format_wall_time(line.time_ms) + ": " + line.why);
            break;
        case journal_event::repaired:
            // Shares the group and the look of the lines for done, so one close to such a line
            // merges with it, and the title of the first is kept.
            marks += add_line(
                timeline, page_line::end, line.time_ms,
                "written again at " + format_wall_time(line.time_ms) + ": " + line.records);
            break;
    }
    return marks;
}

std::string page_timeline_end(page_timeline& timeline, const status_row& row) {
    std::string marks;
    const std::int64_t now = timeline.now_ms;
    // In these states an open run is drawn up to now. In the others it is closed as interrupted,
    // since nothing shows that it is still going.
    const bool going_on = row.status == job_status::running ||
                          row.status == job_status::suspended || row.status == job_status::late ||
                          row.status == job_status::stale;
    if (timeline.run_begin && going_on) {
        // The run under way is the one to see: a mark of its own, over its neighbours.
        const journal_line begin = *std::exchange(timeline.run_begin, std::nullopt);
        const auto [x0, x1] = extent(timeline, begin.time_ms, now);
        page_group under_way;
        // A group of its own cannot merge, and being new it gives back nothing to draw, so the
        // result is dropped.
        static_cast<void>(
            take(timeline, under_way, x0, x1, begin.time_ms, now, run_title(begin, "under way")));
        ++under_way.runs[static_cast<std::size_t>(page_run::running)];
        // SVG paints later elements over earlier ones, so the waiting group is drawn first and the
        // run under way on top of it. The group is then cleared, or the general drawing of
        // run_marks below would give it twice.
        marks += draw_runs(timeline.run_marks);
        timeline.run_marks = page_group{};
        marks += draw_runs(under_way);
    }
    // Does nothing when the run was drawn as under way, since that cleared run_begin.
    marks += close_run(timeline, now);
    // While the job goes on, the pauses are drawn up to when the last is due, which may be after
    // now. For a job that does not, their end is not known, and they become the narrowest mark at
    // their beginning.
    if (timeline.pauses_begin) {
        marks += going_on
                     ? close_pauses(timeline, timeline.pauses_begin->last_due_ms, "due at")
                     : close_pauses(timeline, timeline.pauses_begin->time_ms, "cut short after");
    }
    if (timeline.suspension) {
        // Still suspended, the span reaches to now; in any other state no end was recorded, and it
        // is drawn with no duration where it began.
        marks += close_suspension(
            timeline, row.status == job_status::suspended ? now : timeline.suspension->time_ms,
            row.status == job_status::suspended ? "still, at" : "until");
    }
    // The last group of each kind still waits at this point, as nothing came after it to push it
    // out; without these calls it would be missing. They come after the closings above, which may
    // add to the same groups, and the lines come last so as to lie over the bands.
    marks += draw_span(timeline.pauses, "pause", pause_y, pause_height, "spans of pauses");
    marks += draw_span(timeline.suspensions, "suspension", suspension_y, suspension_height,
                       "suspensions");
    marks += draw_runs(timeline.run_marks);
    marks += draw_ticks(timeline.ticks);
    for (int kind = 0; kind < page_line_kinds; ++kind) {
        marks += draw_line(timeline.lines[static_cast<std::size_t>(kind)], kind);
    }
    // A job over ends its timeline with its last line, before now: a now line clamped onto
    // that end would read as the job's end, or hide it.
    if (now >= timeline.from_ms && now <= timeline.to_ms) {
        marks += mark("now", x_of(timeline, now), {}, "now, " + format_wall_time(now));
    }
    // For a job done the ETA has nothing left to tell. eta_bound chooses the wording: a time it
    // will be done by, or an estimate.
    if (row.eta_ms >= 0 && row.status != job_status::done) {
        marks += mark("eta", x_of(timeline, row.eta_ms), {},
                      std::string(row.eta_bound ? "done by " : "done at about ") +
                          format_wall_time(row.eta_ms));
    }
    // The scale and the axis are HTML below the svg element, as text inside it would be stretched
    // sideways with the drawing.
    return marks + "</svg>\n" + scale(timeline) + "<div class='axis'><span>" +
           format_wall_time(timeline.from_ms) + "</span><span class='span'>" +
           format_span(timeline.to_ms - timeline.from_ms) + "</span><span>" +
           format_wall_time(timeline.to_ms) + "</span></div>\n</section>\n";
}

std::string page_tail() { return "</body>\n</html>\n"; }

std::string format_span(std::int64_t ms) {
    char text[64];
    // A negative span counts as 0 and gives "0.0 s".
    const auto value = static_cast<long long>(std::max<std::int64_t>(ms, 0));
    if (value < 10000) {
        static_cast<void>(
            std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(value) / 1000));
    } else if (value < 60000) {
        static_cast<void>(std::snprintf(text, sizeof text, "%lld s", value / 1000));
    } else if (value < 3600000) {
        // Two units at most, the lesser padded to two digits, and what is below it dropped: 754000
        // ms gives "12 min 34 s", and 26 hours, by the last branch, "1 d 02 h".
        static_cast<void>(std::snprintf(text, sizeof text, "%lld min %02lld s", value / 60000,
                                        value / 1000 % 60));
    } else if (value < day_ms) {
        static_cast<void>(std::snprintf(text, sizeof text, "%lld h %02lld min", value / 3600000,
                                        value / 60000 % 60));
    } else {
        static_cast<void>(std::snprintf(text, sizeof text, "%lld d %02lld h", value / day_ms,
                                        value / 3600000 % 24));
    }
    return text;
}

}  // namespace ostrel
