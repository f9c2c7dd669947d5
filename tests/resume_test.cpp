// End-to-end tests of the resumable job: the built program, stopped and started again in one
// job directory that holds a state file, with the stand-in probe logging each run and the
// progress it saw.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "job_course.hpp"
#include "job_harness.hpp"
#include "numbers.hpp"
#include "probe_invocation.hpp"
#include "state_file.hpp"

namespace {

// The harness is this file's vocabulary.
// NOLINTNEXTLINE(google-build-using-namespace)
using namespace job_harness;

constexpr const char* state_file = ostrel::state_file_name;
constexpr const char* temp_file = ostrel::state_temp_file_name;
constexpr const char* lock_file = ostrel::state_lock_file_name;
constexpr const char* no_leak_check = "ASAN_OPTIONS=detect_leaks=0";

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Whether the program can be run under strace here: not under another wrapper.
bool strace_usable() {
    return std::getenv("OSTREL_TEST_WRAPPER") == nullptr &&
           command_succeeds("strace -o /dev/null true >/dev/null 2>&1");
}

// The system calls of an strace log that name `name`, without their process id.
std::vector<std::string> calls_naming(const std::string& trace, const std::string& name) {
    std::vector<std::string> calls;
    for (const std::string& line : split_lines(trace)) {
        if (line.find(name) != std::string::npos) {
            calls.push_back(line.substr(line.find(' ') + 1));
        }
    }
    return calls;
}

// The values written to "progress", in order, in an strace log of writes with their paths (-y).
std::vector<std::string> progress_writes(const std::string& trace) {
    const std::string mark = "/progress>, \"";
    std::vector<std::string> values;
    for (const std::string& line : split_lines(trace)) {
        const std::size_t at = line.find(mark);
        if (at != std::string::npos) {
            const std::size_t from = at + mark.size();
            values.push_back(line.substr(from, line.find('"', from) - from));
        }
    }
    return values;
}

// A process blocked opening `fifo` for writing, until a reader opens it: it ends only then.
pid_t start_fifo_writer(const std::string& fifo) {
    const pid_t writer = fork();
    if (writer == 0) {
        _exit(open(fifo.c_str(), O_WRONLY) >= 0 ? 0 : 1);
    }
    EXPECT_GE(writer, 0) << std::strerror(errno);
    return writer;
}

// Nothing ever opened `fifo` for reading: its writer still waits, and no reader has it open.
// The writer is ended.
void expect_fifo_never_opened(pid_t writer, const std::string& fifo) {
    if (writer <= 0) {
        return;  // told as it could not be started
    }
    EXPECT_EQ(waitpid(writer, nullptr, WNOHANG), 0) << "the FIFO was opened for reading";
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    const int error = errno;
    EXPECT_LT(fd, 0) << "something has the FIFO open for reading";
    EXPECT_EQ(error, ENXIO) << std::strerror(error);
    if (fd >= 0) {
        close(fd);
    }
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
}

// The state of a job of `settings` at its start, as a start on another machine wrote it: no
// process of that start is looked for here.
ostrel::job_state killed_state(const ostrel::job_settings& settings) {
    ostrel::job_state state = ostrel::new_job(settings, wall_ms() - 60000);
    state.writer_pid = 1;
    state.writer.host = "elsewhere";
    return state;
}

struct resume : job {
    // A state as the job writes it, `lines` being its facts between the format line and "end".
    void put_state(const std::string& lines) const {
        put(state_file, "ostrel_ooniprobe state 1\n" + lines + "end\n");
    }

    [[nodiscard]] ostrel::job_state read_state() const {
        ostrel::job_state state;
        std::string why;
        const std::string text = get(state_file);
        EXPECT_EQ(ostrel::parse_job_state(text, state, &why), ostrel::state_reading::read)
            << text << why;
        return state;
    }

    // The state of a job of `settings` that is done.
    void expect_done_state(const char* settings) const {
        const ostrel::job_state state = read_state();
        EXPECT_TRUE(state.done);
        EXPECT_EQ(ostrel::format_settings(state.settings), settings);
        EXPECT_EQ(state.progress, "1.0");
        EXPECT_EQ(ostrel::impossible_state(state), "");
    }

