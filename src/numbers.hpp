// Numbers as text and back, and figures that saturate: a number in decimal, the one parser of a
// whole decimal integer, a sum and a product that stop at a cap rather than overflow, and a
// line cut into its fields. Nothing here touches the system.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace ostrel {

/// `value` in decimal, of any integer type.
template <typename Integer>
std::string decimal(Integer value) {
    static_assert(std::is_integral_v<Integer>, "a decimal is of an integer");
    char text[24];
    const std::to_chars_result end = std::to_chars(text, text + sizeof text, value);
    return {text, end.ptr};
}

/// The integer that `text` is, all of it: decimal digits, a '-' in front only where `low` is
/// negative, no sign '+', no space; false unless it lies within [low, high].
bool parse_decimal(std::string_view text, std::int64_t low, std::int64_t high, std::int64_t& out);

/// `a + b`, or `cap` where that is more; `a` and `b` within [0, cap].
template <typename Integer>
Integer saturating_add(Integer a, Integer b, Integer cap) {
    return b > cap - a ? cap : a + b;
}

/// `a * b`, or `cap` where that is more; `a` and `b` within [0, cap].
template <typename Integer>
Integer saturating_multiply(Integer a, Integer b, Integer cap) {
    return a != 0 && b > cap / a ? cap : a * b;
}

/// The parts of `text` between each `separator`: a state line's words, a list's names.
std::vector<std::string> split_at(const std::string& text, char separator);

}  // namespace ostrel
