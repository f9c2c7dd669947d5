// End-to-end tests of the check: the built program on a job directory made for each case, as
// the job's own tests make theirs. It must give the codes and the exit status that the case
// gives, leave the directory as it found it (access times included), and finish at once
// whatever lies there (a FIFO, a very large file). Where it matters, the real job then runs in
// the same directory, to show that the check told the truth: it fails, does nothing, or hangs.
//
// The wording of each line is asserted once, in job_check_test.cpp; here, what gathering the
// facts can get wrong: kinds, links, permissions, the codes they lead to.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include <thread>
#include <vector>

#include "job_course.hpp"
#include "job_harness.hpp"
#include "settings_texts.hpp"
#include "state_file.hpp"

namespace {

// The harness is this file's vocabulary.
// NOLINTNEXTLINE(google-build-using-namespace)
using namespace job_harness;

constexpr const char* configuration_file = ostrel::probe_configuration_name;

// The check must take well under a second, unless a wrapper such as valgrind slows it down.
constexpr long long quick_ms = 1000;
// How long a job that hangs is watched: long enough to have passed where it should not wait.
constexpr int hang_watch_ms = 300;
// Runs the check in `cwd` with `args`; `env` ("NAME=value" words) in place of the test's own,
// `prefix` in front of it.
run_result run_check(const std::string& cwd, const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {},
                     const std::vector<std::string>& prefix = {}) {
    return run_program(cwd, {args, env, prefix, false, OSTREL_CHECK_BINARY});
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
    // Reading leaves the access time of a file the user owns alone.
    if (S_ISREG(st.st_mode)) {
        entry << " " << st.st_atim.tv_sec << "." << st.st_atim.tv_nsec;
    }
    return entry.str();
}

// Each entry's name, type and permissions, size and times, the directory's own included:
// whatever the check wrote, made, removed, touched or read without need shows here.
std::set<std::string> snapshot(const std::string& dir) {
    std::set<std::string> found = {describe_entry(dir)};
    for (const std::string& name : entries(dir)) {
        std::string path = dir;
        path += "/";
        path += name;
        found.insert(describe_entry(path));
    }
    return found;
}

void expect_well_formed(const std::string& out, bool json) {
    static const std::regex line(
        "(settings|plan|progress|error|warning|note|summary): [\\x20-\\x7e]+");
    static const std::regex object(
        "\\{\"format\":1,\"label\":\"[a-z]+\",\"code\":\"[a-z-]+\",\"file\":(null|\"[^\"\\\\]*("
        "\\\\.[^\"\\\\]*)*\"),\"text\":\"[\\x20-\\x7e]*\"(,\"[a-z_]+\":(\"[0-9]+\"|-?[0-9]+))*"
        "\\}");
    for (const std::string& l : split_lines(out)) {
        EXPECT_TRUE(std::regex_match(l, json ? object : line)) << l;
    }
    EXPECT_TRUE(out.empty() || out.back() == '\n');
}

// "label code" of each JSON object, in order.
std::vector<std::pair<std::string, std::string>> codes_of(const std::string& json) {
    static const std::regex fields("\"label\":\"([a-z]+)\",\"code\":\"([a-z-]+)\"");
    std::vector<std::pair<std::string, std::string>> codes;
    for (const std::string& line : split_lines(json)) {
        std::smatch match;
        if (std::regex_search(line, match, fields)) {
            codes.emplace_back(match[1], match[2]);
        }
    }
    return codes;
}

// The codes whose label is one of `labels`, parted by spaces.
std::string codes_labelled(const std::string& json, const std::set<std::string>& labels) {
    std::string codes;
    for (const auto& [label, code] : codes_of(json)) {
        if (labels.count(label) > 0) {
            codes += (codes.empty() ? "" : " ") + code;
        }
    }
    return codes;
}

// The lines of the objects whose code starts with `prefix`, as the text form prints them.
std::string lines_coded(const std::string& json, const std::string& prefix) {
    static const std::regex fields(
        R"re("label":"([a-z]+)","code":"([a-z-]+)",.*"text":"((\\.|[^"\\])*)")re");
    std::string lines;
    for (const std::string& line : split_lines(json)) {
        std::smatch match;
        if (std::regex_search(line, match, fields) && match[2].str().rfind(prefix, 0) == 0) {
            // Undo JSON's escapes: the texts hold none but \" and \\.
            const std::string text =
                std::regex_replace(match[3].str(), std::regex("\\\\(.)"), "$1");
            lines += match[1].str() + ": " + text + "\n";
        }
    }
    return lines;
}

struct check : job {
    // Put in front of the check and of the job after it: who runs them.
    std::vector<std::string> user;  // NOLINT(misc-non-private-member-variables-in-classes)

    void SetUp() override {
        job::SetUp();
        put(configuration_file, "{}\n");
    }

    void TearDown() override {
        if (!dir.empty()) {
            chmod(dir.c_str(), 0755);
            static_cast<void>(std::remove(outside().c_str()));
        }
        job::TearDown();
    }

    // A file beside the job directory, not in it.
    [[nodiscard]] std::string outside() const { return dir + "-outside"; }

    void put_mode(const std::string& name, const std::string& bytes, mode_t mode) const {
        put(name, bytes);
        ASSERT_EQ(chmod(path(name).c_str(), mode), 0) << name;
    }

    void symlink_to(const std::string& target, const std::string& name) const {
        ASSERT_EQ(symlink(target.c_str(), path(name).c_str()), 0)
            << name << ": " << std::strerror(errno);
    }

    // A link that another user made.
    void foreign_symlink_to(const std::string& target, const std::string& name) const {
        symlink_to(target, name);
        ASSERT_EQ(lchown(path(name).c_str(), other_user, other_user), 0)
            << name << ": " << std::strerror(errno);
    }

    // A file of `size` bytes that starts with `head`, the rest a hole that takes no disk.
    void put_large(const std::string& name, const std::string& head, off_t size) const {
        put(name, head);
        ASSERT_EQ(truncate(path(name).c_str(), size), 0) << name << ": " << std::strerror(errno);
    }

    // Runs the check on the directory from elsewhere, and makes sure it changed nothing.
    [[nodiscard]] run_result check_it(std::vector<std::string> args = {},
                                      const std::vector<std::string>& env = {}) const {
        const std::set<std::string> before = snapshot(dir);
        args.push_back(dir);
        run_result r = run_check("/", args, env, user);
        EXPECT_EQ(snapshot(dir), before);
        EXPECT_EQ(r.err, "");
        expect_well_formed(r.out, std::find(args.begin(), args.end(), "--json") != args.end());
        if (std::getenv("OSTREL_TEST_WRAPPER") == nullptr) {
            EXPECT_LT(r.elapsed_ms, quick_ms);
        }
        return r;
    }
};

// What the real job does in the directory after the check.
enum class then { not_run, ends, hangs };

// Who the case is for: the permission bits mean nothing to root, so a case for a user other
// than root runs as another user when the tests run as root.
enum class as { anyone, root, not_root };

struct directory_case {
    const char* name;
    const char* settings;  // nullptr: no settings file
    void (*setup)(const check&);
    int status;
    const char* problems;  // the codes of the errors and warnings, in order
    const char* notes;     // the codes of the notes, in order
    then job = then::not_run;
    int job_status = 0;     // when it ends
    bool job_runs = false;  // whether a probe ran (runs.log) by its end, or while it hangs
    as who = as::anyone;
};

std::ostream& operator<<(std::ostream& os, const directory_case& c) { return os << c.name; }

void nothing(const check& /*unused*/) {}

// A job that ends within a moment: one cycle of quick stand-in runs, no pause.
constexpr const char* quick = "0 1 0\n";
constexpr const char* fine = "2 3 60\n";
constexpr const char* probe = ostrel::probe_executable_name;

const directory_case directory_cases[] = {
    {"GoodJob", fine, nothing, 0, "", ""},
    {"NoSettings", nullptr, nothing, 1, "settings-missing", "", then::ends, 1, false},
    {"SettingsAreFifo", nullptr,
     [](const check& t) { ASSERT_EQ(mkfifo(t.path(settings_file).c_str(), 0644), 0); }, 1,
     "settings-fifo", "", then::hangs, 0, false},
    {"SettingsAreDirectory", nullptr,
     [](const check& t) { ASSERT_EQ(mkdir(t.path(settings_file).c_str(), 0755), 0); }, 1,
     "settings-not-regular", "", then::ends, 1, false},
    {"SettingsLinkToDevNull", nullptr,
     [](const check& t) { t.symlink_to("/dev/null", settings_file); }, 0,
     "settings-device-defaults", "settings-link"},
    {"SettingsWithoutReadBit", nullptr,
     [](const check& t) { t.put_mode(settings_file, quick, 0200); }, 0,
     "settings-no-read-bit plan-no-pause", "", then::ends, 0, true, as::root},
    {"SettingsUnreadable", nullptr, [](const check& t) { t.put_mode(settings_file, quick, 0200); },
     1, "settings-unreadable", "", then::ends, 1, false, as::not_root},
    {"NoCycles", "2 0 60\n", nothing, 1, "plan-no-cycles", "", then::ends, 0, false},
    {"TextGluedToNumber", "10 10 90m\n", nothing, 0, "settings-glued-text", ""},
    {"TooFewNumbers", "4\n", nothing, 0, "", "settings-default settings-default"},
    {"PerhapsSwapped", "60 1 5000\n", nothing, 0, "", "settings-order"},
    {"NoProbe", fine, [](const check& t) { t.forget(probe); }, 1, "probe-missing", ""},
    {"MisnamedProbe", fine,
     [](const check& t) {
         ASSERT_EQ(rename(t.path(probe).c_str(), t.path("ooniprobe ").c_str()), 0);
         t.put("ooniprobe.log", "");
     },
     1, "probe-missing", "misnamed-file"},
    {"ManyMisnamedFiles", fine,
     [](const check& t) {
         t.forget(probe);
         for (int i = 0; i < 8; ++i) {
             t.put("ooniprobe" + std::to_string(i), "");
         }
     },
     1, "probe-missing",
     "misnamed-file misnamed-file misnamed-file misnamed-file misnamed-file misnamed-more"},
    {"UnlistableDirectory", fine,
     [](const check& t) {
         t.forget(probe);
         ASSERT_EQ(chmod(t.dir.c_str(), 0311), 0);
     },
     1, "probe-missing", "directory-unlisted", then::not_run, 0, false, as::not_root},
    {"ProbeLinkToNothing", fine,
     [](const check& t) {
         t.forget(probe);
         t.symlink_to("/nonexistent/probe", probe);
     },
     1, "probe-dangling-link", ""},
    {"ProbeNotExecutable", fine,
     [](const check& t) { ASSERT_EQ(chmod(t.path(probe).c_str(), 0644), 0); }, 1,
     "probe-not-executable", ""},
    {"ProbeEmpty", quick, [](const check& t) { t.put(probe, ""); }, 0, "plan-no-pause probe-empty",
     "", then::ends, 0, false},
    {"NoConfiguration", fine, [](const check& t) { t.forget(configuration_file); }, 1,
     "config-missing", ""},
    {"ConfigurationUnreadable", fine,
     [](const check& t) { ASSERT_EQ(chmod(t.path(configuration_file).c_str(), 0200), 0); }, 1,
     "config-not-readable", ""},
    {"ProgressIsFifo", quick,
     [](const check& t) { ASSERT_EQ(mkfifo(t.path("progress").c_str(), 0644), 0); }, 1,
     "progress-fifo plan-no-pause", "", then::hangs, 0, false},
    {"ResultIsFifo", quick,
     [](const check& t) { ASSERT_EQ(mkfifo(t.path(result_file).c_str(), 0644), 0); }, 1,
     "result-fifo plan-no-pause", "", then::hangs, 0, true},
    {"ReportIsFifo", fine,
     [](const check& t) { ASSERT_EQ(mkfifo(t.path(report_file).c_str(), 0644), 0); }, 1,
     "report-fifo", ""},
    {"StderrIsFifo", quick,
     [](const check& t) { ASSERT_EQ(mkfifo(t.path("stderr.txt").c_str(), 0644), 0); }, 1,
     "stderr-fifo plan-no-pause", "", then::hangs, 0, false},
    {"ResultIsDirectory", quick,
     [](const check& t) { ASSERT_EQ(mkdir(t.path(result_file).c_str(), 0755), 0); }, 1,
     "result-not-regular plan-no-pause", "", then::ends, 1, true},
    {"ResultLinkLoop", quick, [](const check& t) { t.symlink_to(result_file, result_file); }, 1,
     "result-link-loop plan-no-pause", "", then::ends, 1, true},
    {"ReportLinkIntoNoDirectory", quick,
     [](const check& t) { t.symlink_to("/nonexistent/out0", report_file); }, 1,
     "report-dangling-link plan-no-pause", "", then::ends, 1, true},
    // The end of a chain of links decides, as for the job's open.
    {"ResultLinkChainIntoNoDirectory", quick,
     [](const check& t) {
         t.symlink_to("chain", result_file);
         t.symlink_to("/nonexistent/result", "chain");
     },
     1, "result-dangling-link plan-no-pause", "", then::ends, 1, true},
    {"StderrLinkLoop", quick,
     [](const check& t) {
         t.symlink_to("loop", "stderr.txt");
         t.symlink_to("stderr.txt", "loop");
     },
     1, "stderr-link-loop plan-no-pause", "", then::ends, 0, false},
    {"ResultLinkToDevFull", quick, [](const check& t) { t.symlink_to("/dev/full", result_file); },
     1, "result-device-full plan-no-pause", "result-link", then::ends, 1, true},
    {"ReportLinkOutside", fine,
     [](const check& t) {
         write_file(t.outside(), "mine\n");
         t.symlink_to(t.outside(), report_file);
     },
     0, "report-link-outside", "report-earlier"},
    {"ResultLinkInside", fine, [](const check& t) { t.symlink_to("mine", result_file); }, 0, "",
     "result-link"},
    {"EarlierRecords", fine,
     [](const check& t) {
         t.put("progress", "0.571429");
         t.put(result_file, "0");
         t.put(report_file, "1.00;x86_64-pc-linux-gnu\n0;5012\n");
         t.put("stderr.txt", "stand-in stderr middlebox\n");
     },
     0, "", "progress-earlier result-earlier report-earlier stderr-earlier"},
    {"StateFile", fine, [](const check& t) { t.put(ostrel::state_file_name, ""); }, 0, "",
     "state-new"},
    // A start follows no link to its state, nor opens one that is not a regular file.
    {"StateLink", fine,
     [](const check& t) {
         t.put("state", "");
         t.symlink_to("state", ostrel::state_file_name);
     },
     1, "state-link", ""},
    {"StateIsDirectory", fine,
     [](const check& t) { ASSERT_EQ(mkdir(t.path(ostrel::state_file_name).c_str(), 0755), 0); }, 1,
     "state-unreadable", "", then::ends, 1, false},
    // Links of another user's on the way to a record, the name itself or further on; only
    // root can give a link away.
    {"ResultForeignLink", fine, [](const check& t) { t.foreign_symlink_to("mine", result_file); },
     1, "result-foreign-link", "", then::not_run, 0, false, as::root},
    {"ProgressForeignLinkInChain", fine,
     [](const check& t) {
         t.symlink_to("chain", "progress");
         t.foreign_symlink_to("mine", "chain");
     },
     0, "progress-foreign-link", "", then::not_run, 0, false, as::root},
    {"ReportForeignDirectoryLink", fine,
     [](const check& t) {
         ASSERT_EQ(mkdir(t.path("records").c_str(), 0755), 0);
         t.foreign_symlink_to("records", "via");
         t.symlink_to("via/out0", report_file);
     },
     1, "report-foreign-link", "", then::not_run, 0, false, as::root},
    // The user's own links work as ever.
    {"ResultOwnLinkChain", fine,
     [](const check& t) {
         t.symlink_to("chain", result_file);
         t.symlink_to("mine", "chain");
     },
     0, "", "result-link"},
};

struct job_directory : check, testing::WithParamInterface<directory_case> {};

// What the job does after the check, in the same directory, within a moment.
void expect_job(check& t, const directory_case& c) {
    if (c.job == then::ends) {
        const run_result r = run_program(t.dir, {{}, {}, t.user, false});
        EXPECT_EQ(r.exit_code, c.job_status) << r.err;
        EXPECT_EQ(t.get("runs.log") != absent, c.job_runs);
    } else if (c.job == then::hangs) {
        started_program job = t.start({{}, {}, t.user, false});
        if (c.job_runs) {
            EXPECT_TRUE(
                wait_until([&t] { return t.lines("runs.log") == ostrel::probe_group_count; }));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(hang_watch_ms));
        const char state = process_state(job.pid);
        EXPECT_TRUE(state != '-' && state != 'Z') << "the job ended";
        EXPECT_EQ(t.lines("runs.log"), c.job_runs ? ostrel::probe_group_count : 0);
        kill_session(job.pid);
        static_cast<void>(finish_program(job));
    }
}

TEST_P(job_directory, GivesTheCodesAndStatusThatTheJobBearsOut) {
    const directory_case& c = GetParam();
    if (c.who == as::root && geteuid() != 0) {
        GTEST_SKIP() << "for root";
    }
    // As root, a case for another user runs the check and the job as that user, in a
    // directory of that user's.
    const bool as_other = c.who == as::not_root && geteuid() == 0;
    if (as_other) {
        for (const char* binary : {OSTREL_CHECK_BINARY, OSTREL_BINARY}) {
            const std::string cannot = other_user_cannot_run(binary);
            if (!cannot.empty()) {
                GTEST_SKIP() << cannot;
            }
        }
        user = as_other_user;
    }
    if (c.settings != nullptr) {
        put(settings_file, c.settings);
    }
    c.setup(*this);
    if (as_other) {
        give_to_other_user(dir);
    }
    const run_result r = check_it({"--json"});
    EXPECT_EQ(r.exit_code, c.status) << r.out;
    EXPECT_EQ(codes_labelled(r.out, {"error", "warning"}), c.problems) << r.out;
    // Every directory without a state file gets the note that it is not resumable; the
    // rows give the other notes.
    std::string notes = codes_labelled(r.out, {"note"});
    const std::string not_resumable = "state-absent";
    if (notes.size() >= not_resumable.size() &&
        notes.compare(notes.size() - not_resumable.size(), std::string::npos, not_resumable) == 0) {
        notes.erase(notes.size() - not_resumable.size());
        notes.erase(notes.find_last_not_of(' ') + 1);
    }
    EXPECT_EQ(notes, c.notes) << r.out;
    EXPECT_EQ(codes_labelled(r.out, {"summary"}), "summary");
    expect_job(*this, c);
}

INSTANTIATE_TEST_SUITE_P(check, job_directory, testing::ValuesIn(directory_cases),
                         [](const testing::TestParamInfo<directory_case>& param_info) {
                             return std::string(param_info.param.name);
                         });

// The check reads the settings file as the job does (the same table feeds the job's reader),
// and finds the places it shows in the file itself.
TEST_F(check, SettingsTexts) {
    for (const settings_texts::settings_text& c : settings_texts::table) {
        SCOPED_TRACE(c.lines);
        put(settings_file, c.text);
        const run_result r = check_it({"--json"});
        EXPECT_EQ(lines_coded(r.out, "settings-"), c.lines);
    }
}

const char* const good_job_lines =
    "note: the job is not resumable: a restart begins it again from the start; create an empty "
    "ostrel_ooniprobe_state to make it resumable\n"
    "settings: pauses_per_cycle 2 (read), cycles 3 (read), pause_seconds 60 (read)\n"
    "plan: 3 cycles, each of 6 probe runs then 2 pauses of 60 s (1 minute)\n"
    "plan: 18 probe runs and 6 pauses in all\n"
    "plan: pause time 360 s (6 minutes) in all\n"
    "plan: longest 65250 s (18.1 hours), with every probe run lasting its limit of 3600 s and 5 s "
    "of grace\n"
    "progress: 0.0 at the start, 0.142857 after the first pause, 0.857143 after the last, 1.0 at "
    "the end\n"
    "summary: no problem found\n";

TEST_F(check, QuietStrictAndTheWorkingDirectory) {
    put(settings_file, fine);
    EXPECT_EQ(check_it().out, good_job_lines);
    const run_result here = run_check(dir, {});
    EXPECT_EQ(here.exit_code, 0);
    EXPECT_EQ(here.out, good_job_lines);
    const run_result quiet = check_it({"-q", "--strict"});
    EXPECT_EQ(quiet.exit_code, 0);
    EXPECT_EQ(quiet.out, "");

    put(settings_file, "1 1 5\n");  // pauses under a minute: a warning
    put("progress", "0.5");         // and a note
    EXPECT_EQ(check_it().exit_code, 0);
    const run_result strict = check_it({"--strict", "-q"});
    EXPECT_EQ(strict.exit_code, 1);
    EXPECT_EQ(strict.out, "warning: pause time under a minute in all: 5 s\n");
    const run_result json = check_it({"-q", "--json", "--strict"});
    EXPECT_EQ(json.exit_code, 1);
    EXPECT_EQ(codes_labelled(json.out, {"error", "warning", "note", "summary"}),
              "plan-short-pauses");
}

TEST_F(check, HelpVersionAndUsageErrors) {
    const std::string usage =
        "usage: ostrel_ooniprobe_check [-q] [--strict] [--json] [--json-version N] [DIR...]\n";
    for (const char* help : {"-h", "--help"}) {
        const run_result r = run_check(dir, {help, "ignored"});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out.rfind(usage, 0), 0U) << r.out;
        EXPECT_NE(r.out.find("--strict"), std::string::npos);
        EXPECT_EQ(r.err, "");
    }
    const run_result version = run_check(dir, {"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out,
              std::string("ostrel_ooniprobe_check ") + ostrel::software_version + "\n");

    put(settings_file, fine);
    const std::string name = "ostrel_ooniprobe_check: ";
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-x", dir}, name + "unknown option: \"-x\"\n" + usage},
        {{"--json-version", "3", dir}, name + "--json-version: not 1 or 2: \"3\"\n" + usage},
        {{dir, "--json-version"}, name + "--json-version: not 1 or 2: \"\"\n" + usage},
        // The command was right: one line naming the directory, escaped, and no usage.
        {{path(settings_file)}, name + "\"" + path(settings_file) + "\": not a directory\n"},
        {{path("no\tthing ")},
         name + "\"" + path("no\\tthing ") + "\": No such file or directory\n"},
    };
    for (const auto& c : cases) {
        const run_result r = run_check("/", c.args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    // "--" ends the options: a directory may start with a dash.
    ASSERT_EQ(mkdir(path("-job").c_str(), 0755), 0);
    EXPECT_EQ(run_check(dir, {"--", "-job"}).exit_code, 1);  // an empty job directory
}

// A fleet in one command: every directory checked in the order given, whatever an earlier one
// gave, each line naming its directory, and the worst status of them all.
TEST_F(check, SeveralDirectories) {
    const std::string stand_in = get(probe_file);
    for (const auto& [name, settings] : {std::pair<const char*, const char*>{"good", fine},
                                         {"warned", "1 1 5\n"},
                                         {"bad", "0 0 0\n"}}) {
        ASSERT_EQ(mkdir(path(name).c_str(), 0755), 0);
        put(std::string(name) + "/" + probe_file, stand_in);
        ASSERT_EQ(chmod(path(std::string(name) + "/" + probe_file).c_str(), 0755), 0);
        put(std::string(name) + "/" + configuration_file, "{}\n");
        put(std::string(name) + "/" + settings_file, settings);
    }
    const std::string warning = "warning: pause time under a minute in all: 5 s\n";
    const std::string error =
        "error: cycles 0: no probe run will ever start; the job exits 0 at once\n";
    const std::string missing_line =
        "ostrel_ooniprobe_check: \"missing\": No such file or directory\n";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {{"-q", "good"}, 0, "", ""},
        {{"-q", "good", "warned"}, 0, "warned: " + warning, ""},
        {{"-q", "--strict", "good", "warned"}, 1, "warned: " + warning, ""},
        {{"-q", "warned", "bad", "good"}, 1, "warned: " + warning + "bad: " + error, ""},
        // A directory that cannot be checked is told, and the rest are still checked.
        {{"-q", "missing", "bad"}, 2, "bad: " + error, missing_line},
        {{"-q", "good", "missing"}, 2, "", missing_line},
        {{"-q", "--", "bad", "-q"},
         2,
         "bad: " + error,
         "ostrel_ooniprobe_check: \"-q\": No such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const run_result r = run_check(dir, c.args);
        EXPECT_EQ(r.exit_code, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    // Whole lines too, each after its directory.
    const std::vector<std::string> good_lines = split_lines(good_job_lines);
    const std::vector<std::string> both = split_lines(run_check(dir, {"good", "warned"}).out);
    ASSERT_GT(both.size(), good_lines.size());
    for (std::size_t i = 0; i < good_lines.size(); ++i) {
        EXPECT_EQ(both[i], "good: " + good_lines[i]);
    }
    EXPECT_EQ(both.back(), "warned: summary: 1 warning");

    // JSON: version 1 as it was for one directory, with "dir" for several; version 2 with the
    // status's envelope and "dir" always.
    const std::string v1 = run_check(dir, {"-q", "--json", "bad"}).out;
    EXPECT_EQ(v1.rfind("{\"format\":1,\"label\":\"error\",\"code\":\"plan-no-cycles\",", 0), 0U)
        << v1;
    const run_result fleet = run_check(dir, {"--json", "bad", "good"});
    EXPECT_EQ(fleet.exit_code, 1);
    const std::vector<std::string> objects = split_lines(fleet.out);
    ASSERT_FALSE(objects.empty());
    EXPECT_EQ(objects.front().rfind("{\"format\":1,\"dir\":\"bad\",\"label\":\"error\",", 0), 0U)
        << objects.front();
    EXPECT_EQ(objects.back().rfind("{\"format\":1,\"dir\":\"good\",\"label\":\"summary\",", 0), 0U)
        << objects.back();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--json-version", "2", "-q", "bad"},
          std::vector<std::string>{"-q", "--json-version", "2", "bad", "good"}}) {
        const run_result v2 = run_check(dir, args);
        EXPECT_EQ(v2.exit_code, 1);
        EXPECT_EQ(v2.out,
                  "{\"format\":\"ostrel_ooniprobe check\",\"version\":2,\"type\":\"line\","
                  "\"dir\":\"bad\",\"label\":\"error\",\"code\":\"plan-no-cycles\",\"file\":"
                  "\"ostrel_ooniprobe_in0\",\"text\":\"cycles 0: no probe run will ever start; the "
                  "job exits 0 at once\"}\n");
    }
    // The working directory by default, named "." in version 2.
    const run_result here = run_check(path("bad"), {"-q", "--json-version", "2"});
    EXPECT_NE(here.out.find(",\"dir\":\".\","), std::string::npos) << here.out;
}

// A FIFO as the state file is looked at and never opened: a writer waiting for a reader to open
// it is not woken by the check.
TEST_F(check, AStateFifoIsNeverOpened) {
    put(settings_file, fine);
    const std::string fifo = path(ostrel::state_file_name);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::atomic<bool> woken{false};
    int writer_fd = -1;
    std::thread writer([&fifo, &woken, &writer_fd] {
        writer_fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // blocks until a reader opens
        woken = true;
    });
    const run_result r = check_it({"--json"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(lines_coded(r.out, "state-"),
              "error: a start will refuse to go on: ostrel_ooniprobe_state: not a regular file: "
              "a FIFO\n");
    // An open by the check would have let the writer's open return by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(hang_watch_ms));
    EXPECT_FALSE(woken) << "the check opened the FIFO";
    // The test's own reader lets the writer go.
    const int reader_fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(reader_fd, 0) << std::strerror(errno);
    writer.join();
    EXPECT_GE(writer_fd, 0);
    static_cast<void>(close(writer_fd));
    static_cast<void>(close(reader_fd));
}

// A journal tells the current job's runs by group, its starts and what ended each, and its last
// event; one that is not a regular file is looked at, never opened, and warned of.
TEST_F(check, TellsWhatTheJournalHolds) {
    put(settings_file, "0 1 0");
    put(ostrel::journal_file_name, "");
    ASSERT_EQ(run("", "STANDIN_FAIL=unattended:3").exit_code, 0);
    put(settings_file, fine);
    const std::string journal = lines_coded(check_it({"--json"}).out, "journal-");
    const std::string name = ostrel::journal_file_name;
    for (const char* group : {"im", "circumvention", "performance", "middlebox", "experimental"}) {
        EXPECT_NE(journal.find("note: " + name + ": the runs of " + group +
                               " in this job: 1 ended well, 0 failed, 0 hit their limit\n"),
                  std::string::npos)
            << group << "\n"
            << journal;
    }
    EXPECT_NE(journal.find("the runs of unattended in this job: 0 ended well, 1 failed, 0 hit"),
              std::string::npos)
        << journal;
    EXPECT_NE(journal.find(": start 1, start at "), std::string::npos) << journal;
    EXPECT_NE(journal.find(" UTC: the job was done\n"), std::string::npos) << journal;
    EXPECT_NE(journal.find("the last event: done at "), std::string::npos) << journal;

    forget(name);
    ASSERT_EQ(mkfifo(path(name).c_str(), 0644), 0);
    EXPECT_EQ(lines_coded(check_it({"--json"}).out, "journal-"),
              "warning: " + name +
                  ": not a regular file: a FIFO; a start tells it once and goes on " +
                  "without a journal\n");
    // No reader ever opened it.
    EXPECT_LT(open(path(name).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC), 0);
    EXPECT_EQ(errno, ENXIO);
}

// The wall clock is read in milliseconds, as the job reads it: a pause that began a moment
// ago is a whole pause away at most, not "more than one pause" as whole seconds would make it
// in most of its first second; and the state, written on this machine, asks for no note on
// where it was written.
TEST_F(check, APauseJustBegunIsAWholePauseAwayAtMost) {
    put(settings_file, fine);  // 2 pauses of 60 s in each of 3 cycles
    ostrel::job_state state;
    state.settings = {2, 3, 60};
    state.start_ms = wall_ms() - 600000;
    state.cycles_done = 1;
    state.runs_done = ostrel::probe_group_count;
    state.pauses_done = 1;
    state.progress = "0.428571";
    state.writer_pid = getpid();
    state.writer = ostrel::this_machine();
    state.pause_under_way = true;
    state.pause_due_ms = wall_ms() + 60000;
    put(ostrel::state_file_name, ostrel::format_job_state(state));
    const run_result r = check_it({"--json"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(codes_labelled(r.out, {"plan"}),
              "plan-shape plan-counts plan-pause-time plan-longest state-resumes state-pause");
    EXPECT_NE(lines_coded(r.out, "state-pause").find(": a start sleeps the rest, "),
              std::string::npos)
        << r.out;
    EXPECT_EQ(codes_labelled(r.out, {"error", "warning", "note"}), "");
}

// While a start runs a resumable job it holds the job's lock, and a start now would be refused:
// the check says so in place of where a start resumes, looking at the lock without taking it,
// and says where it resumes again once the job was stopped.
TEST_F(check, AJobRunningNowInsteadOfWhereItResumes) {
    put(settings_file, fine);
    put(ostrel::state_file_name, "");
    started_program running =
        start({{}, split_words("STANDIN_SLEEP=30 STANDIN_SIGNALS=1"), {}, false});
    ASSERT_TRUE(wait_until([this] { return in_run(); }));
    run_result r = check_it({"--json"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(codes_labelled(r.out, {"error", "warning"}), "state-running") << r.out;
    EXPECT_EQ(lines_coded(r.out, "state-running"),
              "warning: the job is running now: a start holds its lock, "
              "ostrel_ooniprobe_state.lock, so a start now would be refused as locked\n");
    EXPECT_EQ(lines_coded(r.out, "state-resumes"), "") << r.out;
    r = check_it({"-q", "--strict"});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find("warning: the job is running now"), std::string::npos) << r.out;
    // Stopped, the job leaves its state and lets its lock go.
    ASSERT_EQ(kill(running.pid, SIGTERM), 0) << std::strerror(errno);
    const run_result stopped = finish_program(running);
    EXPECT_EQ(stopped.exit_code, 128 + SIGTERM) << stopped.err;

    r = check_it({"--json", "--strict"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(codes_labelled(r.out, {"error", "warning"}), "") << r.out;
    EXPECT_EQ(
        lines_coded(r.out, "state-resumes").rfind("plan: a start resumes the job begun at ", 0), 0U)
        << r.out;
}

// The shell of a probe run looks for timeout on the job's PATH, relative entries from the job
// directory; the check does the same, from wherever it is started.
TEST_F(check, TimeoutLookedForOnThePath) {
    put(settings_file, fine);
    ASSERT_EQ(mkdir(path("bin").c_str(), 0755), 0);
    put_mode("bin/timeout", "#!/bin/sh\n", 0755);
    EXPECT_EQ(codes_labelled(check_it({"--json"}, {"PATH=/nonexistent"}).out, {"note"}),
              "timeout-missing state-absent");
    EXPECT_EQ(codes_labelled(check_it({"--json"}, {"PATH=/nonexistent:bin"}).out, {"note"}),
              "state-absent");
}

// Only the bytes that the lines show are read: a large file takes no longer than a small one.
TEST_F(check, LargeFilesAreReadNoFurtherThanShown) {
    constexpr off_t gibibyte = off_t{1} << 30;
    const std::string zeros = R"(\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00)";
    put_large(settings_file, "2 3 60 ", gibibyte);
    put_large("progress", "0.5", gibibyte);
    put_large("stderr.txt", "", gibibyte);
    const run_result r = check_it({"--json"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(lines_coded(r.out, "settings-unread-text"),
              "settings: ostrel_ooniprobe_in0: text after the third number at line 1, column 8 "
              "(byte offset 7): \"" +
                  zeros + zeros + zeros + zeros + "\"...; the job does not read it\n");
    EXPECT_EQ(lines_coded(r.out, "progress-earlier") + lines_coded(r.out, "stderr-earlier"),
              "note: progress: there already, holding \"0.5" + zeros + zeros + zeros +
                  "\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\"... (1073741824 bytes (1 GiB)); "
                  "a new job replaces it at its start and after each pause\n"
                  "note: stderr.txt: there already, 1073741824 bytes (1 GiB); a new job appends "
                  "each run's error output to it\n");
}

}  // namespace
