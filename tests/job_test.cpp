// End-to-end tests: the built program runs in a fresh job directory, with a
// stand-in probe (fixtures/standin_probe.sh) that logs every run to runs.log.
//
// OSTREL_TEST_WRAPPER, when set, is put in front of the program's command line
// (split at spaces), e.g. "valgrind -q --error-exitcode=99", so that the same
// tests check the program under such a tool.

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr const char* probe_file = "ooniprobe_v3.10.0-beta.3_x86_64-pc-linux-gnu";
constexpr const char* settings_file = "ostrel_ooniprobe_in0";
constexpr const char* report_file = "ostrel_ooniprobe_out0";
constexpr const char* result_file = "result_0.dat";
constexpr const char* absent = "(absent)";

const char* const groups[] = {"im",          "circumvention", "unattended",
                              "performance", "middlebox",     "experimental"};

// Long enough for a sanitized or valgrind-run program on a busy machine; a
// program that sleeps when it should not is stopped here instead of hanging.
constexpr int run_limit_ms = 20000;

long long wall_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr) << path << ": " << std::strerror(errno);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size()) << path;
    ASSERT_EQ(std::fclose(file), 0) << path;
}

// The exact bytes of a regular file; a marker for anything else, so that
// comparisons show what is there instead of failing on the read.
std::string read_file(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return absent;
    }
    if (!S_ISREG(st.st_mode)) {
        return "(not a regular file)";
    }
    std::string bytes;
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        return "(unreadable)";
    }
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        bytes.append(buffer, got);
    }
    static_cast<void>(std::fclose(file));
    return bytes;
}

std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> names;
    DIR* stream = opendir(dir.c_str());
    if (stream == nullptr) {
        return names;
    }
    while (const dirent* entry = readdir(stream)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.insert(name);
        }
    }
    closedir(stream);
    return names;
}

int remove_entry(const char* path, const struct stat* /*info*/, int /*type*/, FTW* /*walk*/) {
    return std::remove(path);
}

// Words parted by spaces; tables give lists as such strings so that they stay constant data.
std::vector<std::string> split_words(const char* text) {
    std::vector<std::string> words;
    std::istringstream stream(text == nullptr ? "" : text);
    for (std::string word; stream >> word;) {
        words.emplace_back(word);
    }
    return words;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (std::string& s : strings) {
        pointers.emplace_back(s.data());
    }
    pointers.emplace_back(nullptr);
    return pointers;
}

struct run_result {
    int exit_code = -1;  // 128 + signal number if killed
    std::string out;
    std::string err;
    long long elapsed_ms = 0;  // wall time from before the start to after the end
};

// Starts the program in `dir` with `args`, the test's environment plus `env`
// ("NAME=value" words), stdin from /dev/null and the given output streams.
pid_t start_program(const std::string& dir, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, int out_fd, int err_fd) {
    std::vector<std::string> argv = split_words(std::getenv("OSTREL_TEST_WRAPPER"));
    argv.emplace_back(OSTREL_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envp;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "STANDIN_", 8) != 0) {  // only what a test asks for
            envp.emplace_back(*entry);
        }
    }
    envp.insert(envp.end(), env.begin(), env.end());
    std::vector<char*> argv_c = c_strings(argv);
    std::vector<char*> envp_c = c_strings(envp);
    const pid_t pid = fork();
    if (pid == 0) {
        // Its own process group, so that a run past its limit is stopped whole.
        setpgid(0, 0);
        const int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0 ||
            chdir(dir.c_str()) != 0) {
            _exit(126);
        }
        execvpe(argv_c[0], argv_c.data(), envp_c.data());
        _exit(127);
    }
    return pid;
}

