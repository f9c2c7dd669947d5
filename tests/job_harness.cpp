#include "job_harness.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <spawn.h>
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
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

namespace job_harness {

namespace {

// Called by nftw for each entry. std::remove takes files and empty directories alike, and its
// non-zero result on failure stops the walk.
int remove_entry(const char* path, const struct stat* /*info*/, int /*type*/, FTW* /*walk*/) {
    return std::remove(path);
}

// The pointers lead into the strings' own buffers, so the strings must outlive the result and must
// not be changed or added to while it is in use. The null at the end is what exec needs to find
// the end of the list.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (std::string& s : strings) {
        pointers.emplace_back(s.data());
    }
    pointers.emplace_back(nullptr);
    return pointers;
}

// Reads what is there on `fd` into `sink`; false once the stream is closed.
bool read_available(int fd, std::string& sink) {
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
        sink.append(buffer, static_cast<std::size_t>(got));
        return true;
    }
    // An interrupted read says nothing about the stream, so it counts as still open. A read of 0
    // bytes is the end of the stream, and other errors are treated like it.
    return got < 0 && errno == EINTR;
}

constexpr const char* job_mark_name = "OSTREL_TEST_JOB";

// The mark of each job a test started, by the program's process id.
std::map<pid_t, std::string>& job_marks() {
    // Shared by start_program, which enters a mark under the new process id, and
    // session_processes, which looks it up. Nothing is taken out; an id used again gets the newer
    // job's mark.
    static std::map<pid_t, std::string> marks;
    return marks;
}

// The mark of the job whose program was `sid`, as /proc/PID/environ ends it; empty if unknown.
std::string environ_mark(pid_t sid) {
    const auto marked = job_marks().find(sid);
    return marked == job_marks().end() ? std::string() : marked->second + std::string(1, '\0');
}

bool carries_mark(pid_t pid, const std::string& mark) {
    return !mark.empty() &&
           read_file("/proc/" + std::to_string(pid) + "/environ").find(mark) != std::string::npos;
}

// The fields of /proc/PID/stat after the command name: state, parent, group, session...
std::vector<std::string> stat_fields(pid_t pid) {
    const std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name may itself hold blanks and parentheses, so the last ')' is searched for.
    // "42 (a) b) S 1 42 42" gives S, 1, 42, 42: the state at index 0, the parent at 1, the session
    // at 3. A text with nothing after its last ')' gives no fields.
    const std::size_t name_end = text.rfind(')');
    if (name_end == std::string::npos) {
        return {};
    }
    return split_words(text.c_str() + name_end + 1);
}

}  // namespace

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.emplace_back(line);
    }
    return lines;
}

std::string describe_processes(const std::vector<pid_t>& pids) {
    std::string text;
    for (const pid_t pid : pids) {
        text += read_file("/proc/" + std::to_string(pid) + "/stat") + "\n";
    }
    return text;
}

long long wall_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The assertions leave this function only; the caller goes on, with the failure recorded. The
// result of fclose is checked too, because buffered bytes may reach the file only then.
void write_file(const std::string& path, const std::string& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr) << path << ": " << std::strerror(errno);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size()) << path;
    ASSERT_EQ(std::fclose(file), 0) << path;
}

