#include "report_files.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "report_texts.hpp"

namespace {

using ostrel::format_progress_fraction;
using ostrel::progress_fraction;

constexpr std::int32_t int32_max = std::numeric_limits<std::int32_t>::max();

struct fraction_case {
    std::int32_t cycle, pause, cycles, pauses;
    const char* text;
};

const fraction_case fraction_cases[] = {
    {0, 0, 1, 1, "0.500000"},                  // The one pause of a one-pause job.
    {0, 0, 10, 10, "0.009901"},                // First pause of the default job: 1/101.
    {9, 9, 10, 10, "0.990099"},                // Last pause of the default job: 100/101.
    {2, 1, 3, 2, "0.857143"},                  // Last pause of 3 cycles of 2: 6/7.
    {0, 0, 1, 999999, "0.000001"},             // One in a million.
    {0, 999998, 1, 999999, "0.999999"},        // Last of a million: still below one.
    {65535, 65535, 65536, 65536, "0.999999"},  // 2^32 pauses, capped.
    {int32_max - 1, int32_max - 1, int32_max, int32_max, "0.999999"},  // The largest job.
    {0, 0, int32_max, int32_max, "0.000000"},                          // Its first pause.
};

TEST(ReportFiles, ProgressFractionTable) {
    for (const fraction_case& c : fraction_cases) {
        SCOPED_TRACE(testing::Message()
                     << c.cycle << "/" << c.pause << " of " << c.cycles << "x" << c.pauses);
        const float fraction = progress_fraction(c.cycle, c.pause, c.cycles, c.pauses);
        EXPECT_GE(fraction, 0.0F);
        EXPECT_LT(fraction, 1.0F);
        EXPECT_EQ(format_progress_fraction(fraction), c.text);
    }
}

// Walks pauses [first_pause, pauses) of cycles [first_cycle, cycles) in job order
// and checks the order and range of the printed values.
void expect_rising(std::int32_t cycles, std::int32_t pauses, bool strictly,
                   std::int32_t first_cycle = 0, std::int32_t first_pause = 0) {
    SCOPED_TRACE(testing::Message() << cycles << " cycles of " << pauses << " pauses");
    float previous = 0.0F;
    std::string previous_text = "0.000000";
    for (std::int32_t cycle = first_cycle; cycle < cycles; ++cycle) {
        for (std::int32_t pause = first_pause; pause < pauses; ++pause) {
            const float fraction = progress_fraction(cycle, pause, cycles, pauses);
            const std::string text = format_progress_fraction(fraction);
            ASSERT_GE(fraction, previous) << cycle << "/" << pause;
            ASSERT_LT(text, "1.000000") << cycle << "/" << pause;
            if (strictly) {
                ASSERT_GT(text, previous_text) << cycle << "/" << pause;
            }
            previous = fraction;
            previous_text = text;
        }
    }
}

TEST(ReportFiles, ProgressRisesThroughTheJob) {
    expect_rising(1, 1, true);
    expect_rising(10, 10, true);
    expect_rising(1, 500, true);
    expect_rising(300, 1000, true);
    // Past 2^24 pauses a float cannot tell every step apart and the cap takes
    // over near the end: the last pauses of such a job must still never fall.
    expect_rising(2, 1 << 24, false, 1, (1 << 24) - 100000);
}

TEST(ReportFiles, ProgressFractionDegenerateCounts) {
    // The driver never asks for these, but nothing may divide by zero or overflow.
    EXPECT_EQ(progress_fraction(0, 0, 0, 0), 0.0F);
    EXPECT_EQ(progress_fraction(0, 0, -5, 3), 0.0F);
    EXPECT_EQ(progress_fraction(0, 0, 3, -5), 0.0F);
}

TEST(ReportFiles, OutputReportLines) {
    EXPECT_EQ(ostrel::format_output_report(0), "1.00;x86_64-pc-linux-gnu\n0;0\n");
    EXPECT_EQ(ostrel::format_output_report(1234), "1.00;x86_64-pc-linux-gnu\n0;1234\n");
    EXPECT_EQ(ostrel::format_output_report(std::numeric_limits<std::int64_t>::max()),
              "1.00;x86_64-pc-linux-gnu\n0;9223372036854775807\n");
    // A clock set back during the job gives a negative elapsed time, printed as such.
    EXPECT_EQ(ostrel::format_output_report(std::numeric_limits<std::int64_t>::min()),
              "1.00;x86_64-pc-linux-gnu\n0;-9223372036854775808\n");
}

// What a power cut leaves of a done job's records counts as lost; what an operator leaves
// there (other bytes, a longer file, a link, a FIFO) never does.
TEST(ReportFiles, ARecordIsLostOnlyAsAPowerCutLeavesIt) {
    using ostrel::record;
    const std::string report = "1.00;x86_64-pc-linux-gnu\n0;5012\n";
    const std::string nul(4, '\0');
    enum class seen { file, longer, not_regular, missing };
    const struct {
        const char* name;
        record which;
        seen look;
        std::string held;
        bool flushed;  // the done state says the records were on disk
        bool known;    // the report's elapsed time is known: 5012
        bool lost;
    } cases[] = {
        {"an empty marker", record::result, seen::file, "", true, true, true},
        {"a marker of NUL bytes", record::result, seen::file, std::string(1, '\0'), true, true,
         true},
        {"the marker", record::result, seen::file, "0", true, true, false},
        {"another marker", record::result, seen::file, "1", true, true, false},
        {"a longer file", record::result, seen::longer, "0", false, false, false},
        {"a link or a FIFO", record::result, seen::not_regular, "", false, false, false},
        {"harvested beside a flushed state", record::result, seen::missing, "", true, true, false},
        {"missing beside an older done state", record::report, seen::missing, "", false, false,
         true},
        {"the report", record::report, seen::file, report, true, true, false},
        {"its first line", record::report, seen::file, report.substr(0, 25), true, true, true},
        {"all but its line feed", record::report, seen::file, report.substr(0, 31), true, true,
         true},
        {"NUL bytes", record::report, seen::file, nul, true, true, true},
        {"another time, whole", record::report, seen::file, "1.00;x86_64-pc-linux-gnu\n0;7\n", true,
         true, false},
        {"another time, cut short", record::report, seen::file, "1.00;x86_64-pc-linux-gnu\n0;7",
         true, true, false},
        {"cut short, time unknown", record::report, seen::file, "1.00;x86_64-pc-linux-gnu\n0;-7",
         false, false, true},
        {"cut in the first line, time unknown", record::report, seen::file, "1.00;x86", false,
         false, true},
        {"whole, time unknown", record::report, seen::file, report, false, false, false},
        {"other text, time unknown", record::report, seen::file, "1.00;x86_64-pc-linux-gnu\n0;7x",
         false, false, false},
        {"progress cut short", record::progress, seen::file, "1.", true, true, true},
        {"progress of a pause", record::progress, seen::file, "0.900000", true, true, false},
        {"progress whole", record::progress, seen::file, "1.0", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ostrel::record_look look;
        look.missing = c.look == seen::missing;
        look.regular = c.look == seen::file || c.look == seen::longer;
        look.held = c.held;
        look.more = c.look == seen::longer;
        ostrel::done_records done;
        done.flushed = c.flushed;
        done.elapsed_known = c.known;
        done.elapsed_ms = 5012;
        EXPECT_EQ(ostrel::record_lost(c.which, look, done), c.lost);
    }
}

}  // namespace