    // Every entry's bytes, for a start that must change nothing.
    [[nodiscard]] std::vector<std::string> snapshot() const {
        std::vector<std::string> files;
        for (const std::string& name : entries(dir)) {
            files.push_back(name + "=" + get(name));
        }
        return files;
    }
};

TEST_F(resume, AnEmptyStateStartsASilentNewJobThatEndsDone) {
    put(settings_file, "2 3 0");
    put(state_file, "");
    const long long before = wall_ms();
    const run_result r = run();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(get("runs.log"), expected_runs("0.0 0.285714 0.571429"));
    expect_records("0", a_report, "1.0");
    expect_done_state("2 3 0");
    const ostrel::job_state state = read_state();
    EXPECT_GE(state.start_ms, before);
    EXPECT_LE(state.start_ms, wall_ms());
    EXPECT_EQ(entries(dir),
              (std::set<std::string>{probe_file, settings_file, report_file, result_file,
                                     "progress", "runs.log", "stderr.txt", state_file, lock_file}));
}

// The elapsed time runs from the job's first start, which the state keeps.
TEST_F(resume, ElapsedTimeIsFromTheFirstStart) {
    put(settings_file, "1 1 0");
    const long long first_start = wall_ms() - 3600000;
    put_state("settings 1 1 0\nstart_ms " + std::to_string(first_start) +
              "\ncycles_done 0\nruns_done 6\npauses_done 0\nrun none\npause none\n"
              "progress 0.0\ndone no\n");
    const run_result r = run();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(get("runs.log"), absent);  // every run was done
    const std::string report = get(report_file);
    const long long elapsed = std::stoll(report.substr(report.find("\n0;") + 3));
    EXPECT_GE(elapsed, 3600000);
    EXPECT_LT(elapsed, 3600000 + run_limit_ms);
    EXPECT_EQ(read_state().start_ms, first_start);
}

struct pause_case {
    const char* name;
    long long due_from_now_ms;
    long long least_ms;  // the start takes at least this long, and well under a second more
};

// A job of one cycle and one pause of 2 s, resumed in its pause.
TEST_F(resume, APauseUnderWayEndsWhenItWasDueButNeverLastsMoreThanOne) {
    const pause_case cases[] = {
        {"before its due time: sleeps the rest", 1000, 1000},
        {"after it: goes straight on", -5000, 0},
        {"due far ahead (clock set back): one whole pause", 86400000, 2000},
    };
    put(settings_file, "1 1 2");
    for (const pause_case& c : cases) {
        SCOPED_TRACE(c.name);
        forget(ostrel::progress_file_name);
        put_state(
            "settings 1 1 2\nstart_ms 1\ncycles_done 0\nruns_done 6\npauses_done 0\n"
            "run none\npause due " +
            std::to_string(wall_ms() + c.due_from_now_ms) + "\nprogress 0.0\ndone no\n");
        const run_result r = run();
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_GE(r.elapsed_ms, c.least_ms - 50);
        EXPECT_LT(r.elapsed_ms, c.least_ms + 900);
        EXPECT_EQ(get("runs.log"), absent);
        expect_records("0", a_report, "1.0");
        expect_done_state("1 1 2");
    }
}

// A start that may not go on says why and how to start over, and changes nothing at all.
TEST_F(resume, ARefusedStartSaysWhyAndTouchesNothing) {
    const std::string good_facts =
        "settings 2 3 0\nstart_ms 1\ncycles_done 1\nruns_done 2\npauses_done 0\nrun none\n"
        "pause none\nprogress 0.285714\ndone no\n";
    const struct {
        const char* name;
        const char* settings;
        std::string state;
        const char* line;  // after "ostrel_ooniprobe: ostrel_ooniprobe_state: "
    } cases[] = {
        {"settings changed", "2 3 1", "ostrel_ooniprobe state 1\n" + good_facts + "end\n",
         "the job began with the settings 2 3 0, but ostrel_ooniprobe_in0 now gives 2 3 1; "
         "restore them, or to start a new job here, empty ostrel_ooniprobe_state"},
        {"cut short", "2 3 0", "ostrel_ooniprobe state 1\n" + good_facts,
         "damaged: it ends before its line \"end\"; to start a new job here, empty "
         "ostrel_ooniprobe_state"},
        {"unknown version", "2 3 0", "ostrel_ooniprobe state 99\nsomething new\n",
         "it is of format version 99, newer than this program's 4: a newer program wrote it; run "
         "that one, or to start a new job here, empty ostrel_ooniprobe_state"},
        {"impossible for its settings", "2 1 0",
         "ostrel_ooniprobe state 1\n" +
             std::string(good_facts).replace(good_facts.find("2 3 0"), 5, "2 1 0") + "end\n",
         "damaged: its runs and pauses done do not fit a cycle of the job; to start a new job "
         "here, empty ostrel_ooniprobe_state"},
        // A time that no job could have written, whose elapsed time would overflow.
        {"start before the epoch", "2 3 0",
         "ostrel_ooniprobe state 1\n" +
             std::string(good_facts)
                 .replace(good_facts.find("start_ms 1"), 10, "start_ms -9223372036854775808") +
             "end\n",
         "damaged: its line \"start_ms\" is malformed; to start a new job here, empty "
         "ostrel_ooniprobe_state"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put(settings_file, c.settings);
        put(state_file, c.state);
        const std::vector<std::string> before = snapshot();
        const run_result r = run();
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, std::string("ostrel_ooniprobe: ostrel_ooniprobe_state: ") + c.line + "\n");
        EXPECT_EQ(snapshot(), before);
    }
}

TEST_F(resume, ADoneJobStartedAgainChangesNothing) {
    put(settings_file, "0 1 0");
    put(state_file, "");
    ASSERT_EQ(run().exit_code, 0);
    forget("runs.log");
    const std::vector<std::string> before = snapshot();
    const run_result r = run();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(snapshot(), before);
}

// A temporary file left by a start killed while writing, or put there by someone else as a
// link: removed, never written through, and replaced.
TEST_F(resume, ALeftoverTemporaryFileIsIgnoredAndReplaced) {
    put(settings_file, "0 1 0");
    put(state_file, "");
    put("elsewhere", "not to be written");
    for (const bool as_link : {false, true}) {
        SCOPED_TRACE(as_link ? "a link" : "a half-written state");
        put(state_file, "");
        if (as_link) {
            ASSERT_EQ(symlink("elsewhere", path(temp_file).c_str()), 0);
        } else {
            put(temp_file, "ostrel_ooniprobe state 1\nsettings 0 1");
        }
        const run_result r = run();
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, "");
        expect_done_state("0 1 0");
        EXPECT_EQ(get(temp_file), absent);
        EXPECT_EQ(get("elsewhere"), "not to be written");
    }
}

// The lock file's record as a start writes it over what it held, in place: the lock stays on it.
void overwrite(const std::string& path, const std::string& bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(close(fd), 0);
}

