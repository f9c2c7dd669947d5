// Reading a journal's lines from the file: whole lines from its end backwards, a block at a
// time, so that what is kept does not grow with the journal. Changes nothing.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace ostrel {

/// A journal read from its end backwards, one whole line at a time, a block at a time: what
/// is kept does not grow with the journal.
struct journal_backwards {
    int fd = -1;
    off_t at = 0;                ///< the file's bytes before `at` are not read yet
    off_t end = 0;               ///< where reading began, the journal's size as it was looked at
    off_t limit = -1;            ///< how many bytes back to look at most; -1: to the beginning
    std::size_t block_size = 1;  ///< how much to read at once
    std::string block;           ///< the block read last
    std::size_t left = 0;        ///< its bytes not taken yet, from its start
    std::string pending;         ///< the end of a line whose beginning is not read yet
    bool ended = false;          ///< a line feed follows `pending`
    bool too_long = false;       ///< `pending` is longer than any journal line: passed over
    off_t line_offset = 0;       ///< where the line given last begins in the file
};

/// How much a reader of many journals reads at once: a whole job's journal of ten cycles.
constexpr std::size_t backwards_block_size = 16384;

/// Reads the journal open as `fd`, `size` bytes long, from its end backwards, `block_size`
/// bytes at a time.
void begin_backwards(journal_backwards& reader, int fd, off_t size, off_t limit,
                     std::size_t block_size);

/// 1 with the line before the one given last in `text`, without its line feed; 0 when none
/// is left (or `limit` bytes were looked through); -1 with errno set when it cannot be read.
/// A line cut short by a crash at the very end, and a line too long to be one, are passed
/// over.
int previous_journal_line(journal_backwards& reader, std::string& text);

}  // namespace ostrel
