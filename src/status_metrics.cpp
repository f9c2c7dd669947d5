/*
 * Turns what was read of each job directory into text in the Prometheus exposition format, for
 * node_exporter to pick up. take_metrics boils one directory's facts and row down to a
 * metrics_job, marking what is not known with a negative number; format_metrics then takes the
 * whole list and builds the text metric by metric. Every metric goes out through add_metric, which
 * wants its samples gathered beforehand. Text from outside is escaped in two layers, first into
 * printable form by metric_label_text, then for the format's quotes by label. Nothing here reads a
 * file or a clock: the result is a string for the caller.
 */
#include "status_metrics.hpp"

#include <algorithm>
#include <cstdio>
#include <unordered_set>
#include <utility>

#include "display_text.hpp"
#include "numbers.hpp"

namespace ostrel {

namespace {

// The metrics' names, types and # HELP texts are an interface: dashboards and alert rules
// are written against them, and two versions of the status on one node must agree on each
// text, or node_exporter drops one file's series.
constexpr const char* job_state_name = "ostrel_ooniprobe_job_state";
constexpr const char* job_state_help =
    "Whether the job in the directory dir is in the state state (1) or not (0); every state "
    "is listed for every job.";
constexpr const char* progress_name = "ostrel_ooniprobe_job_progress_ratio";
constexpr const char* progress_help =
    "The fraction of the job done, from 0 to 1, as its progress file holds it.";
constexpr const char* due_name = "ostrel_ooniprobe_job_next_due_timestamp_seconds";
constexpr const char* due_help =
    "When the step under way must be over, in seconds since the epoch: a pause at its due "
    "time, a run an hour and its kill grace after it began.";
constexpr const char* eta_name = "ostrel_ooniprobe_job_eta_timestamp_seconds";
constexpr const char* eta_help =
    "When the job will be done, in seconds since the epoch, from the rest of its schedule.";
constexpr const char* start_name = "ostrel_ooniprobe_job_start_timestamp_seconds";
constexpr const char* start_help = "When the current job began, in seconds since the epoch.";
constexpr const char* last_name = "ostrel_ooniprobe_job_last_event_timestamp_seconds";
constexpr const char* last_help =
    "When the job's journal got its last line, in seconds since the epoch.";
constexpr const char* runs_name = "ostrel_ooniprobe_job_runs_total";
constexpr const char* runs_help =
    "The current job's runs by how they ended, from its journal: ok, failed, or stopped at "
    "their time limit.";
constexpr const char* run_seconds_name = "ostrel_ooniprobe_job_run_seconds_total";
constexpr const char* run_seconds_help =
    "The time the current job's counted runs took, added up, in seconds, from its journal.";
constexpr const char* starts_name = "ostrel_ooniprobe_job_starts_total";
constexpr const char* starts_help = "How many times the current job was started, from its journal.";
constexpr const char* jobs_name = "ostrel_ooniprobe_jobs";
constexpr const char* jobs_help = "How many of the directories read are in the state state.";
constexpr const char* read_time_name = "ostrel_ooniprobe_status_read_timestamp_seconds";
constexpr const char* read_time_help =
    "When the status began reading the directories, in seconds since the epoch.";
constexpr const char* read_duration_name = "ostrel_ooniprobe_status_read_duration_seconds";
constexpr const char* read_duration_help =
    "How long the status took to read every directory, in seconds.";
constexpr const char* build_name = "ostrel_ooniprobe_status_build_info";
constexpr const char* build_help = "The version of the status that wrote the file; always 1.";

constexpr const char* gauge = "gauge";
constexpr const char* counter = "counter";

// A metric, once its samples are known: nothing at all when it has none.
void add_metric(std::string& out, const char* name, const char* type, const char* help,
                const std::string& samples) {
    if (samples.empty()) {
        return;
    }
    // The two header lines may stand only once for a metric, with its samples right after them, so
    // a caller gathers all samples of one name and calls this once for it.
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
    out += samples;
}

// `labels` are the finished pairs joined by commas, without the braces, and `value` is written as
// it comes: name m, labels a="b" and value 1 give the line m{a="b"} 1.
std::string sample(const char* name, const std::string& labels, const std::string& value) {
    return std::string(name) + '{' + labels + "} " + value + '\n';
}

// The value is escaped for the format here, so callers pass it without that escaping; `name` is
// written as it is.
std::string label(const char* name, const std::string& text) {
    return std::string(name) + "=\"" + exposition_label_value(text) + "\"";
}

// A count of units in a whole `per_second` as seconds, exactly: no rounding of a double.
std::string seconds(std::int64_t units, std::int64_t per_second, int digits) {
    // `digits` must be the number of zeros in `per_second`, so that the remainder keeps its
    // leading zeros: 12005 ms gives 12 and 5, written 12.005. `units` must not be negative, or the
    // remainder would carry a minus sign of its own; callers leave out such values or raise them
    // to 0.
    char text[48];
    static_cast<void>(std::snprintf(text, sizeof text, "%lld.%0*lld",
                                    static_cast<long long>(units / per_second), digits,
                                    static_cast<long long>(units % per_second)));
    return text;
}

std::string milliseconds_as_seconds(std::int64_t ms) { return seconds(ms, 1000, 3); }

// Six significant digits, so a third is 0.333333; a very small ratio comes out with an exponent,
// which the format accepts too.
std::string ratio_text(double ratio) {
    char text[32];
    static_cast<void>(std::snprintf(text, sizeof text, "%.6g", ratio));
    return text;
}

// The gauge of a timestamp, with a sample for each job that has one.
void add_timestamps(std::string& out, const std::vector<const metrics_job*>& jobs,
                    const std::vector<std::string>& dirs, const char* name, const char* help,
                    std::int64_t metrics_job::*field) {
    std::string samples;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        // `dirs` runs parallel to `jobs`, one finished label for each. A negative time means that
        // the job has none and gets no sample, while 0 is a time and is written as 0.000.
        const std::int64_t ms = jobs[i]->*field;
        if (ms >= 0) {
            samples += sample(name, dirs[i], milliseconds_as_seconds(ms));
        }
    }
    add_metric(out, name, gauge, help, samples);
}

}  // namespace