std::string read_file(const std::string& path) {
    struct stat st {};
    // lstat does not follow a symbolic link, so a link put in a file's place is reported as not
    // regular and its target isn't read.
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
    // Reads until nothing more comes and does not go by the size in st: files under /proc give
    // their size as 0 and still have content.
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

// A null pointer gives no words, so the result of getenv can be passed as it is when the variable
// is not set.
std::vector<std::string> split_words(const char* text) {
    std::vector<std::string> words;
    std::istringstream stream(text == nullptr ? "" : text);
    for (std::string word; stream >> word;) {
        words.emplace_back(word);
    }
    return words;
}

started_program start_program(const std::string& dir, const start_options& options) {
    started_program program;
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return program;
    }
    if (options.broken_stderr) {
        close(err_pipe[0]);
        err_pipe[0] = -1;
    }
    std::vector<std::string> argv = options.prefix;
    const std::vector<std::string> wrapper = split_words(std::getenv("OSTREL_TEST_WRAPPER"));
    argv.insert(argv.end(), wrapper.begin(), wrapper.end());
    argv.emplace_back(options.binary);
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    std::vector<std::string> envp;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string variable = *entry;
        const std::string name = variable.substr(0, variable.find('=') + 1);
        const bool replaced = std::any_of(
            options.env.begin(), options.env.end(),
            [&name](const std::string& setting) { return setting.rfind(name, 0) == 0; });
        // Only the stand-in's settings that a test asks for.
        if (!replaced && variable.rfind("STANDIN_", 0) != 0) {
            envp.emplace_back(variable);
        }
    }
    envp.insert(envp.end(), options.env.begin(), options.env.end());
    // Marks every process of this job, which a run in a session of its own that outlives
    // the program is found by.
    static int starts = 0;
    // The test runner's start in it too: a runner that ends gives its process id up.
    static const std::string runner = std::to_string(getpid()) + "." + std::to_string(wall_ms());
    const std::string mark =
        std::string(job_mark_name) + "=" + runner + "." + std::to_string(++starts);
    envp.push_back(mark);
    std::vector<char*> argv_c = c_strings(argv);
    std::vector<char*> envp_c = c_strings(envp);
    // Started as the program starts its runs, with posix_spawn: no state of the test
    // runner leaks into the program between a fork and an exec.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    sigset_t defaults;
    sigset_t none;
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    sigemptyset(&none);
    if (posix_spawn_file_actions_init(&actions) != 0) {
        ADD_FAILURE() << "posix_spawn_file_actions_init failed";
        return program;
    }
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        ADD_FAILURE() << "posix_spawnattr_init failed";
        return program;
    }
    // The first failure of the setup counts; the calls after it change nothing that matters.
    int failed = 0;
    const auto keep_first = [&failed](int result) { failed = failed != 0 ? failed : result; };
    // A session of its own: whatever the job starts can be found, and stopped, by it.
    // The test runner's own signal handling must not leak into the program either: it
    // starts as from a plain shell, and a test that wants a signal ignored says so.
    keep_first(posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
    keep_first(posix_spawnattr_setsigdefault(&attributes, &defaults));
    keep_first(posix_spawnattr_setsigmask(&attributes, &none));
    keep_first(posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0));
    keep_first(posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1));
    keep_first(options.closed_stderr ? posix_spawn_file_actions_addclose(&actions, 2)
                                     : posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2));
    keep_first(posix_spawn_file_actions_addchdir_np(&actions, dir.c_str()));
    program.start_ms = wall_ms();
    if (failed == 0) {
        failed = posix_spawnp(&program.pid, argv_c[0], &actions, &attributes, argv_c.data(),
                              envp_c.data());
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (failed != 0) {
        program.pid = -1;
        ADD_FAILURE() << "posix_spawn " << argv_c[0] << ": " << std::strerror(failed);
    } else {
        job_marks()[program.pid] = mark;
    }
    program.out_fd = out_pipe[0];
    program.err_fd = err_pipe[0];
    return program;
}

