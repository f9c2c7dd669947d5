// ostrel_ooniprobe_check: checks job directories before they are sent out.
//
// Usage: ostrel_ooniprobe_check [-q] [--strict] [--json] [--json-version N] [DIR...]
//                               (DIR: the working directory)
//
// It reads each DIR as a job started there would: the settings file "ostrel_ooniprobe_in0" through
// the job's own reader, the probe executable and its configuration, the records that an earlier
// job left ("progress", "result_0.dat", "ostrel_ooniprobe_out0", "stderr.txt"), and what the
// job needs of this machine ("/bin/sh", "timeout" on the PATH, a directory it may write), and the
// state file of a resumable job as a start would read it, now, here, and whether a start holds
// the job's lock now (looked at, never taken). Those facts gathered, one pure description turns
// them into lines: one fact per line on standard output, "LABEL: text", problems first and a
// summary last, or with --json one JSON object per line; with several DIRs, one after another,
// each line naming its directory. It changes nothing and starts nothing;
// it opens regular files only, without ever waiting on one, reads no more of them than it
// shows, and leaves their access times alone where the system lets it.
//
// Exit status: 0 when no error line was printed (and, with --strict, no warning line); 1 when
// one was; 2 on a usage error, when a DIR cannot be entered (the others are still checked),
// when the wall clock cannot be read, or when standard output cannot be written.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "clock.hpp"
#include "directory_check.hpp"
#include "errors.hpp"
#include "file_reading.hpp"
#include "job_check.hpp"
#include "journal_lines.hpp"
#include "numbers.hpp"
#include "settings_file.hpp"
#include "state_file.hpp"