// A second start is refused, and told which start holds the lock as far as that is sure: the
// lock file's record, checked against that start's process where it runs on this machine.
TEST_F(resume, ASecondStartWhileTheFirstRunsIsRefusedAndToldWhoRunsIt) {
    put(settings_file, "0 1 0");
    put(state_file, "");
    started_program first = start({{}, split_words("STANDIN_SLEEP=0.5"), {}, false});
    ASSERT_TRUE(wait_until([this] { return get("standin.running") != absent; }));
    const std::string record = get(lock_file);
    ostrel::lock_holder holder;
    ASSERT_TRUE(ostrel::parse_lock_holder(record, holder)) << record;
    EXPECT_EQ(holder.pid, first.pid);
    EXPECT_TRUE(ostrel::in_this_namespace(holder.machine, ostrel::this_machine()));
    const std::string refused =
        "ostrel_ooniprobe: ostrel_ooniprobe_state.lock: locked: another start is running this "
        "job in this directory: ";
    const std::string first_named =
        "process " + std::to_string(first.pid) + " on " + holder.machine.host;
    ostrel::lock_holder far = holder;
    far.pid = 4242;
    far.machine.host = "node7";
    ostrel::lock_holder gone = holder;
    gone.pid = 2147483646;  // past any pid_max
    const struct {
        const char* name;
        std::string record;  // empty: as the first start wrote it
        bool stopped;
        std::string told;
    } cases[] = {
        {"running", "", false, first_named},
        {"stopped", "", true, first_named + ", suspended (stopped)"},
        {"an earlier start's record", ostrel::format_lock_holder(gone), false,
         "which one cannot be told"},
        {"a record cut short", record.substr(0, record.size() - 1), false,
         "which one cannot be told"},
        {"another machine's", ostrel::format_lock_holder(far), false,
         "process 4242 on node7, as the lock file records it; whether it is suspended cannot "
         "be told from this machine"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        overwrite(path(lock_file), c.record.empty() ? record : c.record);
        if (c.stopped) {
            kill(first.pid, SIGSTOP);
            ASSERT_TRUE(wait_until([&first] { return process_state(first.pid) == 'T'; }));
        }
        const run_result second = run("", "STANDIN_SLEEP=0.2");
        if (c.stopped) {
            kill(first.pid, SIGCONT);
        }
        EXPECT_EQ(second.exit_code, 1);
        EXPECT_EQ(second.err, refused + c.told + "\n");
    }
    const run_result r = finish_program(first);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(get("runs.log"), expected_runs("0.0"));  // no run twice, none overlapping
    expect_done_state("0 1 0");
}

// A state that cannot be written: at the start the job does not begin; later it is told once
// and the job goes on; at the end the job ends with status 1. A directory in the place of the
// temporary file does that, whoever runs the test.
TEST_F(resume, AStateThatCannotBeWrittenIsTold) {
    put(settings_file, "1 1 0");
    put(state_file, "");
    ASSERT_EQ(mkdir(path(temp_file).c_str(), 0755), 0);
    const run_result at_start = run();
    EXPECT_EQ(at_start.exit_code, 1);
    EXPECT_EQ(at_start.err, error_line(temp_file, "removing failed", EISDIR));
    EXPECT_EQ(get("runs.log"), absent);
    EXPECT_EQ(get(state_file), "");
    ASSERT_EQ(rmdir(path(temp_file).c_str()), 0);

    started_program program = start({{}, split_words("STANDIN_SLEEP=0.2"), {}, false});
    ASSERT_TRUE(wait_until([this] { return get("standin.running") != absent; }));
    ASSERT_EQ(mkdir(path(temp_file).c_str(), 0755), 0);
    const run_result later = finish_program(program);
    EXPECT_EQ(later.exit_code, 1);
    // Once while the job went on, once more for the final write.
    EXPECT_EQ(later.err, error_line(temp_file, "removing failed", EISDIR) +
                             error_line(temp_file, "removing failed", EISDIR));
    EXPECT_EQ(get("runs.log"), expected_runs("0.0"));
    expect_records("0", a_report, "1.0");
    // The last state written: the job started its first run.
    const ostrel::job_state state = read_state();
    EXPECT_FALSE(state.done);
    EXPECT_EQ(state.runs_done, 0);
}

// Root writes a read-only directory all the same: as root, the job runs as another user, in
// a directory of that user's.
TEST_F(resume, AReadOnlyDirectoryStopsAResumableJobAtTheStart) {
    std::vector<std::string> prefix;
    if (geteuid() == 0) {
        const std::string cannot = other_user_cannot_run(OSTREL_BINARY);
        if (!cannot.empty()) {
            GTEST_SKIP() << cannot;
        }
        prefix = as_other_user;
    }
    put(settings_file, "1 1 0");
    put(state_file, "");
    if (!prefix.empty()) {
        give_to_other_user(dir);
    }
    ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
    const run_result r = run_program(dir, {{}, {}, prefix, false});
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, error_line(lock_file, "cannot open", EACCES));
    EXPECT_EQ(get("runs.log"), absent);
}

// Without a state file or a journal the program looks for each, and that is all: under
// strace no call touches either name but the one look that finds it absent, a look that would
// open nothing, not even through a link, had the file been there.
TEST_F(resume, WithoutAStateFileOrAJournalOnlyTheirNamesAreLookedAt) {
    if (std::getenv("OSTREL_TEST_WRAPPER") != nullptr ||
        !command_succeeds("strace -o /dev/null true >/dev/null 2>&1")) {
        GTEST_SKIP() << "needs strace, and no wrapper around the program";
    }
    put(settings_file, "1 1 0");
    const std::string trace = path("trace.txt");
    const run_result r =
        run_program(dir, {{}, {no_leak_check}, {"strace", "-f", "-qq", "-o", trace}, false});
    EXPECT_EQ(r.exit_code, 0);
    for (const char* name : {ostrel::state_file_name, ostrel::journal_file_name}) {
        SCOPED_TRACE(name);
        std::vector<std::string> calls;
        for (const std::string& line : split_lines(get("trace.txt"))) {
            if (line.find(std::string("\"") + name) != std::string::npos) {
                calls.push_back(line.substr(line.find(' ') + 1));
            }
        }
        ASSERT_EQ(calls.size(), 1U) << get("trace.txt");
        EXPECT_NE(calls[0].find(std::string("openat(AT_FDCWD, \"") + name + "\", O_RDONLY"),
                  std::string::npos)
            << calls[0];
        for (const char* part : {"O_PATH", "O_NOFOLLOW", "ENOENT"}) {
            EXPECT_NE(calls[0].find(part), std::string::npos) << calls[0];
        }
        EXPECT_EQ(get(name), absent);
    }
    EXPECT_EQ(get(lock_file), absent);
}

// A state file that is not a regular file is refused with one line and never opened: a link is
// not followed, whether to a state or to a device, and a FIFO is not opened, so a writer that
// waits on it is not woken. Under strace the one call on the name is a look that opens nothing.
TEST_F(resume, AStateFileThatIsNotARegularFileIsRefusedUnopened) {
    const bool traced = strace_usable();
    if (!traced) {
        std::printf("without strace (or with a wrapper): the calls on the name are not checked\n");
    }
    const struct {
        const char* name;
        const char* kind;  // as the line names it
        void (*make)(const resume& t);
    } cases[] = {
        {"a link to a good state", "a symbolic link",
         [](const resume& t) {
             t.put("elsewhere", ostrel::format_job_state(killed_state({0, 1, 0})));
             ASSERT_EQ(symlink("elsewhere", t.path(state_file).c_str()), 0);
         }},
        {"a link to /dev/zero", "a symbolic link",
         [](const resume& t) { ASSERT_EQ(symlink("/dev/zero", t.path(state_file).c_str()), 0); }},
        {"a FIFO", "a FIFO",
         [](const resume& t) { ASSERT_EQ(mkfifo(t.path(state_file).c_str(), 0644), 0); }},
        {"a directory", "a directory",
         [](const resume& t) { ASSERT_EQ(mkdir(t.path(state_file).c_str(), 0755), 0); }},
    };
    put(settings_file, "0 1 0");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* name : {state_file, "elsewhere", "trace.txt"}) {
            forget(name);
        }
        c.make(*this);
        const bool fifo = std::string(c.kind) == "a FIFO";
        const pid_t writer = fifo ? start_fifo_writer(path(state_file)) : -1;
        const std::vector<std::string> before = snapshot();
        std::vector<std::string> prefix;
        if (traced) {
            prefix = {"strace", "-f", "-qq", "-o", path("trace.txt")};
        }
        const run_result r = run_program(dir, {{}, {no_leak_check}, prefix, false});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, std::string("ostrel_ooniprobe: ostrel_ooniprobe_state: not a regular "
                                     "file: ") +
                             c.kind + "\n");
        if (traced) {
            const std::vector<std::string> calls = calls_naming(get("trace.txt"), state_file);
            EXPECT_EQ(calls.size(), 1U) << get("trace.txt");
            for (const std::string& call : calls) {
                EXPECT_NE(call.find("O_PATH"), std::string::npos) << call;
                EXPECT_NE(call.find("O_NOFOLLOW"), std::string::npos) << call;
            }
            forget("trace.txt");
        }
        EXPECT_EQ(snapshot(), before);
        EXPECT_EQ(get("runs.log"), absent);
        if (fifo) {
            expect_fifo_never_opened(writer, path(state_file));
        }
    }
}

