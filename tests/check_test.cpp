// End-to-end tests of the check: the built program on a job directory made for each case. It
// must print the lines and exit with the status that the case gives, leave the directory as it
// found it, and finish at once whatever lies there (a FIFO, a very large file).
//
// OSTREL_TEST_WRAPPER, as in the job's tests, is put in front of the program's command line.

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include <vector>

#include "job_harness.hpp"
#include "settings_texts.hpp"

namespace {

// The harness is this file's vocabulary.
// NOLINTNEXTLINE(google-build-using-namespace)
using namespace job_harness;

constexpr const char* configuration_file = "ooniprobe_v3.10.0-beta.3.conf";

// The check must take well under a second, unless a wrapper such as valgrind slows it down.
constexpr long long quick_ms = 1000;

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.emplace_back(line);
    }
    return lines;
}

// Runs the check in `cwd` with `args`; `env` ("NAME=value" words) in place of the test's own.
run_result run_check(const std::string& cwd, const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {}) {
    return run_program(cwd, {args, env, {}, false, OSTREL_CHECK_BINARY});
}

int remove_entry(const char* path, const struct stat* /*info*/, int /*type*/, FTW* /*walk*/) {
    return std::remove(path);
}

std::string describe_entry(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return path + " (gone)";
    }
    std::ostringstream entry;
    entry << path << " " << std::oct << st.st_mode << std::dec << " " << st.st_size << " "
          << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec << " " << st.st_ctim.tv_sec << "."
          << st.st_ctim.tv_nsec;
    return entry.str();
}

// Each entry's name, type and permissions, size and times of change, the directory's own
// included: whatever the check wrote, made, removed or touched shows here.
std::set<std::string> snapshot(const std::string& dir) {
    std::set<std::string> entries = {describe_entry(dir)};
    DIR* stream = opendir(dir.c_str());
    if (stream == nullptr) {
        ADD_FAILURE() << dir << ": " << std::strerror(errno);
        return entries;
    }
    while (const dirent* entry = readdir(stream)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            std::string path = dir;
            path += "/";
            path += name;
            entries.insert(describe_entry(path));
        }
    }
    closedir(stream);
    return entries;
}

// One well-formed fact per line, each with one of the six labels.
void expect_well_formed(const std::string& out) {
    static const std::regex line("(settings|plan|progress|error|warning|note): [^\n]+");
    for (const std::string& l : split_lines(out)) {
        EXPECT_TRUE(std::regex_match(l, line)) << l;
    }
    EXPECT_TRUE(out.empty() || out.back() == '\n');
}

void expect_quick(const run_result& r) {
    if (std::getenv("OSTREL_TEST_WRAPPER") == nullptr) {
        EXPECT_LT(r.elapsed_ms, quick_ms);
    }
}

struct check : testing::Test {
    std::string dir;  // NOLINT(misc-non-private-member-variables-in-classes): test bodies use it

    void SetUp() override {
        char name[] = "/tmp/ostrel_check_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr) << std::strerror(errno);
        dir = name;
        // The stand-in probe logs each run: a check that started it would leave runs.log.
        const std::string probe = std::string(OSTREL_FIXTURES) + "/standin_probe.sh";
        std::FILE* in = std::fopen(probe.c_str(), "r");
        ASSERT_NE(in, nullptr) << probe;
        std::string bytes;
        for (int c = 0; (c = std::getc(in)) != EOF;) {
            bytes += static_cast<char>(c);
        }
        static_cast<void>(std::fclose(in));
        put(probe_file, bytes, 0755);
        put(configuration_file, "{}\n");
    }

    void TearDown() override {
        if (!dir.empty()) {
            chmod(dir.c_str(), 0755);
            nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
        }
    }

    [[nodiscard]] std::string path(const std::string& name) const { return dir + "/" + name; }

    void put(const std::string& name, const std::string& bytes, mode_t mode = 0644) const {
        std::FILE* file = std::fopen(path(name).c_str(), "w");
        ASSERT_NE(file, nullptr) << name << ": " << std::strerror(errno);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size()) << name;
        ASSERT_EQ(std::fclose(file), 0) << name;
        ASSERT_EQ(chmod(path(name).c_str(), mode), 0) << name;
    }

    // A file of `size` bytes that starts with `head`, the rest a hole that takes no disk.
    void put_large(const std::string& name, const std::string& head, off_t size) const {
        put(name, head);
        ASSERT_EQ(truncate(path(name).c_str(), size), 0) << name << ": " << std::strerror(errno);
    }

    // Runs the check on the directory from elsewhere, and makes sure it changed nothing.
    [[nodiscard]] run_result run(const std::vector<std::string>& env = {}) const {
        const std::set<std::string> before = snapshot(dir);
        run_result r = run_check("/", {dir}, env);
        EXPECT_EQ(snapshot(dir), before);
        EXPECT_EQ(r.err, "");
        expect_well_formed(r.out);
        expect_quick(r);
        return r;
    }
};

