#include "journal_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "clock.hpp"
#include "errors.hpp"
#include "file_reading.hpp"
#include "file_writing.hpp"
#include "journal_lines.hpp"
#include "signal_names.hpp"

namespace ostrel {

namespace {

// How far back a start looks for the journal's last counts: far more than the lines between
// two runs ever take, and little to read.
constexpr off_t tail_scan_limit = off_t{1} << 20;

// Told once: the journal is a record for people, and the job goes on without it.
void tell(journal_file& journal, const std::string& message) {
    if (!journal.told) {
        report_error(job_program_name, message);
    }
    journal.told = true;
}

// Nothing more is written by this start: a later line after a gap would read as if none
// were missing. The next start begins on a new line.
void give_up(journal_file& journal, const char* what, int error) {
    tell(journal, failure(journal_file_name, what, error));
    if (journal.fd >= 0) {
        static_cast<void>(close(journal.fd));
        journal.fd = -1;
    }
}

journal_line new_line(const journal_file& journal, journal_event event) {
    journal_line line;
    line.time_ms = wall_clock_ms();
    line.start = journal.start;
    line.event = event;
    return line;
}

// One write(2) of the whole line on a descriptor opened to append: another writer's lines
// never land inside it, and a kill leaves it whole or not there.
void append(journal_file& journal, const journal_line& line) {
    if (journal.fd < 0) {
        return;
    }
    if (!write_all(journal.fd, journal.prefix + format_journal_line(line))) {
        give_up(journal, "writing failed", errno);
        return;
    }
    journal.prefix.clear();
    journal.unsynced = true;
}

// What stderr.txt holds now; 0 when there is none yet, -1 when it is not a regular file.
std::int64_t probe_error_size() {
    struct stat st {};
    if (stat(probe_error_file_name, &st) != 0) {
        return errno == ENOENT ? 0 : -1;
    }
    return S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : -1;
}

// Reads whole lines from the end of the journal backwards into `tail`, until it has what
// it needs or has looked through tail_scan_limit bytes; false with errno set if it cannot
// read.
bool read_tail(int fd, off_t size, journal_tail& tail) {
    journal_backwards reader;
    begin_backwards(reader, fd, size, tail_scan_limit);
    std::string text;
    for (;;) {
        const int got = previous_journal_line(reader, text);
        if (got <= 0) {
            return got == 0;
        }
        if (take_tail_line(tail, text)) {
            return true;
        }
    }
}

}  // namespace

bool open_journal(journal_file& journal) {
    // One look that follows no link and waits on nothing: a FIFO, a device, a directory or
    // a link in its place is no journal, and none of them is opened. Without the file this
    // look is all a job does with the name. Read as well as appended to: a start takes its
    // ordinal and the job's counts from the last lines.
    bool present = false;
    std::string err;
    struct stat opened {};
    const int fd = open_regular(journal_file_name, {false, true}, present, err, &opened);
    if (fd < 0) {
        if (present) {
            tell(journal, err);
        }
        return false;
    }
    journal.fd = fd;
    if (opened.st_size == 0) {
        journal.prefix = journal_header();
        return true;
    }
    char last = '\n';
    if (pread(fd, &last, 1, opened.st_size - 1) != 1 ||
        !read_tail(fd, opened.st_size, journal.tail)) {
        give_up(journal, "cannot read", errno);
        return false;
    }
    if (last != '\n') {
        journal.prefix = "\n";  // the last line was cut short: it stays as it is, alone
    }
    return true;
}

void journal_start(journal_file& journal, bool resume, const job_state& at, const job_state& found,
                   bool earlier_found, const machine_identity& here) {
    if (journal.fd < 0) {
        return;
    }
    journal.start = journal.tail.last_start + 1;
    // A new job counts from nothing; a resumed one goes on with what its last lines say.
    journal.totals = resume && journal.tail.has_totals ? journal.tail.totals : journal_totals{};
    journal_line line = describe_start(resume, at, found, earlier_found);
    line.time_ms = wall_clock_ms();
    line.start = journal.start;
    line.pid = getpid();
    line.host = here.host;
    line.boot_id = here.boot_id;
    line.totals = journal.totals;
    append(journal, line);
}

void journal_run_begin(journal_file& journal, std::int32_t cycle, const char* group) {
    if (journal.fd < 0) {
        return;
    }
    journal.run_cycle = cycle;
    journal.run_group = group;
    // Before the shell starts, so that the run's first complaint is counted as its own.
    journal.run_stderr_from = probe_error_size();
    journal.run_began_ms = monotonic_ms();
}

void journal_run_shell(journal_file& journal, pid_t shell) {
    if (journal.fd < 0) {  // no journal: no line to build for every run
        return;
    }
    journal_line line = new_line(journal, journal_event::run_begin);
    line.cycle = journal.run_cycle;
    line.group = journal.run_group;
    line.shell_pid = shell;
    append(journal, line);
}

void journal_run_end(journal_file& journal, run_verdict verdict, int status, bool killed) {
    if (journal.fd < 0) {
        return;
    }
    journal_line line = new_line(journal, journal_event::run_end);
    line.cycle = journal.run_cycle;
    line.group = journal.run_group;
    line.verdict = verdict;
    line.status = format_wait_status(status);
    line.killed = killed;
    line.run_ms = monotonic_ms() - journal.run_began_ms;
    line.stderr_from = journal.run_stderr_from;
    line.stderr_to = probe_error_size();
    count_run(journal.totals, line.verdict, line.run_ms);
    line.totals = journal.totals;
    append(journal, line);
}

void journal_pauses_begin(journal_file& journal, const job_state& state, std::int64_t pause_ms,
                          std::int64_t first_left_ms) {
    if (journal.fd < 0 || journal.pauses_open) {
        return;
    }
    journal_line line = new_line(journal, journal_event::pauses_begin);
    line.cycle = state.cycles_done;
    line.first = state.pauses_done;
    line.count = std::max<std::int64_t>(state.settings.pauses_per_cycle, 0) - state.pauses_done;
    line.pause_ms = std::max<std::int64_t>(pause_ms, 0);
    line.last_due_ms = last_pause_due(line.time_ms, line.count, line.pause_ms, first_left_ms);
    line.resumed = state.pauses_done > 0 || first_left_ms >= 0;
    append(journal, line);
    journal.pauses_open = true;
}

void journal_pause_end(journal_file& journal, const job_state& state) {
    if (journal.fd < 0 || state.pauses_done + 1 < state.settings.pauses_per_cycle) {
        return;
    }
    journal_line line = new_line(journal, journal_event::pauses_end);
    line.cycle = state.cycles_done;
    line.count = std::max<std::int64_t>(state.settings.pauses_per_cycle, 0);
    append(journal, line);
    journal.pauses_open = false;
}

void journal_signal(journal_file& journal, journal_event event, int sig) {
    journal_line line = new_line(journal, event);
    line.signal = journal_signal_name(sig);
    append(journal, line);
}

void journal_done(journal_file& journal, std::int64_t elapsed_ms) {
    journal_line line = new_line(journal, journal_event::done);
    line.elapsed_ms = elapsed_ms;
    append(journal, line);
}

void journal_failed(journal_file& journal, const std::string& why) {
    journal_line line = new_line(journal, journal_event::failed);
    line.why = why;
    append(journal, line);
}

void journal_repaired(journal_file& journal, const std::string& records, pid_t pid,
                      const machine_identity& here) {
    if (journal.fd < 0) {
        return;
    }
    journal.start = std::max<std::int64_t>(journal.tail.last_start, 1);
    journal_line line = new_line(journal, journal_event::repaired);
    line.pid = pid;
    line.host = here.host;
    line.records = records;
    append(journal, line);
}

void sync_journal(journal_file& journal) {
    if (journal.fd < 0 || !journal.unsynced) {
        return;
    }
    if (fdatasync(journal.fd) != 0) {
        give_up(journal, "flushing to disk failed", errno);
        return;
    }
    journal.unsynced = false;
}

}  // namespace ostrel
