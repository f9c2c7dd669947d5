#include "numbers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

constexpr std::int64_t max64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t min64 = std::numeric_limits<std::int64_t>::min();

// Every reader of numbers in states, journals, /proc and options goes through this one.
TEST(Numbers, ParseDecimal) {
    const struct {
        const char* text;
        std::int64_t low, high;
        bool read;
        std::int64_t value;
    } cases[] = {
        {"0", 0, 10, true, 0},
        {"10", 0, 10, true, 10},
        {"11", 0, 10, false, 0},  // past the range
        {"007", 0, 10, true, 7},  // leading zeros are digits like any
        {"-3", -5, 5, true, -3},
        {"-0", -5, 5, true, 0},
        {"-3", 0, 5, false, 0},  // no sign where the range has no negative
        {"-6", -5, 5, false, 0},
        {"+3", 0, 5, false, 0},  // no '+'
        {"", 0, 5, false, 0},
        {"-", -5, 5, false, 0},
        {" 3", 0, 5, false, 0},  // no space, before or after
        {"3 ", 0, 5, false, 0},
        {"3x", 0, 5, false, 0},
        {"9223372036854775807", 0, max64, true, max64},
        {"9223372036854775808", 0, max64, false, 0},  // one past 64 bits: no overflow
        {"99999999999999999999999", 0, max64, false, 0},
        {"-9223372036854775808", min64, 0, true, min64},
        {"-9223372036854775809", min64, 0, false, 0},
        {"00000000000000000000000000001", 0, 1, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::int64_t value = 42;
        EXPECT_EQ(ostrel::parse_decimal(c.text, c.low, c.high, value), c.read);
        EXPECT_EQ(value, c.read ? c.value : 42);  // untouched unless read
    }
}

TEST(Numbers, DecimalAndSaturation) {
    EXPECT_EQ(ostrel::decimal(std::int64_t{-42}), "-42");
    EXPECT_EQ(ostrel::decimal(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
    EXPECT_EQ(ostrel::saturating_add<std::int64_t>(7, 3, 9), 9);
    EXPECT_EQ(ostrel::saturating_add<std::int64_t>(6, 3, 9), 9);
    EXPECT_EQ(ostrel::saturating_add<std::int64_t>(5, 3, 9), 8);
    const std::uint64_t cap = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(ostrel::saturating_multiply<std::uint64_t>(1ULL << 32, 1ULL << 32, cap), cap);
    EXPECT_EQ(ostrel::saturating_multiply<std::uint64_t>(0, cap, cap), 0U);
    EXPECT_EQ(ostrel::saturating_multiply<std::uint64_t>(3, 4, cap), 12U);
}

}  // namespace
