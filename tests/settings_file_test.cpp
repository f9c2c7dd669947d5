#include "settings_file.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using ostrel::job_settings;

struct settings_case {
    const char* text;
    std::int32_t pauses_per_cycle;
    std::int32_t cycles;
    std::int32_t pause_seconds;
    int fields_read;
};

// Defaults are 10, 10, 5000: a field the scan does not reach keeps its default.
const settings_case settings_cases[] = {
    {"", 10, 10, 5000, 0},               // Empty file.
    {"10 10 5000", 10, 10, 5000, 3},     // The defaults, written out.
    {"4", 4, 10, 5000, 1},               // One number, no line end.
    {"2 3 60\n", 2, 3, 60, 3},           // A usual file.
    {"2\n3\n60\n", 2, 3, 60, 3},         // One number per line.
    {" \t\r\n\v\f7\t8\f9", 7, 8, 9, 3},  // Every kind of white space.
    {"3 word 7", 3, 10, 5000, 1},        // Stops at the word.
    {"word 1 2 3", 10, 10, 5000, 0},     // Text first: nothing read.
    {"1-2-3", 1, -2, -3, 3},             // A sign ends the number before it.
    {"+1 +2 +3", 1, 2, 3, 3},            // Plus signs.
    {"-1 -0 -7", -1, 0, -7, 3},          // Negatives are stored as read.
    {"1 2 3 4 5", 1, 2, 3, 3},           // Anything after the third ignored.
    {"1 2 3junk", 1, 2, 3, 3},           // Even glued to it.
    {"1 2junk 3", 1, 2, 5000, 2},        // A number ends at the first non-digit.
    {"1 - 2", 1, 10, 5000, 1},           // A sign without digits stops.
    {"1 +", 1, 10, 5000, 1},             // A sign at the end of the file.
    {"1 --2", 1, 10, 5000, 1},           // Two signs.
    {"1 0x10 3", 1, 0, 5000, 2},         // Decimal only: "x" stops.
    {"1 2.5 3", 1, 2, 5000, 2},          // No fractions.
    {"007 08 0009", 7, 8, 9, 3},         // Leading zeros.
    {"2147483647 -2147483648 1", 2147483647, -2147483648, 1, 3},  // The 32-bit limits.
    {"2147483648 1 1", 10, 10, 5000, 0},                          // One past the top: stops there.
    {"1 -2147483649 1", 1, 10, 5000, 1},                          // One past the bottom.
    {"1 2 99999999999999999999", 1, 2, 5000, 2},                  // Far too large for 64 bits too.
    {"1 2 0000000000000000000000042", 1, 2, 42, 3},               // Long, but small.
    {"1 2 \xff", 1, 2, 5000, 2},  // A byte that no locale may call space.
};

TEST(SettingsFile, ScanTable) {
    for (const settings_case& c : settings_cases) {
        SCOPED_TRACE(c.text);
        job_settings settings;
        const std::string text = c.text;
        EXPECT_EQ(ostrel::parse_job_settings(text.data(), text.size(), settings), c.fields_read);
        EXPECT_EQ(settings.pauses_per_cycle, c.pauses_per_cycle);
        EXPECT_EQ(settings.cycles, c.cycles);
        EXPECT_EQ(settings.pause_seconds, c.pause_seconds);
    }
}

TEST(SettingsFile, NulByteEndsTheScan) {
    const char text[] = {'5', ' ', '\0', '6'};
    job_settings settings;
    EXPECT_EQ(ostrel::parse_job_settings(text, sizeof text, settings), 1);
    EXPECT_EQ(settings.pauses_per_cycle, 5);
    EXPECT_EQ(settings.cycles, 10);
}

TEST(SettingsFile, ScanStopsFeedingAtTheThirdNumber) {
    job_settings settings;
    ostrel::settings_scan scan = ostrel::begin_settings_scan(settings);
    for (const char byte : std::string("1 2 3")) {
        EXPECT_TRUE(ostrel::feed_settings_scan(scan, byte));
    }
    // The byte after the third number ends it; no more is asked for.
    EXPECT_FALSE(ostrel::feed_settings_scan(scan, ' '));
    EXPECT_FALSE(ostrel::feed_settings_scan(scan, '4'));
    EXPECT_EQ(settings.pause_seconds, 3);
}

}  // namespace
