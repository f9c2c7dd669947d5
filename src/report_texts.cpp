#include "report_texts.hpp"

#include <cstdio>

namespace ostrel {

namespace {

// The largest float that "%f" still prints below one ("0.999999"); anything
// closer to one would read "1.000000" before the job has ended.
constexpr float progress_fraction_ceiling = 0.999999F;

bool strict_prefix(const std::string& held, const std::string& whole) {
    return held.size() < whole.size() && whole.compare(0, held.size(), held) == 0;
}

// The first bytes of a report of some elapsed time: its first line, "0;", then a signed
// number begun but never ended by its line feed.
bool report_prefix(const std::string& held) {
    const std::string head = format_output_report(0).substr(0, format_output_report(0).size() - 2);
    if (held.size() <= head.size()) {
        return strict_prefix(held, head + "0");
    }
    if (held.compare(0, head.size(), head) != 0) {
        return false;
    }
    const std::string number = held.substr(head.size());
    const std::size_t digits = number[0] == '-' ? 1 : 0;
    return number.size() - digits <= 19 &&
           number.find_first_not_of("0123456789", digits) == std::string::npos;
}

}  // namespace

float progress_fraction(std::int32_t cycle, std::int32_t pause, std::int32_t cycles,
                        std::int32_t pauses_per_cycle) {
    // Pauses done over all pauses plus one, so the last pause stays below one.
    // 64-bit counts: 2^31 cycles of 2^31 pauses still fit.
    const std::int64_t done = std::int64_t{cycle} * pauses_per_cycle + pause + 1;
    const std::int64_t total = std::int64_t{cycles} * pauses_per_cycle;
    if (done <= 0 || total <= 0) {
        return 0.0F;
    }
    const double exact = static_cast<double>(done) / (static_cast<double>(total) + 1.0);
    // The file carries a single-precision value; past 2^24 pauses the float
    // rounds towards one, so cap it where "%f" still shows it below one.
    const auto fraction = static_cast<float>(exact);
    return fraction < progress_fraction_ceiling ? fraction : progress_fraction_ceiling;
}

std::string format_progress_fraction(float fraction) {
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%f", static_cast<double>(fraction));
    return length > 0 ? std::string(text, static_cast<std::size_t>(length)) : std::string();
}

std::string format_output_report(std::int64_t elapsed_ms) {
    char text[96];
    const int length = std::snprintf(text, sizeof text, "%s;%s\n%lli;%lli\n", report_version_text,
                                     probe_platform, 0LL, static_cast<long long>(elapsed_ms));
    return length > 0 ? std::string(text, static_cast<std::size_t>(length)) : std::string();
}

const char* record_name(record which) {
    constexpr const char* names[record_count] = {result_marker_name, output_report_name,
                                                 progress_file_name};
    return names[static_cast<int>(which)];
}

std::string record_text(record which, std::int64_t elapsed_ms) {
    switch (which) {
        case record::result:
            return result_marker_text;
        case record::report:
            return format_output_report(elapsed_ms);
        case record::progress:
            break;
    }
    return progress_end_text;
}

bool record_lost(record which, const record_look& look, const done_records& done) {
    if (look.missing) {
        return !done.flushed;
    }
    if (!look.regular || look.more) {
        return false;  // not a file the job wrote, or longer than any it writes
    }
    // Zeros where the bytes were: what some file systems give back of a file whose new length
    // reached the disk before its data.
    if (look.held.find_first_not_of('\0') == std::string::npos) {
        return true;
    }
    if (which == record::report && !done.elapsed_known) {
        return report_prefix(look.held);
    }
    return strict_prefix(look.held, record_text(which, done.elapsed_ms));
}

}  // namespace ostrel