// Reads both streams until every process holding them has closed them.
void collect_output(int out_fd, int err_fd, long long deadline, run_result& result) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_streams = 2;
    while (open_streams > 0 && wall_ms() < deadline) {
        if (poll(fds, 2, static_cast<int>(deadline - wall_ms())) < 0 && errno != EINTR) {
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
}

// The exit code (128 + signal if killed); a program still running at the
// deadline is killed with all it started, and the test fails.
int wait_for_exit(pid_t pid, long long deadline) {
    int status = 0;
    pid_t waited = 0;
    while ((waited = waitpid(pid, &status, WNOHANG)) == 0 && wall_ms() < deadline) {
        usleep(1000);
    }
    if (waited != pid) {
        kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the program did not finish within " << run_limit_ms << " ms";
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

run_result run_program(const std::string& dir, const std::vector<std::string>& args,
                       const std::vector<std::string>& env) {
    run_result result;
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return result;
    }
    const long long start = wall_ms();
    const long long deadline = start + run_limit_ms;
    const pid_t pid = start_program(dir, args, env, out_pipe[1], err_pipe[1]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid > 0) {
        collect_output(out_pipe[0], err_pipe[0], deadline, result);
        result.exit_code = wait_for_exit(pid, deadline);
    } else {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
    }
    result.elapsed_ms = wall_ms() - start;
    close(out_pipe[0]);
    close(err_pipe[0]);
    return result;
}

// runs.log as the stand-in writes it, one cycle for each word of
// `progress_seen` (what "progress" held as that cycle's runs started).
std::string expected_runs(const char* progress_seen) {
    std::string log;
    for (const std::string& progress : split_words(progress_seen)) {
        for (const char* group : groups) {
            log += std::string("[--config=ooniprobe_v3.10.0-beta.3.conf][run][") + group +
                   "][--software-name=Ostrel-ooniprobe][--software-version=1.0.0] progress=" +
                   progress + "\n";
        }
    }
    return log.empty() ? absent : log;  // no run, no log
}

// What the stand-in's runs add to stderr.txt over `cycles` cycles.
std::string expected_probe_stderr(std::size_t cycles) {
    std::string text;
    for (std::size_t cycle = 0; cycle < cycles; ++cycle) {
        for (const char* group : groups) {
            text += std::string("stand-in stderr ") + group + "\n";
        }
    }
    return text.empty() ? absent : text;  // no run, no file
}

// Stands for any well-formed output report: its elapsed time varies.
constexpr const char* a_report = "(a report)";

std::string as_record(const std::string& text) {
    static const std::regex report("1\\.00;x86_64-pc-linux-gnu\n0;[0-9]+\n");
    return std::regex_match(text, report) ? a_report : text;
}

// How many lines `text` has; each must name `name`.
int count_lines_naming(const std::string& text, const std::string& name) {
    std::istringstream lines(text);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        EXPECT_NE(line.find(name), std::string::npos) << line;
    }
    return count;
}

std::string error_line(const std::string& name, const char* what, int error) {
    return "ostrel_ooniprobe: " + name + ": " + what + ": " + std::strerror(error) + "\n";
}

struct job : testing::Test {
    std::string dir;  // NOLINT(misc-non-private-member-variables-in-classes): test bodies use it

    void SetUp() override {
        char name[] = "/tmp/ostrel_job_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr) << std::strerror(errno);
        dir = name;
        const std::string probe = read_file(std::string(OSTREL_FIXTURES) + "/standin_probe.sh");
        ASSERT_NE(probe, absent);
        put(probe_file, probe);
        ASSERT_EQ(chmod(path(probe_file).c_str(), 0755), 0);
    }

    void TearDown() override {
        if (!dir.empty()) {
            nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
        }
    }

    [[nodiscard]] std::string path(const std::string& name) const { return dir + "/" + name; }
    void put(const std::string& name, const std::string& bytes) const {
        write_file(path(name), bytes);
    }
    [[nodiscard]] std::string get(const std::string& name) const { return read_file(path(name)); }
    [[nodiscard]] run_result run(const char* args = "", const char* env = "") const {
        return run_program(dir, split_words(args), split_words(env));
    }

    // The three records at the end of a job; nullptr leaves one unchecked.
    void expect_records(const char* result, const char* report, const char* progress) const {
        const std::pair<const char*, const char*> records[] = {
            {result_file, result}, {report_file, report}, {"progress", progress}};
        for (const auto& [name, expected] : records) {
            if (expected != nullptr) {
                EXPECT_EQ(as_record(get(name)), expected) << name;
            }
        }
    }

    // The stand-in's standard output must be thrown away, never kept anywhere.
    void expect_probe_stdout_nowhere(const run_result& r) const {
        EXPECT_EQ(r.out, "");
        for (const std::string& name : entries(dir)) {
            if (name != probe_file) {  // the script holds the text it prints
                EXPECT_EQ(get(name).find("stand-in stdout"), std::string::npos) << name;
            }
        }
    }
};

struct job_case {
    const char* name;
    const char* settings;
    const char* progress_seen;  // at the start of each cycle
    const char* args;
    const char* env;
};

std::ostream& operator<<(std::ostream& os, const job_case& c) { return os << c.name; }

// The value after pause k of a job with n pauses in all is k/(n+1), "%f".
const job_case job_cases[] = {
    // Each run takes a while here: a run that was not waited for would overlap the next.
    {"TwoPausesThreeCycles", "2 3 0", "0.0 0.285714 0.571429", "", "STANDIN_SLEEP=0.02"},
    {"OnePauseFourCycles", "1 4 0", "0.0 0.200000 0.400000 0.600000", "", ""},
    {"NoCycle", "3 0 0", "", "", ""},
    {"NoPause", "0 2 0", "0.0 0.0", "", ""},
    {"TwoNumbersOnly", "0\n1", "0.0", "", ""},  // The default pause length is never used.
    {"SignsAndTrailingWords", "+1\n2 -0 words", "0.0 0.333333", "", ""},
    {"NegativePause", "1 1 -5", "0.0", "", ""},  // No pause, rather than years of one.
    {"ArgumentsIgnored", "1 1 0", "0.0", "--help x", ""},
};

struct whole_job : job, testing::WithParamInterface<job_case> {};

TEST_P(whole_job, RunsEveryGroupAndRecordsTheEnd) {
    const job_case& c = GetParam();
    put(settings_file, c.settings);
    const run_result r = run(c.args, c.env);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    const std::size_t cycles = split_words(c.progress_seen).size();
    EXPECT_EQ(get("runs.log"), expected_runs(c.progress_seen));
    EXPECT_EQ(get("stderr.txt"), expected_probe_stderr(cycles));
    expect_records("0", a_report, "1.0");
    expect_probe_stdout_nowhere(r);
    std::set<std::string> expected = {probe_file, settings_file, report_file, result_file,
                                      "progress"};
    if (cycles > 0) {
        expected.insert({"runs.log", "stderr.txt"});
    }
    EXPECT_EQ(entries(dir), expected);
}

INSTANTIATE_TEST_SUITE_P(job, whole_job, testing::ValuesIn(job_cases),
                         [](const testing::TestParamInfo<job_case>& param_info) {
                             return std::string(param_info.param.name);
                         });

TEST_F(job, ProbeErrorOutputIsOnlyAppended) {
    const std::string earlier = "kept from an earlier job\n";
    put("stderr.txt", earlier);
    put(settings_file, "0 1 0");
    for (std::size_t jobs = 1; jobs <= 2; ++jobs) {
        SCOPED_TRACE(testing::Message() << "job " << jobs);
        const run_result r = run();
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(get("stderr.txt"), earlier + expected_probe_stderr(jobs));
        expect_probe_stdout_nowhere(r);
    }
}

TEST_F(job, MissingProbeDoesNotStopTheJob) {
    ASSERT_EQ(unlink(path(probe_file).c_str()), 0);
    put(settings_file, "1 2 0");
    const run_result r = run();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out + r.err, "");
    // Every run was tried: each leaves one complaint about the missing probe.
    EXPECT_EQ(count_lines_naming(get("stderr.txt"), probe_file), 12);
    expect_records("0", a_report, "1.0");
}

