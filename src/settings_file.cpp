#include "settings_file.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "errors.hpp"
#include "file_reading.hpp"
#include "job_constants.hpp"

namespace ostrel {

bool scan_settings_file(std::FILE* file, job_settings& settings, settings_scan& scan,
                        std::string* err) {
    // Fill a copy and keep it only once the whole scan went through, so a read
    // error never leaves half a file's numbers in place.
    job_settings read = settings;
    scan = begin_settings_scan(read);
    // Byte by byte, as a stream scan does: whatever follows the third number
    // is never read, however large the file.
    while (feed_settings_scan(scan, std::getc(file))) {
    }
    scan.out = &settings;
    if (std::ferror(file) != 0) {
        *err = failure(settings_file_name, "cannot read", errno);
        return false;
    }
    settings = read;
    return true;
}

std::FILE* open_settings_file(settings_open how, bool& present, std::string& err) {
    present = true;
    if (how == settings_open::as_the_job) {
        std::FILE* file = std::fopen(settings_file_name, "r");
        present = file != nullptr || errno != ENOENT;
        if (file == nullptr) {
            err = failure(settings_file_name, "cannot open for reading", errno);
        }
        return file;
    }
    const int fd = open_regular(settings_file_name, {true, false}, present, err);
    std::FILE* file = fd < 0 ? nullptr : fdopen(fd, "r");
    if (fd >= 0 && file == nullptr) {
        err = failure(settings_file_name, "cannot open for reading", errno);
        static_cast<void>(close(fd));
    }
    return file;
}

bool read_job_settings(job_settings& settings, std::string* err) {
    bool present = false;
    std::FILE* file = open_settings_file(settings_open::as_the_job, present, *err);
    if (file == nullptr) {
        return false;
    }
    settings_scan scan;
    const bool read = scan_settings_file(file, settings, scan, err);
    static_cast<void>(std::fclose(file));
    return read;
}

namespace {

// After the third number, white space is skipped up to this much to find the text beyond it.
constexpr std::size_t unread_space_limit = 4096;

// Up to excerpt_size bytes from `offset` on.
text_excerpt excerpt_at(std::FILE* file, std::size_t offset) {
    text_excerpt excerpt;
    excerpt.offset = offset;
    if (fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) {
        return excerpt;
    }
    int byte = std::getc(file);
    while (byte != EOF && excerpt.bytes.size() < excerpt_size) {
        excerpt.bytes += static_cast<char>(byte);
        byte = std::getc(file);
    }
    excerpt.cut = byte != EOF;
    return excerpt;
}

// The text that the job does not take, from where its scan ended; after the third number,
// white space is skipped first, so that the line shows the text rather than a line end.
text_excerpt read_unread(std::FILE* file, const settings_scan& scan) {
    std::size_t offset = scan.end_offset;
    if (scan.end == scan_end::end_of_file) {
        text_excerpt none;
        none.offset = offset;
        return none;
    }
    if (scan.end == scan_end::third_number &&
        fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0) {
        for (int byte = std::getc(file);
             byte != EOF && is_scan_space(byte) && offset - scan.end_offset < unread_space_limit;
             byte = std::getc(file)) {
            ++offset;
        }
    }
    return excerpt_at(file, offset);
}

// Line and column of the excerpt's offset, counted from the start of the file.
void place(std::FILE* file, text_excerpt& excerpt) {
    if (fseeko(file, 0, SEEK_SET) != 0) {
        return;
    }
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < excerpt.offset; ++i) {
        const int byte = std::getc(file);
        if (byte == EOF) {
            break;
        }
        if (byte == '\n') {
            ++excerpt.line;
            line_start = i + 1;
        }
    }
    excerpt.column = excerpt.offset - line_start + 1;
}

}  // namespace

bool gather_settings_text(std::FILE* file, settings_facts& facts, std::string* err) {
    facts.settings = job_settings{};
    if (!scan_settings_file(file, facts.settings, facts.scan, err)) {
        facts.read_error = *err;
        return false;
    }
    facts.scan.out = nullptr;  // it pointed at the reader's copy
    facts.read = true;
    facts.unread = read_unread(file, facts.scan);
    place(file, facts.unread);
    if (facts.scan.fields_read > 0) {
        facts.last_number = excerpt_at(file, facts.scan.last_number_offset);
        place(file, facts.last_number);
    }
    return true;
}

}  // namespace ostrel
