#include "journal_lines.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "journal.hpp"

namespace ostrel {

void begin_backwards(journal_backwards& reader, int fd, off_t size, off_t limit) {
    reader = journal_backwards{};
    reader.fd = fd;
    reader.at = size;
    reader.end = size;
    reader.limit = limit;
}

namespace {

// Takes the bytes of the block read last from its end backwards, up to the next line feed
// before them: true with a whole line in `text` there, false once the block is used up.
bool line_from_block(journal_backwards& reader, std::string& text) {
    while (reader.left > 0) {
        const char* const block = reader.block;
        const void* const found = memrchr(block, '\n', reader.left);
        const std::size_t from =
            found == nullptr
                ? 0
                : static_cast<std::size_t>(static_cast<const char*>(found) - block) + 1;
        const std::size_t count = reader.left - from;
        reader.too_long = reader.too_long || reader.pending.size() + count > journal_line_limit;
        if (reader.ended && !reader.too_long) {
            reader.pending.insert(0, block + from, count);
        }
        reader.left = from == 0 ? 0 : from - 1;
        if (found == nullptr) {
            return false;  // the line began in a block before this one
        }
        // A line feed: what follows it up to the next one is a line, whole if that one was
        // seen too. The last bytes of a journal without one are a line cut short.
        const bool whole = reader.ended && !reader.too_long;
        text.swap(reader.pending);
        reader.pending.clear();
        reader.line_offset = reader.at + static_cast<off_t>(from);
        reader.ended = true;
        reader.too_long = false;
        if (whole) {
            return true;
        }
    }
    return false;
}

// Reads the block before the one read last: 1 when read, 0 when the file was cut meanwhile
// (what was read is all there is), -1 with errno set when it cannot be read.
int read_block_before(journal_backwards& reader) {
    const off_t count = std::min<off_t>(reader.at, static_cast<off_t>(journal_block_size));
    ssize_t got = 0;
    do {
        got = pread(reader.fd, reader.block, static_cast<std::size_t>(count), reader.at - count);
    } while (got < 0 && errno == EINTR);
    if (got != count) {
        reader.at = 0;
        reader.ended = false;
        return got < 0 ? -1 : 0;
    }
    reader.at -= count;
    reader.left = static_cast<std::size_t>(count);
    return 1;
}

}  // namespace

int previous_journal_line(journal_backwards& reader, std::string& text) {
    for (;;) {
        if (line_from_block(reader, text)) {
            return 1;
        }
        const bool beginning = reader.at == 0;
        if (beginning || (reader.limit >= 0 && reader.end - reader.at >= reader.limit)) {
            // The journal's first line has no line feed before it.
            const bool whole = beginning && reader.ended && !reader.too_long;
            reader.ended = false;
            if (whole) {
                text.swap(reader.pending);
                reader.pending.clear();
                reader.line_offset = 0;
                return 1;
            }
            return 0;
        }
        const int got = read_block_before(reader);
        if (got <= 0) {
            return got;
        }
    }
}

bool glance_backwards(int fd, off_t size, journal_glance& glance, journal_depth depth) {
    journal_backwards reader;
    begin_backwards(reader, fd, size, -1);
    std::string text;
    int got = 0;
    do {
        got = previous_journal_line(reader, text);
    } while (got == 1 && !glance_at_journal_line(glance, text, reader.line_offset, depth));
    return got >= 0;
}

void begin_forward(journal_forward& reader, int fd, off_t offset) {
    reader = journal_forward{};
    reader.fd = fd;
    reader.next = offset;
}

int next_journal_line(journal_forward& reader, std::string& text) {
    for (;;) {
        while (reader.used < reader.filled) {
            const char* const from = reader.block + reader.used;
            const std::size_t size = reader.filled - reader.used;
            const void* const found = std::memchr(from, '\n', size);
            const std::size_t count =
                found == nullptr ? size
                                 : static_cast<std::size_t>(static_cast<const char*>(found) - from);
            reader.too_long = reader.too_long || reader.line.size() + count > journal_line_limit;
            if (!reader.too_long) {
                reader.line.append(from, count);
            }
            reader.used += count;
            if (found == nullptr) {
                break;  // the line goes on in the next block
            }
            ++reader.used;  // its line feed
            const bool whole = !reader.too_long;
            text.swap(reader.line);
            reader.line.clear();
            reader.too_long = false;
            if (whole) {
                return 1;
            }
        }
        ssize_t got = 0;
        do {
            got = pread(reader.fd, reader.block, sizeof reader.block, reader.next);
        } while (got < 0 && errno == EINTR);
        if (got <= 0) {
            return got < 0 ? -1 : 0;
        }
        reader.next += got;
        reader.used = 0;
        reader.filled = static_cast<std::size_t>(got);
    }
}

}  // namespace ostrel