metrics_job take_metrics(const status_facts& facts, const status_row& row,
                         const std::string& canonical) {
    metrics_job job;
    job.dir = metric_label_text(canonical);
    job.status = row.status;
    // 0 percent is known progress and gives a sample of 0; a negative percentage means none is
    // known, and the -1 makes format_metrics leave the job out of that metric.
    job.ratio = row.percent >= 0 ? row.percent / 100 : -1;
    job.due_ms = row.due_ms;
    // A done job's ETA is its past end, which is no ETA.
    job.eta_ms = row.status == job_status::done ? -1 : row.eta_ms;
    job.start_ms = row.started_ms;
    job.last_ms = row.last_ms;
    job.has_journal = row.has_journal;
    // Without totals the runs stay as metrics_job starts them, and format_metrics still writes
    // their counters, since it asks only whether there is a journal.
    if (row.has_journal && facts.journal.has_totals) {
        job.runs = facts.journal.totals;
    }
    // A counter never goes below zero, whatever a damaged journal's ordinals say.
    job.starts = std::max<std::int64_t>(row.starts, 0);
    return job;
}

// Makes any bytes fit for a label while keeping different names different: valid UTF-8 stays,
// other bytes become \x and two hex digits, and a backslash is doubled. So a lone byte 0xff gives
// \xff, but a name that spells out those four characters gives \\xff. format_metrics tells
// directories apart by this text.
std::string metric_label_text(const std::string& bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        const auto byte = static_cast<unsigned char>(c);
        const std::size_t sequence = utf8_sequence(bytes, i);
        if (sequence > 1) {
            text.append(bytes, i, sequence);
            // The loop's own step adds the last one: after a sequence of three bytes, i moves by
            // two here and by one there.
            i += sequence - 1;
        } else if (c == '\\') {
            text += "\\\\";
        } else if (byte < 0x20 || byte >= 0x7f) {
            char code[8];
            // `byte` is unsigned, so 0xff prints as two digits; a signed char would be widened to
            // a negative int and print eight.
            static_cast<void>(std::snprintf(code, sizeof code, "\\x%02x", byte));
            text += code;
        } else {
            text += c;
        }
    }
    return text;
}

// The format's own three escapes, undone by whoever parses the file. They come on top of
// metric_label_text: a directory a\b is a\\b after that and a\\\\b in the file, and is read back
// as a\\b.
std::string exposition_label_value(const std::string& text) {
    std::string value;
    value.reserve(text.size());
    for (const char c : text) {
        if (c == '\\' || c == '"') {
            value += '\\';
            value += c;
        } else if (c == '\n') {
            value += "\\n";
        } else {
            value += c;
        }
    }
    return value;
}

