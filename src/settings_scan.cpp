#include "settings_scan.hpp"

#include <cstdio>

namespace ostrel {

namespace {

constexpr int max_fields = 3;
constexpr std::int64_t int32_magnitude_limit = 2147483648;  // |INT32_MIN|

bool is_digit(int byte) { return byte >= '0' && byte <= '9'; }

bool stop(settings_scan& scan, scan_end end, std::size_t end_offset) {
    scan.end = end;
    scan.end_offset = end_offset;
    return false;
}

// A number has ended at `at` (the byte after it, or the end of the input): store it and go
// on looking for the next one.
bool finish_number(settings_scan& scan, std::size_t at) {
    const std::int64_t value = scan.negative ? -scan.magnitude : scan.magnitude;
    if (value > INT32_MAX) {
        return stop(scan, scan_end::out_of_range, scan.number_offset);
    }
    scan.out->*setting_fields[scan.fields_read] = static_cast<std::int32_t>(value);
    scan.last_number_offset = scan.number_offset;
    scan.last_number_end = at;
    ++scan.fields_read;
    scan.state = scan_state::before_number;
    return scan.fields_read < max_fields || stop(scan, scan_end::third_number, at);
}

}  // namespace

// The scan runs in the C locale whatever the environment says, so these are
// exactly the bytes that isspace() accepts there.
bool is_scan_space(int byte) { return byte == ' ' || (byte >= '\t' && byte <= '\r'); }

settings_scan begin_settings_scan(job_settings& out) {
    settings_scan scan;
    scan.out = &out;
    return scan;
}

bool feed_settings_scan(settings_scan& scan, int byte) {
    if (scan.end != scan_end::reading) {
        return false;
    }
    const std::size_t at = scan.offset;
    if (byte != EOF) {
        ++scan.offset;
    }
    if (scan.state == scan_state::in_digits) {
        if (is_digit(byte)) {
            scan.magnitude = scan.magnitude * 10 + (byte - '0');
            // A plain %d would wrap such a number into some other value; we
            // stop instead, as at text that is not an integer.
            return scan.magnitude <= int32_magnitude_limit ||
                   stop(scan, scan_end::out_of_range, scan.number_offset);
        }
        if (!finish_number(scan, at)) {
            return false;
        }
        // The byte that ended the number may start the next one ("1-2").
    }
    if (scan.state == scan_state::before_number) {
        if (byte == EOF) {
            return stop(scan, scan_end::end_of_file, at);
        }
        if (is_scan_space(byte)) {
            return true;
        }
        scan.number_offset = at;
        scan.negative = byte == '-';
        if (byte == '+' || byte == '-') {
            scan.state = scan_state::after_sign;
            return true;
        }
    }
    // Before a number or after its sign, only a digit may come now.
    if (!is_digit(byte)) {
        return stop(scan, scan_end::not_an_integer, scan.number_offset);
    }
    scan.state = scan_state::in_digits;
    scan.magnitude = byte - '0';
    return true;
}

int parse_job_settings(const char* text, std::size_t length, job_settings& settings) {
    settings_scan scan = begin_settings_scan(settings);
    for (std::size_t i = 0; i < length; ++i) {
        if (!feed_settings_scan(scan, static_cast<unsigned char>(text[i]))) {
            return scan.fields_read;
        }
    }
    feed_settings_scan(scan, EOF);
    return scan.fields_read;
}

}  // namespace ostrel