// ---- One start at a time ----

// Whatever is done to the lock file while a start runs, a second start is refused and touches
// nothing, and the first, its lock no longer the directory's lock file, stops before its next
// step with one line: its run ends but is not recorded as done, and nothing more runs.
TEST_F(resume, OneStartAtATimeWhateverIsDoneToTheLockFile) {
    const std::string lock_line = std::string("ostrel_ooniprobe: ") + lock_file;
    const struct {
        const char* name;
        void (*change)(const resume& t);
        std::string first_line;
    } cases[] = {
        {"removed", [](const resume& t) { ASSERT_EQ(unlink(t.path(lock_file).c_str()), 0); },
         lock_line + ": removed while this start held it\n"},
        {"replaced by another file",
         [](const resume& t) {
             t.put("new.lock", "");
             ASSERT_EQ(rename(t.path("new.lock").c_str(), t.path(lock_file).c_str()), 0);
         },
         lock_line + ": replaced while this start held it\n"},
        {"replaced by a link",
         [](const resume& t) {
             t.put("elsewhere", "");
             ASSERT_EQ(unlink(t.path(lock_file).c_str()), 0);
             ASSERT_EQ(symlink("elsewhere", t.path(lock_file).c_str()), 0);
         },
         lock_line + ": replaced while this start held it\n"},
    };
    put(settings_file, "0 1 0");
    // Only the first run is slow: the first start is in it while the lock file is changed.
    const char* env = "STANDIN_SLEEP=2 STANDIN_SLOW=im";
    const std::string first_run = split_lines(expected_runs("0.0")).front() + "\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* name : {state_file, lock_file, "elsewhere", "runs.log", "progress"}) {
            forget(name);
        }
        put(state_file, "");
        started_program first = start({{}, split_words(env), {}, false});
        ASSERT_TRUE(wait_until([this] { return get("standin.running") != absent; }));
        c.change(*this);
        const std::vector<std::string> before = snapshot();
        const run_result second = run("", env);
        EXPECT_EQ(second.exit_code, 1);
        // The record went with the lock file: who holds the lock cannot be told.
        EXPECT_EQ(second.err, lock_line +
                                  ": locked: another start is running this job in this "
                                  "directory: which one cannot be told\n");
        EXPECT_EQ(snapshot(), before);
        ASSERT_EQ(get("runs.log"), absent) << "the first run ended before the second start "
                                              "was refused: too slow a machine for this test";
        const run_result r = finish_program(first);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, c.first_line);
        EXPECT_EQ(get("runs.log"), first_run);
        const ostrel::job_state state = read_state();
        EXPECT_EQ(state.runs_done, 0);
        EXPECT_EQ(state.run, ostrel::run_record::under_way);
        EXPECT_EQ(get("progress"), "0.0");
    }
}

// ---- Killed at the end, started again ----

// A start killed at each write of the job's end: before its records, in the middle of one
// (emptied, not yet written), after each, and after the done record. Started again, the job
// ends done with every record whole, runs nothing again, and never writes "progress" a value
// below what it held (seen under strace, where there is one).
TEST_F(resume, AStartKilledAtTheEndEndsDoneAndProgressNeverGoesBack) {
    const bool traced = strace_usable();
    if (!traced) {
        std::printf("without strace (or with a wrapper): the values written are not checked\n");
    }
    const char* earlier_report = "1.00;x86_64-pc-linux-gnu\n0;5012\n";
    const struct {
        const char* name;
        const char* progress;  // as the killed start left the files
        const char* result;
        const char* report;
        bool done;
    } cases[] = {
        {"before the result", "0.500000", absent, absent, false},
        {"in the result's write", "0.500000", "", absent, false},
        {"after the result", "0.500000", "0", absent, false},
        {"in the report's write", "0.500000", "0", "", false},
        {"after the report", "0.500000", "0", earlier_report, false},
        {"in the write of 1.0", "", "0", earlier_report, false},
        {"after 1.0", "1.0", "0", earlier_report, false},
        {"after the done record", "1.0", "0", earlier_report, true},
    };
    put(settings_file, "1 1 0");  // six runs, then one pause: "0.500000"
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* name : {"progress", result_file, report_file, "trace.txt"}) {
            forget(name);
        }
        const std::pair<const char*, const char*> left[] = {
            {"progress", c.progress}, {result_file, c.result}, {report_file, c.report}};
        for (const auto& [name, bytes] : left) {
            if (std::string(bytes) != absent) {
                put(name, bytes);
            }
        }
        ostrel::job_state state = killed_state({1, 1, 0});
        state.cycles_done = 1;
        state.progress = "0.500000";
        if (c.done) {
            ostrel::end_job(state, 1234);
        }
        ASSERT_EQ(ostrel::impossible_state(state), "");
        put(state_file, ostrel::format_job_state(state));
        const std::vector<std::string> before = snapshot();
        std::vector<std::string> prefix;
        if (traced) {
            prefix = {"strace", "-f", "-qq", "-y", "-e", "trace=write", "-o", path("trace.txt")};
        }
        const run_result r = run_program(dir, {{}, {no_leak_check}, prefix, false});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, "");
        if (traced) {
            const std::string trace = get("trace.txt");
            forget("trace.txt");
            std::string held = c.progress;
            for (const std::string& written : progress_writes(trace)) {
                EXPECT_TRUE(held.empty() || std::stod(written) >= std::stod(held))
                    << written << " after " << held << " in\n"
                    << trace;
                held = written;
            }
        }
        if (c.done) {
            EXPECT_EQ(snapshot(), before);
        }
        EXPECT_EQ(get("runs.log"), absent);
        expect_records("0", a_report, "1.0");
        expect_done_state("1 1 0");
    }
}

// ---- On disk before the job says it is done ----

