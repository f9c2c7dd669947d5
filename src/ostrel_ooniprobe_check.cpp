// ostrel_ooniprobe_check: checks a job directory before it is sent out.
//
// Usage: ostrel_ooniprobe_check [DIR]   (DIR defaults to the working directory)
//
// It reads DIR as a job started there would: the settings file "ostrel_ooniprobe_in0" through
// the job's own reader, the probe executable and its configuration, the records that an earlier
// job left ("progress", "result_0.dat", "ostrel_ooniprobe_out0", "stderr.txt"), and what the
// job needs of this machine ("/bin/sh", "timeout" on the PATH, a directory it may write). It
// prints one fact per line on standard output, "LABEL: text", LABEL being one of settings,
// plan, progress, error, warning and note. It changes nothing and starts nothing; it opens
// regular files only, without ever waiting on one, and reads no more of them than it shows.
//
// Exit status: 0 when no error line was printed, 1 when one was; 2 on a usage error (more than
// one argument, DIR not a directory it can enter) or when standard output cannot be written.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "job_check.hpp"
#include "job_state.hpp"
#include "report_files.hpp"
#include "settings_file.hpp"

namespace ostrel {

namespace {

constexpr const char* program_name = "ostrel_ooniprobe_check";
constexpr int status_error_line = 1;
constexpr int status_usage = 2;

// After the third number, white space is skipped up to this much to find the text beyond it.
constexpr std::size_t unread_space_limit = 4096;
constexpr std::size_t default_path_size = 256;

void report_problem(const std::string& message) {
    static_cast<void>(std::fprintf(stderr, "%s: %s\n", program_name, message.c_str()));
}

int usage_error(const std::string& message) {
    report_problem(message);
    static_cast<void>(std::fprintf(stderr, "usage: %s [DIR]\n", program_name));
    return status_usage;
}

file_kind kind_of(mode_t mode) {
    if (S_ISREG(mode)) {
        return file_kind::regular;
    }
    if (S_ISDIR(mode)) {
        return file_kind::directory;
    }
    if (S_ISFIFO(mode)) {
        return file_kind::fifo;
    }
    return S_ISSOCK(mode) ? file_kind::socket : file_kind::device;
}

// What stat() says of `name`, through symbolic links as the job's own opens go; `access_mode`
// is what the job will need of it, asked for this user.
file_facts look_at(const char* name, int access_mode) {
    file_facts facts;
    struct stat st {};
    if (stat(name, &st) != 0) {
        facts.error = errno;
        facts.kind = facts.error == ENOENT ? file_kind::absent : file_kind::unknown;
        return facts;
    }
    facts.kind = kind_of(st.st_mode);
    facts.mode = static_cast<std::uint32_t>(st.st_mode & 07777U);
    facts.size = static_cast<std::uint64_t>(st.st_size);
    facts.this_user_ok = facts.kind != file_kind::regular || access(name, access_mode) == 0;
    return facts;
}

// Opens a file that was seen to be a regular one, for reading; -1 when it cannot, with
// `facts` telling why. O_NONBLOCK: should the name have become a FIFO meanwhile, the open
// returns at once instead of waiting for a writer, and fstat() turns it down.
int open_regular(const char* name, file_facts& facts) {
    const int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        facts.error = errno;
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        facts.error = errno;
        static_cast<void>(close(fd));
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        facts.kind = kind_of(st.st_mode);
        static_cast<void>(close(fd));
        return -1;
    }
    facts.size = static_cast<std::uint64_t>(st.st_size);
    return fd;
}

// The text that the job does not take, from where its scan ended; after the third number,
// white space is skipped first, so that the line shows the text rather than a line end.
text_excerpt read_unread(std::FILE* file, const settings_scan& scan) {
    text_excerpt unread;
    unread.offset = scan.end_offset;
    if (scan.end == scan_end::end_of_file ||
        fseeko(file, static_cast<off_t>(scan.end_offset), SEEK_SET) != 0) {
        return unread;
    }
    int byte = std::getc(file);
    if (scan.end == scan_end::third_number) {
        for (std::size_t skipped = 0;
             byte != EOF && is_scan_space(byte) && skipped < unread_space_limit; ++skipped) {
            byte = std::getc(file);
            ++unread.offset;
        }
    }
    while (byte != EOF && unread.bytes.size() < excerpt_size) {
        unread.bytes += static_cast<char>(byte);
        byte = std::getc(file);
    }
    unread.cut = byte != EOF;
    return unread;
}

void check_settings(std::vector<check_line>& lines) {
    file_facts facts = look_at(settings_file_name, R_OK);
    if (facts.kind != file_kind::regular) {
        describe_unusable_settings(facts, "", lines);
        return;
    }
    const int fd = open_regular(settings_file_name, facts);
    std::FILE* file = fd < 0 ? nullptr : fdopen(fd, "r");
    if (file == nullptr) {
        if (fd >= 0) {
            facts.error = errno;
            static_cast<void>(close(fd));
        }
        describe_unusable_settings(facts, "", lines);
        return;
    }
    job_settings settings;
    settings_scan scan;
    std::string err;
    if (!scan_settings_file(file, settings, scan, &err)) {
        static_cast<void>(std::fclose(file));
        describe_unusable_settings(facts, err, lines);
        return;
    }
    const text_excerpt unread = read_unread(file, scan);
    static_cast<void>(std::fclose(file));
    describe_settings(settings, scan, unread, lines);
    describe_plan(settings, lines);
}

// The first bytes of an earlier record, read without waiting and no further than shown.
void read_head(const char* name, file_facts& facts) {
    const int fd = open_regular(name, facts);
    if (fd < 0) {
        return;
    }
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

void check_records(std::vector<check_line>& lines) {
    const char* const records[] = {progress_file_name, result_marker_name, output_report_name,
                                   probe_error_file_name};
    for (const char* name : records) {
        file_facts facts = look_at(name, W_OK);
        // Of the probe's error output, which may be large, the size tells enough.
        if (facts.kind == file_kind::regular && std::strcmp(name, probe_error_file_name) != 0) {
            read_head(name, facts);
        }
        describe_record(name, facts, lines);
    }
}

std::vector<std::string> directory_entries() {
    std::vector<std::string> names;
    DIR* stream = opendir(".");
    if (stream == nullptr) {
        return names;
    }
    while (const dirent* entry = readdir(stream)) {
        names.emplace_back(entry->d_name);
    }
    static_cast<void>(closedir(stream));
    std::sort(names.begin(), names.end());
    return names;
}

void check_probe(std::vector<check_line>& lines) {
    const file_facts probe = look_at(probe_executable_name, X_OK);
    describe_probe(probe, lines);
    const file_facts configuration = look_at(probe_configuration_name, R_OK);
    describe_configuration(configuration, lines);
    const bool probe_missing = probe.kind == file_kind::absent;
    const bool configuration_missing = configuration.kind == file_kind::absent;
    if (probe_missing || configuration_missing) {
        describe_unused_names(directory_entries(), probe_missing, configuration_missing, lines);
    }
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
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find(':', start);
        std::string directory = path.substr(start, end == std::string::npos ? end : end - start);
        const std::string candidate =
            (directory.empty() ? std::string(".") : directory) + "/" + time_limit_program;
        struct stat st {};
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
        if (end == std::string::npos) {
            return false;
        }
        start = end + 1;
    }
}

void check_machine(const std::string& directory, std::vector<check_line>& lines) {
    machine_facts facts;
    facts.timeout_found = time_limit_program_found();
    facts.shell_error = access(shell_path, X_OK) == 0 ? 0 : errno;
    facts.directory_error = access(".", W_OK) == 0 ? 0 : errno;
    describe_machine(facts, directory, lines);
}

int check_job_directory(int argc, char** argv) {
    if (argc > 2) {
        return usage_error("too many arguments");
    }
    const std::string directory = argc == 2 ? argv[1] : ".";
    struct stat st {};
    if (stat(directory.c_str(), &st) != 0) {
        return usage_error(directory + ": " + std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) {
        return usage_error(directory + ": not a directory");
    }
    // From here on every name is a bare one, as the job itself sees it.
    if (chdir(directory.c_str()) != 0) {
        return usage_error(directory + ": cannot enter: " + std::strerror(errno));
    }

    std::vector<check_line> lines;
    check_settings(lines);
    check_probe(lines);
    check_records(lines);
    check_job_state(static_cast<std::int64_t>(std::time(nullptr)) * 1000, lines);
    check_machine(directory, lines);

    for (const check_line& line : lines) {
        if (std::printf("%s\n", format_check_line(line).c_str()) < 0) {
            break;
        }
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        report_problem(std::string("standard output: writing failed: ") + std::strerror(errno));
        return status_usage;
    }
    if (std::fclose(stdout) != 0) {
        report_problem(std::string("standard output: closing failed: ") + std::strerror(errno));
        return status_usage;
    }
    return has_error(lines) ? status_error_line : 0;
}

}  // namespace

}  // namespace ostrel

int main(int argc, char** argv) { return ostrel::check_job_directory(argc, argv); }