run_result finish_program(started_program& program) {
    run_result result;
    // Counted from the start of the program, not from this call: time that a test spends in
    // between is part of the limit.
    const long long deadline = program.start_ms + run_limit_ms;
    pollfd fds[2] = {{program.out_fd, POLLIN, 0}, {program.err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int status = 0;
    pid_t waited = 0;
    bool exited = false;
    // Until the program has ended, then what it left in the pipes: a leftover
    // process of its may hold them open much longer.
    for (;;) {
        // While the program lives, poll waits 5 ms at most, so that its end is noticed even when
        // it writes nothing. Once it has ended, poll does not wait at all, and the loop goes on
        // just as long as there is something to read.
        const int ready = poll(fds, 2, exited ? 0 : 5);
        if (ready <= 0 && exited) {
            break;
        }
        for (int i = 0; i < 2 && ready > 0; ++i) {
            // A closed pipe also sets revents, and reading from it then gives 0 bytes. The entry's
            // descriptor becomes -1, which poll ignores; otherwise the closed pipe would be
            // reported as ready for ever.
            if (fds[i].fd >= 0 && fds[i].revents != 0 && !read_available(fds[i].fd, *sinks[i])) {
                fds[i].fd = -1;
            }
        }
        if (!exited) {
            waited = waitpid(program.pid, &status, WNOHANG);
            exited = waited == program.pid;
            result.elapsed_ms = wall_ms() - program.start_ms;
            if (!exited && wall_ms() >= deadline) {
                // After the kill the waiting call can block without harm to the limit. The loop is
                // not left here: with exited set it still collects what the program had written,
                // which helps to see where it hung.
                kill_session(program.pid);
                waitpid(program.pid, &status, 0);
                ADD_FAILURE() << "the program did not finish within " << run_limit_ms << " ms";
                exited = true;
            }
        }
    }
    // A death by signal is given as a shell gives it: signal 15 becomes 143. A program that itself
    // exits with 143 looks the same here.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.core_dumped = WIFSIGNALED(status) && WCOREDUMP(status);
    // The references reach the caller's own structure, so its descriptors are left at -1 and can't
    // be closed a second time.
    for (int& fd : {std::ref(program.out_fd), std::ref(program.err_fd)}) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
    return result;
}

run_result run_program(const std::string& dir, const start_options& options) {
    started_program program = start_program(dir, options);
    if (program.pid < 0) {
        return {};
    }
    run_result result = finish_program(program);
    kill_session(program.pid);  // nothing of one test lives on into the next
    return result;
}

// busybox's timeout leaves its run as a watcher, alone in a session of its own, that sleeps
// until the hour and ends within a second of its probe: not a process of the run, which
// neither a stop nor a suspension reaches.
bool is_busybox_watcher(pid_t pid, const std::vector<std::string>& fields,
                        const std::multiset<std::string>& sessions) {
    // fields[3] is the session, so this asks for a session leader that no other process shares its
    // session with. The name is read last, and only for the few processes that pass the first two
    // tests.
    return fields.size() > 3 && fields[3] == std::to_string(pid) &&
           sessions.count(fields[3]) == 1 &&
           read_file("/proc/" + std::to_string(pid) + "/comm") == "timeout\n";
}

// Every process's stat fields, by process id.
std::map<pid_t, std::vector<std::string>> all_stat_fields() {
    std::map<pid_t, std::vector<std::string>> all;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return all;
    }
    while (const dirent* item = readdir(proc)) {
        char* end = nullptr;
        const auto pid = static_cast<pid_t>(std::strtol(item->d_name, &end, 10));
        if (pid > 0 && *end == '\0') {
            std::vector<std::string> fields = stat_fields(pid);
            // A process may end between the listing and the reading of its stat file. Leaving out
            // the short results lets the users of this map take the parent at index 1 and the
            // session at 3 without a check.
            if (fields.size() > 3) {
                all.emplace(pid, std::move(fields));
            }
        }
    }
    closedir(proc);
    return all;
}

// The processes of `all` but busybox's timeout watchers.
std::vector<std::pair<pid_t, std::vector<std::string>>> without_watchers(
    const std::map<pid_t, std::vector<std::string>>& all) {
    // The sessions are counted over all processes before any is left out; the test for a watcher
    // depends on the full count. A set would not do, since it can't tell one member from several.
    std::multiset<std::string> sessions;
    for (const auto& [pid, fields] : all) {
        sessions.insert(fields[3]);
    }
    std::vector<std::pair<pid_t, std::vector<std::string>>> kept;
    for (const auto& [pid, fields] : all) {
        if (!is_busybox_watcher(pid, fields, sessions)) {
            kept.emplace_back(pid, fields);
        }
    }
    return kept;
}

std::vector<pid_t> session_processes(pid_t sid) {
    // Each run has a session of its own: the job is the program's session, every session
    // that one of its processes has, and what they start. What a run left behind after the
    // program ended is handed to init, and told by the job's mark in its environment.
    std::set<pid_t> sessions = {sid};
    const std::string mark = environ_mark(sid);
    struct entry {
        pid_t pid, parent, session;
    };
    std::vector<entry> all;
    for (const auto& [pid, fields] : without_watchers(all_stat_fields())) {
        all.push_back({pid, static_cast<pid_t>(std::stol(fields[1])),
                       static_cast<pid_t>(std::stol(fields[3]))});
    }
    std::set<pid_t> found;
    for (bool grew = true; grew;) {
        grew = false;
        for (const entry& e : all) {
            if (found.count(e.pid) == 0 &&
                (sessions.count(e.session) != 0 || found.count(e.parent) != 0 ||
                 (e.parent == 1 && carries_mark(e.pid, mark)))) {
                found.insert(e.pid);
                sessions.insert(e.session);
                grew = true;
            }
        }
    }
    return {found.begin(), found.end()};
}

void kill_session(pid_t sid) {
    // Once its leader has been reaped, `sid` may be the process id of another's session leader
    // (ids come round within minutes where the system allows only 32768 of them), and root
    // would kill that session whole: then only what carries the job's mark.
    siginfo_t info{};
    const bool ours =
        waitid(P_PID, static_cast<id_t>(sid), &info, WEXITED | WSTOPPED | WNOHANG | WNOWAIT) == 0;
    const std::string mark = environ_mark(sid);
    for (const pid_t pid : session_processes(sid)) {
        if (ours || carries_mark(pid, mark)) {
            kill(pid, SIGKILL);
        }
    }
}

bool kill_everything(pid_t sid) {
    // Killed again on each try, as a process may have started another between the listing and the
    // signal. Zombies count as finished: they can't run any more, and stay until their parent
    // waits for them.
    return wait_until([sid] {
        kill_session(sid);
        const std::vector<pid_t> left = session_processes(sid);
        return std::all_of(left.begin(), left.end(),
                           [](pid_t pid) { return process_state(pid) == 'Z'; });
    });
}

bool wait_until(const std::function<bool()>& condition, int timeout_ms) {
    const long long deadline = wall_ms() + timeout_ms;
    // The condition is tried before the time is looked at, so it is tried at least once even with
    // a limit of 0.
    while (!condition()) {
        if (wall_ms() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

pid_t parent_of(pid_t pid) {
    const std::vector<std::string> fields = stat_fields(pid);
    return fields.size() > 1 ? static_cast<pid_t>(std::stol(fields[1])) : -1;
}

std::string stat_field(pid_t pid, int number) {
    const std::vector<std::string> fields = stat_fields(pid);
    // The numbers are those of the stat file counted from 1, where the state is 3: the session, 6,
    // is at index 3. For a number below 3 the subtraction wraps to a huge index, which is why the
    // next line tests the number first.
    const auto index = static_cast<std::size_t>(number - 3);  // after the id and the name
    return number >= 3 && index < fields.size() ? fields[index] : std::string();
}

bool ended_or_gone(pid_t pid) {
    const char state = process_state(pid);
    return state == 'Z' || state == '-';
}

namespace {

// How many times the process has given up the processor to wait; empty if gone.
std::string voluntary_switches(const std::string& proc) {
    const std::string status = read_file(proc + "/status");
    const std::string label = "\nvoluntary_ctxt_switches:";
    const std::size_t at = status.find(label);
    return at == std::string::npos ? std::string()
                                   : status.substr(at, status.find('\n', at + 1) - at);
}

// Whether a shell, timeout or probe of a run is among the program's children. Leftovers of
// earlier runs may be there, and so may busybox's timeout watcher ("exe", alone in a session
// of its own) for up to a second after its run.
bool runs_something(const std::string& proc, pid_t pid) {
    for (const std::string& child :
         split_words(read_file(proc + "/task/" + std::to_string(pid) + "/children").c_str())) {
        const std::string name = read_file("/proc/" + child + "/comm");
        if (name == "exe\n" && session_processes(std::stoi(child)).size() <= 1) {
            continue;
        }
        // busybox runs its applets as "exe" (through /proc/self/exe).
        for (const char* run_name :
             {"sh\n", "dash\n", "bash\n", "busybox\n", "timeout\n", "exe\n"}) {
            if (name == run_name) {
                return true;
            }
        }
        if (name.rfind(std::string(ostrel::probe_executable_name).substr(0, 15), 0) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool in_pause(pid_t pid) {
    // A pause and a run are both a wait for signals; in a pause no run is there. The files
    // cannot be read at one instant: a run that ends between them would make its wait look
    // like the pause that follows. So the program must be in one wait all along: no run when
    // it is first looked at, and no wake from then on (a run's wait has its shell as a child
    // until the program wakes to reap it).
    const std::string proc = "/proc/" + std::to_string(pid);
    const std::string switches = voluntary_switches(proc);
    return !switches.empty() && !runs_something(proc, pid) &&
           read_file(proc + "/syscall").rfind("128 ", 0) == 0 &&  // rt_sigtimedwait on x86-64
           voluntary_switches(proc) == switches;
}

bool command_succeeds(const std::string& command) {
    // A question to this machine, with a fixed command line.
    return std::system(command.c_str()) == 0;  // NOLINT(cert-env33-c)
}

unsigned long long hex_after(const std::string& text, const std::string& label) {
    const std::size_t at = text.find(label);
    if (at == std::string::npos) {
        return 0;
    }
    // stoull skips the blanks after the label, so "SigCgt:\t0000000000004002" with the label
    // "SigCgt:" gives 0x4002. A text without the label gives 0, the same as a mask with no bit
    // set.
    return std::stoull(text.substr(at + label.size()), nullptr, 16);
}

char process_state(pid_t pid) {
    const std::vector<std::string> fields = stat_fields(pid);
    return fields.empty() ? '-' : fields[0][0];
}

// Each word is the progress that one cycle's runs are expected to see: "0.0 0.5" gives a line for
// every group with 0.0, then one for every group with 0.5, in the order of groups.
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

std::string expected_probe_stderr(std::size_t cycles) {
    std::string text;
    for (std::size_t cycle = 0; cycle < cycles; ++cycle) {
        for (const char* group : groups) {
            text += std::string("stand-in stderr ") + group + "\n";
        }
    }
    return text.empty() ? absent : text;  // no run, no file
}

std::string as_record(const std::string& text) {
    static const std::regex report("1\\.00;x86_64-pc-linux-gnu\n0;[0-9]+\n");
    // The number of seconds or the like after "0;" varies, so a report of the right form is
    // exchanged for one fixed text that tests can compare with. The whole text has to match;
    // anything else comes back unchanged and shows up in the failed comparison.
    return std::regex_match(text, report) ? a_report : text;
}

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

void job::SetUp() {
    // An array and not a pointer to a literal, because mkdtemp writes the final name into it. dir
    // is set only once the directory exists, and TearDown removes nothing while it is empty.
    char name[] = "/tmp/ostrel_job_XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr) << std::strerror(errno);
    dir = name;
    std::string probe = read_file(std::string(OSTREL_FIXTURES) + "/standin_probe.sh");
    ASSERT_NE(probe, absent);
    // The stand-in is the probe, a program of its own: when the tests try the job with
    // another /bin/sh, the stand-in may keep the shell it is written for.
    if (const char* shell = std::getenv("OSTREL_STANDIN_SHELL")) {
        // Replaces the script's first line up to its line end, which stays: "#!/bin/sh" becomes
        // "#!" and the shell named in the variable.
        probe.replace(0, probe.find('\n'), std::string("#!") + shell);
    }
    put(probe_file, probe);
    ASSERT_EQ(chmod(path(probe_file).c_str(), 0755), 0);
}

void job::TearDown() {
    // The processes go first, so that none of them writes into the directory while it is being
    // emptied. The walk then takes contents before their directory and does not follow symbolic
    // links.
    for (const pid_t sid : sessions) {
        kill_session(sid);
    }
    if (!dir.empty()) {
        nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
}

started_program job::start(const start_options& options) {
    started_program program = start_program(dir, options);
    sessions.push_back(program.pid);
    return program;
}

void job::forget(const std::string& name) const {
    if (std::remove(path(name).c_str()) != 0 && errno != ENOENT) {
        ADD_FAILURE() << name << ": " << std::strerror(errno);
    }
}

int job::lines(const std::string& name) const {
    const std::string text = get(name);
    // Counts line ends, so a last line still being written is not counted.
    return text == absent ? 0 : static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

void job::expect_records(const char* result, const char* report, const char* progress) const {
    // A null pointer leaves that record unchecked, whereas absent demands that the file is not
    // there. Callers that can't know the exact progress pass null for it.
    const std::pair<const char*, const char*> records[] = {
        {result_file, result}, {report_file, report}, {"progress", progress}};
    for (const auto& [name, expected] : records) {
        if (expected != nullptr) {
            EXPECT_EQ(as_record(get(name)), expected) << name;
        }
    }
}

void job::expect_probe_stdout_nowhere(const run_result& r) const {
    EXPECT_EQ(r.out, "");
    for (const std::string& name : entries(dir)) {
        if (name != probe_file) {  // the script holds the text it prints
            EXPECT_EQ(get(name).find("stand-in stdout"), std::string::npos) << name;
        }
    }
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string stopped_line(const char* name) {
    return std::string("ostrel_ooniprobe: stopped by ") + name + "\n";
}

std::vector<pid_t> still_running(pid_t sid) {
    std::vector<pid_t> running;
    for (const pid_t pid : session_processes(sid)) {
        if (process_state(pid) != 'Z') {
            running.push_back(pid);
        }
    }
    return running;
}

std::vector<pid_t> still_running_unstopped(pid_t sid) {
    std::vector<pid_t> running;
    for (const pid_t pid : still_running(sid)) {
        if (process_state(pid) != 'T') {
            running.push_back(pid);
        }
    }
    return running;
}

std::vector<pid_t> descendants(pid_t pid) {
    std::vector<std::pair<pid_t, pid_t>> parents;  // (process, its parent)
    for (const auto& [found, fields] : without_watchers(all_stat_fields())) {
        parents.emplace_back(found, static_cast<pid_t>(std::stol(fields[1])));
    }
    std::vector<pid_t> below{pid};
    // Goes by index because the list grows while it is walked, and push_back may move it. With 10
    // the parent of 11 and 11 that of 12, it grows from 10 to 10, 11 and then 10, 11, 12; the
    // starting process is taken off at the end.
    for (std::size_t i = 0; i < below.size(); ++i) {
        for (const auto& [process, parent] : parents) {
            if (parent == below[i]) {
                below.push_back(process);
            }
        }
    }
    below.erase(below.begin());
    return below;
}

// With --fork the command becomes process 1 of the new namespace, and --mount-proc gives it a
// /proc of that namespace. The process that the tests start is then unshare itself, so the program
// has to be looked for with program_in_namespace.
const std::vector<std::string> pid_namespace = {"unshare", "--pid", "--fork", "--mount-proc"};

bool pid_namespace_allowed() {
    return command_succeeds("unshare --pid --fork --mount-proc true >/dev/null 2>&1");
}

pid_t program_in_namespace(const started_program& program) {
    for (const pid_t pid : session_processes(program.pid)) {
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        // The name is the program's cut to the kernel's 15 characters. Until unshare's child has
        // become the program nothing matches and the result is -1, so program_pid asks repeatedly.
        if (stat.find("(ostrel_ooniprob)") != std::string::npos) {
            return pid;
        }
    }
    return -1;
}

pid_t from_namespace(pid_t sid, pid_t inner) {
    for (const pid_t pid : session_processes(sid)) {
        const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
        const std::size_t at = status.find("\nNSpid:");
        const std::size_t end = status.find('\n', at + 1);
        if (at == std::string::npos || end == std::string::npos) {
            continue;
        }
        // The NSpid line lists a process's ids from the outer namespace to the innermost:
        // "NSpid:\t4321\t7" answers to the inner id 7, and 4321 is what is returned. The 7 in the
        // code is the length of the label with the line end before it.
        const std::vector<std::string> ids =
            split_words(status.substr(at + 7, end - at - 7).c_str());
        if (!ids.empty() && ids.back() == std::to_string(inner)) {
            return pid;
        }
    }
    return -1;
}

started_program signal_job::start_job(const char* settings, const char* standin_env,
                                      std::vector<std::string> prefix) {
    put(settings_file, settings);
    return start({{}, split_words(standin_env), std::move(prefix), false});
}

// Whole: the stand-in writes its id and a line end in one go, after creating the file.
bool job::in_run() const {
    const std::string text = get("standin.pid");
    return text != absent && !text.empty() && text.back() == '\n';
}

pid_t job::probe_pid() const {
    // in_run also guards the conversion: before the line end is there, the file may be empty or
    // hold part of a number.
    return in_run() ? static_cast<pid_t>(std::stoi(get("standin.pid"))) : -1;
}

void signal_job::expect_stopped(const started_program& program, const run_result& r, int sig,
                                const char* name) const {
    // Checks a whole stop: the exit status a shell would give, one line on the error stream, no
    // result or report, progress short of "1.0", and no process of the job left but zombies. The
    // program must have been finished first, as r comes from that.
    EXPECT_EQ(r.exit_code, 128 + sig);
    EXPECT_FALSE(r.core_dumped);
    EXPECT_EQ(r.err, stopped_line(name));
    expect_records(absent, absent, nullptr);
    EXPECT_NE(get("progress"), "1.0");
    EXPECT_EQ(still_running(program.pid), std::vector<pid_t>{});
    EXPECT_EQ(get("runs.log").find("overlapping"), std::string::npos);
}

void job_as_child_or_pid1::SetUp() {
    signal_job::SetUp();
    if (as_pid1() && !pid_namespace_allowed()) {
        GTEST_SKIP() << "this machine does not allow a new process namespace (unshare --pid)";
    }
}

void job_as_child_or_pid1::fresh() const {
    // Lets one test begin several jobs in its directory. An old standin.pid would make in_run true
    // before the new job has a run, and old logs would be counted with the new ones. The probe and
    // the settings are not in the list.
    for (const char* name :
         {"standin.pid", "standin.running", "signals.log", "runs.log", "progress", result_file,
          report_file, "leftover.pids", "orphan.pids", "orphan.signals"}) {
        forget(name);
    }
}

started_program job_as_child_or_pid1::begin(const char* settings, const char* standin_env,
                                            const std::vector<std::string>& launcher,
                                            bool closed_stderr) {
    put(settings_file, settings);
    start_options options;
    options.env = split_words(standin_env);
    if (as_pid1()) {
        options.prefix = pid_namespace;
    }
    // The launcher comes after unshare, so it runs inside the new namespace, directly before the
    // program.
    options.prefix.insert(options.prefix.end(), launcher.begin(), launcher.end());
    options.closed_stderr = closed_stderr;
    started_program program = start(options);
    sid = program.pid;
    return program;
}

pid_t job_as_child_or_pid1::seen(pid_t written) const {
    // Ids that the job's processes write down are those of their own namespace. They must pass
    // through here before they are used with kill or /proc on the runner's side.
    return as_pid1() ? from_namespace(sid, written) : written;
}

pid_t job_as_child_or_pid1::program_pid(const started_program& program) {
    if (!as_pid1()) {
        return program.pid;
    }
    pid_t inner = -1;
    wait_until([&] { return (inner = program_in_namespace(program)) > 0; }, 5000);
    return inner;
}

bool job_as_child_or_pid1::ended(const started_program& program) {
    // Looks only and does not wait for the process, so finish_program can still collect the exit
    // status. As process 1 the job is judged by unshare, the process that was started.
    const char state = process_state(program.pid);
    return state == 'Z' || state == '-';
}

run_result job_as_child_or_pid1::end_within(started_program& program, int limit_ms) {
    if (!wait_until([&] { return ended(program); }, limit_ms)) {
        ADD_FAILURE() << "the job had not ended " << limit_ms << " ms on; the program is in state "
                      << process_state(program_pid(program));
        // Without this, finish_program would wait on until its own, longer count from the start
        // had run out.
        kill_session(program.pid);
    }
    return finish_program(program);
}

bool job_as_child_or_pid1::all_stopped(pid_t program) {
    // As process 1 the program's own state is not asked for: the kernel does not let a namespace's
    // first process be stopped from inside by a signal left at its default action. Its descendants
    // must be stopped in both cases, or have ended.
    if (!as_pid1() && process_state(program) != 'T') {
        return false;
    }
    const std::vector<pid_t> below = descendants(program);
    return std::all_of(below.begin(), below.end(), [](pid_t pid) {
        const char state = process_state(pid);
        return state == 'T' || state == 'Z' || state == '-';
    });
}

int job_as_child_or_pid1::runs_done() const {
    const std::string log = get("runs.log");
    int count = 0;
    // Every run's line in the log has one " progress=". The step of one character after a match
    // keeps the search from finding the same place again.
    for (std::size_t at = 0; (at = log.find(" progress=", at)) != std::string::npos; ++at) {
        ++count;
    }
    return count;
}

void job_as_child_or_pid1::expect_completed(const run_result& r) const {
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    // 6 runs are one cycle, so this suits jobs set to a single cycle.
    EXPECT_EQ(runs_done(), 6);
    expect_records("0", a_report, "1.0");
}

const std::vector<std::string> as_other_user = {"setpriv", "--reuid=" + std::to_string(other_user),
                                                "--regid=" + std::to_string(other_user),
                                                "--clear-groups"};

std::string other_user_cannot_run(const char* binary) {
    if (geteuid() != 0) {
        return "needs root, to run a program as another user";
    }
    // Not through the shell: busybox's would run its own setpriv, which takes other options.
    std::vector<std::string> argv = as_other_user;
    argv.insert(argv.end(), {"test", "-x", binary});
    std::vector<char*> argv_c = c_strings(argv);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, argv_c[0], nullptr, nullptr, argv_c.data(), environ);
    if (error != 0) {
        return std::string("needs setpriv, to run a program as another user: ") +
               std::strerror(error);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::string("user ") + std::to_string(other_user) + " cannot run " + binary +
               " (a build under a strict umask, or in a directory closed to others)";
    }
    return "";
}

void give_to_other_user(const std::string& dir) {
    ASSERT_EQ(lchown(dir.c_str(), other_user, other_user), 0)
        << dir << ": " << std::strerror(errno);
    for (const std::string& name : entries(dir)) {
        std::string at = dir;
        at += "/" + name;
        ASSERT_EQ(lchown(at.c_str(), other_user, other_user), 0)
            << at << ": " << std::strerror(errno);
    }
}

restart_outcome restart_until_done(job& t, const restart_loop& loop) {
    std::printf("seed %u\n", loop.seed);
    SCOPED_TRACE(testing::Message() << "seed " << loop.seed);
    // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp): fixed and printed, so a failure replays
    std::mt19937 random(loop.seed);
    std::uniform_int_distribution<int> later_ms(0, 300);
    std::uniform_int_distribution<int> soon_ms(0, 8);
    std::uniform_int_distribution<int> which(0, 3);
    restart_outcome outcome;
    const long long give_up = wall_ms() + 60000;
    while (outcome.exit_code != 0 && wall_ms() < give_up) {
        ++outcome.starts;
        started_program program = t.start(loop.start);
        if (outcome.starts <= loop.stopped_starts) {
            pause_ms(which(random) == 0 ? soon_ms(random) : later_ms(random));
            loop.stop(program);
        }
        const run_result r = finish_program(program);
        outcome.exit_code = r.exit_code;
        if (r.exit_code == 0) {
            EXPECT_EQ(r.err, "");
        }
        SCOPED_TRACE(testing::Message() << "after start " << outcome.starts);
        loop.after_each(r, outcome.starts);
        if (testing::Test::HasFailure()) {
            break;
        }
    }
    return outcome;
}

std::string child_or_pid1_name(const testing::TestParamInfo<bool>& param) {
    return param.param ? "AsPid1" : "AsAChild";
}

}  // namespace job_harness