// The index of the first line of `lines` from `from` on that holds every one of `parts`;
// lines.size() if none.
std::size_t first_line_with(const std::vector<std::string>& lines,
                            const std::vector<std::string>& parts, std::size_t from = 0) {
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (std::all_of(parts.begin(), parts.end(), [&lines, i](const std::string& part) {
                return lines[i].find(part) != std::string::npos;
            })) {
            return i;
        }
    }
    return lines.size();
}

// The three records are written in place in their order, then each is flushed to disk with
// the directory that names them, and only then does anything say the job is done: its
// journal's done line, its done state, its exit. With and without a state file and a journal.
TEST_F(resume, TheRecordsAreOnDiskBeforeTheJobSaysItIsDone) {
    if (!strace_usable()) {
        GTEST_SKIP() << "needs strace, and no wrapper around the program";
    }
    const struct {
        const char* name;
        bool state;
        bool journal;
    } cases[] = {
        {"resumable, with a journal", true, true},
        {"no state, a journal", false, true},
        {"neither", false, false},
    };
    put(settings_file, "0 1 0");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* name : {state_file, ostrel::journal_file_name, "progress", result_file,
                                 report_file, lock_file, "trace.txt"}) {
            forget(name);
        }
        if (c.state) {
            put(state_file, "");
        }
        if (c.journal) {
            put(ostrel::journal_file_name, "");
        }
        const run_result r = run_program(
            dir, {{},
                  {no_leak_check},
                  {"strace", "-f", "-qq", "-y", "-e",
                   "trace=execve,write,fsync,fdatasync,rename,exit_group", "-o", path("trace.txt")},
                  false});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // The program's own calls: its pid begins the first line, its own execve.
        std::vector<std::string> trace = split_lines(get("trace.txt"));
        ASSERT_FALSE(trace.empty());
        const std::string program = trace[0].substr(0, trace[0].find(' ') + 1);
        trace.erase(std::remove_if(trace.begin(), trace.end(),
                                   [&program](const std::string& line) {
                                       return line.compare(0, program.size(), program) != 0;
                                   }),
                    trace.end());
        const std::string at = dir + "/";
        std::size_t flushed = 0;  // where the last of the records' flushes stands
        std::size_t written = 0;
        for (const char* name : {result_file, report_file, "progress"}) {
            SCOPED_TRACE(name);
            const std::string file = at + name + ">";
            const std::size_t write = first_line_with(trace, {"write(", file}, written);
            const std::size_t flush = first_line_with(trace, {"fsync(", file});
            ASSERT_LT(write, trace.size()) << get("trace.txt");
            EXPECT_LT(write, flush) << get("trace.txt");
            EXPECT_LT(flushed, flush);  // flushed after the records before it
            written = write;
            flushed = flush;
        }
        EXPECT_LT(first_line_with(trace, {"write(", at + "progress>"}),
                  first_line_with(trace, {"fsync(", at + result_file + ">"}))
            << "every record is written before the first is flushed";
        const std::size_t directory = first_line_with(trace, {"fsync(", dir + ">"}, flushed);
        EXPECT_LT(directory, trace.size()) << get("trace.txt");
        const std::size_t done_line = first_line_with(trace, {"journal>", "\\tdone\\t"});
        const std::size_t exit = first_line_with(trace, {"exit_group(0)"});
        EXPECT_EQ(done_line < trace.size(), c.journal);
        EXPECT_LT(directory, std::min(done_line, exit));
        if (c.state) {
            std::size_t last_rename = trace.size();
            for (std::size_t i = 0; i < trace.size(); ++i) {
                last_rename = trace[i].find("rename(") != std::string::npos ? i : last_rename;
            }
            EXPECT_LT(done_line, last_rename);
            EXPECT_LT(last_rename, exit);
            EXPECT_LT(first_line_with(trace, {"fdatasync(", "journal>"}, done_line), last_rename);
        }
        EXPECT_LT(exit, trace.size());
        expect_records("0", a_report, "1.0");
    }
}

// A flush that the file system refuses is a failed write of that record: of the result
// marker or the report, the job fails; of "progress", it is told and the job is done.
TEST_F(resume, AFailedFlushIsAFailedWriteOfItsRecord) {
    if (!strace_usable()) {
        GTEST_SKIP() << "needs strace, and no wrapper around the program";
    }
    const struct {
        int flush;  // which flush of the job's end fails: they come in this order
        int status;
        const char* line;
    } cases[] = {
        {1, 1, "result_0.dat: writing failed: Input/output error"},
        {2, 1, "ostrel_ooniprobe_out0: writing failed: Input/output error"},
        {3, 0, "progress: writing failed: Input/output error"},
        {4, 1, ".: flushing the job directory to disk failed: Input/output error"},
    };
    put(settings_file, "0 1 0");  // no state: the end's flushes are the job's only ones
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string inject = "inject=fsync:error=EIO:when=" + std::to_string(c.flush);
        const run_result r = run_program(
            dir, {{}, {no_leak_check}, {"strace", "-qq", "-o", "/dev/null", "-e", inject}, false});
        EXPECT_EQ(r.exit_code, c.status);
        EXPECT_EQ(r.err, std::string("ostrel_ooniprobe: ") + c.line + "\n");
        expect_records("0", a_report, "1.0");
    }
}

// ---- Records that a power cut lost ----

// What a record is made to hold before a start: as the done job left it, its bytes all
// NUL, taken away, or these bytes.
enum class made { whole, zeros, missing, bytes };
struct made_record {
    made kind;
    const char* bytes;
};
constexpr made_record kept{made::whole, ""};
constexpr made_record zeros{made::zeros, ""};
constexpr made_record gone{made::missing, ""};
constexpr made_record holding(const char* bytes) { return {made::bytes, bytes}; }

struct lost_case {
    const char* name;
    made_record records[3];  // result_0.dat, the report, progress
    const char* repaired;    // the journal's line; nullptr: nothing written at all
    const char* err;
    int status;
    bool older_state;  // done by a program that recorded no elapsed time
    bool journal;      // the journal, with its done line, is kept
};

struct lost_records : resume {
    const char* const names[3] = {result_file, report_file, "progress"};
    std::string whole[3];  // as the done job wrote them
    std::string state;

    // A done resumable job with a journal, then its records and state made as `c` says.
    void lay_out(const lost_case& c) {
        for (const char* name : {state_file, ostrel::journal_file_name, "progress", result_file,
                                 report_file, lock_file, "runs.log"}) {
            forget(name);
        }
        put(state_file, "");
        put(ostrel::journal_file_name, "");
        ASSERT_EQ(run().exit_code, 0);
        forget("runs.log");
        state = get(state_file);
        if (c.older_state) {  // as the second format wrote it
            state.replace(state.find("state 4"), 7, "state 2");
            state.erase(state.find("elapsed_ms"), state.find("end\n") - state.find("elapsed_ms"));
            put(state_file, state);
        }
        if (!c.journal) {
            forget(ostrel::journal_file_name);
        }
        for (std::size_t i = 0; i < 3; ++i) {
            whole[i] = get(names[i]);
            switch (c.records[i].kind) {
                case made::whole:
                    break;
                case made::zeros:
                    put(names[i], std::string(whole[i].size(), '\0'));
                    break;
                case made::missing:
                    forget(names[i]);
                    break;
                case made::bytes:
                    put(names[i], c.records[i].bytes);
                    break;
            }
        }
    }