// Lines that must appear among the check's, each whole.
void expect_lines(const std::string& out, const char* expected) {
    const std::vector<std::string> lines = split_lines(out);
    for (const std::string& line : split_lines(expected)) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end())
            << "missing: " << line << "\nin:\n"
            << out;
    }
}

enum setup : unsigned {
    plain = 0,
    no_probe = 1U << 0,
    probe_misnamed = 1U << 1,  // called "ooniprobe"
    probe_not_executable = 1U << 2,
    no_configuration = 1U << 3,
    configuration_unreadable = 1U << 4,
    settings_fifo = 1U << 5,
    settings_directory = 1U << 6,
    progress_fifo = 1U << 7,
    result_directory = 1U << 8,
    earlier_records = 1U << 9,
};

struct directory_case {
    const char* name;
    const char* settings;  // nullptr: no settings file
    unsigned setup;
    int status;
    const char* lines;  // that must appear
    bool exact;         // and no other
};

std::ostream& operator<<(std::ostream& os, const directory_case& c) { return os << c.name; }

const char* const good_job_lines =
    "settings: pauses_per_cycle 2 (read), cycles 3 (read), pause_seconds 60 (read)\n"
    "plan: 3 cycles, each of 6 probe runs then 2 pauses of 60 s (1 minute)\n"
    "plan: 18 probe runs and 6 pauses in all\n"
    "plan: pause time 360 s (6 minutes) in all\n"
    "plan: longest 65250 s (18.1 hours), with every probe run lasting its limit of 3600 s and 5 s "
    "of grace\n"
    "progress: 0.0 at the start, 0.142857 after the first pause, 0.857143 after the last, 1.0 at "
    "the end\n"
    "note: the job is not resumable: a restart begins it again from the start; create an empty "
    "ostrel_ooniprobe_state to make it resumable\n";

