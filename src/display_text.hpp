// Texts shown to people and to programs: bytes made safe for a terminal, a JSON string that
// stays valid whatever the bytes, and a time of the wall clock in UTC, for the check and the
// status. Nothing here touches the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ostrel {

/// What a file name leads to; `unknown` when it cannot be looked at.
enum class file_kind {
    absent,
    unknown,
    regular,
    directory,
    fifo,
    socket,
    character_device,
    block_device,
    link,  ///< a symbolic link, where the name is looked at without following it
};

/// "a FIFO", "a directory", "a device", "a symbolic link"...: the kind in a message.
const char* kind_name(file_kind kind);

/// `bytes` with backslashes, double quotes and bytes that are not printable ASCII escaped as
/// in C ("\n", "\x1b"), so that a name never moves a terminal's cursor.
std::string escaped(const std::string& bytes);

/// `text` as a JSON string, quotes included. A byte that is no part of UTF-8 is given as the
/// character of its value (\u0080 to \u00ff), so that the line stays valid JSON.
std::string json_string(const std::string& text);

/// How many bytes of a valid UTF-8 character of more than one byte begin at `at`; 0 if none.
std::size_t utf8_sequence(const std::string& text, std::size_t at);

/// A wall-clock time in milliseconds as strftime's `format` gives it in UTC; false if it is
/// past what the calendar can show.
bool format_utc(std::int64_t ms, const char* format, std::string& text);

/// "2026-12-15 16:00:00 UTC" for a wall-clock time in milliseconds.
std::string format_wall_time(std::int64_t ms);

}  // namespace ostrel