    // What the check and the status make of the directory: a lost result or report is a
    // problem of both; a lost "progress", no record of the job's end, a warning of the check.
    void expect_views(const lost_case& c) const {
        const bool any = c.repaired != nullptr || c.status != 0;
        const bool lost = c.status != 0 || (any && std::string(c.repaired) != "progress");
        const run_result check = run_program(dir, {{"-q"}, {}, {}, false, OSTREL_CHECK_BINARY});
        EXPECT_EQ(check.exit_code, lost ? 1 : 0) << check.out;
        EXPECT_EQ(check.out.find("what a power cut leaves") != std::string::npos, any) << check.out;
        const run_result status =
            run_program(dir, {{"--json"}, {}, {}, false, OSTREL_STATUS_BINARY});
        EXPECT_EQ(status.exit_code, lost ? 1 : 0) << status.out;
        EXPECT_EQ(status.out.find(" lost)\"") != std::string::npos, lost) << status.out;
    }

    // The records named in the journal's last line, a repair by `pid`, are whole again.
    void expect_repaired(const lost_case& c, pid_t pid) const {
        for (std::size_t i = 0; i < 3; ++i) {
            if (std::string(c.repaired).find(names[i]) != std::string::npos) {
                EXPECT_EQ(get(names[i]), whole[i]) << names[i];
            }
        }
        if (c.journal) {
            const std::vector<std::string> journal = split_lines(get(ostrel::journal_file_name));
            ASSERT_FALSE(journal.empty());
            const std::vector<std::string> fields = ostrel::split_at(journal.back(), '\t');
            ASSERT_EQ(fields.size(), 7U) << journal.back();
            EXPECT_EQ(fields[1], "1");  // the start that did the job: a repair is none
            EXPECT_EQ(fields[2], "repaired");
            EXPECT_EQ(fields[3], std::to_string(pid));
            EXPECT_EQ(fields[5], c.repaired);
        }
        EXPECT_EQ(get(state_file), state);
    }
};

const char* const unknown_time =
    "ostrel_ooniprobe: ostrel_ooniprobe_out0: lost at a power cut, and its elapsed time is not "
    "known: not written again\n";

const lost_case lost_cases[] = {
    {"an empty marker", {holding(""), kept, kept}, "result_0.dat", "", 0, false, true},
    {"a report cut in its first line",
     {kept, holding("1.00;x86_64"), kept},
     "ostrel_ooniprobe_out0",
     "",
     0,
     false,
     true},
    {"all three of NUL bytes",
     {zeros, zeros, zeros},
     "result_0.dat,ostrel_ooniprobe_out0,progress",
     "",
     0,
     false,
     false},
    {"progress cut short", {kept, kept, holding("1.")}, "progress", "", 0, false, true},
    {"other bytes",
     {holding("1"), holding("a report of mine\n"), holding("0.5")},
     nullptr,
     "",
     0,
     false,
     true},
    {"taken away", {gone, gone, gone}, nullptr, "", 0, false, true},
    {"missing beside an older done state",
     {gone, gone, kept},
     "result_0.dat,ostrel_ooniprobe_out0",
     "",
     0,
     true,
     true},
    {"the report's time known nowhere",
     {gone, gone, kept},
     "result_0.dat",
     unknown_time,
     1,
     true,
     false},
};

// A done job whose records a power cut left cut short gets them back, byte for byte, from a
// start: the check and the status tell the loss until then. What else is there (other bytes,
// a record taken away) is the operator's, and a start touches nothing.
TEST_F(lost_records, AStartWritesThemAgain) {
    put(settings_file, "0 1 0");
    put(ostrel::probe_configuration_name, "");  // so that a check finds nothing else amiss
    for (const lost_case& c : lost_cases) {
        SCOPED_TRACE(c.name);
        lay_out(c);
        expect_views(c);
        const std::vector<std::string> before = snapshot();
        started_program start = start_program(dir, {});
        const run_result r = finish_program(start);
        EXPECT_EQ(r.exit_code, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(get("runs.log"), absent);
        if (c.repaired == nullptr && c.status == 0) {
            EXPECT_EQ(snapshot(), before);  // the lock file's absence included
            continue;
        }
        expect_repaired(c, start.pid);
        if (c.status == 0) {
            EXPECT_EQ(run_program(dir, {{"-q"}, {}, {}, false, OSTREL_CHECK_BINARY}).exit_code, 0);
            EXPECT_EQ(run_program(dir, {{"-q"}, {}, {}, false, OSTREL_STATUS_BINARY}).exit_code, 0);
        }
    }
}

// A record that is a link or a FIFO is left as it is and never opened, even beside a state
// that would count a missing record as lost.
TEST_F(resume, ALinkOrAFifoInARecordsPlaceIsNotRepaired) {
    put(settings_file, "0 1 0");
    put(state_file, "");
    ASSERT_EQ(run().exit_code, 0);
    forget("runs.log");
    put("mine", "");
    forget(result_file);
    ASSERT_EQ(symlink("mine", path(result_file).c_str()), 0);
    forget(report_file);
    ASSERT_EQ(mkfifo(path(report_file).c_str(), 0600), 0);
    const pid_t writer = start_fifo_writer(path(report_file));
    const std::vector<std::string> before = snapshot();
    const run_result r = run();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(get("mine"), "");
    expect_fifo_never_opened(writer, path(report_file));
}

// ---- Stopped at random instants, and started again until the job is done ----

enum class stop_kind {
    program_sigkill,     // the program alone: its run lives on
    everything_sigkill,  // every process of the job at once, as a reboot does
    program_sigterm,     // a stop it acts on
    pid1_namespace,      // the program as PID 1 of a pid namespace, which is killed whole
};

struct stop_case {
    const char* name;
    stop_kind kind;
};

std::ostream& operator<<(std::ostream& os, const stop_case& c) { return os << c.name; }

struct restarted : resume, testing::WithParamInterface<stop_case> {};

// The runs of `log` must be the job's runs in order, with a run repeated only right after
// itself (it ended, but its record did not make it), never one missing, none beside another.
void expect_runs_in_order(const std::string& log, const std::string& expected, int starts) {
    const std::vector<std::string> runs = split_lines(log);
    const std::vector<std::string> want = split_lines(expected);
    ASSERT_FALSE(want.empty());
    std::size_t at = 0;
    int repeats = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        ASSERT_NE(runs[i], "overlapping run") << log;
        if (i > 0 && runs[i] == runs[i - 1]) {
            ++repeats;
            continue;
        }
        ASSERT_LT(at, want.size()) << log;
        ASSERT_EQ(runs[i], want[at]) << "run " << i << " of\n" << log;
        ++at;
    }
    EXPECT_EQ(at, want.size()) << log;
    EXPECT_LT(repeats, starts);
}