namespace ostrel {

namespace {

constexpr const char* program_name = "ostrel_ooniprobe_check";
constexpr int status_usage = 2;
constexpr std::size_t default_path_size = 256;
// As the kernel follows them.
constexpr int most_links = 40;

constexpr const char* usage_text =
    "usage: ostrel_ooniprobe_check [-q] [--strict] [--json] [--json-version N] [DIR...]\n";
constexpr const char* help_text =
    "Checks each job directory DIR (by default the working directory) before it is sent out;\n"
    "with several, each line begins with its DIR.\n"
    "  -q                print only the errors and warnings, without a summary\n"
    "  --strict          exit with status 1 on a warning too\n"
    "  --json            print one JSON object per line (see the manual page)\n"
    "  --json-version N  the same, in version N (1 or 2) of the format\n"
    "  -h, --help        print this help and exit\n"
    "  --version         print the version and exit\n"
    "Exit status: 0 no error, 1 an error (or a warning with --strict), 2 a usage error or a\n"
    "DIR that cannot be entered.\n";

struct options {
    bool quiet = false;
    bool strict = false;
    bool json = false;
    int json_version = check_json_format;
    std::vector<std::string> directories;
};

int usage_error(const std::string& message) {
    report_error(program_name, message);
    static_cast<void>(std::fputs(usage_text, stderr));
    return status_usage;
}

std::string real_path(const std::string& path) {
    return taken_path(realpath(path.c_str(), nullptr));
}

bool inside(const std::string& real, const std::string& job_directory) {
    return !real.empty() && real.rfind(job_directory + "/", 0) == 0;
}

// What the link `path` holds, from the directory `dir` (AT_FDCWD, or the link itself opened
// with O_PATH and an empty path); empty when it cannot be read.
std::string link_target(int dir, const std::string& path) {
    std::vector<char> target(PATH_MAX + 1);
    const ssize_t length = readlinkat(dir, path.c_str(), target.data(), target.size());
    return length > 0 ? std::string(target.data(), static_cast<std::size_t>(length))
                      : std::string();
}

// The directory part of a path, "." for a bare name.
std::string parent_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

// Where a dangling link leads in the end, through any links after it, as an open that creates
// the file goes; whether that file's directory is there, and whether it is in the job directory.
void look_past_dangling_link(const char* name, file_facts& facts,
                             const std::string& job_directory) {
    std::string path = name;
    struct stat st {};
    for (int i = 0; i < most_links && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode); ++i) {
        const std::string target = link_target(AT_FDCWD, path);
        if (target.empty() || target[0] == '/') {
            path = target;
        } else {
            path = parent_of(path);
            path += "/";
            path += target;
        }
    }
    const std::string parent = parent_of(path);
    facts.target_directory_missing = stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
    const std::string real_parent = real_path(parent);
    facts.outside = !facts.target_directory_missing && real_parent != job_directory &&
                    !inside(real_parent, job_directory);
}

// The facts of one file of the job directory, by its bare name: what the name is (lstat), what
// it leads to (stat, through links, as the job's opens go), and whether this user may do with
// it what the job needs (`needs`, access_need bits).
file_facts gather_file_facts(const char* name, unsigned needs, const std::string& job_directory) {
    file_facts facts;
    struct stat st {};
    if (lstat(name, &st) != 0) {
        facts.error = errno;
        facts.kind = facts.error == ENOENT ? file_kind::absent : file_kind::unknown;
        return facts;
    }
    if (S_ISLNK(st.st_mode)) {
        facts.link = true;
        facts.link_target = link_target(AT_FDCWD, name);
        if (stat(name, &st) != 0) {
            facts.error = errno;
            facts.kind = facts.error == ENOENT ? file_kind::absent : file_kind::unknown;
            if (facts.kind == file_kind::absent) {
                look_past_dangling_link(name, facts, job_directory);
            }
            return facts;
        }
        facts.outside = !inside(real_path(name), job_directory);
    }
    facts.kind = kind_of(st.st_mode);
    facts.mode = static_cast<std::uint32_t>(st.st_mode & 07777U);
    facts.size = static_cast<std::uint64_t>(st.st_size);
    facts.device_major = major(st.st_rdev);
    facts.device_minor = minor(st.st_rdev);
    facts.this_user_ok =
        facts.kind != file_kind::regular || access(name, static_cast<int>(needs)) == 0;
    return facts;
}

void gather_settings(directory_facts& facts) {
    if (facts.files[job_file_index(file_role::settings)].kind != file_kind::regular) {
        return;
    }
    bool present = false;
    std::FILE* stream =
        open_settings_file(settings_open::regular_only, present, facts.settings.read_error);
    if (stream != nullptr) {
        std::string err;
        static_cast<void>(gather_settings_text(stream, facts.settings, &err));
        static_cast<void>(std::fclose(stream));
    }
}

// The first bytes of an earlier record, read without waiting and no further than shown.
void read_head(const char* name, file_facts& facts) {
    bool present = false;
    std::string err;
    struct stat opened {};
    const int fd = open_regular(name, {true, false}, present, err, &opened);
    if (fd < 0) {
        facts.error = errno;
        return;
    }
    facts.size = static_cast<std::uint64_t>(opened.st_size);
    char buffer[excerpt_size];
    std::size_t got = 0;
    while (got < sizeof buffer) {
        const ssize_t n = read(fd, buffer + got, sizeof buffer - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            facts.error = n < 0 ? errno : 0;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    static_cast<void>(close(fd));
    facts.head.bytes.assign(buffer, got);
    facts.head.cut = facts.size > got;
}

void gather_names(directory_facts& facts) {
    DIR* stream = opendir(".");
    if (stream == nullptr) {
        facts.listing_error = errno;
        return;
    }
    while (const dirent* entry = readdir(stream)) {
        facts.names.emplace_back(entry->d_name);
    }
    static_cast<void>(closedir(stream));
    std::sort(facts.names.begin(), facts.names.end());
}

// Where the shell of a probe run will look for `timeout`: this PATH, or the system's default
// when there is none. Relative entries are taken from the job directory, as the job's are.
bool time_limit_program_found() {
    std::string path;
    if (const char* variable = std::getenv("PATH")) {
        path = variable;
    } else {
        char fallback[default_path_size];
        const std::size_t size = confstr(_CS_PATH, fallback, sizeof fallback);
        path = size > 0 && size <= sizeof fallback ? fallback : "/bin:/usr/bin";
    }
    for (const std::string& directory : split_at(path, ':')) {
        const std::string candidate =
            (directory.empty() ? std::string(".") : directory) + "/" + time_limit_program;
        struct stat st {};
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

// The journal as a start would append to it: looked at without opening it, and read only if
// it is a regular file, so that a FIFO in its place is never opened; read from its end back to
// the current job's start line, and no further.
void gather_journal(directory_facts& facts) {
    journal_facts& journal = facts.journal;
    struct stat opened {};
    const int fd = open_regular(journal_file_name, {}, journal.present, journal.error, &opened);
    if (fd < 0) {
        return;
    }
    journal.read = glance_backwards(fd, opened.st_size, journal.glance, journal_depth::whole);
    if (!journal.read) {
        journal.error = failure(journal_file_name, "cannot read", errno);
    }
    static_cast<void>(close(fd));
}

void gather_state(directory_facts& facts) {
    file_facts& file = facts.files[job_file_index(file_role::state)];
    state_facts& state = facts.state;
    const std::string name = state_file_name;
    const int path_fd = open(state_file_name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat seen {};
    if (path_fd < 0 || fstat(path_fd, &seen) != 0) {
        file.error = errno;
        if (path_fd >= 0) {
            static_cast<void>(close(path_fd));
        }
        file.kind = file.error == ENOENT ? file_kind::absent : file_kind::unknown;
        state.read_error = failure(name, "cannot look at", file.error);
        return;
    }
    if (S_ISLNK(seen.st_mode)) {
        file.link = true;
        file.link_target = link_target(path_fd, "");
    }
    static_cast<void>(close(path_fd));
    file.kind = kind_of(seen.st_mode);
    if (file.link) {
        return;
    }
    if (!S_ISREG(seen.st_mode)) {
        state.read_error = name + ": not a regular file: " + kind_name(file.kind);
        return;
    }
    // Read as a start reads it, with the same looks and limits.
    bool present = false;
    std::string err;
    if (read_job_state_file(state.text, present, &err)) {
        state.read = true;
    } else {
        state.read_error = present ? err : name + ": removed while it was looked at; check again";
    }
}

directory_facts gather_directory(const std::string& directory) {
    directory_facts facts;
    facts.directory = directory;
    const std::string job_directory = real_path(".");
    for (std::size_t i = 0; i < job_file_count; ++i) {
        const job_file& file = job_files[i];
        if (file.role == file_role::state) {
            continue;
        }
        file_facts& f = facts.files[i];
        f = gather_file_facts(file.name, file.needs, job_directory);
        // The job follows no other user's link to its progress or its records (this user
        // stands for the job's); the shell of a run, which opens stderr.txt, follows any.
        uid_t owner = 0;
        if ((file.role == file_role::progress || file.role == file_role::result ||
             file.role == file_role::report) &&
            find_foreign_link(file.name, f.foreign_link, owner)) {
            f.foreign_owner = static_cast<std::uint32_t>(owner);
        }
        // Of the probe's error output, which may be large, the size tells enough.
        const bool record = (file.needs & need_write) != 0 && file.role != file_role::probe_error;
        if (record && f.kind == file_kind::regular && f.foreign_link.empty()) {
            read_head(file.name, f);
        }
    }
    gather_settings(facts);
    gather_state(facts);
    // Whether a start runs the job now: a start that goes on takes the job's lock, and is
    // refused while another holds it. Looked at without taking the lock, so that a start
    // meanwhile is never refused because of the check; only a job that keeps a state has one.
    if (facts.state.read) {
        facts.state.lock = look_at_job_lock(&facts.state.lock_error);
    }
    gather_journal(facts);
    if (facts.files[job_file_index(file_role::probe)].kind == file_kind::absent ||
        facts.files[job_file_index(file_role::configuration)].kind == file_kind::absent) {
        gather_names(facts);
    }
    facts.machine.timeout_found = time_limit_program_found();
    facts.machine.shell_error = access(shell_path, X_OK) == 0 ? 0 : errno;
    facts.machine.directory_error = access(".", W_OK) == 0 ? 0 : errno;
    facts.here = this_machine();
    return facts;
}

// The help or the version on the standard output: the exit status.
int print_about(bool version) {
    const int printed = version ? std::printf("%s %s\n", program_name, software_version)
                                : std::printf("%s%s", usage_text, help_text);
    return printed < 0 ? status_usage : 0;
}

// Options anywhere before "--"; every other argument is a directory.
bool parse_options(int argc, char** argv, options& chosen, int& status) {
    bool operands = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (operands || arg.empty() || arg[0] != '-' || arg == "-") {
            chosen.directories.push_back(arg);
        } else if (arg == "--") {
            operands = true;
        } else if (arg == "-q") {
            chosen.quiet = true;
        } else if (arg == "--strict") {
            chosen.strict = true;
        } else if (arg == "--json") {
            chosen.json = true;
        } else if (arg == "--json-version") {
            // Its value implies --json.
            const std::string value = i + 1 < argc ? argv[++i] : "";
            if (value != "1" && value != "2") {
                status = usage_error("--json-version: not 1 or 2: " + quote_bytes(value));
                return false;
            }
            chosen.json = true;
            chosen.json_version = value == "1" ? check_json_format : check_json_envelope_version;
        } else if (arg == "-h" || arg == "--help" || arg == "--version") {
            status = print_about(arg == "--version");
            return false;
        } else {
            status = usage_error("unknown option: " + quote_bytes(arg));
            return false;
        }
    }
    if (chosen.directories.empty()) {
        chosen.directories.emplace_back(".");
    }
    return true;
}

int finish_output(int status) {
    const bool written = std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
    if (!written || std::fclose(stdout) != 0) {
        report_error(program_name, failure("standard output",
                                           written ? "closing failed" : "writing failed", errno));
        return status_usage;
    }
    return status;
}

// Checks one directory, relative to the working directory, which is the directory's after:
// the exit status it gives, or -1 when the program cannot go on. `named` prefixes its lines.
int check_one(const options& chosen, const std::string& directory, bool named) {
    // A directory that cannot be checked is one line, with no usage: the command was right.
    struct stat st {};
    if (stat(directory.c_str(), &st) != 0) {
        report_error(program_name, failure({}, quote_bytes(directory), errno));
        return status_usage;
    }
    if (!S_ISDIR(st.st_mode)) {
        report_error(program_name, quote_bytes(directory) + ": not a directory");
        return status_usage;
    }
    // From here on every name is a bare one, as the job itself sees it.
    if (chdir(directory.c_str()) != 0) {
        report_error(program_name, failure(quote_bytes(directory), "cannot enter", errno));
        return status_usage;
    }

    directory_facts facts = gather_directory(directory);
    facts.now_ms = wall_clock_ms();
    if (facts.now_ms < 0) {
        report_error(program_name, failure("the wall clock", "cannot be read", errno));
        return -1;
    }
    std::vector<check_line> lines = describe_directory(facts);
    const int status = check_status(lines, chosen.strict);
    if (chosen.quiet) {
        lines = problems_only(lines);
    }
    const bool json_names = named || chosen.json_version >= check_json_envelope_version;
    for (const check_line& line : lines) {
        const std::string text =
            chosen.json ? format_json_line(line, chosen.json_version, json_names ? directory : "")
                        : format_check_line(line, named ? directory : "");
        if (std::printf("%s\n", text.c_str()) < 0) {
            return -1;
        }
    }
    return status;
}

int check_job_directories(int argc, char** argv) {
    options chosen;
    int status = 0;
    if (!parse_options(argc, argv, chosen, status)) {
        return finish_output(status);
    }
    const int origin = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (origin < 0) {
        report_error(program_name, failure("the working directory", "cannot open", errno));
        return status_usage;
    }
    // Every directory is checked, whatever an earlier one gave: 2 outweighs 1, 1 outweighs 0.
    const bool named = chosen.directories.size() > 1;
    for (const std::string& directory : chosen.directories) {
        if (fchdir(origin) != 0) {
            report_error(program_name,
                         failure({}, "cannot go back to the working directory", errno));
            return status_usage;
        }
        const int checked = check_one(chosen, directory, named);
        if (checked < 0) {
            return finish_output(status_usage);
        }
        status = std::max(status, checked);
    }
    return finish_output(status);
}

}  // namespace

}  // namespace ostrel

int main(int argc, char** argv) { return ostrel::check_job_directories(argc, argv); }
