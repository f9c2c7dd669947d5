// ostrel_ooniprobe_status: the state of many job directories at a glance.
//
// Usage: ostrel_ooniprobe_status [-q] [--strict] [--state LIST] [-o LIST] [--wide]
//                                [--sort KEY] [--summary] [--json]
//                                [--watch SECONDS [--until-done]]
//                                [--html FILE] [--prometheus FILE] [DIR...]
//                                (DIR: the working directory)
//
// It reads each job directory as a start would (the settings, the state, the journal's end,
// and the records when there is no state) and looks at the job's lock without taking it, so
// that it can tell a running job from one that waits for a start. One row per directory, in
// the order given and as soon as it is read (sorted, or summed up by group, once all are
// read), then a line of totals; with --json, one JSON object per line. On a terminal the
// table is as wide as the terminal, and --watch redraws it in place within its height. It changes
// nothing and starts nothing: it opens regular files only, never waits on one, and reads a journal
// from its end backwards, only as far as the current job. With --prometheus, it also writes every
// job's metrics to a file for node_exporter.
//
// Exit status: 0 when no job is invalid, stale, failed or refused and every directory was read
// (and one at least is a job directory); 1 otherwise; 2 on a usage error, or when standard
// output, the page or the metrics cannot be written (with --watch, metrics that cannot be
// written are told and tried again next round).

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "clock.hpp"
#include "display_text.hpp"
#include "errors.hpp"
#include "file_reading.hpp"
#include "job_check.hpp"
#include "job_status.hpp"
#include "journal_lines.hpp"
#include "numbers.hpp"
#include "settings_file.hpp"
#include "state_file.hpp"
#include "status_metrics.hpp"
#include "status_page.hpp"
#include "status_table.hpp"

