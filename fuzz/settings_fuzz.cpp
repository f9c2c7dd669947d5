// libFuzzer target for the settings reader: arbitrary bytes must never crash it, and what it
// reads must match the C library's own "%d %d %d" scan of the same text.
//
// The model is sscanf in the C locale (never changed here). Two scans of a NUL-terminated copy:
// "%d" gives the values the reader must store while every number fits 32 bits, and "%lld"
// shows each number in full (it saturates past 64 bits, which is still out of range). At the
// first number that does not fit 32 bits our reader stops as at text: the fields before it are
// read, that one and the rest keep their defaults. A NUL byte ends both scans alike: sscanf sees
// the end of the string, ours sees a byte that is neither digit, sign nor space.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "settings_scan.hpp"

namespace {

constexpr int field_count = 3;

void check(bool ok, const char* what) {
    if (!ok) {
        static_cast<void>(std::fprintf(stderr, "settings_fuzz: mismatch with sscanf: %s\n", what));
        std::abort();
    }
}

bool fits_int32(long long value) { return value >= INT32_MIN && value <= INT32_MAX; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    ostrel::job_settings ours;
    const int ours_read = ostrel::parse_job_settings(text, size, ours);

    std::vector<char> copy(text, text + size);
    copy.push_back('\0');

    const ostrel::job_settings defaults;
    int narrow[field_count] = {defaults.pauses_per_cycle, defaults.cycles, defaults.pause_seconds};
    // sscanf is the model here, conversion quirks and all; the %lld scan shows overflow.
    // NOLINTNEXTLINE(cert-err34-c)
    const int narrow_ret = std::sscanf(copy.data(), "%d %d %d", &narrow[0], &narrow[1], &narrow[2]);
    long long wide[field_count] = {0, 0, 0};
    // NOLINTNEXTLINE(cert-err34-c)
    const int wide_ret = std::sscanf(copy.data(), "%lld %lld %lld", &wide[0], &wide[1], &wide[2]);
    // EOF before the first conversion means no field was read.
    const int narrow_read = narrow_ret < 0 ? 0 : narrow_ret;
    const int wide_read = wide_ret < 0 ? 0 : wide_ret;
    check(narrow_read == wide_read, "the %d and %lld scans read different numbers of fields");

    int expected_read = wide_read;
    for (int i = 0; i < wide_read; ++i) {
        if (!fits_int32(wide[i])) {
            expected_read = i;
            break;
        }
    }
    int expected[field_count] = {defaults.pauses_per_cycle, defaults.cycles,
                                 defaults.pause_seconds};
    for (int i = 0; i < expected_read; ++i) {
        // Where the number fits, %d must agree with %lld; it is what the reader must store.
        check(static_cast<long long>(narrow[i]) == wide[i], "%d and %lld disagree on a value");
        expected[i] = narrow[i];
    }

    check(ours_read == expected_read, "fields read");
    check(ours.pauses_per_cycle == expected[0], "pauses_per_cycle");
    check(ours.cycles == expected[1], "cycles");
    check(ours.pause_seconds == expected[2], "pause_seconds");
    return 0;
}
