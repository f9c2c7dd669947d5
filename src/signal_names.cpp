/*
 * Sorts signal numbers into those that stop the job and the rest, and names them. The stop_signals
 * table is consulted first and the real-time range second; journal_signal_name builds on both and
 * turns to the C library only for other signals.
 */
#include "signal_names.hpp"

#include <algorithm>
#include <cstring>

#include "numbers.hpp"

namespace ostrel {

namespace {

// The C library keeps the two below SIGRTMIN for itself.
bool is_real_time(int sig) { return sig >= SIGRTMIN && sig <= SIGRTMAX; }

}  // namespace

// The real-time range is tested apart from the constexpr table because glibc's SIGRTMIN is a
// run-time value.
bool is_stop_signal(int sig) {
    return std::any_of(std::begin(stop_signals), std::end(stop_signals),
                       [sig](const named_signal& stop) { return stop.sig == sig; }) ||
           is_real_time(sig);
}

const char* signal_name(int sig, char (&buffer)[16]) {
    for (const named_signal& stop : stop_signals) {
        if (stop.sig == sig) {
            // The buffer stays untouched here, so callers must use the returned pointer.
            return stop.name;
        }
    }
    // By hand, as snprintf is not async-signal-safe.
    const bool real_time = is_real_time(sig);
    const char* const prefix = real_time ? "SIGRTMIN+" : "signal ";
    int number = real_time ? sig - SIGRTMIN : sig;
    std::size_t length = std::strlen(prefix);
    std::memcpy(buffer, prefix, length);
    // Digits come out lowest first, at most three: 120 is stored as "021" and copied back
    // reversed.
    char digits[4] = {};
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number > 0 && count < sizeof digits - 1);
    while (count > 0 && length < sizeof buffer - 1) {
        buffer[length++] = digits[--count];
    }
    buffer[length] = '\0';
    return buffer;
}

std::string journal_signal_name(int sig) {
    char buffer[16];
    // This test keeps signal_name from its "signal " form, which holds a space.
    if (is_stop_signal(sig)) {
        return signal_name(sig, buffer);
    }
    if (const char* abbreviation = sigabbrev_np(sig)) {
        return std::string("SIG") + abbreviation;
    }
    return "SIG" + decimal(sig);
}

}  // namespace ostrel