TEST_P(restarted, TheJobCompletesWithEveryRunInOrderAndNothingLost) {
    const stop_case& c = GetParam();
    std::vector<std::string> prefix;
    if (c.kind == stop_kind::pid1_namespace) {
        if (!pid_namespace_allowed()) {
            GTEST_SKIP() << "this machine does not allow a new process namespace (unshare --pid)";
        }
        prefix = pid_namespace;
    }
    const char* settings = "1 2 1";  // 12 runs, 2 pauses of 1 s
    put(settings_file, settings);
    put(state_file, "");
    restart_loop loop;
    loop.seed = 20261215U + static_cast<unsigned>(c.kind);
    loop.start = {{}, {"STANDIN_SLEEP=0.02", "STANDIN_KILLED=1", no_leak_check}, prefix, false};
    loop.stop = [&c](started_program& program) {
        switch (c.kind) {
            case stop_kind::program_sigkill:
                kill(program.pid, SIGKILL);
                break;
            case stop_kind::everything_sigkill:
            case stop_kind::pid1_namespace:
                EXPECT_TRUE(kill_everything(program.pid));
                break;
            case stop_kind::program_sigterm:
                kill(program.pid, SIGTERM);
                break;
        }
    };
    double highest_progress = 0;
    loop.after_each = [&](const run_result& r, int /*starts*/) {
        if (r.exit_code != 0 && c.kind == stop_kind::program_sigterm) {
            EXPECT_EQ(r.exit_code, 128 + SIGTERM) << r.err;
        }
        // Whatever the instant: a whole state, never a damaged one; progress never back.
        const std::string text = get(state_file);
        if (!text.empty()) {
            ostrel::job_state state;
            std::string why;
            ASSERT_EQ(ostrel::parse_job_state(text, state, &why), ostrel::state_reading::read)
                << text << why;
            EXPECT_EQ(ostrel::impossible_state(state), "") << text;
        }
        const std::string progress = get("progress");
        if (progress != absent && !progress.empty()) {  // empty for an instant as it is written
            EXPECT_GE(std::stod(progress), highest_progress);
            highest_progress = std::max(highest_progress, std::stod(progress));
        }
    };
    const restart_outcome done = restart_until_done(*this, loop);
    const int starts = done.starts;
    ASSERT_EQ(done.exit_code, 0) << starts << " starts";
    expect_runs_in_order(get("runs.log"), expected_runs("0.0 0.333333"), starts);
    expect_records("0", a_report, "1.0");
    expect_done_state(settings);
    EXPECT_EQ(get(temp_file), absent);
}

const stop_case stop_cases[] = {
    {"ProgramSigkill", stop_kind::program_sigkill},
    {"EverythingSigkill", stop_kind::everything_sigkill},
    {"ProgramSigterm", stop_kind::program_sigterm},
    {"Pid1NamespaceSigkill", stop_kind::pid1_namespace},
};

INSTANTIATE_TEST_SUITE_P(resume, restarted, testing::ValuesIn(stop_cases),
                         [](const testing::TestParamInfo<stop_case>& param_info) {
                             return std::string(param_info.param.name);
                         });

// A run that an earlier start left going, whatever the state managed to record of it: the
// state of the second format as written (its run under way), or as a full disk left it (no
// run under way), or a state of the first format naming the run's shell, or a run being
// started before its shell was recorded. The next start finds it by what only a run of this
// job directory has, and stops it before its own.
struct left_run_case {
    const char* name;
    const char* run_line;  // with {shell} and {since} filled in; nullptr: the state as written
    bool first_format;
};

std::ostream& operator<<(std::ostream& os, const left_run_case& c) { return os << c.name; }

struct left_run : resume, testing::WithParamInterface<left_run_case> {};

// The line of a state that an earlier start wrote on this machine, in this boot.
std::string writer_line() {
    const ostrel::machine_identity here = ostrel::this_machine();
    return "writer 1 " + ostrel::state_word(here.host) + " " + ostrel::state_word(here.boot_id) +
           " " + std::to_string(here.pid_namespace) + "\n";
}

TEST_P(left_run, IsStoppedBeforeAnyNewRun) {
    const left_run_case& c = GetParam();
    put(settings_file, "0 1 0");
    put(state_file, "");
    started_program first =
        start({{}, split_words("STANDIN_SLEEP=30 STANDIN_KILLED=1 STANDIN_SIGNALS=1"), {}, false});
    ASSERT_TRUE(wait_until([this] { return in_run(); }));
    // The program started before its run's shell: its start time is no later than the shell's.
    const std::string since = stat_field(first.pid, 22);
    const pid_t earlier_probe = probe_pid();
    const pid_t limiter = parent_of(earlier_probe);
    const pid_t shell = parent_of(limiter) == first.pid ? limiter : parent_of(limiter);
    kill(first.pid, SIGKILL);
    finish_program(first);
    ASSERT_TRUE(wait_until([earlier_probe] { return process_state(earlier_probe) == 'S'; }));
    if (c.run_line != nullptr) {
        std::string run_line = c.run_line;
        const auto fill = [&run_line](const std::string& slot, const std::string& value) {
            const std::size_t at = run_line.find(slot);
            if (at != std::string::npos) {
                run_line.replace(at, slot.size(), value);
            }
        };
        fill("{shell}", std::to_string(shell));
        fill("{since}", c.first_format && std::string(c.run_line).find("shell") != std::string::npos
                            ? stat_field(shell, 22)
                            : since);
        const std::string facts =
            "settings 0 1 0\nstart_ms 1\ncycles_done 0\nruns_done 0\npauses_done 0\n" +
            std::string(c.first_format ? "" : writer_line()) + run_line +
            "\npause none\nprogress 0.0\ndone no\nend\n";
        put(state_file,
            std::string("ostrel_ooniprobe state ") + (c.first_format ? "1" : "2") + "\n" + facts);
    }
    const run_result r = run("", "STANDIN_KILLED=1");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(wait_until([earlier_probe] { return ended_or_gone(earlier_probe); }, 1000));
    // Asked to end; SIGCONT beside it, in either order (see the stand-in).
    EXPECT_NE(get("signals.log").find("TERM\n"), std::string::npos) << get("signals.log");
    EXPECT_EQ(get("runs.log"), expected_runs("0.0"));
    expect_done_state("0 1 0");
}