const directory_case directory_cases[] = {
    {"GoodJob", "2 3 60\n", plain, 0, good_job_lines, true},
    {"SwappedNumbers", "60 1 5000\n", plain, 0,
     "settings: pauses_per_cycle 60 (read), cycles 1 (read), pause_seconds 5000 (read)\n"
     "plan: 1 cycle of 6 probe runs then 60 pauses of 5000 s (1.4 hours)\n"
     "warning: cycles 1 is ten or more times smaller than pauses_per_cycle 60: the first number "
     "is pauses_per_cycle, the second cycles; are they swapped?\n",
     false},
    {"TextInsteadOfNumbers", "pauses=2 cycles=3\n", plain, 0,
     "settings: pauses_per_cycle 10 (default: reading stopped at text that is not an integer), "
     "cycles 10 (default), pause_seconds 5000 (default)\n"
     "warning: ostrel_ooniprobe_in0: text that is not an integer at byte offset 0: \"pauses=2 "
     "cycles=3\\n\"; the job reads no further\n"
     "plan: pause time 500000 s (5.8 days) in all\n",
     false},
    {"OneNumber", "6\n", plain, 0,
     "settings: pauses_per_cycle 6 (read), cycles 10 (default: the file holds 1 number), "
     "pause_seconds 5000 (default)\n",
     false},
    {"NumberOutOfRange", "2 3 4294967296\n", plain, 0,
     "settings: pauses_per_cycle 2 (read), cycles 3 (read), pause_seconds 5000 (default: "
     "reading stopped at a number out of range)\n"
     "warning: ostrel_ooniprobe_in0: a number out of range (-2147483648 to 2147483647) at byte "
     "offset 4: \"4294967296\"; the job reads no further\n",
     false},
    {"NegativeValues", "-1 -2 -3\n", plain, 0,
     "settings: pauses_per_cycle -1 is below 0, taken as no pauses\n"
     "settings: cycles -2 is below 0, taken as no cycles\n"
     "settings: pause_seconds -3 is below 0, taken as 0 s\n"
     "plan: no cycle: no probe run and no pause\n"
     "progress: 0.0 at the start, nothing between (no pause), 1.0 at the end\n"
     "warning: the job has no pause at all (cycles -2)\n",
     false},
    {"HugeValues", "2147483647 2147483647 2147483647\n", plain, 0,
     "plan: 12884901882 probe runs and 4611686014132420609 pauses in all\n"
     "plan: pause time 9903520300447984150353281023 s (114624077551481298036496.3 days) in all\n"
     "warning: one pause lasts 2147483647 s (24855.1 days), over a day\n"
     "warning: pause time 9903520300447984150353281023 s (114624077551481298036496.3 days) in "
     "all, over a week\n",
     false},
    {"NoProbe", "2 3 60\n", no_probe, 1,
     "error: ooniprobe_v3.10.0-beta.3_x86_64-pc-linux-gnu: missing; each probe run needs it\n",
     false},
    {"MisnamedProbe", "2 3 60\n", probe_misnamed, 1,
     "error: ooniprobe_v3.10.0-beta.3_x86_64-pc-linux-gnu: missing; each probe run needs it\n"
     "note: ooniprobe: not used by the job; the probe must be named "
     "ooniprobe_v3.10.0-beta.3_x86_64-pc-linux-gnu\n",
     false},
    {"ProbeNotExecutable", "2 3 60\n", probe_not_executable, 1,
     "error: ooniprobe_v3.10.0-beta.3_x86_64-pc-linux-gnu: not executable (mode 0644)\n", false},
    {"NoConfiguration", "2 3 60\n", no_configuration, 1,
     "error: ooniprobe_v3.10.0-beta.3.conf: missing; each probe run needs it\n", false},
    {"ConfigurationUnreadable", "2 3 60\n", configuration_unreadable, 1,
     "error: ooniprobe_v3.10.0-beta.3.conf: not readable (mode 0200)\n", false},
    // No settings, no plan: the job would not start.
    {"NoSettings", nullptr, plain, 1,
     "error: ostrel_ooniprobe_in0: cannot open for reading: No such file or directory; the job "
     "refuses to start\n",
     true},
    {"SettingsAreDirectory", nullptr, settings_directory, 1,
     "error: ostrel_ooniprobe_in0: a directory, not a regular file; the job cannot read it and "
     "refuses to start\n",
     true},
    {"SettingsAreFifo", nullptr, settings_fifo, 1,
     "error: ostrel_ooniprobe_in0: a FIFO, not a regular file; the job waits until something "
     "writes to it\n",
     true},
    {"ProgressIsFifo", "2 3 60\n", progress_fifo, 0,
     "warning: progress: a FIFO, not a regular file; each write to it waits until something "
     "reads it\n",
     false},
    {"ResultIsDirectory", "2 3 60\n", result_directory, 1,
     "error: result_0.dat: a directory, not a regular file; the job cannot write it and ends "
     "with status 1\n",
     false},
    {"EarlierRecords", "2 3 60\n", earlier_records, 0,
     "note: progress: there already, holding \"0.571429\"; a new job replaces it at its start\n"
     "note: result_0.dat: there already, holding \"0\"; a new job replaces it at its end\n"
     "note: ostrel_ooniprobe_out0: there already, holding "
     "\"1.00;x86_64-pc-linux-gnu\\n0;5012\\n\"; a new job replaces it at its end\n"
     "note: stderr.txt: there already, 26 bytes; a new job appends to it\n",
     false},
};

struct job_directory : check, testing::WithParamInterface<directory_case> {
    void prepare(const directory_case& c) const {
        if (c.settings != nullptr) {
            put(settings_file, c.settings);
        }
        const unsigned s = c.setup;
        if ((s & (no_probe | probe_misnamed)) != 0) {
            if ((s & probe_misnamed) != 0) {
                ASSERT_EQ(link(path(probe_file).c_str(), path("ooniprobe").c_str()), 0);
            }
            ASSERT_EQ(unlink(path(probe_file).c_str()), 0);
        }
        if ((s & probe_not_executable) != 0) {
            ASSERT_EQ(chmod(path(probe_file).c_str(), 0644), 0);
        }
        if ((s & no_configuration) != 0) {
            ASSERT_EQ(unlink(path(configuration_file).c_str()), 0);
        }
        if ((s & configuration_unreadable) != 0) {
            ASSERT_EQ(chmod(path(configuration_file).c_str(), 0200), 0);
        }
        if ((s & settings_fifo) != 0) {
            ASSERT_EQ(mkfifo(path(settings_file).c_str(), 0644), 0);
        }
        if ((s & settings_directory) != 0) {
            ASSERT_EQ(mkdir(path(settings_file).c_str(), 0755), 0);
        }
        if ((s & progress_fifo) != 0) {
            ASSERT_EQ(mkfifo(path("progress").c_str(), 0644), 0);
        }
        if ((s & result_directory) != 0) {
            ASSERT_EQ(mkdir(path("result_0.dat").c_str(), 0755), 0);
        }
        if ((s & earlier_records) != 0) {
            put("progress", "0.571429");
            put("result_0.dat", "0");
            put("ostrel_ooniprobe_out0", "1.00;x86_64-pc-linux-gnu\n0;5012\n");
            put("stderr.txt", "stand-in stderr middlebox\n");
        }
    }
};