// Goes over the jobs again for each group of metrics, because the samples of one metric must stand
// together under its header.
std::string format_metrics(const std::vector<metrics_job>& given, const metrics_round& round) {
    // Each directory once, as the first time it was given: node_exporter would drop both.
    std::vector<const metrics_job*> jobs;
    std::vector<std::string> dirs;  // each job's dir label, written out
    std::unordered_set<std::string> seen;
    jobs.reserve(given.size());
    dirs.reserve(given.size());
    for (const metrics_job& job : given) {
        // A repeated directory is left out of everything below, the counts by state included.
        // `jobs` points into `given`, which must stay unchanged meanwhile.
        if (seen.insert(job.dir).second) {
            jobs.push_back(&job);
            dirs.push_back(label("dir", job.dir));
        }
    }
    std::int64_t by_status[job_status_count] = {};
    std::string out;
    std::string samples;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const int status = static_cast<int>(jobs[i]->status);
        // The status serves as an index, so the values of job_status must run from 0 to
        // job_status_count - 1 without gaps.
        ++by_status[status];
        // One sample for each state, just one of them 1: when a job changes state, one series
        // falls to 0 and another rises to 1, and none appears or vanishes.
        for (int s = 0; s < job_status_count; ++s) {
            samples +=
                sample(job_state_name,
                       dirs[i] + "," + label("state", job_status_name(static_cast<job_status>(s))),
                       s == status ? "1" : "0");
        }
    }
    add_metric(out, job_state_name, gauge, job_state_help, samples);

    // The string is used again for the next metric; without clearing it the state samples would be
    // repeated under this one's header.
    samples.clear();
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (jobs[i]->ratio >= 0) {
            samples += sample(progress_name, dirs[i], ratio_text(jobs[i]->ratio));
        }
    }
    add_metric(out, progress_name, gauge, progress_help, samples);
    add_timestamps(out, jobs, dirs, due_name, due_help, &metrics_job::due_ms);
    add_timestamps(out, jobs, dirs, eta_name, eta_help, &metrics_job::eta_ms);
    add_timestamps(out, jobs, dirs, start_name, start_help, &metrics_job::start_ms);
    add_timestamps(out, jobs, dirs, last_name, last_help, &metrics_job::last_ms);

    // The counters, of the jobs that have a journal: every outcome, so that a rate of one
    // has a series to start from.
    samples.clear();
    // Three counters are gathered in one pass, each in its own string, so that each can follow its
    // own header.
    std::string run_seconds;
    std::string starts;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const metrics_job& job = *jobs[i];
        if (!job.has_journal) {
            continue;
        }
        // The outcomes as runs_total labels them.
        const std::pair<const char*, std::int64_t> outcomes[] = {
            {"ok", job.runs.ok}, {"failed", job.runs.failed}, {"limit", job.runs.limit}};
        for (const auto& [outcome, runs] : outcomes) {
            samples += sample(runs_name, dirs[i] + "," + label("outcome", outcome), decimal(runs));
        }
        // Raised to 0 at least, as a counter needs and as seconds() does to write the fraction
        // rightly.
        run_seconds += sample(run_seconds_name, dirs[i],
                              milliseconds_as_seconds(std::max<std::int64_t>(job.runs.run_ms, 0)));
        starts += sample(starts_name, dirs[i], decimal(job.starts));
    }
    add_metric(out, runs_name, counter, runs_help, samples);
    add_metric(out, run_seconds_name, counter, run_seconds_help, run_seconds);
    add_metric(out, starts_name, counter, starts_help, starts);

    // The fleet's own series: the file's name tells two status files on one node apart.
    const std::string file = label("file", metric_label_text(round.file));
    samples.clear();
    // States that no job is in are written as 0, so these series are there even when `given` is
    // empty.
    for (int s = 0; s < job_status_count; ++s) {
        samples += sample(jobs_name,
                          file + "," + label("state", job_status_name(static_cast<job_status>(s))),
                          decimal(by_status[s]));
    }
    add_metric(out, jobs_name, gauge, jobs_help, samples);
    add_metric(out, read_time_name, gauge, read_time_help,
               sample(read_time_name, file,
                      milliseconds_as_seconds(std::max<std::int64_t>(round.read_ms, 0))));
    // Microseconds, hence six digits: 1234567 is written as 1.234567. A negative duration counts
    // as 0.
    add_metric(out, read_duration_name, gauge, read_duration_help,
               sample(read_duration_name, file,
                      seconds(std::max<std::int64_t>(round.read_us, 0), 1000000, 6)));
    add_metric(out, build_name, gauge, build_help,
               sample(build_name, file + "," + label("version", round.version), "1"));
    return out;
}

}  // namespace ostrel
