/*
 * Reads a bounded decimal integer digit by digit, and cuts text into fields; neither function
 * keeps state between calls.
 */
#include "numbers.hpp"

namespace ostrel {

bool parse_decimal(std::string_view text, std::int64_t low, std::int64_t high, std::int64_t& out) {
    const bool negative = !text.empty() && text[0] == '-' && low < 0;
    if (negative) {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return false;
    }
    // Accumulated towards the bound on its side, so that no digit can overflow.
    const std::int64_t bound = negative ? low : high;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        const int digit = c - '0';
        // Tested before multiplying: with `low` -128 and `value` -12, digit 8 passes (-120 / 10 is
        // -12), digit 9 is refused (-119 / 10 is -11).
        if (negative ? value < (bound + digit) / 10 : value > (bound - digit) / 10) {
            return false;
        }
        value = value * 10 + (negative ? -digit : digit);
    }
    // Still needed: with `high` 5, a lone "9" passes the loop, as (5 - 9) / 10 truncates to 0.
    if (value < low || value > high) {
        return false;
    }
    out = value;
    return true;
}

std::vector<std::string> split_at(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t next = text.find(separator, start);
        // Without a further separator the count is huge and substr stops at the end; "a," gives
        // "a" and "", empty text one empty part.
        parts.push_back(text.substr(start, next - start));
        if (next == std::string::npos) {
            return parts;
        }
        start = next + 1;
    }
}

}  // namespace ostrel