// The shell cannot open the probe's error file, so it runs no probe and says so
// on the program's own standard error; the job itself is not stopped by it.
TEST_F(job, UnwritableProbeErrorFileLeavesTheShellComplaining) {
    ASSERT_EQ(mkdir(path("stderr.txt").c_str(), 0755), 0);
    put(settings_file, "0 1 0");
    const run_result r = run();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(count_lines_naming(r.err, "stderr.txt"), 6);
    EXPECT_EQ(get("runs.log"), absent);
    expect_records("0", a_report, "1.0");
}

// Missing, or a directory (which opens but cannot be read).
struct unreadable_settings : job, testing::WithParamInterface<bool> {};

TEST_P(unreadable_settings, StopTheJobBeforeItStarts) {
    const bool as_directory = GetParam();
    if (as_directory) {
        ASSERT_EQ(mkdir(path(settings_file).c_str(), 0755), 0);
    }
    const std::set<std::string> before = entries(dir);
    const run_result r = run();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, as_directory ? error_line(settings_file, "cannot read", EISDIR)
                                  : error_line(settings_file, "cannot open for reading", ENOENT));
    EXPECT_EQ(entries(dir), before);  // no probe run, no file written
}

INSTANTIATE_TEST_SUITE_P(job, unreadable_settings, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param_info) {
                             return std::string(param_info.param ? "Directory" : "Missing");
                         });

