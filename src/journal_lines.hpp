// Reaching a journal's lines in the file, the two ways its readers need: forwards from an
// offset, and the last whole lines from its end backwards. Each holds one block and one line,
// so that what is kept does not grow with the journal. Changes nothing.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "journal.hpp"

namespace ostrel {

/// How much a reader reads at once: a page, a few dozen lines.
constexpr std::size_t journal_block_size = 4096;

/// A journal read from its end backwards, one whole line at a time.
struct journal_backwards {
    int fd = -1;
    off_t at = 0;                         ///< the file's bytes before `at` are not read yet
    off_t end = 0;                        ///< where reading began, the journal's size as looked at
    off_t limit = -1;                     ///< how many bytes back to look at most; -1: to the start
    char block[journal_block_size] = {};  ///< the block read last
    std::size_t left = 0;                 ///< its bytes not taken yet, from its start
    std::string pending;                  ///< the end of a line whose beginning is not read yet
    bool ended = false;                   ///< a line feed follows `pending`
    bool too_long = false;  ///< `pending` is longer than any journal line: passed over
    off_t line_offset = 0;  ///< where the line given last begins in the file
};

/// Reads the journal open as `fd`, `size` bytes long, from its end backwards, looking at most
/// `limit` bytes back (-1: to its beginning).
void begin_backwards(journal_backwards& reader, int fd, off_t size, off_t limit);

/// 1 with the line before the one given last in `text`, without its line feed; 0 when none
/// is left (or `limit` bytes were looked through); -1 with errno set when it cannot be read.
/// A line cut short by a crash at the very end, and a line too long to be one, are passed
/// over.
int previous_journal_line(journal_backwards& reader, std::string& text);

/// Glances at the journal open as `fd`, `size` bytes long, from its end back as far as
/// glance_at_journal_line needs; false with errno set when it cannot be read.
bool glance_backwards(int fd, off_t size, journal_glance& glance, journal_depth depth);

/// A journal read forwards from an offset, one whole line at a time.
struct journal_forward {
    int fd = -1;
    off_t next = 0;                       ///< where the next block is read
    char block[journal_block_size] = {};  ///< the block read last
    std::size_t used = 0;                 ///< its bytes taken
    std::size_t filled = 0;               ///< its bytes read
    std::string line;                     ///< the beginning of a line whose end is not read yet
    bool too_long = false;                ///< `line` is longer than any journal line: passed over
};

/// Reads the journal open as `fd` forwards from `offset`, the beginning of a line.
void begin_forward(journal_forward& reader, int fd, off_t offset);

/// 1 with the next whole line in `text`, without its line feed; 0 at the end; -1 with errno
/// set when it cannot be read. The last bytes, without a line feed (a line cut short or being
/// written), and a line too long to be one, are passed over.
int next_journal_line(journal_forward& reader, std::string& text);

}  // namespace ostrel
