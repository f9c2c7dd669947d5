/*
 * Reads two system clocks into 64-bit counts, dropping whatever is smaller than the unit asked
 * for; monotonic milliseconds are cut down from the microsecond reading.
 */
#include "clock.hpp"

#include <sys/time.h>

#include <ctime>

namespace ostrel {

std::int64_t wall_clock_ms() {
    timeval now{};
    if (gettimeofday(&now, nullptr) != 0) {
        return -1;
    }
    return std::int64_t{now.tv_sec} * 1000 + std::int64_t{now.tv_usec} / 1000;
}

std::int64_t monotonic_us() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
}

std::int64_t monotonic_ms() { return monotonic_us() / 1000; }

}  // namespace ostrel
