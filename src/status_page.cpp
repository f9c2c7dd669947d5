#include "status_page.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "display_text.hpp"

namespace ostrel {

namespace {

// The timeline's drawing: its width in the SVG's own units, stretched to the page's width.
constexpr double timeline_width = 1000;
constexpr int timeline_height = 40;
// The narrowest mark, so that a run of a second in a job of days still shows.
constexpr double narrowest_mark = 2;

constexpr const char* page_style = R"(
:root { color-scheme: light; font-family: system-ui, sans-serif; font-size: 14px; }
body { margin: 1rem; color: #1b1b1b; background: #fff; }
h1 { font-size: 1.3rem; margin: 0 0 .3rem; }
h2 { font-size: 1rem; margin: 1.2rem 0 .3rem; overflow-wrap: anywhere; }
p.now { margin: 0 0 1rem; color: #444; }
.table { overflow-x: auto; }
table { border-collapse: collapse; font-variant-numeric: tabular-nums; }
th, td { text-align: left; padding: .2rem .6rem; border-bottom: 1px solid #ddd; white-space: nowrap; }
td.number { text-align: right; }
td.job { max-width: 40rem; overflow: hidden; text-overflow: ellipsis; }
td.next { white-space: normal; max-width: 24rem; }
tfoot td { font-weight: bold; white-space: normal; }
.state { font-weight: bold; }
.state-running { color: #1565c0; } .state-suspended { color: #8d6e00; }
.state-stale, .state-failed, .state-refused { color: #c62828; }
.state-interrupted { color: #6a1b9a; } .state-done { color: #2e7d32; }
.state-new, .state-unknown { color: #555; }
svg.timeline { display: block; width: 100%; height: 40px; background: #f6f6f6; }
.run.ok { fill: #2e7d32; } .run.failed { fill: #c62828; } .run.limit { fill: #ef6c00; }
.run.interrupted { fill: #6a1b9a; } .run.running { fill: #1565c0; }
.pause { fill: #90caf9; } .suspension { fill: #fdd835; }
.start, .resume { stroke: #424242; stroke-width: 2; }
.stop { stroke: #c62828; stroke-width: 2; stroke-dasharray: 4 2; }
.end { stroke: #2e7d32; stroke-width: 3; } .fail { stroke: #c62828; stroke-width: 3; }
.suspend { stroke: #8d6e00; stroke-width: 2; }
.now { stroke: #000; stroke-width: 1; } .eta { stroke: #2e7d32; stroke-width: 1; stroke-dasharray: 3 3; }
.axis { display: flex; justify-content: space-between; color: #555; font-size: .85rem; }
.legend span { display: inline-block; margin-right: 1rem; white-space: nowrap; }
.legend i { display: inline-block; width: .9rem; height: .9rem; vertical-align: -.1rem; margin-right: .3rem; }
.legend .ok { background: #2e7d32; } .legend .failed { background: #c62828; }
.legend .limit { background: #ef6c00; } .legend .interrupted { background: #6a1b9a; }
.legend .running { background: #1565c0; } .legend .pause { background: #90caf9; }
.legend .suspension { background: #fdd835; }
/* The lines' glyphs in their lines' colours: stop and ETA share a glyph, not a colour. */
.legend b { margin-right: .3rem; color: #424242; } .legend b.stop { color: #c62828; }
.legend b.end { color: #2e7d32; } .legend b.now { color: #000; font-weight: normal; }
.legend b.eta { color: #2e7d32; font-weight: normal; }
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

std::string duration(std::int64_t ms) {
    if (ms < 1000) {
        return decimal(ms) + " ms";
    }
    return format_age(ms);
}

double x_of(const page_timeline& timeline, std::int64_t ms) {
    const auto span = static_cast<double>(timeline.to_ms - timeline.from_ms);
    const double x = static_cast<double>(ms - timeline.from_ms) * timeline_width / span;
    return std::clamp(x, 0.0, timeline_width);
}

std::string coordinate(double value) {
    char text[32];
    static_cast<void>(std::snprintf(text, sizeof text, "%.2f", value));
    return text;
}

// A span from `from_ms` to `to_ms`, in rows y to y + height, with a title shown on hover.
std::string span(const page_timeline& timeline, const std::string& classes, std::int64_t from_ms,
                 std::int64_t to_ms, int y, int height, const std::string& title) {
    double x = x_of(timeline, from_ms);
    double width = std::max(x_of(timeline, to_ms) - x, narrowest_mark);
    if (x + width > timeline_width) {
        x = timeline_width - width;
    }
    return "<rect class='" + classes + "' x='" + coordinate(x) + "' y='" + decimal(y) +
           "' width='" + coordinate(width) + "' height='" + decimal(height) + "'><title>" +
           html_text(title) + "</title></rect>\n";
}

// A mark across the whole timeline at `ms`.
std::string mark(const page_timeline& timeline, const char* kind, std::int64_t ms,
                 const std::string& title) {
    const std::string x = coordinate(x_of(timeline, ms));
    return std::string("<line class='") + kind + "' x1='" + x + "' x2='" + x + "' y1='0' y2='" +
           decimal(timeline_height) + "' vector-effect='non-scaling-stroke'><title>" +
           html_text(title) + "</title></line>\n";
}

std::string run_title(const journal_line& begin, const std::string& outcome) {
    return "run " + begin.group + " of cycle " + decimal(begin.cycle + 1) + ": " + outcome +
           "; began " + format_wall_time(begin.time_ms);
}

// The run that was open when `line` came: ended or cut short there.
std::string close_run(page_timeline& timeline, const journal_line& line) {
    if (!timeline.run_open) {
        return {};
    }
    timeline.run_open = false;
    ++timeline.runs;
    return span(timeline, "run interrupted", timeline.run_begin.time_ms, timeline.run_begin.time_ms,
                4, 32,
                run_title(timeline.run_begin, "cut short, its end not recorded (before " +
                                                  format_wall_time(line.time_ms) + ")"));
}

std::string close_pauses(page_timeline& timeline, std::int64_t at_ms, const char* why) {
    if (!timeline.pauses_open) {
        return {};
    }
    timeline.pauses_open = false;
    const journal_line& begin = timeline.pauses_begin;
    const std::int64_t to_ms = std::min(at_ms, std::max(begin.last_due_ms, begin.time_ms));
    return span(timeline, "pause", begin.time_ms, to_ms, 12, 16,
                "pauses " + decimal(begin.first + 1) + " to " + decimal(begin.first + begin.count) +
                    " of cycle " + decimal(begin.cycle + 1) + ", " + duration(begin.pause_ms) +
                    " each; " + why + " " + format_wall_time(to_ms));
}

std::string close_suspension(page_timeline& timeline, std::int64_t at_ms, const char* why) {
    if (!timeline.suspension_open) {
        return {};
    }
    timeline.suspension_open = false;
    return span(timeline, "suspension", timeline.suspension.time_ms, at_ms, 0, 4,
                "suspended by " + timeline.suspension.signal + " at " +
                    format_wall_time(timeline.suspension.time_ms) + "; " + why + " " +
                    format_wall_time(at_ms));
}

std::string verdict_class(run_verdict verdict) {
    switch (verdict) {
        case run_verdict::ok:
            return "run ok";
        case run_verdict::limit:
            return "run limit";
        case run_verdict::stopped:
            return "run interrupted";
        case run_verdict::failed:
        case run_verdict::not_started:
            break;
    }
    return "run failed";
}

std::string ended_run(page_timeline& timeline, const journal_line& line) {
    const std::int64_t begin_ms =
        timeline.run_open ? timeline.run_begin.time_ms : line.time_ms - line.run_ms;
    journal_line begin = timeline.run_open ? timeline.run_begin : line;
    begin.time_ms = begin_ms;
    timeline.run_open = false;
    ++timeline.runs;
    std::string outcome = run_verdict_name(line.verdict);
    outcome +=
        " (status " + line.status + (line.killed ? ", killed" : "") + "), " + duration(line.run_ms);
    return span(timeline, verdict_class(line.verdict), begin_ms, line.time_ms, 4, 32,
                run_title(begin, outcome));
}

}  // namespace

std::string html_text(const std::string& text) {
    std::string html;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        const std::size_t sequence = utf8_sequence(text, i);
        if (sequence > 1) {
            html.append(text, i, sequence);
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
            html += "&#39;";
        } else if ((byte < 0x20 && c != '\t' && c != '\n') || byte == 0x7f) {
            html += "&#xfffd;";
        } else if (byte >= 0x80) {
            // No part of UTF-8: the character of its value, so the page stays valid UTF-8.
            char code[16];
            static_cast<void>(std::snprintf(code, sizeof code, "&#x%02x;", byte));
            html += code;
        } else {
            html += c;
        }
    }
    return html;
}

std::string page_head(std::int64_t now_ms) {
    return "<!DOCTYPE html>\n<html lang='en'>\n<head>\n<meta charset='utf-8'>\n"
           "<meta name='viewport' content='width=device-width, initial-scale=1'>\n"
           "<title>ostrel_ooniprobe jobs at " +
           format_wall_time(now_ms) + "</title>\n<style>" + page_style +
           "</style>\n</head>\n<body>\n<h1>ostrel_ooniprobe jobs</h1>\n<p class='now'>As read "
           "at " +
           format_wall_time(now_ms) +
           "</p>\n<div class='table'>\n<table id='jobs'>\n<thead><tr><th>JOB</th><th>STATE</th>"
           "<th>AT</th><th>PROGRESS</th><th>NEXT</th><th>ETA</th><th>STARTS</th>"
           "<th>FAILED RUNS</th><th>LAST</th></tr></thead>\n<tbody>\n";
}

std::string page_table_row(const status_row& row, std::size_t index, std::int64_t now_ms) {
    const std::string state = job_status_name(row.status);
    const std::string id = "job-" + decimal(static_cast<std::int64_t>(index));
    return "<tr class='job-row' data-state='" + state + "'><td class='job'><a href='#" + id + "'>" +
           html_text(row.job) + "</a></td><td class='state state-" + state + "'>" + state +
           "</td><td>" + html_text(format_position(row)) + "</td><td class='number'>" +
           format_percent(row.percent) + "</td><td class='next' title='" + html_text(row.reason) +
           "'>" + html_text(row.next) + "</td><td>" + html_text(format_eta(row)) +
           "</td><td class='number'>" + (row.has_journal ? decimal(row.starts) : "") +
           "</td><td class='number'>" +
           (row.has_journal ? html_text(format_failed_runs(row)) : "") + "</td><td>" +
           (row.last_ms >= 0 ? format_age(now_ms - row.last_ms) : "") + "</td></tr>\n";
}

std::string page_table_end(const status_totals& totals) {
    return "</tbody>\n<tfoot><tr><td colspan='9'>" + html_text(format_status_totals(totals)) +
           "</td></tr></tfoot>\n</table>\n</div>\n"
           "<p class='legend'><span><i class='ok'></i>run ended 0</span>"
           "<span><i class='failed'></i>run failed</span>"
           "<span><i class='limit'></i>run hit its limit</span>"
           "<span><i class='interrupted'></i>run interrupted</span>"
           "<span><i class='running'></i>run under way</span>"
           "<span><i class='pause'></i>pauses</span>"
           "<span><i class='suspension'></i>suspended</span>"
           "<span><b class='start'>|</b>start</span>"
           "<span><b class='stop'>&#8942;</b>stop</span>"
           "<span><b class='end'>|</b>done</span>"
           "<span><b class='now'>&#9474;</b>now</span>"
           "<span><b class='eta'>&#8942;</b>ETA</span></p>\n";
}

std::string page_timeline_begin(page_timeline& timeline, const status_row& row, std::size_t index,
                                std::int64_t from_ms, std::int64_t now_ms) {
    timeline = page_timeline{};
    timeline.now_ms = now_ms;
    timeline.from_ms = from_ms >= 0 ? from_ms : now_ms;
    // A job that is over ends its timeline with its last line; one going on, with now or
    // its ETA.
    const bool over = row.status == job_status::done || row.status == job_status::failed;
    timeline.to_ms =
        std::max({over ? row.last_ms : now_ms, row.eta_ms, row.last_ms, timeline.from_ms + 1});
    const std::string state = job_status_name(row.status);
    return "<section class='job' id='job-" + decimal(static_cast<std::int64_t>(index)) +
           "' data-state='" + state + "'>\n<h2>" + html_text(row.job) +
           " <span class='state state-" + state + "'>" + state + "</span></h2>\n" +
           "<svg class='timeline' viewBox='0 0 " +
           decimal(static_cast<std::int64_t>(timeline_width)) + " " + decimal(timeline_height) +
           "' preserveAspectRatio='none' role='img' aria-label='timeline of " + html_text(row.job) +
           "'>\n";
}

std::string page_timeline_line(page_timeline& timeline, const journal_line& line) {
    std::string marks;
    switch (line.event) {
        case journal_event::start:
        case journal_event::resume: {
            marks += close_run(timeline, line);
            marks += close_pauses(timeline, line.time_ms, "cut short by");
            marks += close_suspension(timeline, line.time_ms, "ended by");
            const bool resume = line.event == journal_event::resume;
            marks += mark(timeline, resume ? "resume" : "start", line.time_ms,
                          std::string(resume ? "resume" : "start") + " " + decimal(line.start) +
                              " at " + format_wall_time(line.time_ms) + ", pid " +
                              decimal(line.pid) + " on " + line.host +
                              (line.earlier_run == "stopped" ? "; stopped an earlier run" : ""));
            break;
        }
        case journal_event::run_begin:
            marks += close_run(timeline, line);
            timeline.run_open = true;
            timeline.run_begin = line;
            break;
        case journal_event::run_end:
            marks += ended_run(timeline, line);
            break;
        case journal_event::pauses_begin:
            marks += close_pauses(timeline, line.time_ms, "cut short by");
            timeline.pauses_open = true;
            timeline.pauses_begin = line;
            break;
        case journal_event::pauses_end:
            if (timeline.pauses_open) {
                timeline.pauses_begin.last_due_ms = line.time_ms;
            }
            marks += close_pauses(timeline, line.time_ms, "over at");
            break;
        case journal_event::suspended:
            marks += close_suspension(timeline, line.time_ms, "again at");
            timeline.suspension_open = true;
            timeline.suspension = line;
            marks += mark(timeline, "suspend", line.time_ms,
                          "suspended by " + line.signal + " at " + format_wall_time(line.time_ms));
            break;
        case journal_event::continued:
            marks += close_suspension(timeline, line.time_ms, "continued at");
            break;
        case journal_event::stopped:
            marks += close_run(timeline, line);
            marks += close_pauses(timeline, line.time_ms, "stopped at");
            marks += close_suspension(timeline, line.time_ms, "stopped at");
            marks += mark(timeline, "stop", line.time_ms,
                          "stopped by " + line.signal + " at " + format_wall_time(line.time_ms));
            break;
        case journal_event::done:
            marks +=
                mark(timeline, "end", line.time_ms, "done at " + format_wall_time(line.time_ms));
            break;
        case journal_event::failed:
            marks += mark(timeline, "fail", line.time_ms,
                          "failed at " + format_wall_time(line.time_ms) + ": " + line.why);
            break;
        case journal_event::repaired:
            marks +=
                mark(timeline, "end", line.time_ms,
                     "written again at " + format_wall_time(line.time_ms) + ": " + line.records);
            break;
    }
    return marks;
}

std::string page_timeline_end(page_timeline& timeline, const status_row& row) {
    std::string marks;
    const std::int64_t now = timeline.now_ms;
    const bool going_on = row.status == job_status::running ||
                          row.status == job_status::suspended || row.status == job_status::stale;
    if (timeline.run_open) {
        if (going_on) {
            timeline.run_open = false;
            ++timeline.runs;
            marks += span(timeline, "run running", timeline.run_begin.time_ms, now, 4, 32,
                          run_title(timeline.run_begin, "under way"));
        } else {
            journal_line at = timeline.run_begin;
            at.time_ms = now;
            marks += close_run(timeline, at);
        }
    }
    if (timeline.pauses_open) {
        marks += going_on
                     ? close_pauses(timeline, timeline.pauses_begin.last_due_ms, "due at")
                     : close_pauses(timeline, timeline.pauses_begin.time_ms, "cut short after");
    }
    if (timeline.suspension_open) {
        marks += close_suspension(
            timeline, row.status == job_status::suspended ? now : timeline.suspension.time_ms,
            row.status == job_status::suspended ? "still, at" : "until");
    }
    // A job over ends its timeline with its last line, before now: a now line clamped onto
    // that end would read as the job's end, or hide it.
    if (now >= timeline.from_ms && now <= timeline.to_ms) {
        marks += mark(timeline, "now", now, "now, " + format_wall_time(now));
    }
    if (row.eta_ms >= 0 && row.status != job_status::done) {
        marks += mark(timeline, "eta", row.eta_ms,
                      std::string(row.eta_bound ? "done by " : "done at about ") +
                          format_wall_time(row.eta_ms));
    }
    return marks + "</svg>\n<div class='axis'><span>" + format_wall_time(timeline.from_ms) +
           "</span><span>" + format_wall_time(timeline.to_ms) + "</span></div>\n</section>\n";
}

std::string page_tail() { return "</body>\n</html>\n"; }

}  // namespace ostrel