namespace ostrel {

namespace {

constexpr const char* program_name = "ostrel_ooniprobe_status";
constexpr int status_usage = 2;
// The first line of "progress" is a few bytes; more is not read.
constexpr std::size_t progress_read_limit = 64;
// How often a state is read again when a start began or ended as it was read.
constexpr int state_read_attempts = 3;
// A longer wait between two rounds of --watch is no watch.
constexpr long longest_watch_seconds = 86400;
// The only files node_exporter's textfile collector reads.
constexpr const char* metrics_file_suffix = ".prom";
// COLUMNS and LINES above this are no terminal's.
constexpr long largest_screen = 100000;

constexpr const char* usage_text =
    "usage: ostrel_ooniprobe_status [-q] [--strict] [--state LIST] [-o LIST] [--wide]\n"
    "       [--sort KEY] [--summary] [--json] [--watch SECONDS [--until-done]] [--html FILE]\n"
    "       [--prometheus FILE] [DIR...]\n";
constexpr const char* help_text =
    "Shows the state of each job directory DIR (by default the working directory): one row\n"
    "each, then the totals.\n"
    "  -q               show only the jobs that wait for someone: invalid, late, stale,\n"
    "                   interrupted, failed, refused, and directories that cannot be read\n"
    "  --strict         a job not yet started whose settings the check warns of is invalid\n"
    "  --state LIST     show only the jobs in these states, as a comma-separated list of\n"
    "                   new, invalid, running, suspended, late, stale, interrupted, done,\n"
    "                   failed, refused, unknown\n"
    "  -o LIST          show these columns, by the JSON names of their fields, in this\n"
    "                   order: job, state, at, progress, eta, started, elapsed, starts,\n"
    "                   failed_runs, last, next\n"
    "  --wide           print every column and every text whole, however wide\n"
    "  --sort KEY       rows by state (problems first), job (jobs/2 before jobs/10) or eta,\n"
    "                   once every DIR is read\n"
    "  --summary        one line per group of jobs (their parent directory), once every\n"
    "                   DIR is read\n"
    "  --json           print one JSON object per line (see the manual page)\n"
    "  --watch SECONDS  read and show everything again every SECONDS, until interrupted\n"
    "  --until-done     with --watch: end once no job is going on\n"
    "  --html FILE      write the table and each job's timeline to FILE as an HTML page\n"
    "  --prometheus FILE\n"
    "                   write every job's metrics to FILE (name it *.prom) for\n"
    "                   node_exporter's textfile collector\n"
    "  -h, --help       print this help and exit\n"
    "  --version        print the version and exit\n"
    "Exit status: 0 no job invalid, stale, failed or refused; 1 one is, or a DIR cannot be\n"
    "read, or no DIR is a job directory; 2 a usage error, or the output cannot be written.\n";

struct options {
    bool quiet = false;
    bool strict = false;
    bool json = false;
    bool shown[job_status_count] = {};
    std::vector<status_column> columns;  ///< -o; empty: all
    bool wide = false;
    status_sort sort = status_sort::given;
    bool summary = false;
    long watch_seconds = 0;
    bool until_done = false;
    std::string html;
    std::string prometheus;
    std::string prometheus_path;  ///< its absolute path, for its series
    std::string origin_path;      ///< the working directory's, for a directory given relative
    std::vector<std::string> directories;
};

int usage_error(const std::string& message) {
    report_error(program_name, message);
    static_cast<void>(std::fputs(usage_text, stderr));
    return status_usage;
}

// The working directory's path with no link in it; empty if it has none.
std::string current_directory() { return taken_path(getcwd(nullptr, 0)); }

// `name` made absolute from the working directory `origin`, as it is.
std::string absolute_name(const std::string& name, const std::string& origin) {
    return !name.empty() && name[0] == '/' ? name : origin + "/" + name;
}

// `name`, relative to where the status is, with no link in it; or made absolute from the
// working directory `origin` when it cannot be resolved (it does not exist, say).
std::string resolved_path(const std::string& name, const std::string& origin) {
    const std::string path = taken_path(realpath(name.c_str(), nullptr));
    return path.empty() ? absolute_name(name, origin) : path;
}

// The canonical path of the directory just read: where the status is if it went in (a
// directory removed meanwhile has none: then the name given), else the name given, resolved
// from the working directory, where the status still is.
std::string where_read(const status_facts& facts, const std::string& origin) {
    if (!facts.error.empty()) {
        return resolved_path(facts.job, origin);
    }
    const std::string path = current_directory();
    return path.empty() ? absolute_name(facts.job, origin) : path;
}

// The settings as the job reads them.
void gather_settings(status_facts& facts) {
    bool present = false;
    std::FILE* file =
        open_settings_file(settings_open::regular_only, present, facts.settings_error);
    if (file == nullptr) {
        struct stat link {};
        facts.settings_missing = !present && lstat(settings_file_name, &link) != 0;
        return;
    }
    settings_scan scan;
    facts.settings_read = scan_settings_file(file, facts.settings, scan, &facts.settings_error);
    static_cast<void>(std::fclose(file));
}

// What the check says of the settings of a job not yet started: its errors, and with
// `strict` its warnings; nothing is looked for in a job that a start has begun. Read again
// with the text around where the job's reader stops, which the check's sentences quote:
// only here, for the few directories that need it.
void judge_settings(bool strict, status_facts& facts) {
    const bool begun = facts.state_present
                           ? !facts.state_read || facts.reading != state_reading::empty
                           : facts.progress_present || facts.marker_present ||
                                 facts.report_present || facts.journal.has_last;
    if (!facts.settings_read || begun) {
        return;
    }
    bool present = false;
    std::string err;
    std::FILE* file = open_settings_file(settings_open::regular_only, present, err);
    if (file == nullptr) {
        return;
    }
    settings_facts text;
    const bool read = gather_settings_text(file, text, &err);
    static_cast<void>(std::fclose(file));
    if (!read) {
        return;
    }
    std::vector<check_line> lines;
    describe_read_settings(text, lines);
    for (const check_line& line : problems_only(lines)) {
        if (strict || line.label == line_label::error) {
            facts.settings_problems.push_back(line);
        }
    }
}

void gather_state(status_facts& facts) {
    std::string text;
    std::string err;
    facts.state_read = read_job_state_file(text, facts.state_present, &err);
    if (!facts.state_read) {
        facts.state_error = err;
        return;
    }
    facts.reading = parse_job_state(text, facts.state, &facts.state_why);
}

// What this machine tells of the start that the state names: whether it still runs,
// stopped, frozen, or not at all; looked at only on the machine, boot and process namespace it
// ran on. And whether it ran elsewhere, where the clock it times its steps on is not this one.
void look_at_writer(const job_state& state, const machine_identity& here, const struct stat& job,
                    status_facts& facts) {
    facts.writer_elsewhere =
        state.writer_pid > 0 &&
        (state.writer.host != state_word(here.host) ||
         state.writer.boot_id != state_word(here.boot_id) || state.writer.boot_id == "-");
    if (state.writer_pid <= 0 || !in_this_namespace(state.writer, here)) {
        return;
    }
    const start_look look = look_at_start(state.writer_pid, job);
    facts.writer_gone = look == start_look::gone;
    facts.writer_stopped = look == start_look::stopped;
    facts.writer_frozen = look == start_look::frozen;
}

// The journal's end, back to the current job's start; the journal stays open in `fd` for a
// page to draw the job from, else -1.
void gather_journal(status_facts& facts, int& journal_fd) {
    journal_fd = -1;
    bool present = false;
    std::string err;
    struct stat opened {};
    const int fd = open_regular(journal_file_name, {}, present, err, &opened);
    facts.journal_present = present;
    if (fd < 0) {
        facts.journal_error = present ? err : std::string();
        return;
    }
    if (!glance_backwards(fd, opened.st_size, facts.journal, journal_depth::head)) {
        facts.journal_error = failure(journal_file_name, "cannot read", errno);
    }
    journal_fd = fd;
}

void gather_records(status_facts& facts) {
    bool present = false;
    std::string err;
    const int fd = open_regular(progress_file_name, {}, present, err);
    facts.progress_present = present;
    if (fd >= 0) {
        char text[progress_read_limit];
        const ssize_t got = read(fd, text, sizeof text);
        static_cast<void>(close(fd));
        if (got > 0) {
            facts.progress_text.assign(text, std::find(text, text + got, '\n'));
        }
    }
    struct stat seen {};
    facts.marker_present = lstat(result_marker_name, &seen) == 0;
    facts.report_present = lstat(output_report_name, &seen) == 0;
}

// Reads the directory `job`, relative to `origin`, into `facts`; the working directory is
// the job's until the caller goes back.
void gather_directory(int origin, const std::string& job, const machine_identity& here, bool strict,
                      status_facts& facts, int& journal_fd) {
    facts = status_facts{};
    facts.job = job;
    facts.now_ms = wall_clock_ms();
    facts.monotonic_now_ms = monotonic_us() / 1000;
    journal_fd = -1;
    const int fd = openat(origin, job.c_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
    struct stat directory {};
    if (fd < 0 || fstat(fd, &directory) != 0 || fchdir(fd) != 0) {
        facts.error = failure({}, "cannot read the directory", errno);
        if (fd >= 0) {
            static_cast<void>(close(fd));
        }
        return;
    }
    static_cast<void>(close(fd));
    gather_settings(facts);
    // The state between two looks at the lock that agree: a start that ends or begins
    // meanwhile would have its state judged by the other's lock.
    // The lock file's record of its holder is read at the second look, after the state: a
    // state that names an earlier start is then seen beside the start that holds the lock.
    std::string holder;
    for (int attempt = 0; attempt < state_read_attempts; ++attempt) {
        const lock_look before = look_at_job_lock(&facts.lock_error);
        gather_state(facts);
        holder.clear();
        facts.lock = facts.state_present ? look_at_job_lock(&facts.lock_error, &holder) : before;
        if (facts.lock == before) {
            break;
        }
    }
    facts.holder_read = facts.lock == lock_look::held && parse_lock_holder(holder, facts.holder);
    if (facts.state_present) {
        if (facts.lock == lock_look::held && facts.reading == state_reading::read) {
            look_at_writer(facts.state, here, directory, facts);
        }
        if (facts.reading == state_reading::read && facts.state.done) {
            // As a start looks at them before it repairs them.
            for (const record which : {record::result, record::report}) {
                facts.records[static_cast<std::size_t>(which)] = look_at_record(which);
            }
        }
    } else {
        gather_records(facts);
    }
    gather_journal(facts, journal_fd);
    judge_settings(strict, facts);
}

// The timeline of a job with a journal, from its current job onwards, into `page`: its lines
// read forwards, no more than a block and a line kept.
void draw_timeline(std::FILE* page, int journal_fd, const status_facts& facts,
                   const status_row& row, std::size_t index, bool& failed) {
    if (journal_fd < 0 || !page_has_timeline(row)) {
        return;
    }
    const auto put = [page, &failed](const std::string& text) {
        failed = std::fputs(text.c_str(), page) < 0 || failed;
    };
    page_timeline timeline;
    put(page_timeline_begin(timeline, row, index, facts.journal.job_begin_ms, facts.now_ms));
    journal_forward reader;
    begin_forward(reader, journal_fd, facts.journal.job_offset);
    std::string text;
    while (next_journal_line(reader, text) == 1) {
        journal_line read;
        if (parse_journal_line(text, read)) {
            put(page_timeline_line(timeline, read));
        }
    }
    put(page_timeline_end(timeline, row));
}

// An option that takes a value: what is wrong with the value, or empty when it is one.
std::string take_value(const std::string& option, const std::string& value, options& chosen) {
    if (option == "--state") {
        std::fill(std::begin(chosen.shown), std::end(chosen.shown), false);
        for (const std::string& word : split_at(value, ',')) {
            job_status status = job_status::unknown;
            if (!find_job_status(word, status)) {
                return "--state: not a list of states: " + value;
            }
            chosen.shown[static_cast<int>(status)] = true;
        }
    } else if (option == "--watch") {
        std::int64_t seconds = 0;
        if (!parse_decimal(value, 1, longest_watch_seconds, seconds)) {
            return "--watch: not a number of seconds from 1 to " + decimal(longest_watch_seconds) +
                   ": " + value;
        }
        chosen.watch_seconds = static_cast<long>(seconds);
    } else if (option == "-o") {
        std::string bad;
        if (!parse_status_columns(value, chosen.columns, bad)) {
            return "-o: not the name of a column: " + bad;
        }
    } else if (option == "--sort") {
        if (!find_status_sort(value, chosen.sort)) {
            return "--sort: not state, job or eta: " + value;
        }
    } else if (value.empty()) {
        return option + ": an empty file name";
    } else {
        (option == "--html" ? chosen.html : chosen.prometheus) = value;
    }
    return {};
}

void take_flag(const std::string& option, options& chosen) {
    if (option == "--json") {
        chosen.json = true;
    } else if (option == "--wide") {
        chosen.wide = true;
    } else if (option == "--summary") {
        chosen.summary = true;
    } else {
        chosen.until_done = true;
    }
}

// The help or the version on the standard output: the exit status.
int print_about(bool version) {
    const int printed = version ? std::printf("%s %s\n", program_name, software_version)
                                : std::printf("%s%s", usage_text, help_text);
    return printed < 0 ? status_usage : 0;
}

// Options anywhere before "--"; every other argument is a directory.
bool parse_options(int argc, char** argv, options& chosen, int& status) {
    std::fill(std::begin(chosen.shown), std::end(chosen.shown), true);
    bool operands = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool takes_value = arg == "--state" || arg == "-o" || arg == "--sort" ||
                                 arg == "--watch" || arg == "--html" || arg == "--prometheus";
        if (operands || arg.empty() || arg[0] != '-' || arg == "-") {
            chosen.directories.push_back(arg);
        } else if (arg == "--") {
            operands = true;
        } else if (arg == "-q") {
            chosen.quiet = true;
        } else if (arg == "--strict") {
            chosen.strict = true;
        } else if (arg == "--json" || arg == "--wide" || arg == "--summary" ||
                   arg == "--until-done") {
            take_flag(arg, chosen);
        } else if (takes_value && i + 1 < argc) {
            const std::string problem = take_value(arg, argv[++i], chosen);
            if (!problem.empty()) {
                status = usage_error(problem);
                return false;
            }
        } else if (arg == "-h" || arg == "--help" || arg == "--version") {
            status = print_about(arg == "--version");
            return false;
        } else {
            status =
                usage_error(takes_value ? arg + ": a value is needed" : "unknown option: " + arg);
            return false;
        }
    }
    if (chosen.until_done && chosen.watch_seconds == 0) {
        status = usage_error("--until-done: only with --watch SECONDS");
        return false;
    }
    if (chosen.directories.empty()) {
        chosen.directories.emplace_back(".");
    }
    return true;
}

// The page being written: to a file beside FILE, renamed over it once whole, so that a
// reader never sees half a page; the timelines wait in a file of their own until the
// table is done.
struct page_output {
    std::FILE* page = nullptr;
    std::FILE* timelines = nullptr;
    std::string temp_name;
    bool failed = false;
    std::string error;
};

// A page that will not be finished leaves nothing behind.
void discard_page(page_output& out) {
    for (std::FILE** file : {&out.page, &out.timelines}) {
        if (*file != nullptr) {
            static_cast<void>(std::fclose(*file));
            *file = nullptr;
        }
    }
    if (!out.temp_name.empty()) {
        static_cast<void>(unlink(out.temp_name.c_str()));
    }
}

// A new file beside `name`, `name`.XXXXXX, for a whole new version of it: a name of its own,
// made new, so that nothing in its place (a FIFO, another writer's file) is ever opened or
// written into; readable as any file this user makes. nullptr with `error` set if it cannot
// be made.
std::FILE* create_beside(const std::string& name, std::string& temp_name, std::string& error) {
    temp_name = name + ".XXXXXX";
    const int fd = mkostemp(temp_name.data(), O_CLOEXEC);
    if (fd < 0) {
        error = failure(name + ".XXXXXX", "cannot create", errno);
        temp_name.clear();
        return nullptr;
    }
    // mkostemp gives the owner alone.
    const mode_t mask = umask(0);
    umask(mask);
    const bool mode_set = fchmod(fd, 0666 & ~mask) == 0;
    std::FILE* file = mode_set ? fdopen(fd, "w") : nullptr;
    if (file == nullptr) {
        error = failure(temp_name, mode_set ? "cannot open" : "cannot set its mode", errno);
        static_cast<void>(close(fd));
        static_cast<void>(unlink(temp_name.c_str()));
        temp_name.clear();
    }
    return file;
}

// Closes `file`, made by create_beside as `temp_name`, and renames it over `name` once it is
// whole, so that a reader never sees half of it; removes it instead when anything failed
// (`failed`: a write did, with `write_error` its errno). False with `error` set then.
bool replace_with(std::FILE* file, const std::string& temp_name, const std::string& name,
                  bool failed, int write_error, std::string& error) {
    errno = 0;
    failed = std::fclose(file) != 0 || failed;
    if (failed) {
        error = failure(temp_name, "cannot write", errno != 0 ? errno : write_error);
        static_cast<void>(unlink(temp_name.c_str()));
        return false;
    }
    if (rename(temp_name.c_str(), name.c_str()) != 0) {
        error = failure(name, "cannot replace", errno);
        static_cast<void>(unlink(temp_name.c_str()));
        return false;
    }
    return true;
}

bool begin_page(page_output& out, const std::string& name, std::int64_t now_ms,
                long refresh_seconds) {
    out = page_output{};
    out.page = create_beside(name, out.temp_name, out.error);
    if (out.page == nullptr) {
        return false;
    }
    out.timelines = std::tmpfile();
    if (out.timelines == nullptr) {
        out.error = failure({}, "cannot make the page", errno);
        discard_page(out);
        return false;
    }
    out.failed = std::fputs(page_head(now_ms, refresh_seconds).c_str(), out.page) < 0;
    return true;
}

bool end_page(page_output& out, const std::string& name, const status_totals& totals) {
    bool failed = out.failed || std::fputs(page_table_end(totals).c_str(), out.page) < 0;
    std::rewind(out.timelines);
    char block[BUFSIZ];
    for (;;) {
        const std::size_t got = std::fread(block, 1, sizeof block, out.timelines);
        if (got == 0) {
            break;
        }
        failed = failed || std::fwrite(block, 1, got, out.page) != got;
    }
    failed = failed || std::ferror(out.timelines) != 0;
    static_cast<void>(std::fclose(out.timelines));
    failed = failed || std::fputs(page_tail().c_str(), out.page) < 0;
    const bool replaced = replace_with(out.page, out.temp_name, name, failed, errno, out.error);
    out.page = nullptr;
    return replaced;
}

// The metrics file, looked at before anything is read: a directory is refused, and a name that
// node_exporter's textfile collector passes over is warned of. Its path for its series is
// made absolute, its directory's resolved; false after a usage error.
bool prepare_metrics(options& chosen) {
    const std::string& name = chosen.prometheus;
    struct stat seen {};
    if (name.back() == '/' || (stat(name.c_str(), &seen) == 0 && S_ISDIR(seen.st_mode))) {
        usage_error("--prometheus: " + name + ": a directory, not a file");
        return false;
    }
    const std::size_t suffix = std::strlen(metrics_file_suffix);
    if (name.size() < suffix ||
        name.compare(name.size() - suffix, suffix, metrics_file_suffix) != 0) {
        report_error(program_name,
                     name +
                         ": warning: node_exporter's textfile collector reads only files named *" +
                         metrics_file_suffix);
    }
    chosen.origin_path = current_directory();
    const std::size_t slash = name.rfind('/');
    if (slash == std::string::npos) {
        chosen.prometheus_path = chosen.origin_path + "/" + name;
    } else {
        const std::string parent =
            resolved_path(slash == 0 ? "/" : name.substr(0, slash), chosen.origin_path);
        chosen.prometheus_path = (parent == "/" ? "" : parent) + name.substr(slash);
    }
    return true;
}

// The round's metrics, into the metrics file replaced whole; false once the problem is told.
bool write_metrics(const options& chosen, const std::vector<metrics_job>& jobs,
                   std::int64_t read_ms, std::int64_t read_us) {
    const std::string text =
        format_metrics(jobs, {chosen.prometheus_path, read_ms, read_us, software_version});
    std::string temp_name;
    std::string error;
    std::FILE* file = create_beside(chosen.prometheus, temp_name, error);
    if (file != nullptr) {
        const bool failed = std::fwrite(text.data(), 1, text.size(), file) != text.size();
        if (replace_with(file, temp_name, chosen.prometheus, failed, errno, error)) {
            return true;
        }
    }
    report_error(program_name, error);
    return false;
}

// Why the first line that could not be written was not: the directories read after it set
// errno to their own errors before the round tells it.
int first_output_error = 0;

bool print_line(const std::string& line, bool redraw) {
    // Redrawn in place, each line clears what an earlier round left after it. Each line is
    // out at once, on a pipe too: a directory slow to read (a hung network mount) must not
    // hold back the rows of those read before it.
    const bool printed =
        std::printf(redraw ? "%s\033[K\n" : "%s\n", line.c_str()) >= 0 && std::fflush(stdout) == 0;
    if (!printed && first_output_error == 0) {
        first_output_error = errno;
    }
    return printed;
}

int output_error() { return first_output_error != 0 ? first_output_error : errno; }

// A positive number from the environment, such as COLUMNS; 0 when it holds none.
std::size_t screen_size_from(const char* name) {
    const char* text = std::getenv(name);
    std::int64_t value = 0;
    return text != nullptr && parse_decimal(text, 1, largest_screen, value)
               ? static_cast<std::size_t>(value)
               : 0;
}

// What standard output is: a terminal, how wide and how tall (0: not known, or no limit),
// and whether it shows colour.
struct screen {
    bool terminal = false;
    std::size_t width = 0;
    std::size_t height = 0;
    bool colour = false;
};

// Looked at again each round: a terminal may be resized meanwhile.
screen look_at_screen(bool wide) {
    screen here;
    here.terminal = isatty(STDOUT_FILENO) == 1;
    if (!here.terminal) {
        return here;
    }
    winsize size{};
    const bool sized = ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0;
    here.width = screen_size_from("COLUMNS");
    here.height = screen_size_from("LINES");
    if (here.width == 0 && sized) {
        here.width = size.ws_col;
    }
    if (here.height == 0 && sized) {
        here.height = size.ws_row;
    }
    here.width = wide ? 0 : here.width;
    const char* no_colour = std::getenv("NO_COLOR");
    const char* term = std::getenv("TERM");
    here.colour = (no_colour == nullptr || *no_colour == '\0') && term != nullptr &&
                  *term != '\0' && std::string(term) != "dumb";
    return here;
}

// What a round prints between its headings and its totals: rows, or the summary's lines, as
// many as the screen holds under --watch, then how many more there were.
struct round_lines {
    bool redraw = false;
    std::size_t room = 0;  ///< lines for rows
    std::size_t printed = 0;
    std::int64_t more = 0;
    std::string held;  ///< the first that found no room: it takes the line of "1 more"
    bool written = true;
};

void add_line(round_lines& lines, const std::string& line) {
    if (lines.printed < lines.room) {
        ++lines.printed;
        lines.written = lines.written && print_line(line, lines.redraw);
        return;
    }
    if (lines.more++ == 0) {
        lines.held = line;
    }
}

void end_lines(round_lines& lines) {
    if (lines.more == 1) {
        lines.written = lines.written && print_line(lines.held, lines.redraw);
    } else if (lines.more > 1) {
        lines.written = lines.written && print_line(format_more(lines.more), lines.redraw);
    }
}

// Everything a round needs to lay out its lines.
struct round_layout {
    status_layout table;
    summary_layout summary;
};

std::string row_line(const options& chosen, const status_row& row, const status_layout& layout) {
    return chosen.json ? format_status_json(row, row.read_ms)
                       : format_status_row(row, layout, row.read_ms);
}

// What the rounds keep beside their totals: the directories told on standard error as ones
// that cannot be read, until they can be again; and in a round under -q, the rows of
// directories that are no job's, shown at its end if no directory given is a job's.
struct round_memory {
    std::vector<char> told;
    std::vector<status_row> held;
};

// One directory read, counted, drawn on the page and, if chosen, shown or kept for the order
// or the summary; false when the program cannot go on.
bool show_job(const options& chosen, int origin, const machine_identity& here, std::size_t index,
              const round_layout& layout, round_lines& lines, std::vector<status_row>& kept,
              status_totals& totals, page_output& page, std::vector<metrics_job>* metrics,
              round_memory& memory) {
    status_facts facts;
    int journal_fd = -1;
    gather_directory(origin, chosen.directories[index], here, chosen.strict, facts, journal_fd);
    const status_row row = describe_status(facts);
    count_status(totals, row);
    if (row.unreadable && memory.told[index] == 0) {
        report_error(program_name, escaped(row.job) + ": " + facts.error);
    }
    memory.told[index] = row.unreadable ? 1 : 0;
    if (page.page != nullptr) {
        page.failed = page.failed ||
                      std::fputs(page_table_row(row, index, facts.now_ms).c_str(), page.page) < 0;
        draw_timeline(page.timelines, journal_fd, facts, row, index, page.failed);
    }
    if (journal_fd >= 0) {
        static_cast<void>(close(journal_fd));
    }
    // A directory that is no job's is counted apart from the jobs, and has no series.
    if (metrics != nullptr && !row.not_job) {
        metrics->push_back(take_metrics(facts, row, where_read(facts, chosen.origin_path)));
    }
    if (fchdir(origin) != 0) {
        report_error(program_name, failure({}, "cannot go back to the working directory", errno));
        return false;
    }
    const bool allowed = chosen.shown[static_cast<int>(row.status)];
    // Such a row makes the exit status 1 only if no job directory comes at all.
    const bool held = allowed && chosen.quiet && row.not_job && totals.jobs == 0;
    if (!held && (!allowed || (chosen.quiet && !shown_when_quiet(row)))) {
        return true;
    }
    if (held) {
        memory.held.push_back(row);
    } else if (chosen.summary || chosen.sort != status_sort::given) {
        kept.push_back(row);
    } else {
        add_line(lines, row_line(chosen, row, layout.table));
    }
    return true;
}

// The rows kept for --sort, in order, or the summary of them.
void show_kept(const options& chosen, const round_layout& layout, std::vector<status_row>& kept,
               round_lines& lines, std::int64_t now_ms) {
    if (!chosen.summary) {
        sort_status_rows(kept, chosen.sort);
        for (const status_row& row : kept) {
            add_line(lines, row_line(chosen, row, layout.table));
        }
        return;
    }
    std::vector<status_group> groups;
    for (const status_row& row : kept) {
        count_in_group(groups, row);
    }
    sort_status_groups(groups);
    for (const status_group& group : groups) {
        add_line(lines, chosen.json ? format_summary_json(group, now_ms)
                                    : format_summary_row(group, layout.summary));
    }
}

// Whether a start runs a job of the fleet: --until-done waits for none to.
bool goes_on(const status_totals& totals) {
    return totals.by_status[static_cast<int>(job_status::running)] > 0 ||
           totals.by_status[static_cast<int>(job_status::suspended)] > 0 ||
           totals.by_status[static_cast<int>(job_status::late)] > 0 ||
           totals.by_status[static_cast<int>(job_status::stale)] > 0;
}

// A round's headings: from the top of the screen when it is redrawn, with how often and
// when it is read under --watch, then the columns'.
round_lines begin_lines(const options& chosen, const screen& term, const round_layout& layout,
                        bool watching, std::int64_t began_ms) {
    round_lines lines;
    // Redrawn in place within the screen's height; the first round cleared it.
    lines.redraw = watching && term.terminal && !chosen.json;
    const auto jobs = static_cast<std::int64_t>(chosen.directories.size());
    lines.room = lines.redraw ? watch_rows(term.height, jobs, term.width)
                              : std::numeric_limits<std::size_t>::max();
    if (lines.redraw) {
        lines.written = std::fputs("\033[H", stdout) >= 0;
    }
    if (watching && !chosen.json) {
        lines.written = lines.written &&
                        print_line(format_watch_heading(chosen.watch_seconds, began_ms, term.width),
                                   lines.redraw);
    }
    if (!chosen.json) {
        lines.written =
            lines.written && print_line(chosen.summary ? format_summary_heading(layout.summary)
                                                       : format_status_heading(layout.table),
                                        lines.redraw);
    }
    return lines;
}

// The round's last lines: what did not fit, the totals, and the rest of the screen cleared
// when it is redrawn; false when standard output could not be written.
bool end_round(const options& chosen, const screen& term, const status_totals& totals,
               std::int64_t now_ms, round_lines& lines) {
    end_lines(lines);
    bool written = lines.written;
    if (chosen.json) {
        written = written && print_line(format_status_totals_json(totals, now_ms), false);
    } else {
        for (const std::string& line : wrap_text(format_status_totals(totals), term.width)) {
            written = written && print_line(line, lines.redraw);
        }
    }
    if (lines.redraw) {
        written = written && std::fputs("\033[J", stdout) >= 0;
    }
    return written && std::fflush(stdout) == 0;
}

// One round: every directory read and shown. -1 when the output could not be written; else
// the exit status, with `going_on` set when a job is going on.
int show_round(const options& chosen, int origin, const machine_identity& here, bool watching,
               round_memory& memory, bool& going_on) {
    const std::int64_t began_ms = wall_clock_ms();
    const std::int64_t began_us = monotonic_us();
    const screen term = look_at_screen(chosen.wide);
    status_table_options table;
    table.columns = chosen.columns;
    table.width = term.width;
    table.bars = term.terminal;
    table.colour = term.colour;
    round_layout layout;
    layout.table = lay_out_status(chosen.directories, table);
    layout.summary = lay_out_summary(chosen.directories, term.width, term.terminal);
    round_lines lines = begin_lines(chosen, term, layout, watching, began_ms);
    page_output page;
    // A page that --watch rewrites asks its reader to load it again as often.
    if (!chosen.html.empty() && !begin_page(page, chosen.html, began_ms, chosen.watch_seconds)) {
        report_error(program_name, page.error);
        return -1;
    }
    status_totals totals;
    memory.told.resize(chosen.directories.size(), 0);
    memory.held.clear();
    // Every job's metrics, whatever is shown: they are written once all are read.
    std::vector<metrics_job> metrics;
    std::vector<metrics_job>* collected = chosen.prometheus.empty() ? nullptr : &metrics;
    std::vector<status_row> kept;
    for (std::size_t i = 0; i < chosen.directories.size(); ++i) {
        if (!show_job(chosen, origin, here, i, layout, lines, kept, totals, page, collected,
                      memory)) {
            discard_page(page);
            return -1;
        }
    }
    // Held rows are shown, in their place among the others, only if no directory is a job's.
    for (const status_row& row : memory.held) {
        if (totals.jobs > 0) {
            break;
        }
        if (chosen.summary || chosen.sort != status_sort::given) {
            kept.push_back(row);
        } else {
            add_line(lines, row_line(chosen, row, layout.table));
        }
    }
    const std::int64_t read_us = monotonic_us() - began_us;
    const std::int64_t now_ms = wall_clock_ms();
    show_kept(chosen, layout, kept, lines, now_ms);
    if (!end_round(chosen, term, totals, now_ms, lines)) {
        report_error(program_name, failure("standard output", "writing failed", output_error()));
        discard_page(page);
        return -1;
    }
    // With --watch, metrics that cannot be written are tried again next round.
    if (collected != nullptr && !write_metrics(chosen, metrics, began_ms, read_us) &&
        chosen.watch_seconds == 0) {
        discard_page(page);
        return -1;
    }
    if (page.page != nullptr && !end_page(page, chosen.html, totals)) {
        report_error(program_name, page.error);
        return -1;
    }
    going_on = goes_on(totals);
    return status_fails(totals) ? 1 : 0;
}

int close_output(int status) {
    if (std::fclose(stdout) != 0) {
        report_error(program_name, failure("standard output", "closing failed", errno));
        return status_usage;
    }
    return status;
}

int show_status(int argc, char** argv) {
    options chosen;
    int status = 0;
    if (!parse_options(argc, argv, chosen, status)) {
        return std::fflush(stdout) == 0 ? status : status_usage;
    }
    if (!chosen.prometheus.empty() && !prepare_metrics(chosen)) {
        return status_usage;
    }
    const int origin = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (origin < 0) {
        report_error(program_name, failure("the working directory", "cannot open", errno));
        return status_usage;
    }
    const machine_identity here = this_machine();
    bool going_on = false;
    round_memory memory;
    if (chosen.watch_seconds == 0) {
        status = show_round(chosen, origin, here, false, memory, going_on);
        return status < 0 ? status_usage : close_output(status);
    }
    const bool on_terminal = isatty(STDOUT_FILENO) == 1;
    if (on_terminal && !chosen.json) {
        static_cast<void>(std::fputs("\033[H\033[2J", stdout));
    }
    for (bool first = true;; first = false) {
        // Tables one after another are told apart by a blank line; JSON Lines need none.
        if (!first && !on_terminal && !chosen.json) {
            static_cast<void>(std::fputs("\n", stdout));
        }
        status = show_round(chosen, origin, here, true, memory, going_on);
        if (status < 0) {
            return status_usage;
        }
        if (chosen.until_done && !going_on) {
            return close_output(status);
        }
        timespec wait{chosen.watch_seconds, 0};
        while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
        }
    }
}

}  // namespace

}  // namespace ostrel

int main(int argc, char** argv) { return ostrel::show_status(argc, argv); }