TEST_F(job, ElapsedTimeCoversThePauses) {
    put(settings_file, "1 1 1");
    const run_result r = run();
    EXPECT_EQ(r.exit_code, 0);
    const std::string report = get(report_file);
    ASSERT_EQ(as_record(report), a_report) << report;
    const long long elapsed = std::stoll(report.substr(report.find('\n') + 3));
    EXPECT_GE(elapsed, 1000);
    EXPECT_LE(elapsed, r.elapsed_ms);
}

TEST_F(job, StaleRecordsAreReplacedWhole) {
    put("progress", "0.987654 left over from a job that did not finish");
    put(result_file, "0123456789");
    put(report_file, std::string(4096, 'x') + "\n0;123456789\n");
    put(settings_file, "0 1 0");
    const run_result r = run();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(get("runs.log"), expected_runs("0.0"));
    expect_records("0", a_report, "1.0");
}

struct failure_case {
    const char* name;
    const char* broken;  // the file that cannot be written
    bool as_directory;   // else a symbolic link to /dev/full
    int exit_code;
    const char* settings;
    const char* progress_seen;  // "-": not a regular file
    // The records at the end; nullptr for the broken one.
    const char* result;
    const char* report;
    const char* progress;
};

std::ostream& operator<<(std::ostream& os, const failure_case& c) { return os << c.name; }

// A lost completion record fails the job and leaves what comes after it
// unwritten; a lost progress file is told once and the job goes on.
const failure_case failure_cases[] = {
    {"ReportIsDirectory", report_file, true, 1, "1 1 0", "0.0", "0", nullptr, "0.500000"},
    {"ReportIsFull", report_file, false, 1, "1 1 0", "0.0", "0", nullptr, "0.500000"},
    {"ResultIsDirectory", result_file, true, 1, "1 1 0", "0.0", nullptr, absent, "0.500000"},
    {"ResultIsFull", result_file, false, 1, "1 1 0", "0.0", nullptr, absent, "0.500000"},
    {"ProgressIsDirectory", "progress", true, 0, "2 2 0", "- -", "0", a_report, nullptr},
    {"ProgressIsFull", "progress", false, 0, "2 2 0", "- -", "0", a_report, nullptr},
};

struct unwritable_file : job, testing::WithParamInterface<failure_case> {};

TEST_P(unwritable_file, IsToldOnceAndNothingAfterItIsWritten) {
    const failure_case& c = GetParam();
    const std::string broken = path(c.broken);
    ASSERT_EQ(c.as_directory ? mkdir(broken.c_str(), 0755) : symlink("/dev/full", broken.c_str()),
              0);
    put(settings_file, c.settings);
    const run_result r = run();
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.as_directory ? error_line(c.broken, "opening for writing failed", EISDIR)
                                    : error_line(c.broken, "writing failed", ENOSPC));
    EXPECT_EQ(get("runs.log"), expected_runs(c.progress_seen));
    expect_records(c.result, c.report, c.progress);
}

INSTANTIATE_TEST_SUITE_P(job, unwritable_file, testing::ValuesIn(failure_cases),
                         [](const testing::TestParamInfo<failure_case>& param_info) {
                             return std::string(param_info.param.name);
                         });

}  // namespace