TEST_P(job_directory, TellsWhatTheJobWillDoAndWhatStandsInItsWay) {
    const directory_case& c = GetParam();
    prepare(c);
    const run_result r = run();
    EXPECT_EQ(r.exit_code, c.status) << r.out;
    if (c.exact) {
        EXPECT_EQ(r.out, c.lines);
    } else {
        expect_lines(r.out, c.lines);
    }
    // The status follows the error lines, and only them.
    EXPECT_EQ(r.out.find("error: ") != std::string::npos, c.status == 1);
}

INSTANTIATE_TEST_SUITE_P(check, job_directory, testing::ValuesIn(directory_cases),
                         [](const testing::TestParamInfo<directory_case>& param_info) {
                             return std::string(param_info.param.name);
                         });

// The check reads the settings as the job does (the same table feeds the job's reader).
TEST_F(check, SettingsTexts) {
    for (const settings_texts::settings_text& c : settings_texts::table) {
        SCOPED_TRACE(c.lines);
        put(settings_file, c.text);
        const run_result r = run();
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out.substr(0, r.out.find("plan: ")), c.lines);
    }
}

TEST_F(check, UsageErrors) {
    put(settings_file, "2 3 60\n");
    const std::string usage = "usage: ostrel_ooniprobe_check [DIR]\n";
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{dir, dir}, "ostrel_ooniprobe_check: too many arguments\n" + usage},
        {{path(settings_file)},
         "ostrel_ooniprobe_check: " + path(settings_file) + ": not a directory\n" + usage},
        {{path("nothing")},
         "ostrel_ooniprobe_check: " + path("nothing") + ": No such file or directory\n" + usage},
    };
    for (const auto& c : cases) {
        const run_result r = run_check("/", c.args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(check, WorkingDirectoryByDefault) {
    put(settings_file, "2 3 60\n");
    const run_result r = run_check(dir, {});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, good_job_lines);
}

// The shell of a probe run looks for timeout on the job's PATH, relative entries from the job
// directory; the check does the same, from wherever it is started.
TEST_F(check, TimeoutLookedForOnThePath) {
    put(settings_file, "2 3 60\n");
    ASSERT_EQ(mkdir(path("bin").c_str(), 0755), 0);
    put("bin/timeout", "#!/bin/sh\n", 0755);
    const std::string missing = "note: timeout: not found on this PATH; each probe run needs it\n";
    EXPECT_EQ(run({"PATH=/nonexistent"}).out, good_job_lines + missing);
    EXPECT_EQ(run({"PATH=/nonexistent:bin"}).out, good_job_lines);
}

// Only the bytes that the lines show are read: a large file takes no longer than a small one.
TEST_F(check, LargeFilesAreReadNoFurtherThanShown) {
    constexpr off_t gibibyte = off_t{1} << 30;
    put_large(settings_file, "2 3 60 ", gibibyte);
    put_large("progress", "0.5", gibibyte);
    put_large("stderr.txt", "", gibibyte);
    const run_result r = run();
    EXPECT_EQ(r.exit_code, 0);
    expect_lines(r.out,
                 "settings: ostrel_ooniprobe_in0: text after the third number at byte offset 7: "
                 "\"\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00"
                 "\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00"
                 "\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00"
                 "\\x00\"...; the job does not read it\n"
                 "note: progress: there already, holding \"0.5\\x00\\x00\\x00\\x00\\x00\\x00\\x00"
                 "\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00"
                 "\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00"
                 "\\x00\\x00\\x00\\x00\\x00\\x00\"... (1073741824 bytes); a new job replaces it "
                 "at its start\n"
                 "note: stderr.txt: there already, 1073741824 bytes; a new job appends to it\n");
}

}  // namespace