INSTANTIATE_TEST_SUITE_P(
    resume, left_run,
    testing::Values(left_run_case{"RecordedUnderWay", nullptr, false},
                    left_run_case{"NotRecordedAsTheDiskWasFull", "run none", false},
                    left_run_case{"FirstFormatShell", "run shell {shell} {since}", true},
                    left_run_case{"FirstFormatStarting", "run starting {since}", true}),
    [](const testing::TestParamInfo<left_run_case>& param_info) {
        return std::string(param_info.param.name);
    });

// A suspended start killed outright leaves its run stopped, its hour on hold; the next start
// ends it before its own runs.
TEST_F(resume, TheStoppedRunOfAKilledSuspendedStartIsEndedByTheNextStart) {
    put(settings_file, "0 1 0");
    put(state_file, "");
    started_program first =
        start({{}, split_words("STANDIN_SLEEP=30 STANDIN_KILLED=1 STANDIN_SIGNALS=1"), {}, false});
    ASSERT_TRUE(wait_until([this] { return in_run(); }));
    const pid_t earlier_probe = probe_pid();
    kill(first.pid, SIGTSTP);
    ASSERT_TRUE(wait_until(
        [&] { return process_state(first.pid) == 'T' && process_state(earlier_probe) == 'T'; }));
    kill(first.pid, SIGKILL);
    finish_program(first);
    pause_ms(300);
    EXPECT_EQ(process_state(earlier_probe), 'T') << "the run did not stay stopped";
    const run_result r = run("", "STANDIN_KILLED=1");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(wait_until([earlier_probe] { return ended_or_gone(earlier_probe); }, 1000));
    // Ended by a signal, never let finish: SIGTERM, or SIGHUP from the kernel when its shell
    // ended first and left the rest of the run stopped in an orphaned process group.
    EXPECT_NE(get("signals.log"), absent);
    EXPECT_EQ(get("runs.log"), expected_runs("0.0"));
    expect_done_state("0 1 0");
}

// A state file is plain text in a directory: it cannot make a start signal a process that is
// not a run of this job directory. Neither a process that a state of the first format names,
// nor a process that runs a run's command line in another directory or as another user, is
// touched.
TEST_F(resume, AStateNamesNoProcessThatAStartSignals) {
    put(settings_file, "0 1 0");
    const std::string command = ostrel::format_probe_commands()[0];
    const std::string elsewhere = dir + "/elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    // A `timeout` that only waits: the shell that runs it keeps a run's very command line.
    write_file(elsewhere + "/timeout", "#!/bin/sh\nexec sleep 30\n");
    ASSERT_EQ(chmod((elsewhere + "/timeout").c_str(), 0755), 0);
    const std::string search = "PATH=" + elsewhere + ":" + std::getenv("PATH");
    const bool as_root = geteuid() == 0;
    // Each in a session of its own, as a run is: a sleep, a run's command line elsewhere,
    // and (as root) a run's command line here as another user.
    const auto spawn = [&](const std::string& where, const char* shell_command, uid_t uid) {
        const pid_t pid = fork();
        if (pid == 0) {
            setsid();
            if (chdir(where.c_str()) != 0 || putenv(const_cast<char*>(search.c_str())) != 0 ||
                (uid != 0 && setuid(uid) != 0)) {
                _exit(126);
            }
            execl("/bin/sh", "sh", "-c", shell_command, static_cast<char*>(nullptr));
            _exit(127);
        }
        sessions.push_back(pid);
        return pid;
    };
    std::vector<pid_t> bystanders = {spawn(elsewhere, "exec sleep 30", 0),
                                     spawn(elsewhere, command.c_str(), 0)};
    if (as_root) {
        ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
        bystanders.push_back(spawn(dir, command.c_str(), other_user));
    }
    pause_ms(300);
    for (const pid_t pid : bystanders) {
        ASSERT_FALSE(ended_or_gone(pid)) << pid;
    }
    // The first format named a run's shell by its id and start time: here, the sleep's.
    const pid_t named = bystanders[0];
    put_state(
        "settings 0 1 0\nstart_ms 1\ncycles_done 0\nruns_done 0\npauses_done 0\n"
        "run shell " +
        std::to_string(named) + " " + stat_field(named, 22) +
        "\npause none\nprogress 0.0\ndone no\n");
    const run_result r = run();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(get("runs.log"), expected_runs("0.0"));
    for (const pid_t pid : bystanders) {
        EXPECT_FALSE(ended_or_gone(pid)) << "process " << pid << " was ended";
        EXPECT_NE(process_state(pid), 'T') << "process " << pid << " was stopped";
    }
    if (!as_root) {
        std::printf("not root: the case of another user's process is left out\n");
    }
}

// Stopping an earlier start's run is part of the start: a stop signal meanwhile counts as a
// second stop, kills what is left of that run at once, and ends the job by the signal.
TEST_F(resume, AStopWhileAnEarlierRunIsStoppedEndsTheJobAtOnce) {
    put(settings_file, "0 1 0");
    put(state_file, "");
    started_program first =
        start({{},
               split_words("STANDIN_SLEEP=30 STANDIN_KILLED=1 STANDIN_SIGNALS=ignore-term"),
               {},
               false});
    ASSERT_TRUE(wait_until([this] { return in_run(); }));
    const pid_t earlier_probe = probe_pid();
    kill(first.pid, SIGKILL);
    finish_program(first);
    started_program second = start({{}, split_words("STANDIN_KILLED=1"), {}, false});
    // The earlier run was asked to stop, and ignores it.
    ASSERT_TRUE(
        wait_until([this] { return get("signals.log").find("TERM") != std::string::npos; }));
    const long long stop_ms = wall_ms();
    kill(second.pid, SIGTERM);
    const run_result r = finish_program(second);
    EXPECT_EQ(r.exit_code, 128 + SIGTERM);
    EXPECT_EQ(r.err, stopped_line("SIGTERM"));
    // Well within the grace it would otherwise have waited.
    EXPECT_LT(wall_ms() - stop_ms, grace_ms - 1000);
    EXPECT_TRUE(wait_until([earlier_probe] { return ended_or_gone(earlier_probe); }, 1000));
    EXPECT_EQ(get("runs.log"), absent);
}

}  // namespace
