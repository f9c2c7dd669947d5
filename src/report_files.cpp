#include "report_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "signal_handling.hpp"

namespace ostrel {

namespace {

// The largest float that "%f" still prints below one ("0.999999"); anything
// closer to one would read "1.000000" before the job has ended.
constexpr float progress_fraction_ceiling = 0.999999F;

// Links followed on the way to a record before the walk leaves the rest to the open: as
// many as the kernel follows, past which the open fails with ELOOP.
constexpr int link_limit = 40;

std::string describe_failure(const char* name, const char* what, int error) {
    return std::string(name) + ": " + what + ": " + std::strerror(error);
}

}  // namespace

bool find_foreign_link(const char* name, std::string& link, uid_t& owner) {
    const uid_t self = geteuid();
    std::string done = name[0] == '/' ? "/" : "";  // the path so far, no link in it
    std::string left = name;                       // what is still to be walked
    int links = 0;
    for (;;) {
        const std::size_t start = left.find_first_not_of('/');
        if (start == std::string::npos) {
            return false;
        }
        const std::size_t end = left.find('/', start);
        const std::string part = left.substr(start, end - start);
        left = end == std::string::npos ? std::string() : left.substr(end);
        if (part == ".") {
            continue;
        }
        std::string at = done;
        if (!at.empty() && at != "/") {
            at += '/';
        }
        at += part;
        struct stat info {};
        if (lstat(at.c_str(), &info) != 0) {
            return false;
        }
        if (!S_ISLNK(info.st_mode)) {
            done = at;
            continue;
        }
        if (info.st_uid != self) {
            link = at;
            owner = info.st_uid;
            return true;
        }
        char target[PATH_MAX];
        const ssize_t length = readlink(at.c_str(), target, sizeof target);
        if (++links > link_limit || length <= 0 ||
            static_cast<std::size_t>(length) >= sizeof target) {
            return false;
        }
        if (target[0] == '/') {
            done = "/";
        }
        left.insert(0, target, static_cast<std::size_t>(length));
    }
}

namespace {

// Rewritten in place rather than renamed into place: readers watch these names, and a
// rename would need a second name in the job directory. A stop may end the program
// while it waits to open the file (a FIFO without a reader), but not between emptying
// it and closing it: the file then holds the old text or the new, never nothing.
bool write_whole_file(const char* name, const std::string& bytes, std::string* err) {
    std::string link;
    uid_t owner = 0;
    if (find_foreign_link(name, link, owner)) {
        *err = std::string(name) + ": a link owned by another user: not written";
        return false;
    }
    const int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY;
    allow_stops();
    int fd = open(name, flags);
    int open_errno = errno;
    hold_stops();
    // A file that is not there is created with the stops held, so that a stop never
    // leaves it there empty; creating a regular file does not block.
    if (fd < 0 && open_errno == ENOENT) {
        fd = open(name, flags | O_CREAT, 0666);
        open_errno = errno;
    }
    if (fd < 0) {
        *err = describe_failure(name, "opening for writing failed", open_errno);
        return false;
    }
    std::FILE* file = fdopen(fd, "w");
    if (file == nullptr) {
        *err = describe_failure(name, "opening for writing failed", errno);
        close(fd);
        return false;
    }
    // Only a regular file has a length to cut; a FIFO or a device takes the bytes as
    // they come, as it would after an open that empties.
    struct stat info {};
    const bool emptied = fstat(fd, &info) == 0 && (!S_ISREG(info.st_mode) || ftruncate(fd, 0) == 0);
    // Flush before closing so that a full disk is told apart from a bad close.
    const bool written = emptied &&
                         std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() &&
                         std::fflush(file) == 0;
    const int write_errno = errno;
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        *err = describe_failure(name, "writing failed", written ? errno : write_errno);
        return false;
    }
    return true;
}

}  // namespace

float progress_fraction(std::int32_t cycle, std::int32_t pause, std::int32_t cycles,
                        std::int32_t pauses_per_cycle) {
    // Pauses done over all pauses plus one, so the last pause stays below one.
    // 64-bit counts: 2^31 cycles of 2^31 pauses still fit.
    const std::int64_t done = std::int64_t{cycle} * pauses_per_cycle + pause + 1;
    const std::int64_t total = std::int64_t{cycles} * pauses_per_cycle;
    if (done <= 0 || total <= 0) {
        return 0.0F;
    }
    const double exact = static_cast<double>(done) / (static_cast<double>(total) + 1.0);
    // The file carries a single-precision value; past 2^24 pauses the float
    // rounds towards one, so cap it where "%f" still shows it below one.
    const auto fraction = static_cast<float>(exact);
    return fraction < progress_fraction_ceiling ? fraction : progress_fraction_ceiling;
}

std::string format_progress_fraction(float fraction) {
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%f", static_cast<double>(fraction));
    return length > 0 ? std::string(text, static_cast<std::size_t>(length)) : std::string();
}

bool write_progress(const char* text, std::string* err) {
    return write_whole_file(progress_file_name, text, err);
}

bool read_progress(std::string& text) {
    // Never waits on a FIFO someone put there.
    const int fd = open(progress_file_name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char buffer[64];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    static_cast<void>(close(fd));
    if (got <= 0) {
        return false;
    }
    text.assign(buffer, static_cast<std::size_t>(got));
    text = text.substr(0, text.find('\n'));
    return true;
}

bool write_result_marker(std::string* err) {
    return write_whole_file(result_marker_name, result_marker_text, err);
}

std::string format_output_report(std::int64_t elapsed_ms) {
    char text[96];
    const int length = std::snprintf(text, sizeof text, "%s;%s\n%lli;%lli\n", report_version_text,
                                     probe_platform, 0LL, static_cast<long long>(elapsed_ms));
    return length > 0 ? std::string(text, static_cast<std::size_t>(length)) : std::string();
}

bool write_output_report(std::int64_t elapsed_ms, std::string* err) {
    return write_whole_file(output_report_name, format_output_report(elapsed_ms), err);
}

}  // namespace ostrel
